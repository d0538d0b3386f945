// What an answer costs the window, by shape: one full draw of a 200 KB answer
// against prose of the same size, its reveal (long tasks summed), and the open
// and export of a 40,000-message conversation. Prints the figures; the bounds
// leave room for a loaded machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, goto, assertClean } from './harness.mjs';

const env = useBrowser();

const MODEL = { model: 'm-1', vendor: 'TestCo', label: 'Model One', kind: 'text' };
const STATE = { server: 'srv', models: [MODEL], account: { fingerprint: 'f', sessionIndex: 1 }, balance: 5 };
const LIVE = { entry: { id: 'gw', country: 'DE', host: '' }, exit: null, chosen: null, live: true };
const PREFS = `localStorage.setItem('kelvo.termsAccepted', '{"testco":"none"}'); localStorage.setItem('kelvo.liveData', '0');`;

const SIZE = 200 * 1024;
function fill(line) {
  const out = [];
  for (let i = 0, n = 0; n < SIZE; i++) {
    const l = line(i);
    out.push(l);
    n += l.length + 1;
  }
  return out.join('\n');
}
const WORDS = 'the route through the mix network hides who asks what and when, so the answer waits a moment longer';
const SHAPES = {
  prose: fill((i) => (i % 2 ? '' : ('Sentence ' + i + ': ' + WORDS + '. ').repeat(5))),
  'list lines': fill((i) => '- point ' + i + ': a short note'),
  'short lines': fill((i) => 'line ' + i),
  'code spans': fill((i) => 'call `f' + i + '()` with `x` then `y`'),
  'table rows': fill((i) => (i === 0 ? '| n | name | value |' : i === 1 ? '|---|---|--:|' : '| ' + i + ' | cell | ' + i * 7 + ' |')),
  'quote lines': fill((i) => '> quoted line ' + i + ' of it'),
  'heading lines': fill((i) => '## Heading ' + i),
  'nested lists': fill((i) => ' '.repeat((i % 3) * 2) + '- item ' + i),
};

// One draw: from the call to the frame after it has been painted.
const drawTimes = (page, shapes) => page.evaluate(async (shapes) => {
  const p = window.__tolvenmarkPage;
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const out = {};
  for (const [name, text] of Object.entries(shapes)) {
    const runs = [];
    for (let k = 0; k < 3; k++) {
      p.setMessages([{ role: 'you', text: 'q' }, { role: 'ai', text: 'x' }]);
      p.renderThread();
      await frame();
      const t0 = performance.now();
      p.setMessages([{ role: 'you', text: 'q' }, { role: 'ai', text }]);
      p.renderThread();
      await frame();
      runs.push(performance.now() - t0);
    }
    out[name] = runs.sort((a, b) => a - b)[1];
  }
  return out;
}, shapes);

// The page's long tasks from a mark on, summed.
const LONGTASKS = `window.__long = [];
new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push([e.startTime, e.duration]); }).observe({ type: 'longtask' });`;
const blockedSince = (page, t0) => page.evaluate(async (t0) => {
  await new Promise((r) => setTimeout(r, 200));
  return window.__long.filter(([s]) => s >= t0).reduce((a, [, d]) => a + d, 0);
}, t0);

async function reveal(page, text) {
  await page.evaluate(() => window.__tolvenmarkPage.newChat());
  await page.evaluate((t) => { window.__fakeHost.answers.chat = { text: t, usage: {}, balance: 5 }; }, text);
  const t0 = await page.evaluate(() => performance.now());
  await page.fill('#input', 'tell me');
  await page.click('#send');
  await page.waitForFunction(() => !window.__tolvenmarkPage.composeState.busy && !document.querySelector('.msg.ai .cursor'), null, { timeout: 600000 });
  const shown = await page.evaluate(() => window.__tolvenmarkPage.composeState.messages.at(-1).text);
  assert.equal(shown, text, 'the revealed answer is the whole answer');
  return blockedSince(page, t0);
}

const fmt = (ms) => Math.round(ms) + ' ms';

test('one full draw of a 200 KB answer of any shape stays within 10 × prose, and its reveal within 3 × its draw + 300 ms', { timeout: 1800000 }, async () => {
  const page = await openPage(env, { init: PREFS + LONGTASKS, answers: { state: STATE, mixnet_route: LIVE, vault_list: [], vault_save: null } });
  await goto(page, env);
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.currentModel === 'm-1');
  const draw = await drawTimes(page, SHAPES);
  const revealed = {};
  for (const [name, text] of Object.entries(SHAPES)) revealed[name] = await reveal(page, text);
  const rows = Object.keys(SHAPES).map((n) => n.padEnd(14) + ' draw ' + fmt(draw[n]).padStart(8) + ' (' + (draw[n] / draw.prose).toFixed(1) + ' × prose)' +
    '   reveal blocks ' + fmt(revealed[n]).padStart(8));
  console.log('200 KB answers:\n  ' + rows.join('\n  '));
  // A fast prose draw is floored, so that a few milliseconds of noise do not decide.
  const prose = Math.max(draw.prose, 30);
  for (const n of Object.keys(SHAPES)) {
    assert.ok(draw[n] <= 10 * prose, n + ': draw ' + fmt(draw[n]) + ' against prose ' + fmt(draw.prose));
    assert.ok(revealed[n] <= 3 * draw[n] + 300, n + ': reveal blocks ' + fmt(revealed[n]) + ' against its draw ' + fmt(draw[n]));
  }
  await assertClean(assert, page, env);
  await page.close();
});

// A long conversation as the native store hands it over: decoded from text.
// Two of its newest answers are 200 KB ones.
const BIG = 40000;
const LONG_SESSION = `window.__bigSession = (n, heavy) => {
  const messages = [];
  for (let i = 0; i < n; i++) {
    messages.push(i % 2 ? { role: 'ai', model: 'm-1', text: 'Answer ' + i + ':\\n\\n- one point\\n- another with \`code\`\\n\\n' + 'Some prose about it. '.repeat(8) }
      : { role: 'you', text: 'question ' + i + ' about something' });
  }
  messages[n - 3].text = heavy[0];
  messages[n - 41].text = heavy[1];
  messages[n - 1].text = 'the newest answer';
  return JSON.stringify({ id: 'big', title: 'Long one', model: 'm-1', created: '2026-01-01T00:00:00.000Z', messages });
};`;

test('a 40,000-message conversation: its newest messages show within about a second, and the export sheet at once', { timeout: 600000 }, async () => {
  const page = await openPage(env, { init: PREFS + LONG_SESSION, answers: { state: STATE, mixnet_route: LIVE, vault_save: null, vault_list: [{ id: 'big', title: 'Long one', count: BIG, updated: 1 }] } });
  await goto(page, env);
  await page.waitForFunction(() => window.__tolvenmarkPage.composeState.currentModel === 'm-1');
  await page.evaluate(([n, heavy]) => {
    const json = window.__bigSession(n, heavy);
    window.__fakeHost.answers.vault_load = () => JSON.parse(json);
  }, [BIG, [SHAPES['list lines'], SHAPES['table rows']]]);
  // Times from the click to the first painted frame that shows what was asked for.
  const until = (click, done) => page.evaluate(async ([click, done]) => {
    const el = document.querySelector(click);
    const seen = new Function('return ' + done);
    const t0 = window.__clickAt = performance.now();
    el.click();
    let first = 0;
    for (;;) {
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const now = performance.now();
      if (!first) first = now - t0;
      if (seen()) return { first, shown: now - t0 };
      if (now - t0 > 120000) return { first, shown: Infinity };
    }
  }, [click, done]);
  const open = await until('.sess[data-id="big"]', `document.querySelector('#thread .msg:last-child')?.textContent.includes('the newest answer')`);
  // A later draw of it, as after each turn.
  const redraw = await page.evaluate(async () => {
    const t0 = performance.now();
    window.__tolvenmarkPage.renderThread();
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return performance.now() - t0;
  });
  const exp = await until('.sess[data-id="big"] .sbtn[title="Export"]', `document.getElementById('scrim').classList.contains('open')`);
  await page.waitForFunction(() => document.getElementById('handoverText').textContent.startsWith('---'), null, { timeout: 120000 });
  const ready = await page.evaluate(() => performance.now() - window.__clickAt);
  console.log('40,000 messages: open shows the newest after ' + fmt(open.shown) + ' (first frame ' + fmt(open.first) + '), a later draw ' + fmt(redraw) +
    '; export sheet after ' + fmt(exp.shown) + ', its file ready after ' + fmt(ready));
  assert.ok(open.shown < 2000, 'open: ' + fmt(open.shown));
  assert.ok(exp.shown < 1000, 'export sheet: ' + fmt(exp.shown));
  await assertClean(assert, page, env);
  await page.close();
});
