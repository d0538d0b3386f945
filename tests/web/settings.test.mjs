// Settings in chromium: every control from storage, what each stores and
// says, the drill-in navigation, and a stored value across a reload.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, goto, assertClean } from './harness.mjs';

const env = useBrowser();

async function fresh(opts = {}, seed = {}) {
  const init = `if (!sessionStorage.getItem('seeded')) { sessionStorage.setItem('seeded', '1'); localStorage.clear(); ` +
    Object.entries(seed).map(([k, v]) => `localStorage.setItem(${JSON.stringify(k)}, ${JSON.stringify(v)});`).join('') + ' }';
  const page = await openPage(env, { ...opts, init });
  await goto(page, env);
  return page;
}

const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const status = (page) => page.textContent('#setStatus');
// Moves a range input the way a finger does: input while moving, change on release.
async function slide(page, id, value, release = true) {
  await page.evaluate(([i, v, r]) => {
    const el = document.getElementById(i);
    el.value = String(v);
    el.dispatchEvent(new Event('input', { bubbles: true }));
    if (r) el.dispatchEvent(new Event('change', { bubbles: true }));
  }, [id, value, release]);
}
async function toggle(page, id) {
  await page.evaluate((i) => document.getElementById(i).click(), id);
}
async function goPage(page, name) {
  await page.click(`#setModal .landing .cat[data-page="${name}"]`);
}

test('drill-in navigation: landing, a page, back, and always the landing on open', async () => {
  const page = await fresh();
  await page.click('#setBtn');
  const visible = () => page.evaluate(() => ({
    landing: !document.querySelector('#setModal .landing').hidden,
    pages: [...document.querySelectorAll('#setModal .page')].filter((p) => !p.hidden).map((p) => p.dataset.page),
    sub: document.getElementById('setModal').classList.contains('subopen'),
    title: document.getElementById('setNavTitle').textContent,
  }));
  assert.deepEqual(await visible(), { landing: true, pages: [], sub: false, title: '' });
  const rows = await page.evaluate(() => [...document.querySelectorAll('#setModal .landing .cat')].filter((c) => !c.hidden).map((c) => c.querySelector('.t').textContent));
  assert.deepEqual(rows, ['Appearance', 'Network & Privacy', 'Data Guard', 'Efficiency', 'General']); // release build: no Developer
  await goPage(page, 'network');
  assert.deepEqual(await visible(), { landing: false, pages: ['network'], sub: true, title: 'Network & Privacy' });
  await page.click('#setModal .mhNav .back');
  assert.deepEqual(await visible(), { landing: true, pages: [], sub: false, title: '' });
  await goPage(page, 'general');
  await page.click('#setModal .mh .x');
  await page.click('#setBtn');
  assert.deepEqual((await visible()).landing, true);
  assert.equal(await status(page), '');
  await assertClean(assert, page, env);
  await page.close();
});

test('traffic sliders store the converted settings and push them to the native side', async () => {
  const page = await fresh();
  await page.evaluate(() => openSettings());
  await goPage(page, 'network');
  // From the defaults: positions 10, 15, 102 (0.10, 1.02 Mbps).
  assert.deepEqual(await page.evaluate(() => ['mpCover', 'mpMix', 'mpSend'].map((i) => document.getElementById(i).value)), ['10', '15', '100']);
  const perf = () => stored(page, 'kelvo.mixperf2').then((s) => JSON.parse(s));
  const cases = [['mpCover', 1, 'coverMs', 1930], ['mpCover', 100, 'coverMs', 19], ['mpSend', 10, 'sendMs', 193], ['mpSend', 200, 'sendMs', 10], ['mpMix', 0, 'mixMs', 0]];
  for (const [id, pos, key, ms] of cases) {
    await slide(page, id, pos);
    assert.equal((await perf())[key], ms, id + ' ' + pos);
  }
  assert.equal(await status(page), 'mixing 0 ms · reconnecting…');
  // Moving without release only changes the labels.
  const before = await stored(page, 'kelvo.mixperf2');
  await slide(page, 'mpMix', 120, false);
  assert.equal(await stored(page, 'kelvo.mixperf2'), before);
  assert.equal(await page.textContent('#mpMixVal'), '120 ms');
  await toggle(page, 'mpCont');
  assert.equal((await perf()).continuous, false);
  const pushed = await page.evaluate(() => window.__fakeHost.calls.filter((c) => c.cmd === 'set_mixnet_perf').pop().args);
  assert.deepEqual(pushed, { coverMs: 19, mixMs: 120, sendMs: 10, continuous: false });
  // Reset: defaults, labels with a leading "· ", the next move without it.
  await page.click('text=Reset to recommended');
  assert.deepEqual(await perf(), { coverMs: 193, mixMs: 15, sendMs: 19, continuous: true });
  assert.deepEqual(await page.evaluate(() => ['mpCoverVal', 'mpMixVal', 'mpSendVal'].map((i) => document.getElementById(i).textContent)), ['· 0.10 Mbps', '· 15 ms', '· 1.02 Mbps']);
  assert.equal(await status(page), 'reset to recommended · reconnecting…');
  await slide(page, 'mpCover', 50, false);
  assert.equal(await page.textContent('#mpCoverVal'), '0.50 Mbps');
  await page.close();
});

test('stored values are read through their guards when Settings opens', async () => {
  const page = await fresh({}, {
    'kelvo.mixperf2': JSON.stringify({ coverMs: 0, mixMs: 0, sendMs: 'x' }),
    'kelvo.thinkingBudget': '1000',
    'kelvo.imageSize': '8K',
    'kelvo.dev.dlsize': '7',
    'kelvo.pipeline': 'false',
    'kelvo.liveData': '0',
    'kelvo_devcost': '1',
    'kelvo.prune': JSON.stringify({ ctxPairs: 5, topicShift: false }),
    'kelvo.guard': JSON.stringify({ scanImages: false }),
  });
  const p = await page.evaluate(() => {
    const t = window.__tolvenmarkPage;
    return { perf: t.getMixPerf(), budget: t.thinkingBudget(), size: t.imageSize(), dl: t.dlScale(), pipe: t.pipelineOn(), live: t.liveDataOn() };
  });
  assert.deepEqual(p, { perf: { coverMs: 193, mixMs: 0, sendMs: 19, continuous: true }, budget: 1000, size: '1K', dl: { maxDim: 1600, q: 0.82, step: 3 }, pipe: true, live: false });
  await page.evaluate(() => window.__fakeHost.calls.length && openSettings());
  const ui = await page.evaluate(() => {
    const v = (i) => document.getElementById(i).value;
    const c = (i) => document.getElementById(i).checked;
    const act = (i) => [...document.getElementById(i + 'Ticks').children].findIndex((s) => s.classList.contains('act'));
    return {
      think: [v('mpThink'), act('mpThink')], size: [v('imgSize'), act('imgSize')], ctx: [v('prCtx'), act('prCtx')],
      pipe: c('mpPipe'), live: c('liveChk'), topic: c('prTopic'), white: c('prWhite'),
      guard: [c('grEnabled'), c('grText'), c('grImages')], devRow: document.getElementById('devRow').hidden,
      devCost: c('devCostChk'), fill: document.getElementById('imgSize').style.getPropertyValue('--p'),
      liveRowTint: document.getElementById('liveChk').closest('.row').classList.contains('on'),
      pipeRowTint: document.getElementById('mpPipe').closest('.row').classList.contains('on'),
    };
  });
  assert.deepEqual(ui, {
    think: ['0', 0], size: ['1', 1], ctx: ['0', 0], pipe: true, live: false, topic: false, white: true,
    guard: [true, true, false], devRow: true, devCost: false, fill: '33%', liveRowTint: false, pipeRowTint: true,
  });
  // The budget stays as stored until the slider moves.
  assert.equal(await stored(page, 'kelvo.thinkingBudget'), '1000');
  await page.close();
});

test('each control stores its value and says so', async () => {
  const page = await fresh();
  await page.evaluate(() => openSettings());
  const steps = [
    [() => page.evaluate(() => document.querySelector('[data-theme-btn="F"]').click()), 'kelvo.theme', 'F', 'theme saved'],
    [() => toggle(page, 'mpPipe'), 'kelvo.pipeline', '0', 'faster uploads off'],
    [() => toggle(page, 'liveChk'), 'kelvo.liveData', '0', 'live web search off'],
    [() => slide(page, 'mpThink', 3), 'kelvo.thinkingBudget', '4096', 'reasoning depth: Deep (4096 thinking tokens)'],
    [() => slide(page, 'mpThink', 0), 'kelvo.thinkingBudget', '0', 'reasoning depth: Off'],
    [() => slide(page, 'imgSize', 1), 'kelvo.imageSize', '1K', 'image size: 1K (default)'],
    [() => slide(page, 'imgSize', 3), 'kelvo.imageSize', '4K', 'image size: 4K'],
    [() => slide(page, 'prCtx', 3), 'kelvo.prune', JSON.stringify({ ctxPairs: 999, topicShift: true, whitespace: true, requestTrim: true, handover: true }), 'Saved — sending full history as context, from your next message.'],
    [() => slide(page, 'prCtx', 1), 'kelvo.prune', JSON.stringify({ ctxPairs: 4, topicShift: true, whitespace: true, requestTrim: true, handover: true }), 'Saved — sending last 4 exchanges as context, from your next message.'],
    [() => toggle(page, 'grText'), 'kelvo.guard', JSON.stringify({ enabled: true, scanText: false, scanImages: true }), 'Saved.'],
    [() => toggle(page, 'grEnabled'), 'kelvo.guard', JSON.stringify({ enabled: false, scanText: false, scanImages: true }), 'Privacy guard disabled.'],
    [() => toggle(page, 'tutChk'), 'kelvo.tutorial', '0', 'tutorial off'],
    [() => toggle(page, 'inpAssist'), 'kelvo.inputAssist', '0', 'autocorrect off'],
  ];
  for (const [act, key, value, said] of steps) {
    await act();
    assert.equal(await stored(page, key), value, said);
    assert.equal(await status(page), said);
  }
  assert.equal(await page.getAttribute('html', 'data-theme'), 'F');
  assert.deepEqual(await page.evaluate(() => { const i = document.getElementById('input'); return [i.getAttribute('autocorrect'), i.getAttribute('autocapitalize'), i.spellcheck]; }), ['off', 'off', false]);
  // Row tint follows its switch.
  assert.equal(await page.evaluate(() => document.getElementById('mpPipe').closest('.row').classList.contains('on')), false);
  assert.equal(await page.evaluate(() => document.getElementById('imgSize').style.getPropertyValue('--p')), '100%');
  // Survives a reload: the theme is painted before the page script runs.
  await page.reload();
  await page.waitForFunction(() => window.__tolvenmarkPage && window.__tolvenmarkPage.started);
  assert.equal(await page.getAttribute('html', 'data-theme'), 'F');
  assert.deepEqual(await page.evaluate(() => window.__fakeHost.calls[0].args), { coverMs: 193, mixMs: 15, sendMs: 19, continuous: true });
  await page.evaluate(() => openSettings());
  assert.equal(await page.evaluate(() => document.getElementById('mpThink').value), '0');
  assert.equal(await page.evaluate(() => document.querySelector('[data-theme-btn="F"]').classList.contains('sel')), true);
  await assertClean(assert, page, env);
  await page.close();
});

test('developer page on a debug build: diagnostics, upload size dial', async () => {
  const page = await fresh();
  await page.evaluate(() => { window.__tolvenmarkPage.setDevBuild(true); openSettings(); });
  assert.equal(await page.isVisible('#devRow'), true);
  await goPage(page, 'developer');
  assert.equal(await page.textContent('#dlSizeVal'), '1600px · q0.82');
  const dial = [[0, 0, '768px · q0.70'], [1, 1, '1024px · q0.75'], [2, 1, '1280px · q0.78'], [3, 2, '1600px · q0.82'], [4, 2, '2048px · q0.85']];
  for (const [step, tick, text] of dial) {
    await slide(page, 'dlSize', step);
    assert.equal(await stored(page, 'kelvo.dev.dlsize'), String(step));
    assert.equal(await page.textContent('#dlSizeVal'), text);
    assert.equal(await page.evaluate(() => [...document.getElementById('dlSizeTicks').children].findIndex((s) => s.classList.contains('act'))), tick);
  }
  assert.equal(await status(page), 'applies to your next image');
  await toggle(page, 'devCostChk');
  assert.equal(await stored(page, 'kelvo_devcost'), '1');
  assert.equal(await status(page), 'developer diagnostics on');
  await page.close();
});
