// Screenshots of the account dialog: the first-run form, the landing page,
// every sub-page and confirmation view, the server controls, the redeem
// section in both states and the QR scanner overlay, in the four themes at
// desktop, minimum and phone width, for a person to look at.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, goto, assertClean } from './harness.mjs';
import { SIZES, THEMES, PHRASE, qrSvg, shooter } from './shots_support.mjs';

const env = useBrowser();

const ACCOUNT = { fingerprint: 'k7Qm-2Fx9-Lw3R', sessionIndex: 3 };
const STATE = { server: null, account: null, balance: 0, held: 0, models: [{ model: 'm-1', vendor: 'Google' }], fakePayments: false };
const set = (page, s) => page.evaluate(async (s) => {
  window.__fakeHost.answers.state = s;
  window.__fakeHost.answers.local_state = { account: s.account, server: s.server, held: s.held };
  await window.__tolvenmarkPage.refreshState();
}, { ...STATE, ...s });

for (const theme of THEMES) {
  for (const [size, [width, height]] of Object.entries(SIZES)) {
    test(`account screens in theme ${theme} at ${size} width`, async () => {
      const page = await openPage(env, {
        width, height, clock: true,
        init: `localStorage.setItem('kelvo.theme', '${theme}'); localStorage.setItem('kelvo.tutorial', '0');`,
        answers: { state: STATE, account_reveal: { mnemonic: PHRASE }, account_migrate_qr: { mnemonic: PHRASE, qr: qrSvg() },
          account_restore: { error: 'HELD_CREDIT: switching accounts here discards un-redeemed held ecash' } },
      });
      await goto(page, env);
      if (size === 'phone') await page.evaluate(() => window.endBoot(0));
      const shot = shooter(page, theme, size);
      const ev = (fn, arg) => page.evaluate(fn, arg);

      await set(page, {});
      await ev(() => window.openAccount());
      await shot('account-firstrun');
      await ev(() => window.showRestore());
      await shot('account-firstrun-restore');
      const official = await ev(() => window.__tolvenmarkPage.knownServers[0].address);
      await set(page, { server: official });
      await ev(() => window.openAccount());
      await shot('account-firstrun-server-set');

      await set(page, { server: official, account: ACCOUNT, balance: 1750000, held: 250000 });
      await ev(() => window.openAccount());
      await shot('account-landing');
      const pages = [
        ['server', null], ['phrase', null], ['phrase', () => window.doAccountReveal()], ['restore', null],
        ['restore', async () => { document.getElementById('restorePhrase').value = 'abandon art'; await window.doAccountRestore(); }],
        ['migrate', null], ['migrate', () => window.doMigrate()], ['credit', null], ['danger', null],
        ['danger', () => window.askNew()], ['danger', () => window.askDelete()],
      ];
      let k = 0;
      for (const [name, step] of pages) {
        await ev((n) => window.openAccount(n), name);
        if (step) await page.evaluate(step);
        await shot(`account-${name}${step ? '-' + ++k : ''}`);
      }
      // The migration code after everything was redeemed.
      await set(page, { server: official, account: ACCOUNT, balance: 1750000, held: 0 });
      await ev(() => window.openAccount('migrate'));
      await ev(() => window.doMigrate(true));
      await shot('account-migrate-code');
      await ev(() => window.openAccount('credit'));
      await shot('account-credit-nothing-held');
      // A manual server with the field.
      await set(page, { server: 'HxT2q9vWm3.Fr8kLp2zN@9aQw3RtYu', account: ACCOUNT, balance: 1750000 });
      await ev(() => window.openAccount('server'));
      await shot('account-server-manual');
      // The scanner overlay as it stands over the dialog.
      await ev(() => { window.openAccount('restore'); document.getElementById('qrScanBox').classList.add('open'); });
      await shot('account-qr-scanner');
      await ev(() => document.getElementById('qrScanBox').classList.remove('open'));
      await assertClean(assert, page, env);
      await page.close();
    });
  }
}
