// Screenshots of the buy dialog (tiles, methods, card row, testnet row, a
// coin invoice with its ZEL and Bitcoin blocks, a card invoice, the pending
// rows) and of every tutorial step, in the four themes at desktop, minimum and phone
// width, for a person to look at.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, goto, assertClean } from './harness.mjs';
import { SIZES, THEMES, qrSvg, shooter } from './shots_support.mjs';

const env = useBrowser();

const STATE = { server: 's@g', account: { fingerprint: 'k7Qm-2Fx9-Lw3R', sessionIndex: 3 }, balance: 1750000, held: 250000, fakePayments: false,
  tiers: [5, 10, 20, 50], card: { enabled: true, minUsd: 10, methods: [{ id: 'creditcard', label: 'Card' }, { id: 'applepay', label: 'Apple Pay' }, { id: 'ideal', label: 'iDEAL' }] },
  models: [{ model: 'm-1', vendor: 'Google' }] };

for (const theme of THEMES) {
  for (const [size, [width, height]] of Object.entries(SIZES)) {
    test(`buy and tutorial screens in theme ${theme} at ${size} width`, async () => {
      const page = await openPage(env, {
        width, height, clock: true,
        init: `localStorage.setItem('kelvo.theme', '${theme}'); localStorage.setItem('kelvo.tutorial', '0');`,
        answers: { state: STATE, invoice_status: { status: 'pending', watch: { connected: true, mode: 'watching', height: 812344, lastBlockAgoMs: 6000 } } },
      });
      await goto(page, env);
      if (size === 'phone') await page.evaluate(() => window.endBoot(0));
      const shot = shooter(page, theme, size);
      const qr = qrSvg(), zel = qrSvg('#7A5FFF');
      const inv = await page.evaluate(({ qr, zel }) => {
        const now = Date.now();
        return {
          coin: { invoiceId: 'inv-coin', amountUsd: 10, amountKelvo: 1000000, expiresAt: now + 14 * 60000, checkout: '', testnet: false,
            options: [{ method: 'zel', destination: 'zel1q8w5c7ns0xq4m2e9t6k3r8j5l0v2p7h4f6d9s3a', memo: 'TVM-7K3Q-92XA', amount: '41.25', currency: 'ZEL', qr: zel },
              { method: 'btc', destination: 'bc1qxy2kgdygjrsqtzq2n0yrf2493p83kkfjhx0wlh', amount: '0.00010412', currency: 'BTC', qr }] },
          card: { invoiceId: 'inv-card', amountUsd: 20, amountKelvo: 2000000, expiresAt: now + 25 * 60000, checkout: 'https://www.mollie.com/checkout/select-method/7UhSN1zuXS', testnet: false,
            options: [{ method: 'card', checkout: 'https://www.mollie.com/checkout/select-method/7UhSN1zuXS' }] },
        };
      }, { qr, zel });

      await page.evaluate(() => window.openBuy());
      await page.click('#tierRow .tier:nth-child(2)');
      await shot('buy');
      await page.click('#pmCard');
      await shot('buy-card-method');
      await page.evaluate(() => window.selectMethod('oru'));
      await page.evaluate((i) => { window.__tolvenmarkPage.openPayment(i); }, inv.coin);
      await shot('buy-coin-invoice');
      await page.evaluate((i) => { window.__tolvenmarkPage.openPayment(i); }, inv.card);
      await shot('buy-card-invoice');
      // Both stay pending: the rows under a fresh dialog.
      await page.evaluate(async (i) => {
        window.__fakeHost.answers.pending_load = [i.coin, i.card];
        await window.__tolvenmarkPage.initPending();
        window.closeBuy();
        window.openBuy();
      }, inv);
      await shot('buy-pending');
      await page.evaluate(async () => {
        window.__fakeHost.answers.state = { ...window.__fakeHost.answers.state, testnet: true, faucetUrl: 'https://faucet.example/zel' };
        await window.__tolvenmarkPage.refreshState();
        window.closeBuy();
        window.openBuy();
      });
      await shot('buy-testnet');
      await page.evaluate(() => window.closeBuy());

      await page.evaluate(() => window.tutShow());
      for (let i = 0; i < 5; i++) {
        await page.evaluate((n) => window.tutGo(n), i);
        await shot('tutorial-' + (i + 1));
      }
      await page.evaluate(() => window.tutSkip());
      await assertClean(assert, page, env);
      await page.close();
    });
  }
}
