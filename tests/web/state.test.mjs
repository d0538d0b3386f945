// State sync and the model menu against scripted `state` answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, goto, assertClean } from './harness.mjs';

const env = useBrowser();

const M = (model, extra = {}) => ({ model, vendor: 'Google', kind: 'text', ...extra });
const BASE = { server: 'srv-addr', models: [M('gemini-3.6-flash')], balance: 5, account: { fingerprint: 'f', sessionIndex: 1 } };

// Answers one state after another, then reads the coerced page state.
const sync = (page, answers) => page.evaluate(async (answers) => {
  const p = window.__tolvenmarkPage;
  for (const a of answers) {
    window.__fakeHost.answers.state = a;
    await p.refreshState();
  }
  return { st: p.pageState, env: document.getElementById('envText').textContent, envCls: document.getElementById('env').className,
    mName: document.getElementById('mName').textContent, mVend: document.getElementById('mVend').textContent,
    ver: document.getElementById('verLine').textContent, appVer: document.getElementById('appVer').textContent };
}, answers);

test('state coercions from one table of answers', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const cases = [
    [[{ ...BASE, card: { enabled: 'yes', minUsd: 0.5, methods: [{ id: 'card' }, 'x', null, [1]] } }],
      (r) => assert.deepEqual(r.st.cardInfo, { enabled: false, minUsd: 1, methods: [{ id: 'card' }] })],
    [[{ ...BASE }], (r) => assert.deepEqual(r.st.cardInfo, { enabled: false, minUsd: 10, methods: [] })],
    [[{ ...BASE, card: { enabled: true, minUsd: 'abc', methods: 'x' } }], (r) => assert.deepEqual(r.st.cardInfo, { enabled: true, minUsd: 10, methods: [] })],
    [[{ ...BASE, card: { minUsd: 25.9 } }], (r) => assert.equal(r.st.cardInfo.minUsd, 25)],
    [[{ ...BASE, storefront: 'usa' }], (r) => assert.equal(r.st.storefront, null)],
    [[{ ...BASE, storefront: 'USA' }], (r) => assert.equal(r.st.storefront, 'USA')],
    [[{ ...BASE, storefront: 'USAX' }], (r) => assert.equal(r.st.storefront, null)],
    [[{ ...BASE, faucetUrl: 'https://faucet.example/x' }], (r) => assert.equal(r.st.faucetUrl, null)],
    [[{ ...BASE, testnet: true, faucetUrl: 'https://faucet.example/x' }], (r) => assert.equal(r.st.faucetUrl, 'https://faucet.example/x')],
    [[{ ...BASE, testnet: true, faucetUrl: 'http://faucet.example' }], (r) => assert.equal(r.st.faucetUrl, null)],
    [[{ ...BASE, testnet: true, faucetUrl: 'https://"onmouseover' }], (r) => assert.equal(r.st.faucetUrl, null)],
    [[{ ...BASE, fakePayments: 0, devBuild: 'true' }], (r) => assert.deepEqual([r.st.fakePayments, r.st.devBuild], [true, false])],
    [[{ ...BASE, fakePayments: false, devBuild: true }], (r) => assert.deepEqual([r.st.fakePayments, r.st.devBuild], [false, true])],
    [[{ ...BASE, serverAlternates: ['a', 3, null, 'b', { x: 1 }] }], (r) => assert.deepEqual(r.st.serverAlternates, ['a', 'b'])],
    [[{ ...BASE, tiers: [5, 10] }, { ...BASE }], (r) => assert.deepEqual(r.st.tiers, [5, 10])],
    [[{ ...BASE, models: [M('a-1'), M('b-2')] }, { ...BASE, models: [] }, { ...BASE, models: 'x' }],
      (r) => assert.deepEqual(r.st.models.map((m) => m.model), ['a-1', 'b-2'])],
    [[{ ...BASE, balance: 'lots', held: null, account: 'me' }], (r) => assert.deepEqual([r.st.balance, r.st.held, r.st.account], [null, 0, null])],
    [[{ ...BASE, appVersion: '0.5.1-' + 'x'.repeat(40), serverVersion: '2.0' }], (r) => {
      assert.equal(r.ver, 'Tolvenmark 0.5.1-' + 'x'.repeat(26) + ' · server 2.0');
      assert.equal(r.appVer, 'v0.5.1-' + 'x'.repeat(26) + ' (Douglas)');
    }],
    [[{ ...BASE, server: null }], (r) => {
      assert.deepEqual([r.env, r.envCls, r.mName, r.mVend], ['app · no server set', 'chip bad', 'set a server', 'Account & recovery']);
    }],
    [[{ error: 'route down' }], (r) => {
      assert.deepEqual([r.env, r.envCls, r.mName, r.mVend], ['core · route down', 'chip bad', 'no backend', 'see status ↗']);
    }],
  ];
  for (const [answers, check] of cases) check(await sync(page, answers));
  await page.close();
});

test('a balance the server did not give shows as not known, never as 0', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const shown = () => page.evaluate(() => ({ bal: document.getElementById('bal').textContent, held: document.getElementById('heldText').textContent }));
  const cases = [
    // [the state's balance members, the figure, the held line]
    [{ balance: 0, held: 0, balanceKnown: false }, '…', ''],
    [{ balance: 700, held: 700, balanceKnown: false }, '…', '… in session · 700 on this device only'],
    [{ held: 0 }, '…', ''],
    [{ balance: '12', held: 0 }, '…', ''],
    [{ balance: -5, held: 0 }, '…', ''],
    [{ balance: 0, held: 0 }, '0', ''],
    [{ balance: 1700, held: 700, balanceKnown: true }, '1,700', '1,000 in session · 700 on this device only'],
  ];
  for (const [members, bal, held] of cases) {
    const { balance: _, ...rest } = BASE;
    await sync(page, [{ ...rest, ...members }]);
    const r = await shown();
    assert.deepEqual([r.bal, r.held], [bal, held], JSON.stringify(members));
  }
  await assertClean(assert, page, env);
  await page.close();
});

test('a debug build forces the phone storefront from kelvo.dev.storefront', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const cases = [
    // [stored, devBuild, server's storefront, expected]
    ['DEU', true, 'USA', 'DEU'],
    ['DEU', true, undefined, 'DEU'],
    ['DEU', false, 'USA', 'USA'],
    ['deu', true, 'USA', 'USA'],
    ['DEUX', true, undefined, null],
    [null, true, 'USA', 'USA'],
  ];
  for (const [stored, devBuild, server, want] of cases) {
    await page.evaluate((v) => (v === null ? localStorage.removeItem('kelvo.dev.storefront') : localStorage.setItem('kelvo.dev.storefront', v)), stored);
    const r = await sync(page, [{ ...BASE, devBuild, storefront: server }]);
    assert.equal(r.st.storefront, want, JSON.stringify([stored, devBuild, server]));
  }
  await page.close();
});

test('default model, the empty-list retry and its bound', async () => {
  const page = await openPage(env, { clock: true });
  await goto(page, env);
  let r = await sync(page, [{ ...BASE, models: [M('gemini-pro'), M('img-1', { kind: 'image' }), M('Gemini-FLASH-Lite-2', { label: 'Lite', rate: { in: 150, out: 600 } })] }]);
  assert.equal(r.st.currentModel, 'Gemini-FLASH-Lite-2');
  assert.deepEqual([r.mName, r.mVend], ['Lite', 'Google · 0.15 / 0.60 KELVO / 1k']);

  // A fresh page: an empty catalogue retries every 3 s, six times in a row.
  const p2 = await openPage(env, { clock: true });
  await goto(p2, env);
  r = await sync(p2, [{ ...BASE, models: [] }]);
  assert.deepEqual([r.mName, r.mVend, r.st.modelRetries], ['no models yet', 'mixnet transport pending', 1]);
  const stateCalls = () => p2.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'state').length);
  const first = await stateCalls();
  await p2.clock.runFor(3000 * 10);
  // Six retries in a row at most.
  assert.equal(await stateCalls(), first + 6);
  assert.equal(await p2.evaluate(() => window.__tolvenmarkPage.pageState.modelRetries), 6);
  // A good list resets the count.
  r = await sync(p2, [{ ...BASE }]);
  assert.equal(r.st.modelRetries, 0);
  await page.close();
  await p2.close();
});

test('the menu: kinds, vendors, Latest per family, hostile catalogue text', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  await sync(page, [{ ...BASE, models: [M('gemini-3.5-flash'), M('gemini-3.6-flash'), M('gemini-flash-latest'),
    M('x<img src=x onerror=alert(1)>', { vendor: '"><b>v', label: '<script>l</script>', rate: { in: '<i>', out: 1 } }), { model: 'anon-1', kind: 'image' }] }]);
  const rows = () => page.$$eval('#menu .mrow .mt', (els) => els.map((e) => e.firstChild.textContent.trim()));
  await page.click('.model');
  assert.ok(await page.isVisible('#menu'));
  assert.deepEqual(await page.$$eval('#menu .mhead .mchip', (els) => els.map((e) => e.textContent + (e.classList.contains('on') ? '*' : ''))),
    ['All*', 'Chatbot', 'Image gen', 'Latest*']);
  assert.deepEqual(await page.$$eval('#menu .mvend .mchip', (els) => els.map((e) => e.textContent)), ['"><b>v', '?', 'Google'].sort((a, b) => a.localeCompare(b)));
  assert.deepEqual(await rows(), ['anon-1', '<script>l</script>', 'gemini-3.6-flash', 'gemini-flash-latest']);
  await page.click('#menu .mhead .mchip >> text=Latest');
  assert.equal((await rows()).length, 5);
  await page.click('#menu .mhead .mchip >> text=Image gen');
  assert.deepEqual(await rows(), ['anon-1']);
  await page.click('#menu .mvend .mchip >> text=Google');
  assert.equal(await page.textContent('#menu .mnone'), 'no models match this filter');
  await page.click('#menu .mhead .mchip >> text=All');
  await page.click('#menu .mrow >> nth=0');
  assert.equal(await page.isVisible('#menu'), false);
  assert.equal(await page.evaluate(() => window.__tolvenmarkPage.pageState.currentModel), 'gemini-3.5-flash');
  const attrs = await page.$$eval('#menu *', (els) => [...new Set(els.flatMap((e) => [...e.attributes].map((a) => a.name)))]);
  for (const a of attrs) assert.ok(!a.startsWith('on'), a);
  assert.equal(await page.locator('#menu img, #menu script, #menu b').count(), 0);
  const fv = await page.evaluate(() => ['gemini-3.5-flash', 'gpt-4o', 'claude-latest', 'plain'].map(window.__tolvenmarkPage.modelFamilyVersion));
  assert.deepEqual(fv, [{ family: 'gemini-#-flash', version: 3.5 }, { family: 'gpt-#o', version: 4 }, { family: 'claude-latest', version: 9999 }, { family: 'plain', version: 0 }]);
  await assertClean(assert, page, env);
  await page.close();
});

test('odd catalogue entries are dropped or their odd fields ignored; the others stay usable', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const broken = { toString: 1 };
  const r = await sync(page, [{ ...BASE, models: [
    M('Good-flash-lite', { label: 'Good', rate: { in: 150, out: 600 } }),
    M('num-vendor', { vendor: 5, label: 7 }),
    M('obj-vendor', { vendor: broken, label: broken, kind: broken, tier: [], live: 'yes', acceptsImages: broken,
      trainsOnInput: 'no', retentionDays: broken, rate: { in: broken, out: 300, image: [] } }),
    M('bad-rate', { rate: [1, 2] }),
    M('rlo-model', { vendor: 'Google\u202e', label: '\u2067Lab\u202eel\u200f' }),
    // An id is sent back as it came: one with a direction control is not offered.
    M('gemini-3\u202e'), M('gemini-3\u200f-pro'), M('\u061cgemini-3'), M('gemini-\u2066x'),
    { model: 5 }, { model: broken }, { model: '' }, { vendor: 'Google' }, null, 'x', [M('in-array')],
  ] }]);
  assert.deepEqual(r.st.models.map((m) => m.model), ['Good-flash-lite', 'num-vendor', 'obj-vendor', 'bad-rate', 'rlo-model']);
  assert.deepEqual([r.mName, r.mVend], ['Good', 'Google · 0.15 / 0.60 KELVO / 1k']);
  await page.click('.model');
  assert.deepEqual(await page.$$eval('#menu .mvend .mchip', (els) => els.map((e) => e.textContent)), ['?', 'Google']);
  assert.deepEqual(await page.$$eval('#menu .mrow .mt', (els) => els.map((e) => e.firstChild.textContent.trim())),
    ['num-vendor', 'obj-vendor', 'bad-rate', 'Good', 'Label']);
  // A label or vendor drops its direction controls; names are isolated all the same.
  assert.deepEqual(await page.$$eval('#menu .mrow:last-child bdi', (els) => els.map((e) => [e.textContent, getComputedStyle(e).unicodeBidi])),
    [['Label', 'isolate'], ['rlo-model', 'isolate']]);
  await page.evaluate(() => window.__tolvenmarkPage.selectModelByName('obj-vendor'));
  assert.equal(await page.textContent('#mName'), 'obj-vendor');
  assert.equal(await page.textContent('#mVend'), ' · 0.00 / 0.30 KELVO / 1k');
  await assertClean(assert, page, env);
  await page.close();
});

test('provider terms: accepted once per provider, kept over a restart, asked again after a document change, declined', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const models = [M('gemini-a', { trainsOnInput: false, retentionDays: 0, label: '<b>A</b>' }), M('gemini-b'), { model: 'odd-1', vendor: 'Odd"<i>', trainsOnInput: true }];
  await sync(page, [{ ...BASE, models }]);
  const open = () => page.evaluate(() => document.getElementById('termsScrim').classList.contains('open'));
  const pick = async (id) => {
    await page.click('.model');
    await page.click('#menu .mrow:has-text("' + id + '")');
  };
  await pick('gemini-b');
  assert.ok(await open());
  const body = await page.textContent('#termsBody');
  assert.ok(body.startsWith('You’re about to use gemini-b (gemini-b), served by Google — Gemini API (Paid Services).'));
  assert.deepEqual(await page.$$eval('#termsBody a', (as) => as.map((a) => a.textContent + ' ' + a.getAttribute('href')))
    .then((l) => l.length), 5);
  assert.equal(await page.isDisabled('#termsAcceptBtn'), true);
  await page.click('#termsAcceptBtn', { force: true });
  assert.ok(await open(), 'no accept without the box');
  await page.check('#termsAgree');
  await page.click('#termsAcceptBtn');
  assert.equal(await open(), false);
  assert.equal(await page.evaluate(() => window.__tolvenmarkPage.pageState.currentModel), 'gemini-b');
  await pick('<b>A</b>');
  assert.equal(await open(), false, 'the same provider asks once');
  assert.equal(await page.evaluate(() => window.__tolvenmarkPage.pageState.currentModel), 'gemini-a');
  // Another provider without an entry: escaped, flagged, declined.
  await pick('odd-1');
  assert.ok(await open());
  const odd = await page.textContent('#termsBody');
  assert.ok(odd.includes('served by Odd"<i>.') && odd.includes('This provider publishes no formal terms page.') && odd.includes('⚠ Flagged “trains on input”'));
  assert.equal(await page.locator('#termsBody i').count(), 1, 'only the fixed italics');
  await page.click('#termsScrim button:has-text("Decline")');
  assert.equal(await open(), false);
  assert.equal(await page.evaluate(() => window.__tolvenmarkPage.pageState.currentModel), 'gemini-a');
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('kelvo.termsAccepted')));
  assert.deepEqual(Object.keys(stored), ['google']);

  // A restart keeps the acceptance; a changed document list asks once more.
  await page.reload();
  await page.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started);
  await sync(page, [{ ...BASE, models }]);
  assert.equal(await page.evaluate(() => window.__tolvenmarkPage.ensureTermsForCurrent()), true);
  await page.evaluate(() => localStorage.setItem('kelvo.termsAccepted', JSON.stringify({ google: 'https://old.example/terms' })));
  await page.reload();
  await page.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started);
  await sync(page, [{ ...BASE, models }]);
  assert.equal(await page.evaluate(() => window.__tolvenmarkPage.ensureTermsForCurrent()), false);
  assert.ok(await open());
  await page.evaluate(() => localStorage.setItem('kelvo.termsAccepted', '{broken'));
  await page.reload();
  await page.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started);
  await sync(page, [{ ...BASE, models }]);
  assert.equal(await page.evaluate(() => window.__tolvenmarkPage.ensureTermsForCurrent()), false);
  await page.close();
});

// Over the mixnet the first state takes seconds: until it comes, the
// balance and the model are not known, and never read as 0 or "no model".
test('the header says not yet known until the first state arrives', async () => {
  const page = await openPage(env, {});
  await page.addInitScript(() => {
    const h = window.__fakeHost;
    h.answers.state = () => new Promise((resolve) => { window.__giveState = resolve; });
  });
  await page.goto(env.server.url + '/');
  await page.waitForFunction(() => typeof window.__giveState === 'function');
  const header = () => page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    return { bal: t('bal'), mName: t('mName') };
  });
  const before = await header();
  assert.equal(before.bal, '…');
  assert.equal(before.mName, '…');
  await page.evaluate((s) => window.__giveState(s), { ...BASE, balance: 12000, held: 0 });
  await page.waitForFunction(() => window.__tolvenmarkPage.started === true);
  const after = await header();
  assert.equal(after.bal, '12,000');
  assert.equal(after.mName, 'gemini-3.6-flash');
  await assertClean(assert, page, env);
  await page.close();
});

// The shell hands the page its figures as doubles: past 2^53 a balance has
// come rounded, so it is not shown rather than shown wrong.
test('the largest balances: exact up to 2^53 - 1, beyond it not shown; either way inside the balance box', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const cases = [
    [2 ** 53 - 1, '9,007,199,254,740,991', '9,007,199,254,740,991 KELVO · $90071992547.41'],
    [18446744073709551615, 'too large to show', 'too large to show KELVO'],
    [2 ** 53 + 2, 'too large to show', 'too large to show KELVO'],
  ];
  for (const [balance, shown, line] of cases) {
    await sync(page, [{ ...BASE, balance, held: balance }]);
    const r = await page.evaluate(() => {
      const box = document.querySelector('.ticket').getBoundingClientRect();
      const inside = (el) => {
        const b = el.getBoundingClientRect();
        return b.left >= box.left && b.right <= box.right;
      };
      return { bal: document.getElementById('bal').textContent, fits: inside(document.getElementById('bal')) && inside(document.getElementById('heldText')),
        held: document.getElementById('heldText').textContent, line: window.__tolvenmarkPage.kelvoLine(window.__tolvenmarkPage.pageState.balance) };
    });
    assert.deepEqual(r, { bal: shown, fits: true, held: '0 in session · ' + shown + ' on this device only', line }, String(balance));
  }
  await assertClean(assert, page, env);
  await page.close();
});
