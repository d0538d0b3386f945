// The first-run tutorial: its schedule, swiping by pointer, keys and dots,
// closing, and what a later start remembers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, goto, assertClean } from './harness.mjs';

const env = useBrowser();

const tut = (page) => page.evaluate(() => ({
  open: document.getElementById('tutScrim').classList.contains('open'),
  i: window.__tolvenmarkPage.buyState.tutI,
  count: document.getElementById('tutCount').textContent,
  title: document.getElementById('tutTitle').textContent,
  next: document.getElementById('tutNextBtn').textContent,
  back: document.getElementById('tutBackBtn').style.visibility,
  dot: [...document.querySelectorAll('#tutDots .tutDot')].findIndex((d) => d.classList.contains('on')),
  stored: (() => { try { return localStorage.getItem('kelvo.tutorial'); } catch (_) { return 'unavailable'; } })(),
}));

// A horizontal drag across the slide area by the mouse's pointer events.
async function swipe(page, dx) {
  const box = await page.locator('#tutShots').boundingBox();
  const y = box.y + box.height / 2, x = box.x + box.width / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let k = 1; k <= 4; k++) await page.mouse.move(x + (dx * k) / 4, y);
  await page.mouse.up();
}

test('scheduled once, 700 ms on; the terms sheet only after it closes', async () => {
  const page = await openPage(env, { clock: true, answers: { state: { server: 's@g', models: [{ model: 'm-1', vendor: 'groq' }], account: { fingerprint: 'f', sessionIndex: 0 } } } });
  await goto(page, env);
  // Page time stands still between the steps below.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  assert.equal(await page.evaluate(() => window.__tolvenmarkPage.maybeShowTutorial()), true);
  assert.equal(await page.evaluate(() => window.__tolvenmarkPage.maybeShowTutorial()), false, 'once per page life');
  await page.clock.runFor(690);
  assert.equal((await tut(page)).open, false);
  await page.clock.runFor(20);
  let t = await tut(page);
  assert.deepEqual([t.open, t.i, t.count, t.title, t.next, t.back, t.dot], [true, 0, 'Step 1 of 5', 'Welcome to Tolvenmark', 'Next', 'hidden', 0]);
  assert.equal(await page.evaluate(() => document.getElementById('termsScrim').classList.contains('open')), false);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#tutTrack .tutslide').length), 5);
  // Keys and dots.
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.deepEqual([(await tut(page)).i, (await tut(page)).title], [2, 'Choose a server']);
  await page.keyboard.press('ArrowLeft');
  assert.equal((await tut(page)).i, 1);
  await page.click('#tutDots .tutDot:nth-child(5)');
  t = await tut(page);
  assert.deepEqual([t.i, t.count, t.next, t.back, t.dot], [4, 'Step 5 of 5', 'Get started', 'visible', 4]);
  await page.keyboard.press('ArrowRight');
  assert.equal((await tut(page)).open, true, 'the arrow key does not close it');
  await page.click('#tutNextBtn');
  t = await tut(page);
  assert.deepEqual([t.open, t.stored], [false, '0']);
  assert.equal(await page.evaluate(() => document.getElementById('termsScrim').classList.contains('open')), true, 'the terms sheet follows');
  await assertClean(assert, page, env);
  await page.close();

  // A later start in the same profile does not offer it again.
  const again = await openPage(env, { clock: true });
  await goto(again, env);
  assert.equal(await again.evaluate(() => window.__tolvenmarkPage.maybeShowTutorial()), false);
  await again.evaluate(() => localStorage.setItem('kelvo.tutorial', '1'));
  await again.reload();
  await again.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started === true);
  assert.equal(await again.evaluate(() => window.__tolvenmarkPage.maybeShowTutorial()), true, 'the settings switch brings it back');
  await again.evaluate(() => localStorage.removeItem('kelvo.tutorial'));
  await again.close();
});

test('swiping: a short drag snaps back, no move past either end; Skip and Get started close alike', async () => {
  const page = await openPage(env, {});
  await goto(page, env);
  await page.evaluate(() => window.tutShow());
  await page.waitForTimeout(100);
  const width = await page.evaluate(() => document.getElementById('tutShots').clientWidth);
  const threshold = Math.max(46, 0.18 * width);
  const cases = [
    [0, -(threshold - 10), 0],
    [0, -(threshold + 10), 1],
    [1, threshold + 10, 0],
    [0, threshold + 80, 0],
    [4, -(threshold + 80), 4],
    [4, threshold + 10, 3],
    [2, 20, 2],
  ];
  for (const [from, dx, to] of cases) {
    await page.evaluate((n) => window.tutGo(n), from);
    await swipe(page, dx);
    assert.equal((await tut(page)).i, to, `from ${from} by ${Math.round(dx)} px`);
    await page.waitForTimeout(400);
    const x = await page.evaluate(() => new DOMMatrix(getComputedStyle(document.getElementById('tutTrack')).transform).m41);
    assert.ok(Math.abs(x + to * width) < 1, `the track rests on step ${to}`);
  }
  // Past the ends the track follows the pointer at a third of its way.
  const box = await page.locator('#tutShots').boundingBox();
  await page.evaluate(() => window.tutGo(0));
  await page.waitForTimeout(400);
  await page.mouse.move(box.x + 50, box.y + 40);
  await page.mouse.down();
  await page.mouse.move(box.x + 150, box.y + 40);
  assert.equal(await page.evaluate(() => document.getElementById('tutTrack').style.transform), 'translateX(35px)');
  await page.mouse.up();

  for (const close of ['Skip', 'Get started', 'backdrop']) {
    await page.evaluate(() => { localStorage.removeItem('kelvo.tutorial'); window.tutShow(); });
    if (close === 'Get started') await page.evaluate(() => window.tutGo(4));
    if (close === 'backdrop') await page.mouse.click(5, 5);
    else await page.click(`#tutScrim .mf button:has-text("${close}")`);
    const t = await tut(page);
    assert.deepEqual([t.open, t.stored], [false, '0'], close);
  }
  await assertClean(assert, page, env);
  await page.close();
});

test('without local storage it is offered at every start', async () => {
  const init = "Object.defineProperty(window, 'localStorage', { get() { throw new Error('storage disabled'); } });";
  for (let start = 0; start < 2; start++) {
    const page = await openPage(env, { clock: true, init });
    await goto(page, env);
    assert.equal(await page.evaluate(() => window.__tolvenmarkPage.tutorialEnabled()), true);
    assert.equal(await page.evaluate(() => window.__tolvenmarkPage.maybeShowTutorial()), true);
    await page.clock.runFor(800);
    await page.click('#tutScrim .mf button:has-text("Skip")');
    assert.deepEqual([(await tut(page)).open, (await tut(page)).stored], [false, 'unavailable']);
    await assertClean(assert, page, env);
    await page.close();
  }
});
