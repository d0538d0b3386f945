// The page in Debian's chromium: start-up, delegation, modals, the update
// gate, styles and Settings, each under the policy and on loopback only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useBrowser, launchBrowser, openPage, goto, assertClean, commands, bridgeJs } from './harness.mjs';
import { repoRoot, vendorFiles } from '../../tools/devserver/server.mjs';

const env = useBrowser();

test('start-up against the fake shell: traffic settings first, failures in the status line', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const cmds = await commands(page);
  assert.equal(cmds[0], 'set_mixnet_perf');
  assert.ok(cmds.indexOf('state') > 0 && cmds.includes('mixnet_route'));
  const first = await page.evaluate(() => window.__fakeHost.calls[0].args);
  assert.deepEqual(first, { coverMs: 193, mixMs: 15, sendMs: 19, continuous: true });
  assert.equal(await page.textContent('#price'), 'not available in this build');
  assert.equal(await page.textContent('#appVer'), 'v0.4.6 (Cedar)');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'A');
  assert.ok(await page.evaluate(() => document.body.classList.contains('nativehost')));
  assert.equal(await page.textContent('#envText'), 'Mixnet connecting…');
  // The fixed labels of the frame.
  for (const label of ['New conversation', '⤒ Import handover.md', '+ Buy credit', 'Account & recovery', 'Settings', 'Balance', 'history is local & encrypted at rest']) {
    assert.ok(await page.locator('body').getByText(label, { exact: false }).first().isVisible(), label);
  }
  assert.equal(await page.getAttribute('#input', 'placeholder'), 'Ask anything…');
  assert.equal(await page.getAttribute('#attachBtn', 'title'), 'Attach a file — image, PDF or text (max 10 MB)');
  assert.ok(await page.isDisabled('#send'));
  await assertClean(assert, page, env);
  await page.close();
});

test('stored preferences through their guards: theme "Z", broken JSON, throwing storage', async () => {
  const cases = [
    ["localStorage.setItem('kelvo.theme', 'Z'); localStorage.setItem('kelvo.mixperf2', '{bad');", 'A'],
    ["localStorage.setItem('kelvo.theme', 'F');", 'F'],
    ["Object.defineProperty(window, 'localStorage', { get() { throw new Error('denied'); } });", 'A'],
  ];
  for (const [init, theme] of cases) {
    const page = await openPage(env, { init: `if (!sessionStorage.getItem('seeded')) { sessionStorage.setItem('seeded', '1'); ${init} }` });
    await goto(page, env);
    assert.equal(await page.getAttribute('html', 'data-theme'), theme, init);
    const perf = await page.evaluate(() => window.__fakeHost.calls[0].args);
    assert.deepEqual(perf, { coverMs: 193, mixMs: 15, sendMs: 19, continuous: true }, init);
    await page.evaluate(() => { try { localStorage.clear(); } catch (_) {} });
    await page.close();
  }
});

test('delegation: names, argument modes, backdrop, Enter', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const got = await page.evaluate(async () => {
    const log = [];
    window.probe = function (...a) { log.push(a.map((x) => (x instanceof Element ? 'el:' + x.id : x instanceof Event ? 'ev:' + x.type : x))); };
    window.notAFunction = 5;
    const box = document.createElement('div');
    box.innerHTML = [
      '<button id="a1" data-click="probe" data-args=\'"text"\'>x</button>',
      '<button id="a2" data-click="probe" data-args="-1">x</button>',
      '<button id="a3" data-click="probe" data-args=\'1, "two"\'>x</button>',
      '<button id="a4" data-click="probe" data-args="{broken">x</button>',
      '<button id="a5" data-click="probe" data-args="false">x</button>',
      '<button id="a6" data-click="probe">x</button>',
      '<button id="a7" data-click="probe" data-click-pass="this"><span id="inner">x</span></button>',
      '<button id="a8" data-click="probe" data-click-pass="id" data-id="s-1">x</button>',
      '<a id="a9" href="/x?y=1" data-click="probe" data-click-pass="href" data-prevent>x</a>',
      '<button id="a10" data-click="probe" data-click-pass="event">x</button>',
      '<button id="a11" data-click="noSuchFunction">x</button>',
      '<button id="a12" data-click="notAFunction">x</button>',
      '<input id="a13" value="typed" data-change="probe" data-change-pass="value" data-click="probe" data-click-pass="id" data-id="c">',
      '<div id="bd" data-click="__backdrop__" data-close="probe"><div id="inside">in</div></div>',
      '<input id="en" data-keydown="__enter__" data-fn="probe">',
    ].join('');
    document.body.appendChild(box);
    const click = (id) => document.getElementById(id).click();
    for (const id of ['a1', 'a2', 'a3', 'a4', 'a5', 'a6', 'inner', 'a8', 'a9', 'a10', 'a11', 'a12', 'a13']) {
      log.push('#' + id);
      click(id);
    }
    log.push('change');
    document.getElementById('a13').dispatchEvent(new Event('change', { bubbles: true }));
    log.push('inside');
    click('inside');
    log.push('backdrop');
    click('bd');
    const en = document.getElementById('en');
    log.push('keys');
    en.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true }));
    en.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    box.remove();
    return { log, stayed: location.pathname };
  });
  assert.deepEqual(got.log, [
    '#a1', ['text'], '#a2', [-1], '#a3', [1, 'two'], '#a4', [], '#a5', [false], '#a6', [],
    '#inner', ['el:a7'], '#a8', ['s-1'], '#a9', [env.server.url + '/x?y=1'], '#a10', ['ev:click'],
    '#a11', '#a12', '#a13', ['c'], 'change', ['typed'], 'inside', 'backdrop', [], 'keys', [],
  ]);
  assert.equal(got.stayed, '/'); // data-prevent kept the link from navigating
  await assertClean(assert, page, env);
  await page.close();
});

test('one modal at a time; backdrop closes, a click inside does not; the drawer closes', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const open = () => page.evaluate(() => [...document.querySelectorAll('.scrim.open')].map((s) => s.id));
  await page.evaluate(() => { document.body.classList.add('railopen'); openScrim('buyScrim'); });
  assert.deepEqual(await open(), ['buyScrim']);
  assert.equal(await page.evaluate(() => document.body.classList.contains('railopen')), false);
  await page.evaluate(() => openSettings());
  assert.deepEqual(await open(), ['setScrim']);
  await page.click('#setModal .landing .cat >> nth=0');
  assert.deepEqual(await open(), ['setScrim']);
  await page.mouse.click(10, 10); // the backdrop
  assert.deepEqual(await open(), []);
  await page.close();
});

test('the update gate: texts, link, and nothing else usable', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  await page.evaluate(() => showUpdateGate({ minApp: '0.5.0', url: 'https://example.org/get' }));
  assert.equal(await page.textContent('#updHave'), '0.4.6 (Cedar)');
  assert.equal(await page.textContent('#updMin'), '0.5.0');
  assert.ok(await page.isVisible('#updLink'));
  assert.equal(await page.getAttribute('#updLink', 'href'), 'https://example.org/get');
  const text = (await page.textContent('#updScrim .mb')).replace(/\s+/g, ' ').trim();
  assert.ok(text.startsWith('This version of Tolvenmark (0.4.6 (Cedar)) is no longer accepted by the server. Please install 0.5.0 or newer, then open the app again.'), text);
  assert.ok(text.includes('Your account, history and credit stay on this device — the update keeps them.'));
  await page.mouse.click(5, 5);
  await page.keyboard.press('Escape');
  await page.evaluate(() => { openSettings(); openScrim('buyScrim'); closeScrims(); });
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.scrim.open')].map((s) => s.id)), ['updScrim']);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('updScrim')).zIndex), '1000');
  // The link goes out through open_external only.
  await page.click('#updLink');
  const opened = await page.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'open_external').map((c) => c.args.url));
  assert.deepEqual(opened, ['https://example.org/get']);
  assert.equal(new URL(page.url()).pathname, '/');
  // No http(s) link: hidden; no minimum: the fallback text.
  await page.evaluate(() => showUpdateGate({ url: 'javascript:alert(1)' }));
  assert.equal(await page.isVisible('#updLink'), false);
  assert.equal(await page.textContent('#updMin'), 'a newer version');
  await assertClean(assert, page, env);
  await page.close();
});

test('the update gate names the host of its download and leaves another server and Account & recovery within reach', async () => {
  const gated = { server: 'srv-a', models: [{ model: 'm-1', vendor: 'TestCo' }], account: { fingerprint: 'f', sessionIndex: 1 },
    update: { required: true, minApp: '0.9.0', url: 'https://tolvenmark.app.evil.example:8443/get/Tolvenmark.AppImage' } };
  const page = await openPage(env, { answers: { state: gated, set_server: { server: 'srv-b' } } });
  await goto(page, env);
  await page.waitForSelector('#updScrim.open');
  const open = () => page.evaluate(() => [...document.querySelectorAll('.scrim.open')].map((s) => s.id));
  const inert = () => page.evaluate(() => [...document.body.children].filter((e) => e.inert).map((e) => e.id || e.tagName));
  assert.equal(await page.textContent('#updHost'), 'tolvenmark.app.evil.example:8443');
  assert.ok(await page.isVisible('#updFrom'));
  // Stepped aside to the server page: only Account & recovery opens.
  await page.click('#updScrim >> text=Choose another server');
  assert.deepEqual(await open(), ['acctScrim']);
  assert.equal(await page.textContent('#acctNavTitle'), 'Server');
  assert.ok(!(await inert()).includes('acctScrim'));
  await page.evaluate(() => { openSettings(); openScrim('buyScrim'); closeScrims(); });
  assert.deepEqual(await open(), ['acctScrim']);
  // Closed on the same server, the gate stands again.
  await page.mouse.click(5, 5);
  assert.deepEqual(await open(), ['updScrim']);
  assert.ok((await inert()).includes('acctScrim'));
  // A new server decides afresh: this one accepts the version.
  await page.click('#updScrim >> text=Account & recovery');
  assert.deepEqual(await open(), ['acctScrim']);
  await page.evaluate((s) => { window.__fakeHost.answers.state = s; }, { ...gated, server: 'srv-b', update: null });
  await page.click('.cat[data-page="server"]');
  await page.fill('#srvInput', 'srv-b');
  await page.click('#acctBody >> text=Save server');
  await page.waitForFunction(() => window.__tolvenmarkPage.pageState.server === 'srv-b');
  await page.evaluate(() => closeAccount());
  assert.ok(!(await open()).includes('updScrim'));
  assert.deepEqual(await inert(), []);
  await assertClean(assert, page, env);
  await page.close();
});

// Each value is read where it enters the page; one of the wrong kind is left
// out or replaced by a neutral text, never drawn as "[object Object]".
test('server values of the wrong kind: the text drawn', async () => {
  const odd = { a: 1 };
  const state = { server: 'srv', account: { fingerprint: 'f', sessionIndex: 1 }, balance: 5, fakePayments: false, tiers: [10],
    models: [{ model: 'img-1', vendor: 'TestCo', kind: 'image', label: 'Painter' }],
    card: { enabled: true, minUsd: 5, methods: [{ id: 'creditcard', label: odd }, { id: odd, label: 'iDEAL' }, { id: [], label: 5 }] } };
  const page = await openPage(env, {
    init: "localStorage.setItem('kelvo.termsAccepted', '{\"testco\":\"none\"}');" +
      "Object.defineProperty(navigator, 'clipboard', { value: { writeText: (t) => { window.__copied.push(t); return Promise.resolve(); } } }); window.__copied = [];",
    answers: { state, pending_load: [], vault_list: [], vault_save: null, mixnet_route: { entry: null, exit: null, chosen: null, live: true },
      chat: { text: '', images: [{ mimeType: 'image/png', data: 'iVBORw0KGgo=' }], usage: { imageSize: odd, billing: { priceKelvo: 5, costKelvo: 4 } } } } });
  await goto(page, env);
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.currentModel === 'img-1');
  // A picture whose size came as an object.
  await page.fill('#input', 'a cat');
  await page.click('#send');
  await page.waitForFunction(() => !window.__tolvenmarkPage.composeState.busy);
  const note = await page.evaluate(() => window.__tolvenmarkPage.composeState.messages.at(-1).note ?? '');
  // An invoice whose texts came as objects.
  await page.evaluate((odd) => {
    window.__fakeHost.answers.invoice = { invoiceId: 'inv-1', amountUsd: 10, amountKelvo: 1000000, expiresAt: Date.now() + 900000, options: [
      { method: 'zel', destination: odd, memo: odd, amount: odd, currency: 'ZEL' },
      { method: 'btc', destination: odd, amount: '0.0001', currency: odd }] };
    window.openBuy();
  }, odd);
  const card = [await page.textContent('#pmCardName'), await page.getAttribute('#pmCard', 'title')];
  await page.click('#tierRow .tier:has-text("$10")');
  await page.click('#continueBtn');
  await page.waitForSelector('#payPanel .payOpt');
  await page.click('#copyBtn0');
  await page.click('#copyMemo0');
  await page.click('#copyBtn1');
  const pay = await page.$$eval('#payPanel .payOpt', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
  const copied = await page.evaluate(() => window.__copied);
  await page.evaluate((odd) => showUpdateGate({ required: true, minApp: odd, url: odd }), odd);
  const cases = [
    ['picture note', note, ''],
    ['card methods', card[0], 'creditcard · iDEAL'],
    ['card tooltip', card[1], 'creditcard or iDEAL via Mollie (EU) — opens a checkout in your browser'],
    ['ZEL option', pay[0], 'ZEL Address — Copy address Memo — required — Copy memo ⚠ Send exactly this amount and include the memo. A transfer without the memo cannot be credited automatically.'],
    ['Bitcoin option', pay[1], 'Bitcoin · 0.0001 — Copy address'],
    ['copied', copied, []],
    ['update version', await page.textContent('#updMin'), 'a newer version'],
    ['update link', await page.isVisible('#updLink'), false],
  ];
  const wrong = cases.filter(([, got, want]) => JSON.stringify(got) !== JSON.stringify(want)).map(([name, got]) => [name, got]);
  assert.deepEqual(wrong, []);
  await assertClean(assert, page, env);
  await page.evaluate(() => localStorage.removeItem('kelvo.termsAccepted'));
  await page.close();
});

test('shared helpers: escaping, links, card links against the build domain', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const r = await page.evaluate(() => {
    const p = window.__tolvenmarkPage;
    const mollie = [
      'https://mollie.com/checkout/1', 'https://www.mollie.com/pay', 'https://pay.eu.mollie.com/x',
      'http://mollie.com/x', 'https://mollie.com', 'https://evilmollie.com/x', 'https://mollie.com.evil.org/x',
      'https://mollie.com@evil.org/x', 'https://user@mollie.com/x', 'https://mollie.com:8443/x',
      'https://MOLLIE.com/x', 'https://mollie%2Ecom/x', 'https:\\\\mollie.com/x', 'https://mollie.com\\@evil.org/',
      ' https://mollie.com/x', 'javascript://mollie.com/%0aalert(1)', 'https://xn--mollie.com/x', 'https://mol\tlie.com/x', null,
    ].map((u) => [u, p.safeMollieUrl(u)]);
    return {
      esc: p.esc('<a href="x">&\'`</a>'), escNull: p.esc(null),
      escAttr: p.escAttr('<a href="x">&\'`'),
      http: ['HTTPS://a.b', 'http://x', 'javascript:1', 'ftp://x', 'mailto:a@b', undefined].map(p.safeHttpUrl),
      mollie,
    };
  });
  assert.equal(r.esc, '&lt;a href="x"&gt;&amp;\'`&lt;/a&gt;');
  assert.equal(r.escNull, '');
  assert.equal(r.escAttr, '&lt;a href=&quot;x&quot;&gt;&amp;&#39;&#96;');
  assert.deepEqual(r.http, ['HTTPS://a.b', 'http://x', '#', '#', '#', '#']);
  // Only the domain and its subdomains, exactly as written, pass unchanged.
  const passed = r.mollie.filter(([u, v]) => v !== '#');
  assert.deepEqual(passed.map(([u]) => u), ['https://mollie.com/checkout/1', 'https://www.mollie.com/pay', 'https://pay.eu.mollie.com/x']);
  for (const [u, v] of passed) assert.equal(v, u);
  await page.close();
});

test('card links against the native side\'s table, and an empty domain passes none', async () => {
  const { startServer } = await import('../../tools/devserver/server.mjs');
  // The strings the native checkout check refuses, plus what the page adds:
  // the host must be followed by a slash.
  const table = [
    ['https://pay.example', false],
    ['https://shop.pay.example/checkout/123?x=1#top', true],
    ['https://pay.example/', true],
    ['https://pay.example:443/x', false],
    ['http://pay.example/x', false],
    ['HTTPS://pay.example/x', false],
    ['https://evil.example/pay.example', false],
    ['https://xpay.example/', false],
    ['https://pay.example.evil/', false],
    ['https://evil.example?.pay.example/', false],
    ['https://evil.example#.pay.example', false],
    ['https://evil.example\\.pay.example/', false],
    ['https://user@pay.example/', false],
    ['https://user:pw@pay.example/', false],
    ['https://pay.example?x=1', false],
    ['https://pay%2Eexample/', false],
    ['https://pay.example/a b', false],
    ['https://pay.example/\tx', false],
    ['https://pay.example/\x7f', false],
    ['https://[::1]/', false],
    ['https://', false],
    ['', false],
  ];
  for (const domain of ['pay.example', '']) {
    const srv = await startServer({ port: 0, cardDomain: domain });
    const page = await openPage(env, {});
    await page.goto(srv.url + '/');
    await page.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started);
    const out = await page.evaluate((links) => links.map(window.__tolvenmarkPage.safeMollieUrl), table.map(([u]) => u));
    table.forEach(([u, ok], i) => assert.equal(out[i], ok && domain ? u : '#', JSON.stringify([domain, u])));
    await page.close();
    await srv.close();
  }
});

test('themes: A to F repaints without a reload; unknown values render as A', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const look = () => page.evaluate(() => {
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    return { ink: cs('body').backgroundColor, text: cs('body').color, rail: cs('.rail').backgroundColor, body: cs('body').fontFamily, display: cs('#wordmark').fontFamily };
  });
  const a = await look();
  assert.equal(a.rail, 'rgb(28, 25, 23)');
  assert.equal(a.text, 'rgb(236, 230, 220)');
  assert.match(a.body, /Hanken Grotesk/);
  assert.match(a.display, /Fraunces/);
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'F'));
  const f = await look();
  assert.equal(f.rail, 'rgb(255, 255, 255)');
  assert.equal(f.text, 'rgb(27, 42, 51)');
  assert.match(f.body, /Inter/);
  assert.match(f.display, /Space Grotesk/);
  for (const v of ['Z', 'a', '']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), v);
    assert.deepEqual(await look(), a, v);
  }
  await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
  assert.deepEqual(await look(), a);
  await page.close();
});

test('phone layout at 700 px, desktop at 701 px; boot splash only on phones', async () => {
  const probe = (page) => page.evaluate(() => {
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    return { rail: cs('.rail').position, path: cs('#path').display, chip: cs('#mroute').display, menu: cs('.menuBtn').display, boot: document.documentElement.classList.contains('boot'), titleOpacity: cs('.titlebar').opacity };
  });
  let page = await openPage(env, { width: 701, height: 800 });
  await goto(page, env);
  assert.deepEqual(await probe(page), { rail: 'static', path: 'flex', chip: 'none', menu: 'none', boot: false, titleOpacity: '1' });
  await page.close();
  page = await openPage(env, { width: 700, height: 800, clock: true });
  await goto(page, env);
  const p = await probe(page);
  assert.deepEqual({ ...p, titleOpacity: undefined }, { rail: 'fixed', path: 'none', chip: 'flex', menu: 'block', boot: true, titleOpacity: undefined });
  assert.equal(p.titleOpacity, '0');
  // The drawer opens off-screen rail; a modal becomes a bottom sheet.
  await page.evaluate(() => openSettings());
  const sheet = await page.evaluate(() => { const cs = getComputedStyle(document.getElementById('setModal')); return [cs.borderTopLeftRadius, cs.borderBottomLeftRadius]; });
  assert.deepEqual(sheet, ['18px', '0px']);
  // A native side that never connects: the chrome shows at 190 s.
  await page.clock.runFor(189000);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('boot')), true);
  await page.clock.runFor(1500);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('boot')), false);
  await page.close();
});

test('on a phone the logo of an empty thread ends the splash after 600 ms', async () => {
  // Without the native host the mix network is off, so the empty thread shows the logo.
  const page = await openPage(env, { host: false, width: 700, height: 800, clock: true });
  await goto(page, env);
  assert.equal(await page.evaluate(() => !!document.querySelector('#thread .empty') && !document.getElementById('connCons')), true);
  await page.clock.runFor(700);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('boot')), false);
  await page.close();
});

test('reduced motion stops every animation; the policy refuses run-time style elements', async () => {
  const page = await openPage(env, {});
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await goto(page, env);
  const anim = await page.evaluate(() => ({
    empty: getComputedStyle(document.querySelector('.empty')).animationName,
    chip: getComputedStyle(document.querySelector('#env'), '::before').animationName,
  }));
  assert.deepEqual(anim, { empty: 'none', chip: 'none' });
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.empty')).animationName), 'fadein');
  const styled = await page.evaluate(async () => {
    const probe = document.createElement('div');
    document.body.appendChild(probe);
    const st = document.createElement('style');
    st.textContent = 'div.zz { color: rgb(255, 0, 0); }';
    probe.className = 'zz';
    document.head.appendChild(st);
    await new Promise((r) => setTimeout(r, 50));
    const before = getComputedStyle(probe).color;
    probe.style.width = '37px';
    return { before, width: getComputedStyle(probe).width };
  });
  assert.notEqual(styled.before, 'rgb(255, 0, 0)');
  assert.equal(styled.width, '37px');
  const v = await page.evaluate(() => window.__violations.splice(0));
  assert.equal(v.length, 1);
  assert.match(v[0], /^style-src-elem/);
  await page.waitForTimeout(100); // the console copy arrives on its own
  assert.deepEqual(env.violations.splice(0).map((x) => x.split(' ')[0]), ['style-src-elem']);
  await assertClean(assert, page, env);
  await page.close();
});

test('fonts: every face served as a font, variable weights one body', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const paths = [...vendorFiles().keys()].filter((p) => p.startsWith('/vendor/fonts/'));
  assert.equal(paths.length, 21);
  const html = fs.readFileSync(path.join(repoRoot, 'web/index.html'), 'utf8');
  const faces = [...html.matchAll(/url\((\/vendor\/fonts\/[^)]+)\)/g)].map((m) => m[1]).sort();
  assert.deepEqual(faces, [...paths].sort());
  const got = await page.evaluate(async (list) => {
    const out = {};
    for (const p of list) {
      const r = await fetch(p);
      const b = new Uint8Array(await r.arrayBuffer());
      out[p] = { type: r.headers.get('content-type'), magic: String.fromCharCode(...b.slice(0, 4)), sum: b.reduce((a, x) => (a * 31 + x) >>> 0, 7), size: b.length };
    }
    return out;
  }, paths);
  for (const p of paths) assert.deepEqual([got[p].type, got[p].magic], ['font/woff2', 'wOF2'], p);
  assert.deepEqual(got['/vendor/fonts/inter-700-normal.woff2'], got['/vendor/fonts/inter-400-normal.woff2']);
  assert.notDeepEqual(got['/vendor/fonts/ibm-plex-mono-400-normal.woff2'], got['/vendor/fonts/ibm-plex-mono-600-normal.woff2']);
  // The faces in use actually load.
  const loaded = await page.evaluate(async () => {
    await document.fonts.ready;
    await Promise.all(['500 16px Fraunces', '400 16px "Hanken Grotesk"', '400 16px "JetBrains Mono"'].map((f) => document.fonts.load(f)));
    return ['500 16px Fraunces', '400 16px "Hanken Grotesk"', '400 16px "JetBrains Mono"'].map((f) => document.fonts.check(f));
  });
  assert.deepEqual(loaded, [true, true, true]);
  await assertClean(assert, page, env);
  await page.close();
});

test('visibility: 2 s away refreshes the route, 5 s away reports the pause', async () => {
  const page = await openPage(env, { clock: true, answers: { mixnet_route: { entry: { id: 'gw1', country: 'DE', host: 'g.example' }, exit: null, chosen: null, live: true } } });
  await goto(page, env);
  const setHidden = (h) => page.evaluate((hidden) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
    document.dispatchEvent(new Event('visibilitychange'));
  }, h);
  const calls = () => page.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'app_resumed' || c.cmd === 'mixnet_route').map((c) => c.cmd === 'app_resumed' ? 'resumed:' + c.args.hiddenMs : 'route'));
  const base = (await calls()).length;
  await setHidden(true);
  await page.clock.runFor(2000);
  await setHidden(false);
  await page.clock.runFor(10);
  await setHidden(true);
  await page.clock.runFor(5000);
  await setHidden(false);
  await page.clock.runFor(10);
  const seen = (await calls()).slice(base);
  assert.equal(seen.length, 2, String(seen));
  assert.equal(seen[0], 'route');
  const away = Number(seen[1].replace('resumed:', ''));
  assert.ok(away >= 5000 && away < 5100, seen[1]);
  await page.close();
});

test('native answers of the wrong shape are coerced, never put into markup', async () => {
  const page = await openPage(env, { answers: {
    state: '<img src=x id=evil>',
    mixnet_route: { live: '<b id=evil2>yes</b>' },
    set_mixnet_perf: { error: 'invalid args `coverMs` for command `set_mixnet_perf`' },
  } });
  await goto(page, env);
  assert.equal(await page.locator('#evil, #evil2').count(), 0);
  assert.equal(await page.textContent('#envText'), 'Mixnet connecting…');
  // A failed push of the traffic settings stops nothing.
  assert.ok((await commands(page)).includes('mixnet_route'));
  await assertClean(assert, page, env);
  await page.close();
});

test('a landscape phone (coarse pointer, short screen side 390 px) gets the phone layout', async () => {
  const browser = await launchBrowser();
  try {
    for (const [screen, phone] of [[{ width: 844, height: 390 }, true], [{ width: 1024, height: 768 }, false]]) {
      const ctx = await browser.newContext({ viewport: screen, screen, isMobile: true, hasTouch: true });
      await ctx.route('**/*', (route) => (new URL(route.request().url()).hostname === '127.0.0.1' ? route.continue() : route.abort()));
      const page = await ctx.newPage();
      await page.addInitScript(bridgeJs.replace('window.webkit.messageHandlers.tolvenmark', '({ postMessage: () => Promise.resolve(null) })'));
      await page.goto(env.server.url + '/');
      await page.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started);
      const got = await page.evaluate(() => ({
        coarse: matchMedia('(pointer: coarse)').matches,
        boot: document.documentElement.classList.contains('boot'),
        rail: getComputedStyle(document.querySelector('.rail')).position,
        forced: [...document.styleSheets[0].cssRules].filter((r) => r.media && r.media.mediaText.includes('max-width: 700px')).map((r) => r.media.mediaText),
      }));
      assert.equal(got.coarse, true);
      assert.deepEqual({ boot: got.boot, rail: got.rail }, phone ? { boot: true, rail: 'fixed' } : { boot: false, rail: 'static' }, JSON.stringify(screen));
      assert.deepEqual(got.forced, [phone ? '(max-width: 700px), (min-width: 0px)' : '(max-width: 700px)']);
      await ctx.close();
    }
  } finally {
    await browser.close();
  }
});

test('reduced motion shows success marks fully drawn; choosing a conversation closes the drawer', async () => {
  const page = await openPage(env, { width: 390, height: 844 });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await goto(page, env);
  const offset = await page.evaluate(() => {
    const box = document.createElement('div');
    box.innerHTML = '<svg class="okmark" viewBox="0 0 52 52"><circle cx="26" cy="26" r="25" fill="none" stroke="currentColor"/><path d="M14 27l7 7 16-16" fill="none" stroke="currentColor"/></svg>';
    document.body.appendChild(box);
    const cs = (sel) => getComputedStyle(box.querySelector(sel));
    const out = [cs('circle').strokeDashoffset, cs('path').strokeDashoffset, cs('circle').animationName];
    box.remove();
    return out;
  });
  assert.deepEqual(offset, ['0px', '0px', 'none']);
  // The route never comes up here: end the splash by hand first.
  await page.evaluate(() => window.endBoot(0));
  await page.waitForFunction(() => !document.documentElement.classList.contains('boot'));
  await page.click('.menuBtn');
  assert.equal(await page.evaluate(() => document.body.classList.contains('railopen')), true);
  await page.click('#newBtn');
  assert.equal(await page.evaluate(() => document.body.classList.contains('railopen')), false);
  await page.close();
});
