// The buy dialog and its invoice machine under Playwright's clock: raising,
// polling, collecting, expiry, the pending list across restarts, the amount
// and method rules, the phone top-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, launchBrowser, openPage, goto, assertClean, checkGuards, bridgeJs } from './harness.mjs';
import { startServer } from '../../tools/devserver/server.mjs';

const env = useBrowser();

const MIN = 60000;
const STATE = { server: 'srv@gw', account: { fingerprint: 'fp-buyer', sessionIndex: 1 }, balance: 200000, held: 0, fakePayments: false,
  tiers: [5, 10, 20, 50], models: [{ model: 'm-1', vendor: 'Google' }] };
const LIVE = { entry: { id: 'GwEntry1234567890abcd', country: 'DE', host: 'e' }, exit: null, chosen: null, live: true };

// The invoice peer in the page: `invoice` raises one that expires in
// 15 minutes of page time, `invoice_status` answers window.__status
// (a text, or an object with an error), `collect` answers window.__collect.
async function buyPage(extra = {}) {
  // The tutorial stays away: it would cover the dialog.
  const page = await openPage(env, { clock: true, init: "localStorage.setItem('kelvo.tutorial', '0');",
    answers: { state: { ...STATE, ...(extra.state || {}) }, pending_load: extra.pending || [], mixnet_route: extra.route || LIVE } });
  await goto(page, extra.srv ? { server: extra.srv } : env);
  await page.evaluate((opts) => {
    let n = 0;
    window.__status = 'pending';
    window.__collect = { collected: 500000, held: 500000 };
    const h = window.__fakeHost;
    h.answers.invoice = (a) => ({
      invoiceId: 'inv-' + ++n, amountUsd: a.usd, amountKelvo: a.usd * 100000, expiresAt: Date.now() + 15 * 60000, instruction: null,
      options: opts.options || [
        { method: 'zel', destination: 'zel1dest<b>', memo: 'memo-' + n, amount: '12.5', currency: 'ZEL', qr: '<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200"><rect width="9" height="9"/></svg>' },
        { method: 'btc', destination: 'bc1qdest', amount: '0.0001', currency: 'BTC', qr: '<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200"/>' },
        { method: 'btc-ln', destination: 'lnbc1', qr: '' },
      ],
      checkout: opts.checkout || '', testnet: a.testnet === true,
    });
    h.answers.invoice_status = () => (typeof window.__status === 'string'
      ? { status: window.__status, entitlement: null, watch: { connected: true, mode: 'watching', height: 812, lastBlockAgoMs: 4000 } } : window.__status);
    h.answers.collect = () => window.__collect;
    h.answers.invoice_cancel = { ok: true };
  }, { ...extra, srv: null });
  await page.clock.runFor(200);
  return page;
}
const calls = (page, cmd) => page.evaluate((cmd) => window.__fakeHost.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);
const buy = (page) => page.evaluate(() => ({
  ...window.__tolvenmarkPage.buyState,
  status: document.getElementById('buyStatus').textContent,
  panel: !document.getElementById('payPanel').hidden,
  pending: [...document.querySelectorAll('#pendingBox .pendRow')].map((r) => r.innerText.replace(/\s+/g, ' ').trim()),
}));
async function raise(page, usd = 5, method = 'oru') {
  await page.evaluate(() => window.openBuy());
  if (method !== 'oru') await page.click('#pm' + method[0].toUpperCase() + method.slice(1));
  await page.click(`#tierRow .tier:has-text("$${usd}")`);
  await page.click('#continueBtn');
  await page.clock.runFor(10);
}

test('paid → collecting → collected; a failing collect says so', async () => {
  const page = await buyPage();
  await raise(page);
  assert.deepEqual(await calls(page, 'invoice'), [{ usd: 5, method: 'oru', testnet: false }]);
  let b = await buy(page);
  assert.deepEqual([b.activeInvoice, b.panel, b.pendingIds, b.polling], ['inv-1', true, ['inv-1'], true]);
  assert.equal(b.status, '● Pending — waiting for your payment. Detected automatically; you can close this and come back.');
  assert.equal((await calls(page, 'invoice_status')).length, 1, 'the first tick at once');
  assert.match(await page.textContent('#watchState'), /^Live · watching the Oru chain · block #812 · last poll 4s ago$/);
  await page.clock.runFor(3000);
  assert.match(await page.textContent('#watchState'), /last poll 7s ago$/, 'the age counted on the page between polls');
  assert.match(await page.textContent('#payExpiry'), /^in 14:5\d$/);
  // The ZEL and Bitcoin blocks, no Lightning; server text escaped; QR as images.
  const panel = await page.evaluate(() => ({ text: document.getElementById('payPanel').innerText, imgs: [...document.querySelectorAll('#payPanel img.qr')].map((i) => i.src.slice(0, 26)),
    svg: document.querySelectorAll('#payPanel svg').length, b: document.querySelectorAll('#payPanel b').length }));
  assert.match(panel.text, /Pay \$5\.00 · 500,000 KELVO · expires in 14:5\d/);
  assert.match(panel.text, /ZEL · 12\.5 ZEL[\s\S]*zel1dest<b>[\s\S]*Memo — required[\s\S]*memo-1[\s\S]*⚠ Send exactly this amount/);
  assert.match(panel.text, /Bitcoin · 0\.0001 BTC[\s\S]*bc1qdest/);
  assert.doesNotMatch(panel.text, /lnbc1/);
  assert.deepEqual([panel.imgs, panel.svg, panel.b], [['data:image/svg+xml;base64,', 'data:image/svg+xml;base64,'], 0, 0]);

  // Paid: the status shows collecting while collect runs, then the amount.
  await page.evaluate(() => {
    window.__status = 'paid';
    window.__collect = new Promise((r) => { window.__release = () => r({ collected: 500000, held: 500000 }); });
  });
  await page.clock.runFor(10000);
  b = await buy(page);
  assert.deepEqual([b.status, b.activeInvoice, b.pendingIds, b.polling], ['✓ Payment received — collecting your credit…', null, [], false]);
  await page.evaluate(() => window.__release());
  await page.clock.runFor(10);
  b = await buy(page);
  assert.deepEqual([b.status, b.panel, b.pending], ['✓ +500,000 KELVO collected — held, funds your next message.', false, []]);
  assert.deepEqual((await calls(page, 'pending_save')).map((c) => c.list.length), [1, 0]);

  // Collect fails after "paid": the failure is shown, not "collecting" for good.
  await page.evaluate(() => { window.__status = 'pending'; });
  await raise(page, 10);
  await page.evaluate(() => { window.__status = 'paid'; window.__collect = { error: 'no reply within 120 s' }; });
  await page.clock.runFor(10000);
  b = await buy(page);
  assert.equal(b.status, 'Payment received, but collecting failed: no reply within 120 s — your credit is safe; “Check for credit” in Account & recovery, or the next start, collects it.');
  assert.deepEqual([b.panel, b.polling, b.pendingIds], [false, false, []]);
  await assertClean(assert, page, env);
  await page.close();
});

test('expiry while shown, closing during a payment, reopening and resuming', async () => {
  const page = await buyPage();
  await raise(page);
  await page.evaluate(() => { window.__status = 'expired'; });
  await page.clock.runFor(10000);
  let b = await buy(page);
  assert.deepEqual([b.status, b.panel, b.pendingIds, b.polling], ['Invoice expired — pick an amount to try again.', false, [], false]);

  // Closed while waiting: the poll goes on and still collects.
  await page.evaluate(() => { window.__status = 'pending'; });
  await raise(page, 20);
  await page.evaluate(() => window.closeBuy());
  await page.evaluate(() => { window.__status = 'paid'; });
  await page.clock.runFor(10000);
  assert.equal((await calls(page, 'collect')).length >= 1, true);
  b = await buy(page);
  assert.deepEqual([b.pendingIds, b.polling], [[], false]);

  // Reopening stops a running poll; Resume on its row starts it again.
  await page.evaluate(() => { window.__status = 'pending'; });
  await raise(page, 50);
  await page.evaluate(() => { window.closeBuy(); window.openBuy(); });
  b = await buy(page);
  assert.deepEqual([b.polling, b.activeInvoice, b.pendingIds], [false, null, ['inv-3']]);
  const polls = (await calls(page, 'invoice_status')).length;
  await page.clock.runFor(30000);
  assert.equal((await calls(page, 'invoice_status')).length, polls, 'no poll after reopening');
  assert.match(b.pending[0], /^ZEL \$50\.00 · 5,000,000 KELVO in 14:\d\d Resume ▸ ✕$/);
  await page.click('#pendingBox .pendRow .pendGo');
  b = await buy(page);
  assert.deepEqual([b.polling, b.activeInvoice], [true, 'inv-3']);
  assert.equal((await calls(page, 'invoice_status')).length, polls + 1, 'the resumed poll ticks at once');

  // Cancelling the active invoice from its row stops its poll at once.
  await page.click('#pendingBox .pendX');
  b = await buy(page);
  assert.deepEqual([b.polling, b.activeInvoice, b.pendingIds, b.panel], [false, null, [], false]);
  assert.deepEqual(await calls(page, 'invoice_cancel'), [{ id: 'inv-3' }]);
  await assertClean(assert, page, env);
  await page.close();
});

test('two failed polls in a row check the route with a pause of 0', async () => {
  const page = await buyPage();
  assert.equal((await page.evaluate(() => window.__tolvenmarkPage.routeState)).everConnected, true);
  await page.evaluate(() => { window.__status = { error: 'no reply' }; });
  await raise(page);
  assert.deepEqual(await calls(page, 'app_resumed'), []);
  assert.equal((await buy(page)).pollFails, 1);
  await page.clock.runFor(10000);
  assert.deepEqual(await calls(page, 'app_resumed'), [{ hiddenMs: 0, force: false }]);
  const b = await buy(page);
  assert.deepEqual([b.pollFails, b.polling, b.status], [0, true, '● Pending — waiting for your payment. Detected automatically; you can close this and come back.']);
  await assertClean(assert, page, env);
  await page.close();
});

test('a restart with pending invoices: expired ones dropped, the rest until their time runs out', async () => {
  const now = Date.now();
  const inv = (id, inMs, method = 'zel') => ({ invoiceId: id, amountUsd: 10, amountKelvo: 1000000, expiresAt: now + inMs, options: [{ method }], checkout: '', testnet: false });
  const page = await openPage(env, { answers: { state: STATE, pending_load: [inv('late', 9 * MIN, 'btc'), inv('gone', -MIN), 'junk', inv('soon', 2 * MIN), null] } });
  await page.clock.install({ time: now });
  await goto(page, env);
  await page.evaluate(() => { window.__fakeHost.calls.length = 0; window.openBuy(); });
  let b = await buy(page);
  assert.deepEqual(b.pending.map((r) => r.split(' · ')[0]), ['ZEL $10.00', 'Bitcoin $10.00'], 'sorted by expiry, the expired one gone');
  assert.match(b.pending[0], /in (1:5\d|2:00)/);
  await page.clock.runFor(2 * MIN + 1000);
  b = await buy(page);
  assert.deepEqual(b.pending.map((r) => r.split(' · ')[0]), ['Bitcoin $10.00']);
  assert.match(b.pending[0], /in 6:(5\d|4\d)/);
  const cmds = await page.evaluate(() => window.__fakeHost.calls.map((c) => c.cmd));
  assert.deepEqual(cmds.filter((c) => c.startsWith('invoice')), [], 'no server call for an expiry');
  assert.deepEqual((await calls(page, 'pending_save')).map((c) => c.list.map((i) => i.invoiceId)), [['late']]);
  await assertClean(assert, page, env);
  await page.close();

  // An unreadable stored list counts as empty and is not written back.
  const p2 = await openPage(env, { clock: true, answers: { state: STATE, pending_load: { error: 'sealed with another key' } } });
  await goto(p2, env);
  await p2.evaluate(() => window.openBuy());
  await p2.clock.runFor(5000);
  assert.deepEqual([(await buy(p2)).pending, await calls(p2, 'pending_save')], [[], []]);
  await assertClean(assert, p2, env);
  await p2.close();
});

test('a payment made while the app was closed leaves the list once collected; resuming a collected one says so', async () => {
  const now = Date.now();
  const inv = (id, inMs) => ({ invoiceId: id, amountUsd: 1, amountKelvo: 100000, expiresAt: now + inMs, options: [{ method: 'zel' }], checkout: '', testnet: false });
  const page = await openPage(env, { init: "localStorage.setItem('kelvo.tutorial', '0');", answers: { state: STATE, pending_load: [inv('paid-while-closed', 9 * MIN), inv('open', 8 * MIN)] } });
  // The server's books: the first was paid while the app was closed, and
  // the start-up collect took its credit.
  await page.addInitScript(() => {
    window.__statuses = { 'paid-while-closed': 'paid', open: 'pending' };
    window.__collects = [{ collected: 100000, held: 100000 }];
    const h = window.__fakeHost;
    h.answers.invoice_status = (a) => ({ status: window.__statuses[a.id] || 'pending', entitlement: null, watch: null });
    h.answers.collect = () => window.__collects.shift() || { collected: 0, held: 100000 };
  });
  await page.clock.install({ time: now });
  await goto(page, env);
  await page.waitForFunction(() => window.__fakeHost.calls.filter((c) => c.cmd === 'collect').length === 2);
  await page.evaluate(() => window.openBuy());
  let b = await buy(page);
  assert.deepEqual(b.pendingIds, ['open']);
  assert.equal(b.pending.length, 1);
  assert.deepEqual((await calls(page, 'pending_save')).map((c) => c.list.map((i) => i.invoiceId)), [['open']]);

  // The other one paid and collected too, while its row still shows: Resume
  // says it was collected, not "+0 KELVO collected".
  await page.evaluate(() => { window.__statuses.open = 'paid'; });
  await page.click('#pendingBox .pendRow');
  await page.clock.runFor(100);
  b = await buy(page);
  assert.equal(b.status, '✓ This payment was already collected — its credit is held and funds your next message.');
  assert.deepEqual(b.pendingIds, []);
  await assertClean(assert, page, env);
  await page.close();
});

// The credit of a paid invoice can be collected only into the account it was
// raised for: after a switch it stays in the list, and nothing claims it held.
test('a paid invoice of an earlier account stays listed until collected there, never claimed as held', async () => {
  const now = Date.now();
  const inv = (id, forAccount) => ({ invoiceId: id, amountUsd: 1, amountKelvo: 100000, expiresAt: now + 9 * MIN, options: [{ method: 'zel' }], checkout: '', testnet: false, forAccount });
  const page = await openPage(env, { init: "localStorage.setItem('kelvo.tutorial', '0');",
    answers: { state: STATE, pending_load: [inv('for-earlier', 'fp-earlier'), inv('for-this', 'fp-buyer'), inv('earlier-open', 'fp-earlier')] } });
  await page.addInitScript(() => {
    window.__statuses = { 'earlier-open': 'pending' };
    const h = window.__fakeHost;
    h.answers.invoice_status = (a) => ({ status: window.__statuses[a.id] || 'paid', entitlement: { kelvo: 100000 }, watch: null });
    h.answers.collect = () => ({ collected: 0, held: 0 });
  });
  await page.clock.install({ time: now });
  await goto(page, env);
  await page.waitForFunction(() => window.__fakeHost.calls.filter((c) => c.cmd === 'collect').length === 2);
  await page.evaluate(() => window.openBuy());
  let b = await buy(page);
  assert.deepEqual(b.pendingIds, ['for-earlier', 'earlier-open'], 'this account\'s paid one left once its collect succeeded');
  assert.match(b.pending[0], /paid · for account fp-earlier/);
  const saved = (await calls(page, 'pending_save')).map((c) => c.list.map((i) => [i.invoiceId, i.paid === true]));
  assert.deepEqual(saved.at(-1), [['for-earlier', true], ['earlier-open', false]]);
  const otherAccount = '✓ Paid — for account fp-earlier, not the one in use: its credit waits on the server for that account. ' +
    'Restore that account to collect it; the payment stays under Pending payments until then.';

  // One still open, resumed and paid now: nothing collected or claimed.
  await page.evaluate(() => { window.__statuses['earlier-open'] = 'paid'; });
  await page.click('#pendingBox .pendRow:nth-child(3)');
  await page.clock.runFor(100);
  b = await buy(page);
  assert.deepEqual([b.status, b.pendingIds], [otherAccount, ['for-earlier', 'earlier-open']]);
  assert.equal((await calls(page, 'collect')).length, 2);

  // Their time runs out; paid ones stay.
  await page.clock.runFor(10 * MIN);
  assert.deepEqual((await buy(page)).pendingIds, ['for-earlier', 'earlier-open']);

  // Resume collects nothing under this account and says where the credit waits.
  const polled = (await calls(page, 'invoice_status')).length;
  await page.click('#pendingBox .pendRow');
  await page.clock.runFor(100);
  b = await buy(page);
  assert.equal(b.status, otherAccount);
  assert.deepEqual([b.pendingIds, b.panel], [['for-earlier', 'earlier-open'], false]);
  assert.equal((await calls(page, 'collect')).length, 2);
  assert.equal((await calls(page, 'invoice_status')).length, polled, 'no poll of a payment marked paid');

  // A fresh invoice records the account it is raised for.
  await page.evaluate(() => {
    window.__fakeHost.answers.invoice_status = () => ({ status: 'pending', entitlement: null, watch: null });
    window.__fakeHost.answers.invoice = (a) => ({ invoiceId: 'inv-new', amountUsd: a.usd, amountKelvo: a.usd * 100000, expiresAt: Date.now() + 15 * 60000, options: [{ method: 'zel', destination: 'd', memo: 'm', amount: '1', currency: 'ZEL' }], checkout: '', testnet: false });
  });
  await raise(page);
  const last = (await calls(page, 'pending_save')).at(-1).list;
  assert.deepEqual(last.map((i) => [i.invoiceId, i.forAccount]), [['for-earlier', 'fp-earlier'], ['earlier-open', 'fp-earlier'], ['inv-new', 'fp-buyer']]);
  await assertClean(assert, page, env);
  await page.close();
});

test('amount and method rules: coerced tiles, card minimum, testnet, card and Lightning-only invoices', async () => {
  const tiles = (page) => page.evaluate(() => [...document.querySelectorAll('#tierRow .tier')].map((t) => t.innerText.replace(/\s+/g, ' ') + (t.disabled ? ' [off]' : '') + (t.classList.contains('sel') ? ' [sel]' : '')));
  const cont = (page) => page.textContent('#continueBtn');

  // Server amounts coerced: a non-numeric entry is a $0 tile, no markup from it.
  let page = await buyPage({ state: { tiers: [5, '<img src=x onerror="window.__pwned=1">', 12.7, -3, 150] } });
  await page.evaluate(() => window.openBuy());
  assert.deepEqual(await tiles(page), ['$5 500k', '$0 0k', '$12 1.2M', '$0 0k', '$150 15.0M']);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#buyBody img').length), 0);
  assert.equal(await cont(page), 'Pick an amount above');
  await page.close();

  // Card with a $10 minimum: a $5 chosen before is dropped and shows "coins only".
  page = await buyPage({ state: { card: { enabled: true, minUsd: 10, methods: [{ id: 'creditcard', label: 'Card' }, { id: 'ideal', label: 'iDEAL' }] } },
    options: [{ method: 'card', checkout: 'https://www.mollie.com/checkout/abc' }], checkout: 'https://www.mollie.com/checkout/abc' });
  await page.evaluate(() => window.openBuy());
  await page.click('#tierRow .tier:has-text("$5")');
  assert.equal(await cont(page), 'Continue — $5 with ZEL →');
  await page.click('#pmCard');
  assert.deepEqual(await tiles(page), ['$5 coins only [off]', '$10 1.0M', '$20 2.0M', '$50 5.0M']);
  assert.equal(await cont(page), 'Pick an amount above');
  assert.equal(await page.textContent('#buyStatus'), 'Checkout opens in your browser via Mollie (EU) — Card or iDEAL. Mollie sees your name, payment details and IP — never your account or what you use it for. Coins stay more private. From $10.');
  assert.deepEqual([await page.textContent('#pmCardName'), await page.getAttribute('#pmCard', 'title')], ['Card · iDEAL', 'Card or iDEAL via Mollie (EU) — opens a checkout in your browser']);
  await page.click('#tierRow .tier:has-text("$10")');
  assert.equal(await cont(page), 'Continue — $10 by card ↗');
  await page.click('#continueBtn');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'open_external'), [{ url: 'https://www.mollie.com/checkout/abc' }], 'the checkout opened at once');
  assert.match(await page.textContent('#payPanel'), /Pay \$10\.00 · 1,000,000 KELVO by card · expires/);
  assert.equal(await page.textContent('#buyStatus'), '● Checking with Mollie — finish the checkout in your browser; the credit lands here on its own, usually within seconds of paying.');
  await page.close();

  // A checkout link off the provider's domain opens nothing.
  page = await buyPage({ state: { card: { enabled: true, minUsd: 10 } }, options: [{ method: 'card' }], checkout: 'https://evil.example/www.mollie.com/' });
  await raise(page, 10, 'card');
  assert.deepEqual(await calls(page, 'open_external'), []);
  assert.match(await page.textContent('#payPanel'), /The checkout link is missing — cancel this payment and try again\./);
  await page.close();

  // Testnet: only $1, no method row, other methods refused.
  page = await buyPage({ state: { testnet: true, faucetUrl: 'https://faucet.example/zel', card: { enabled: true } }, options: [{ method: 'zel', destination: 'zeltest', memo: 'm-1' }] });
  await page.evaluate(() => window.openBuy());
  assert.deepEqual(await tiles(page), ['$1 100k [sel]']);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('methodRow').hidden, document.getElementById('testnetRow').hidden, document.getElementById('pmCard').hidden]), [true, false, true]);
  assert.equal(await page.textContent('#buyStatus'), 'Testnet purchase — $1, paid by the faucet. Continue to raise the invoice.');
  for (const m of ['btc', 'card']) {
    await page.evaluate((m) => window.selectMethod(m), m);
    assert.equal(await page.textContent('#buyStatus'), 'Testnet purchases are paid in ZEL by the faucet.');
  }
  assert.equal(await cont(page), 'Continue — raise the $1 testnet invoice →');
  await page.click('#continueBtn');
  await page.clock.runFor(10);
  assert.deepEqual(await calls(page, 'invoice'), [{ usd: 1, method: 'oru', testnet: true }]);
  assert.match(await page.textContent('#payPanel'), /^Testnet purchase — don’t pay this yourself\.[\s\S]*Open the faucet ↗/);
  await page.click('#payPanel a.alink');
  assert.deepEqual(await calls(page, 'open_external'), [{ url: 'https://faucet.example/zel' }]);
  await page.close();

  // Only Lightning options: nothing to show but the text.
  page = await buyPage({ options: [{ method: 'lightning', destination: 'lnbc1' }, { method: 'BTC-LN', destination: 'lnbc2' }] });
  await raise(page, 20, 'btc');
  assert.match(await page.textContent('#payPanel'), /No payment method returned — is this coin’s gateway configured on the server\?/);
  assert.equal(await page.evaluate(() => document.getElementById('watchState')), null);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.close();
  checkGuards(assert, env);
});

test('a build without a card domain: the card tile is off with its reason, no card invoice is raised', async () => {
  const tile = (page) => page.evaluate(() => {
    const el = document.getElementById('pmCard');
    return { hidden: el.hidden, disabled: el.disabled, text: el.innerText.replace(/\s+/g, ' ').trim(), title: el.title };
  });
  const REASON = 'Card checkout is not set up in this build: its checkout link could not open. Pay with ZEL or Bitcoin.';
  for (const [domain, want] of [
    ['', { hidden: false, disabled: true, text: 'Card & more not set up in this build', title: REASON }],
    ['mollie.com', { hidden: false, disabled: false, text: 'Card & more less private', title: 'card and the other methods Mollie offers via Mollie (EU) — opens a checkout in your browser' }],
  ]) {
    const srv = await startServer({ port: 0, cardDomain: domain });
    const page = await buyPage({ srv, state: { card: { enabled: true, minUsd: 10 } } });
    await page.evaluate(() => window.openBuy());
    assert.deepEqual(await tile(page), want, domain);
    if (!domain) {
      await page.evaluate(() => window.selectMethod('card'));
      assert.equal(await page.textContent('#buyStatus'), REASON);
      await page.click('#tierRow .tier:has-text("$10")');
      await page.click('#continueBtn');
      await page.clock.runFor(10);
      assert.deepEqual(await calls(page, 'invoice'), [{ usd: 10, method: 'oru', testnet: false }]);
    }
    await assertClean(assert, page, env);
    await page.close();
    await srv.close();
  }
});

test('the phone top-up under an iPhone user agent', async () => {
  const browser = await launchBrowser();
  const UA = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148';
  try {
    for (const [storefront, button] of [['USA', true], ['DEU', false]]) {
      const context = await browser.newContext({ userAgent: UA, viewport: { width: 390, height: 844 } });
      const page = await context.newPage();
      await page.addInitScript(`sessionStorage.setItem('__fakeAnswers', ${JSON.stringify(JSON.stringify({ state: { ...STATE, storefront } }))});`);
      await page.addInitScript(`(() => { const host = window.__fakeHost = { calls: [], answers: JSON.parse(sessionStorage.getItem('__fakeAnswers')) };
        window.webkit = { messageHandlers: { tolvenmark: { postMessage(m) { host.calls.push(m); const a = host.answers[m.cmd]; return a && a.error ? Promise.reject(a.error) : Promise.resolve(a === undefined ? null : a); } } } }; })();`);
      await page.addInitScript(bridgeJs);
      await page.goto(env.server.url + '/');
      await page.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started === true);
      await page.evaluate(() => window.openBuy());
      const r = await page.evaluate(() => ({ chooser: document.getElementById('buyChooser').hidden, topup: document.getElementById('iosTopup').hidden,
        id: document.getElementById('topupId').textContent, text: document.getElementById('iosTopup').innerText }));
      assert.deepEqual([r.chooser, r.topup, r.id], [true, false, 'fp-buyer'], storefront);
      assert.equal(/Top up on the web/.test(r.text), button, storefront);
      assert.equal(/appears here by itself/.test(r.text), !button, storefront);
      await context.close();
    }
  } finally {
    await browser.close();
  }
});

test('a double click on Continue raises one invoice; paid and collected, the pending list is empty', async () => {
  const page = await buyPage();
  // The server takes its time to raise an invoice, as over the mixnet.
  await page.evaluate(() => {
    const h = window.__fakeHost;
    const raiseNow = h.answers.invoice;
    h.answers.invoice = (a) => new Promise((r) => setTimeout(() => r(raiseNow(a)), 1500));
  });
  await page.evaluate(() => window.openBuy());
  await page.click('#tierRow .tier:has-text("$5")');
  await page.dblclick('#continueBtn');
  await page.clock.runFor(2000);
  assert.equal((await calls(page, 'invoice')).length, 1);
  let b = await buy(page);
  assert.deepEqual([b.activeInvoice, b.pendingIds], ['inv-1', ['inv-1']]);
  await page.evaluate(() => { window.__status = 'paid'; });
  await page.clock.runFor(10000);
  b = await buy(page);
  assert.deepEqual([b.pendingIds, b.pending, b.polling], [[], [], false]);
  await assertClean(assert, page, env);
  await page.close();
});
