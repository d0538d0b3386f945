// Screenshots of every screen of the frame, the splash, Settings and each of
// its pages and the update gate, in the four themes at desktop, the
// window's minimum and phone width, for a person to look at. Written under build/web-shots (or
// TOLVENMARK_SHOT_DIR).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useBrowser, openPage, goto, assertClean, shotDir } from './harness.mjs';
import { SIZES, assertLayout } from './shots_support.mjs';

const env = useBrowser();
before(() => fs.mkdirSync(shotDir, { recursive: true }));

const SETTINGS_PAGES = ['appearance', 'network', 'guard', 'efficiency', 'general', 'developer'];

for (const theme of ['A', 'B', 'E', 'F']) {
  for (const [size, [width, height]] of Object.entries(SIZES)) {
    test(`screens in theme ${theme} at ${size} width`, async () => {
      const page = await openPage(env, {
        width, height, clock: true,
        init: `localStorage.setItem('kelvo.theme', '${theme}');`,
        // Phones keep the splash while the route is down; the shot after it
        // ends the splash by hand.
        answers: { mixnet_route: { entry: null, exit: null, chosen: null, live: size !== 'phone' } },
      });
      await goto(page, env);
      const shot = async (name) => {
        await page.clock.runFor(1000); // the page's timers
        await page.waitForTimeout(700); // CSS fades and slides run on real time
        const file = path.join(shotDir, `${theme}-${size}-${name}.png`);
        await page.screenshot({ path: file });
        assert.ok(fs.statSync(file).size > 1000);
        await assertLayout(page, name);
      };
      if (size === 'phone') {
        // The splash: the chrome is hidden until the start screen settles.
        const file = path.join(shotDir, `${theme}-${size}-splash.png`);
        await page.waitForTimeout(700);
        await page.screenshot({ path: file });
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains('boot')), true);
        await page.evaluate(() => window.endBoot(0));
        await page.clock.runFor(10);
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains('boot')), false);
      }
      await shot('frame');
      if (size === 'phone') {
        await page.evaluate(() => window.toggleRail(true));
        await shot('drawer');
        await page.evaluate(() => window.toggleRail(false));
      }
      await page.evaluate(() => { window.__tolvenmarkPage.setDevBuild(true); window.openSettings(); });
      await shot('settings');
      for (const name of SETTINGS_PAGES) {
        await page.evaluate((n) => window.navPage(document.querySelector(`#setModal .landing .cat[data-page="${n}"]`)), name);
        await shot('settings-' + name);
        await page.evaluate(() => window.navReset('setScrim'));
      }
      await page.evaluate(() => window.closeSettings());
      await page.evaluate(() => window.showUpdateGate({ minApp: '0.5.0', url: 'https://example.org/update' }));
      await shot('update-gate');
      await assertClean(assert, page, env);
      await page.close();
    });
  }
}
