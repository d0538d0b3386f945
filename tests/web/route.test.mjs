// Route status under Playwright's clock: the connect console, phase events,
// pauses, automatic retries, the failed overlay, the picker and the ping.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, goto, assertClean, shotDir } from './harness.mjs';

const env = useBrowser();

const GW = { id: 'GwEntry1234567890abcd', country: 'DE', host: 'entry.example' };
const LIVE = { entry: GW, exit: { id: 'GwExit99999999zz', country: 'CH', host: '' }, chosen: null, live: true };
const DOWN = { entry: null, exit: null, chosen: null, live: false };
const BASE_STATE = { server: 'srv-addr', models: [{ model: 'm-1', vendor: 'Google' }], account: { fingerprint: 'f', sessionIndex: 1 } };

const emit = (page, payload) => page.evaluate((p) => window.__TOLVENMARK_INTERNALS__.emit('mixnet-phase', p), payload);
const chip = (page) => page.textContent('#envText');
const resumed = (page) => page.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'app_resumed').map((c) => c.args));
const routeState = (page) => page.evaluate(() => window.__tolvenmarkPage.routeState);

// A page whose route is up: the first poll sees a live entry gateway.
async function livePage(extra = {}) {
  const page = await openPage(env, { clock: true, answers: { mixnet_route: LIVE, state: BASE_STATE, ...extra } });
  await goto(page, env);
  await page.clock.runFor(100);
  assert.equal((await routeState(page)).everConnected, true);
  return page;
}

test('connect console until the first connection; phase events ignored before it', async () => {
  const page = await openPage(env, { clock: true, answers: { mixnet_route: DOWN, state: BASE_STATE } });
  await goto(page, env);
  assert.equal(await chip(page), 'Mixnet connecting…');
  assert.equal(await page.getAttribute('#path', 'class'), 'connecting');
  await emit(page, { step: 'keys', detail: '' });
  assert.equal((await routeState(page)).mixState, 'ok');
  assert.equal(await page.evaluate(() => document.getElementById('routeScrim').classList.contains('open')), false);
  // Typed one character per 30 ms: the whole console waits on its last line
  // after about 11 s.
  await page.clock.runFor(20000);
  const lines = await page.$$eval('#connCons .cl', (ls) => ls.map((l) => l.textContent));
  assert.equal(lines.length, 5);
  assert.equal(lines[4], 'Connecting to Tolvenmark server…');
  assert.ok(await page.locator('#connCons .cl:last-child .cursor').count());
  // Polled every 2.5 s while down; the route comes up.
  const polls = await page.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'mixnet_route').length);
  assert.ok(polls >= 8, String(polls));
  await page.evaluate((live) => { window.__fakeHost.answers.mixnet_route = live; }, LIVE);
  await page.clock.runFor(2600);
  assert.equal(await chip(page), 'Mixnet connected');
  assert.equal(await page.getAttribute('#path', 'class'), 'on');
  assert.equal(await page.textContent('#entryGw'), '🇩🇪');
  assert.equal(await page.getAttribute('#entryHop', 'title'), 'entry: DE · entry.example\n' + GW.id + '  (click to choose)');
  assert.equal(await page.getAttribute('#exitHop', 'title'), 'exit: CH\nGwExit99999999zz  (fixed — the server’s gateway)');
  assert.ok(await page.locator('#connCons .okmark').count());
  await page.clock.runFor(1300);
  assert.equal(await page.locator('#connCons').count(), 0);
  assert.ok(await page.locator('#thread .brandmark').count());
  await assertClean(assert, page, env);
  await page.close();
});

test('a route up at once (a restart): the console never says connecting beside a connected chip', async () => {
  const page = await openPage(env, { clock: true, answers: { mixnet_route: LIVE, state: BASE_STATE } });
  await goto(page, env);
  let sawConsole = false;
  for (let t = 0; t < 14000; t += 100) {
    const r = await page.evaluate(() => ({
      chip: document.getElementById('envText').textContent,
      lines: [...document.querySelectorAll('#connCons .cl')].map((l) => ({ text: l.textContent, done: !!l.querySelector('.cm') && !l.querySelector('.cursor') })),
    }));
    sawConsole ||= r.lines.length > 0;
    if (r.chip === 'Mixnet connected') assert.deepEqual(r.lines.filter((l) => !l.done), [], t + ' ms');
    await page.clock.runFor(100);
  }
  assert.ok(sawConsole, 'the console was shown');
  assert.equal(await page.locator('#connCons').count(), 0);
  assert.ok(await page.locator('#thread .brandmark').count());
  await assertClean(assert, page, env);
  await page.close();
});

test('phase lines, check and alive, online after a rebuild', async () => {
  const page = await livePage();
  await emit(page, { step: 'check', detail: '' });
  assert.equal(await chip(page), 'Checking route…');
  await emit(page, { step: 'ready', detail: 'alive' });
  assert.equal(await chip(page), 'Mixnet connected');
  assert.equal(await page.textContent('#price'), 'route alive');
  // A rebuild narrated step by step.
  await emit(page, { step: 'keys', detail: '' });
  assert.ok(await page.evaluate(() => document.getElementById('routeScrim').classList.contains('open')));
  assert.equal(await page.textContent('#routeTtl'), 'Reconnecting to the mixnet');
  assert.equal(await page.textContent('#routeWhy'), 'The route was dropped. A fresh one takes about 10 s.');
  await page.clock.runFor(1000);
  assert.equal(await chip(page), 'Reconnecting · 1 s');
  await emit(page, { step: 'server', detail: 'trying another address of the same server' });
  await page.clock.runFor(2000);
  await emit(page, { step: 'server', detail: '' });
  await emit(page, { step: 'ready', detail: '' });
  await page.clock.runFor(1000);
  const lines = await page.$$eval('#routeCons .cl', (ls) => ls.map((l) => l.textContent));
  assert.deepEqual(lines, ['Generating encryption keys… ✓', 'Checking the server is alive · trying another address of the same server… ✓', 'Checking the server is alive…']);
  await emit(page, { step: 'online', detail: '' });
  await page.clock.runFor(200);
  assert.ok(await page.locator('#routeCons .okmark').count());
  await page.clock.runFor(1300);
  assert.equal(await page.evaluate(() => document.getElementById('routeScrim').classList.contains('open')), false);
  assert.match(await page.textContent('#price'), /^route rebuilt · \d+ s · new session identity$/);
  await assertClean(assert, page, env);
  await page.close();
});

test('pauses: 19,999 ms checks, 20,000 and 90,000 ms rebuild with the pause text', async () => {
  const page = await livePage({ app_resumed: { action: 'reconnect', reason: 'long-pause' } });
  const p = (ms) => page.evaluate((ms) => window.__tolvenmarkPage.appResumed(ms, false), ms);
  await p(19999);
  assert.equal((await routeState(page)).mixState, 'checking');
  await page.evaluate(() => window.__tolvenmarkPage.setMixState('ok'));
  await p(20000);
  assert.equal((await routeState(page)).mixState, 'reconnecting');
  assert.match(await page.textContent('#routeWhy'), /^The app was paused in the background for 20 s, so the anonymous route was dropped — on purpose/);
  await page.evaluate(() => window.__tolvenmarkPage.setMixState('ok'));
  await p(90000);
  assert.match(await page.textContent('#routeWhy'), /for 2 min, so/);
  assert.deepEqual(await resumed(page), [{ hiddenMs: 19999, force: false }, { hiddenMs: 20000, force: false }, { hiddenMs: 90000, force: false }]);
  await page.close();
});

test('failures in a row retry after 15, 30, 60, 120 and 120 s', async () => {
  const page = await livePage({ app_resumed: { error: 'mixnet connect failed: no gateway' } });
  await page.evaluate((down) => { window.__fakeHost.answers.mixnet_route = down; }, DOWN);
  await emit(page, { step: 'keys', detail: '' });
  await emit(page, { step: 'failed', detail: 'mixnet build failed: no mix-network client in this build' });
  assert.equal(await chip(page), 'Mixnet offline — tap to retry');
  assert.equal(await page.textContent('#routeTtl'), 'Mixnet offline');
  assert.equal(await page.textContent('#routeWhy'), 'mixnet build failed: no mix-network client in this build');
  assert.deepEqual(await page.$$eval('#routeBtns button', (b) => b.map((x) => x.textContent)), ['Try again', 'Pick another gateway', 'Close']);
  assert.equal(await page.textContent('#routeAuto'), 'Retrying automatically in 15 s');
  const waits = [];
  for (let n = 0; n < 5; n++) {
    const before = (await resumed(page)).length;
    let s = 0;
    while ((await resumed(page)).length === before && s < 200) {
      await page.clock.runFor(1000);
      s++;
    }
    waits.push(s);
  }
  assert.deepEqual(waits, [15, 30, 60, 120, 120]);
  assert.deepEqual((await resumed(page))[0], { hiddenMs: 0, force: true });
  assert.equal((await routeState(page)).routeFail, 'mixnet connect failed: no gateway');
  await page.close();
});

test('a server failure: no extra button on the built-in server, the official one elsewhere', async () => {
  const page = await livePage();
  for (const [builtIn, want] of [['srv-addr', ['Try again', 'Close']], ['other-addr', ['Try again', 'Use official server', 'Close']]]) {
    await page.evaluate((a) => window.__tolvenmarkPage.setKnownServers([{ address: a }]), builtIn);
    await emit(page, { step: 'server', detail: '' });
    await emit(page, { step: 'failed', detail: 'no answer from the server', srv: true });
    assert.equal(await page.textContent('#routeTtl'), 'Server not answering');
    assert.deepEqual(await page.$$eval('#routeBtns button', (b) => b.map((x) => x.textContent)), want);
    await page.click('#routeBtns button:last-child');
    assert.equal((await routeState(page)).routeQuiet, true);
    await page.evaluate(() => window.rebuildRoute());
  }
  await page.close();
});

test('the picker: 500 gateways, AUTO plus 300 rows; a Cyrillic filter also reads as QWERTY', async () => {
  const gws = [];
  for (let i = 0; i < 500; i++) gws.push({ id: 'id' + String(i).padStart(4, '0') + 'xxxxxxxx', country: i % 2 ? 'DE' : '??', host: 'gw' + i + '.deu.example', ips: ['10.0.0.' + (i % 250)], moniker: i === 3 ? '<b>evil</b>' : '', entry: true });
  const page = await livePage({ list_entry_gateways: gws, set_entry_gateway: { entry_gateway: 'id0001xxxxxxxx' } });
  await page.click('#entryHop');
  await page.clock.runFor(50);
  assert.equal(await page.locator('#gwList .gwRow').count(), 301);
  assert.equal(await page.textContent('#gwStatus'), '500 entry gateways · showing first 300');
  assert.equal(await page.locator('#gwList b').count(), 0);
  await page.fill('#gwFilter', 'вуг');
  assert.equal(await page.textContent('#gwStatus'), '500 entry gateways · 500 match “вуг” (read as “deu”) · showing first 300');
  await page.fill('#gwFilter', 'gw49');
  assert.equal(await page.textContent('#gwStatus'), '500 entry gateways · 11 match “gw49”');
  await page.check('#gwOptLoc');
  assert.equal(await page.textContent('#gwStatus'), '500 entry gateways · 250 hidden · 6 match “gw49”');
  assert.equal(await page.evaluate(() => localStorage.getItem('kelvo.gwopts')), '{"loc":true,"host":false}');
  await page.click('#gwList .gwRow:nth-child(2)');
  await page.clock.runFor(50);
  assert.equal(await page.textContent('#price'), 'entry gateway set — reconnects on next message');
  const set = await page.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'set_entry_gateway').map((c) => c.args));
  assert.deepEqual(set, [{ id: 'id0049xxxxxxxx' }]);
  await assertClean(assert, page, env);
  await page.close();
});

test('a direction override in a gateway name stays in the name: host, address and key read as written', async () => {
  const gws = [{ id: 'idRLO1xxxxxxxxKEY9', country: 'CH', host: 'zrh.example', ips: ['10.20.30.45'], moniker: 'Zurich privacy \u202e', entry: true },
    { id: 'idLRI2xxxxxxxxKEY8', country: '\u202eDE', host: 'ber\u2067.example', ips: ['10.0.0.2'], moniker: '', entry: true }];
  const page = await livePage({ list_entry_gateways: gws });
  await page.click('#entryHop');
  await page.clock.runFor(50);
  const rows = await page.$$eval('#gwList .gwRow:not(:first-child)', (rows) => rows.map((row) => {
    // Every outside value sits in an element of its own, holding no other, that isolates it.
    const iso = [...row.querySelectorAll('*')].filter((e) => [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()))
      .map((e) => [e.textContent.trim(), getComputedStyle(e).unicodeBidi, e.children.length]);
    // Drawn left to right in the order written.
    const x = (sel) => { const e = row.querySelector(sel); return e ? e.getBoundingClientRect().left : null; };
    return { iso, order: [x('.gwCc'), x('.gwHost') ?? x('.gwName'), x('.gwIp'), x('.gwMeta')] };
  }));
  await page.screenshot({ path: shotDir + '/gateway-direction-override.png', clip: await page.locator('#gwList').boundingBox() });
  for (const r of rows) {
    for (const [text, bidi, kids] of r.iso) {
      if (text !== '🏳️' && !/^[\u{1F1E6}-\u{1F1FF}]+$/u.test(text)) assert.deepEqual([bidi, kids], ['isolate', 0], text);
    }
    const o = r.order.filter((v) => v !== null);
    assert.deepEqual(o, [...o].sort((a, b) => a - b), JSON.stringify(r));
  }
  assert.ok(rows[0].iso.some(([t]) => t === 'Zurich privacy \u202e'));
  await assertClean(assert, page, env);
  await page.close();
});

test('a gateway switch held behind an exchange in flight says what it waits for', async () => {
  const gws = [{ id: 'id0001xxxxxxxx', country: 'DE', host: 'gw1.example', ips: [], entry: true }];
  const page = await livePage({ list_entry_gateways: gws });
  await page.evaluate(() => {
    window.__fakeHost.answers.set_entry_gateway = () => new Promise((resolve) => { window.__releaseSwitch = () => resolve({ entry_gateway: 'id0001xxxxxxxx' }); });
  });
  await page.click('#entryHop');
  await page.clock.runFor(50);
  await page.click('#gwList .gwRow:nth-child(2)');
  await page.clock.runFor(50);
  assert.equal(await page.textContent('#gwStatus'), 'switching to ' + (await page.evaluate(() => window.__tolvenmarkPage.shortId('id0001xxxxxxxx'))) + '…');
  await page.clock.runFor(3000);
  assert.match(await page.textContent('#gwStatus'), /— waiting for the exchange in flight to end \(up to two minutes\)$/);
  await page.evaluate(() => window.__releaseSwitch());
  await page.clock.runFor(50);
  assert.equal(await page.textContent('#price'), 'entry gateway set — reconnects on next message');
  await assertClean(assert, page, env);
  await page.close();
});

test('a stored picker option that does not parse counts as the defaults; latinize rows', async () => {
  const page = await livePage();
  const r = await page.evaluate(() => {
    localStorage.setItem('kelvo.gwopts', '{nope');
    const p = window.__tolvenmarkPage;
    return [p.latinize('вуг'), p.latinize('abc'), p.latinize('ςερ'), p.latinize('קרא'), p.latinize('ضصث'), p.latinize('ї'), p.flagOf('ch'), p.flagOf('??'), p.shortId('abcdefghijklmnop'), p.edgeLabel({ id: 'x', country: '??' })];
  });
  assert.deepEqual(r, ['deu', null, 'wer', 'ert', 'qwe', ']', '🇨🇭', '', 'abcdef…mnop', '•']);
  await page.close();
});

test('developer ping: five samples, median at index floor(n / 2)', async () => {
  const page = await livePage();
  await page.evaluate(() => {
    const samples = [900, 700, 1100, 800, 1000];
    Object.defineProperty(window.__fakeHost.answers, 'mixnet_ping', { get: () => ({ ms: samples.shift() }) });
  });
  await page.evaluate(() => window.runMixPing());
  assert.equal(await page.textContent('#pingVal'), '700 ms · 800 ms · 900 ms · 1000 ms · 1100 ms — median 900 ms');
  assert.equal(await page.textContent('#price'), 'mixnet ping: median 900 ms over 5 samples');
  await page.close();
});

test('the connection sheet reads the route and the traffic settings', async () => {
  const page = await livePage();
  await page.click('#env');
  const rows = await page.$$eval('#connBody .kv', (r) => r.map((x) => x.textContent));
  assert.deepEqual(rows.slice(0, 3), ['Statusconnected · 5 hops', 'Entry gateway🇩🇪 🇩🇪', 'Exit (server’s gateway)🇨🇭 🇨🇭']);
  assert.ok(rows.includes('Cover traffic' + 'on · 0.10 Mbps'), String(rows));
  assert.ok(rows.includes('Mixing delay15 ms per hop'));
  assert.ok(rows.includes('Session identitynew · under a minute'));
  await assertClean(assert, page, env);
  await page.close();
});

// Real time: the document timeline runs CSS animations whatever the clock.
test('the idle connected screen animates for a few seconds only: the route pulse ends, and plays again on focus', async () => {
  const page = await openPage(env, { answers: { mixnet_route: LIVE, state: BASE_STATE } });
  // What runs, with each animation's end after its start (Infinity: endless).
  const running = () => page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').map((a) => ({
    name: a.animationName || a.transitionProperty || a.id,
    on: a.effect.target ? a.effect.target.id || a.effect.target.className || a.effect.target.tagName : '',
    end: String(a.effect.getComputedTiming().endTime),
  })));
  const pulse = async () => (await running()).filter((a) => a.name === 'travel').length;
  await goto(page, env);
  await page.waitForFunction(() => document.getElementById('path').className === 'on');
  assert.equal(await pulse(), 6, 'the pulse plays when the route comes up');
  // Settled: the empty thread shows the logo.
  await page.waitForFunction(() => document.querySelector('#thread .brandmark'), null, { timeout: 30000 });
  const settled = await running();
  assert.deepEqual(settled.filter((a) => !(Number(a.end) <= 10000)), [], 'endless or long animations');
  await page.waitForTimeout(10500);
  assert.deepEqual(await running(), [], 'still running 10 s after the screen settled');
  assert.equal(await page.getAttribute('#path', 'class'), 'on');
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  assert.equal(await pulse(), 6, 'the pulse plays again on focus');
  await assertClean(assert, page, env);
  await page.close();
});
