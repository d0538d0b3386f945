// The billing line, the balance card and the rate hints in the live page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, goto, assertClean } from './harness.mjs';

const env = useBrowser();

const footer = (page) => page.evaluate(() => ({
  price: document.getElementById('price').textContent,
  title: document.getElementById('price').title,
  tok: document.getElementById('tok').textContent,
  note: document.getElementById('billNote').textContent,
}));

test('the footer: price, free, tokens only, done, and a status word clears the rest', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const usage = { inputTokens: 612, cachedInputTokens: 400, outputTokens: 208, thoughtTokens: 96 };
  const frame = { priceKelvo: 1204, costKelvo: 900, estimated: true, fallbackPrice: true, model: 'm-1', pricingVersion: 'v7' };
  const set = (u) => page.evaluate((x) => window.__tolvenmarkPage.setPrice(x), u);
  await set({ ...usage, billing: frame });
  assert.deepEqual(await footer(page), { price: '1,204 KELVO', title: 'm-1\npricing table v7', tok: '1,012 in · 208 out · 96 thinking · 400 cached', note: '(estimated, unlisted model)' });
  await set({ ...usage, billing: { priceKelvo: 0, model: 'm-1', pricingVersion: 'v7' } });
  assert.deepEqual(await footer(page), { price: 'free', title: 'm-1\npricing table v7', tok: '1,012 in · 208 out · 96 thinking · 400 cached', note: '' });
  await page.evaluate(() => window.__tolvenmarkPage.setStatus('sending…'));
  assert.deepEqual(await footer(page), { price: 'sending…', title: '', tok: '', note: '' });
  await set({ inputTokens: 5, outputTokens: 7 });
  assert.deepEqual(await footer(page), { price: '5 in · 7 out', title: '', tok: '', note: '' });
  await set(undefined);
  assert.equal((await footer(page)).price, 'done');
  // The provider cost never reaches the normal interface.
  await set({ ...usage, billing: frame });
  assert.ok(!(await page.textContent('#cost')).includes('900'));
  await assertClean(assert, page, env);
  await page.close();
});

test('the balance card: bar from 2 % to 100 %, account line, the held line', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const card = (b, h, acct) => page.evaluate(([b, h, acct]) => {
    const p = window.__tolvenmarkPage;
    p.setWallet(b, h, acct);
    p.renderBal();
    const $ = (id) => document.getElementById(id);
    return { bal: $('bal').textContent, bar: $('balbar').firstElementChild.style.width, acct: $('acctLine').textContent, heldHidden: $('heldLine').hidden, held: $('heldText').textContent };
  }, [b, h, acct]);
  let c = await card(0, 0, null);
  assert.deepEqual(c, { bal: '0', bar: '2%', acct: 'no account — open Account & recovery', heldHidden: true, held: '' });
  c = await card(2000000, 0, { fingerprint: 'ab12<b>', sessionIndex: 3 });
  assert.equal(c.bar, '100%');
  assert.equal(c.acct, 'account ab12<b> · session #3');
  c = await card(500000, 150000, { fingerprint: 'f', sessionIndex: 0 });
  assert.equal(c.bar, '50%');
  assert.equal(c.bal, '500,000');
  assert.equal(c.heldHidden, false);
  assert.equal(c.held, '350,000 in session · 150,000 on this device only');
  assert.equal(await page.locator('#acctLine b').count(), 0);
  await page.click('#heldLine summary');
  assert.match(await page.textContent('#heldLine details p'), /^Coins on this device are blind-signed cash: not linked/);
  assert.deepEqual(await page.$$eval('#heldLine details b', (bs) => bs.map((b) => b.textContent)),
    ['cash', 'Redeem everything before deleting the app or moving to another device']);
  c = await card(100, 400, null);
  assert.equal(c.held, '0 in session · 400 on this device only');
  await page.close();
});

test('rate hints and kelvoLine', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  const r = await page.evaluate(() => {
    const p = window.__tolvenmarkPage;
    const rates = [{ in: 150, out: 600 }, { in: 1500000, out: 3000000 }, { image: 4000 }, { image: 4000, in: 1 }, {}, null,
      { in: 2500 }, { in: '<img src=x onerror=alert(1)>', out: 999 }, { image: '<b>' }];
    return {
      hints: rates.map(p.rateHint), html: rates.map(p.rateLineHtml),
      kelvo: [500, 100000, 0].map(p.kelvoLine),
    };
  });
  assert.deepEqual(r.hints, ['0.15 / 0.60 KELVO / 1k', '1,500 / 3,000 KELVO / 1k', '4,000 KELVO / image + text tokens',
    '4,000 KELVO / image + text tokens', '', '', '3 / 0.00 KELVO / 1k', '0.00 / 1.00 KELVO / 1k', '']);
  assert.equal(r.html[0], '0.15 / 0.60 <span class="rateUnit">KELVO / 1k</span>');
  assert.ok(r.html.every((h) => !/<(?!\/?span)/.test(h)));
  assert.deepEqual(r.kelvo, ['500 KELVO · $0.00500', '100,000 KELVO · $1.00', '0 KELVO · $0.00000']);
  await page.close();
});

test('the card follows the balance shown: a turn moves held credit into the session, an older state answer does not undo it', async () => {
  const STATE = { server: 'srv', models: [{ model: 'm-1', vendor: 'TestCo', kind: 'text' }], account: { fingerprint: 'f', sessionIndex: 1 }, balance: 100000, held: 100000 };
  const page = await openPage(env, {
    init: `localStorage.setItem('kelvo.termsAccepted', '{"testco":"none"}'); localStorage.setItem('kelvo.tutorial', '0');`,
    answers: { state: STATE, mixnet_route: { entry: { id: 'gw', country: 'DE', host: '' }, exit: null, chosen: null, live: true }, vault_list: [], vault_save: null,
      chat: { text: 'hi', balance: 99990, held: 0, usage: { billing: { priceKelvo: 10 } } } },
  });
  await goto(page, env);
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.currentModel === 'm-1');
  const card = () => page.evaluate(() => ({ bal: document.getElementById('bal').textContent, hidden: document.getElementById('heldLine').hidden, held: document.getElementById('heldText').textContent }));
  assert.deepEqual(await card(), { bal: '100,000', hidden: false, held: '0 in session · 100,000 on this device only' });
  // A state sync asked before the turn answers after it, with the figures of its time.
  await page.evaluate((old) => {
    const h = window.__fakeHost;
    h.answers.state = () => new Promise((r) => { h.lateState = () => r(old); });
    window.__tolvenmarkPage.refreshState();
  }, STATE);
  await page.waitForFunction(() => typeof window.__fakeHost.lateState === 'function');
  await page.fill('#input', 'hello');
  await page.click('#send');
  await page.waitForFunction(() => {
    const s = window.__tolvenmarkPage.composeState;
    return !s.busy && s.messages.some((m) => m.text === 'hi');
  });
  assert.deepEqual(await card(), { bal: '99,990', hidden: true, held: '' });
  await page.evaluate(() => window.__fakeHost.lateState());
  await page.waitForTimeout(100);
  assert.deepEqual(await card(), { bal: '99,990', hidden: true, held: '' });
  await assertClean(assert, page, env);
  await page.close();
});
