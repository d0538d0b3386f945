// Screenshots of the route display and the composer's screens in the four
// themes at desktop, minimum and phone width, for a person to look at: connect
// console, route overlay and its failed form, connection sheet, gateway
// picker, composer with an attachment card and the nudge, the guard modal,
// the redaction editor, the rail with sessions (a row hovered) and the
// handover sheets.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useBrowser, openPage, goto, assertClean, shotDir } from './harness.mjs';
import { SIZES, assertLayout } from './shots_support.mjs';

const env = useBrowser();
before(() => fs.mkdirSync(shotDir, { recursive: true }));

const STATE = { server: 'srv', models: [{ model: 'm-1', vendor: 'TestCo', kind: 'text', acceptsImages: true, live: true }], account: { fingerprint: 'f', sessionIndex: 1 } };
const GWS = Array.from({ length: 12 }, (_, i) => ({ id: 'gw' + i + 'abcdefghijkl', country: ['DE', 'CH', '??'][i % 3], host: i % 2 ? 'gw' + i + '.example' : '', ips: ['10.0.0.' + i], moniker: i % 4 ? '' : 'node ' + i, entry: true }));

for (const theme of ['A', 'B', 'E', 'F']) {
  for (const [size, [width, height]] of Object.entries(SIZES)) {
    test(`route and composer screens in theme ${theme} at ${size} width`, async () => {
      const page = await openPage(env, {
        width, height,
        init: `localStorage.setItem('kelvo.theme', '${theme}'); localStorage.setItem('kelvo.termsAccepted', '{"testco":"none"}'); localStorage.setItem('kelvo.liveData', '0');`,
        answers: { state: STATE, mixnet_route: { entry: null, exit: null, chosen: null, live: false }, list_entry_gateways: GWS,
          ocr_scan: [{ text: 'DE89370400440532013000', x: 0.1, y: 0.2, w: 0.5, h: 0.15 }], vault_list: [], vault_save: null },
      });
      await goto(page, env);
      await page.evaluate(() => window.endBoot(0));
      const shot = async (name) => {
        await page.waitForTimeout(500);
        const file = path.join(shotDir, `${theme}-${size}-${name}.png`);
        await page.screenshot({ path: file });
        assert.ok(fs.statSync(file).size > 1000);
        await assertLayout(page, name);
      };
      await page.waitForTimeout(4000);
      await shot('connect-console');
      await page.evaluate(() => { window.__fakeHost.answers.mixnet_route = { entry: { id: 'gwEntry0123456789', country: 'DE', host: 'entry.example' }, exit: { id: 'gwExit0123456789', country: 'CH', host: '' }, chosen: null, live: true }; });
      await page.evaluate(() => window.__tolvenmarkPage.refreshRoute());
      const emit = (p) => page.evaluate((x) => window.__TOLVENMARK_INTERNALS__.emit('mixnet-phase', x), p);
      await emit({ step: 'keys', detail: '' });
      await emit({ step: 'gateway', detail: 'entry.example' });
      await page.waitForTimeout(1200);
      await shot('route-overlay');
      await emit({ step: 'failed', detail: 'mixnet build failed: no mix-network client in this build' });
      await shot('route-failed');
      await page.evaluate(() => window.routeDismiss());
      await page.evaluate(() => window.openConnSheet());
      await shot('connection-sheet');
      await page.evaluate(() => window.openEntryPicker());
      await shot('gateway-picker');
      await page.evaluate(() => window.closeScrims());
      // Composer: an attachment card, the nudge, the guard modal.
      await page.evaluate(async () => {
        const c = document.createElement('canvas');
        c.width = 400;
        c.height = 260;
        const g = c.getContext('2d');
        g.fillStyle = '#dde';
        g.fillRect(0, 0, 400, 260);
        g.fillStyle = '#222';
        g.font = '24px sans-serif';
        g.fillText('IBAN DE89 3704 0044 0532 0130 00', 20, 90);
        const png = await new Promise((res) => c.toBlob(res, 'image/png'));
        await window.__tolvenmarkPage.attachFile(new File([png], 'statement.png', { type: 'image/png' }));
      });
      await page.waitForFunction(() => { const f = window.__tolvenmarkPage.composeState.pendingFile; return f && f.scan && f.scan.state !== 'scanning'; });
      await page.fill('#input', 'what is the weather tomorrow?');
      await page.click('#send');
      await shot('composer-attachment-nudge');
      await page.evaluate(() => window.reopenGuard());
      await page.waitForTimeout(300);
      await shot('redaction-editor');
      await page.evaluate(() => window.closeGuardImg());
      await page.evaluate(() => window.liveNudgeSkip && document.getElementById('liveNudge').classList.remove('show'));
      await page.fill('#input', 'my card 4111 1111 1111 1111');
      await page.evaluate(() => window.__tolvenmarkPage.sendMsg({ text: 'my card 4111 1111 1111 1111', fresh: true }));
      await shot('guard-modal');
      await page.evaluate(() => window.closeGuardModal());
      // The vault lists a conversation whose title runs past the rail.
      await page.evaluate(() => {
        window.__fakeHost.answers.vault_list = [
          { id: 'long', title: 'Planning the whole family trip to the mountains next summer', count: 6 },
          { id: 'trip', title: 'Trip planning', count: 2 }];
      });
      await page.evaluate(async () => {
        await window.__tolvenmarkPage.finishImport('---\ntitle: Trip planning\n---\n## user\nWhere to go?\n## assistant\nBern.');
        await window.__tolvenmarkPage.finishImport('## user\nA second chat about taxes\n## assistant\nSure.');
      });
      if (size === 'phone') await page.evaluate(() => window.toggleRail(true));
      await shot('rail-sessions');
      if (size !== 'phone') {
        await page.hover('.sess');
        await shot('rail-sessions-hover');
      }
      if (size === 'phone') await page.evaluate(() => window.toggleRail(false));
      await page.evaluate(() => window.showHandover());
      await shot('handover-export');
      await page.evaluate(() => window.closeHandover());
      await page.evaluate(() => window.openScrim('importScrim'));
      await shot('handover-import');
      await assertClean(assert, page, env);
      await page.close();
    });
  }
}
