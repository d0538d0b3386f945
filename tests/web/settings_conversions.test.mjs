// The settings conversions and readers of index.html under node: the block
// between its "settings:pure" markers, over a plain map for storage.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const html = fs.readFileSync(path.join(here, '../../web/index.html'), 'utf8');
const block = html.slice(html.indexOf('// settings:pure-begin'), html.indexOf('// settings:pure-end'));
assert.ok(block.length > 100, 'the settings block is marked in index.html');

function load(store = {}, devBuild = false) {
  const lsGet = (k) => (Object.prototype.hasOwnProperty.call(store, k) ? store[k] : null);
  const lsJson = (k) => {
    try {
      const v = JSON.parse(lsGet(k));
      return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
    } catch (_) {
      return null;
    }
  };
  const onUnlessZero = (k) => lsGet(k) !== '0';
  const names = ['ZEL_PKT_BYTES', 'msToMbps', 'mbpsToMs', 'MIXPERF_DEFAULT', 'THINK_STEPS', 'CTX_STEPS', 'IMAGE_SIZES', 'DL_STEPS',
    'thinkLabel', 'getMixPerf', 'thinkingBudget', 'imageSize', 'dlScale', 'pipelineOn', 'liveDataOn', 'inputAssistOn', 'tutorialOn', 'devCostOn'];
  // eslint-disable-next-line no-new-func
  return new Function('lsGet', 'lsJson', 'onUnlessZero', 'devBuild', block + '\nreturn {' + names.join(',') + '};')(lsGet, lsJson, onUnlessZero, devBuild);
}

test('rate conversions and the defaults they give', () => {
  const s = load();
  assert.equal(s.ZEL_PKT_BYTES, 2413);
  assert.deepEqual({ ...s.MIXPERF_DEFAULT }, { coverMs: 193, mixMs: 15, sendMs: 19, continuous: true });
  const table = [
    // slider position / 100 → ms, as the sliders store them
    [0.01, 1930], [1.0, 19], [0.1, 193], [2.0, 10], [0.5, 39], [0, 1930], [-3, 1930],
  ];
  for (const [mbps, ms] of table) assert.equal(s.mbpsToMs(mbps), ms, String(mbps));
  assert.equal(s.msToMbps(19).toFixed(2), '1.02');
  assert.equal(s.msToMbps(193).toFixed(2), '0.10');
  assert.equal(s.msToMbps(0), s.msToMbps(1)); // never divides by zero
  // Halves round up: 2413 / (x × 125) = 20.5 at x = 0.94166…
  assert.equal(s.mbpsToMs(2413 / (20.5 * 125)), 21);
});

test('getMixPerf falls back field by field', () => {
  const cases = [
    [undefined, { coverMs: 193, mixMs: 15, sendMs: 19, continuous: true }],
    ['{bad', { coverMs: 193, mixMs: 15, sendMs: 19, continuous: true }],
    ['[1,2]', { coverMs: 193, mixMs: 15, sendMs: 19, continuous: true }],
    [JSON.stringify({ coverMs: 0, mixMs: 0, sendMs: 'x' }), { coverMs: 193, mixMs: 0, sendMs: 19, continuous: true }],
    [JSON.stringify({ coverMs: 400, mixMs: 50, sendMs: 30, continuous: false }), { coverMs: 400, mixMs: 50, sendMs: 30, continuous: false }],
    [JSON.stringify({ coverMs: null, mixMs: '7', continuous: 'no' }), { coverMs: 193, mixMs: 15, sendMs: 19, continuous: true }],
  ];
  for (const [stored, want] of cases) {
    const s = load(stored === undefined ? {} : { 'kelvo.mixperf2': stored });
    assert.deepEqual(s.getMixPerf(), want, String(stored));
  }
});

test('stepped values and switches read through their guards', () => {
  const budget = [[undefined, 2048], ['1000', 1000], ['0', 0], ['abc', 2048], ['', 2048], ['512x', 512]];
  for (const [v, want] of budget) assert.equal(load(v === undefined ? {} : { 'kelvo.thinkingBudget': v }).thinkingBudget(), want, String(v));
  for (const [v, want] of [['8K', '1K'], ['2K', '2K'], ['512', '512'], [undefined, '1K'], ['4k', '1K']]) {
    assert.equal(load(v === undefined ? {} : { 'kelvo.imageSize': v }).imageSize(), want, String(v));
  }
  for (const [v, step] of [['7', 3], ['abc', 3], ['-1', 3], ['0', 0], ['4', 4], ['2.5', 3], [undefined, 3]]) {
    const d = load(v === undefined ? {} : { 'kelvo.dev.dlsize': v }).dlScale();
    assert.equal(d.step, step, String(v));
  }
  assert.deepEqual(load().dlScale(), { maxDim: 1600, q: 0.82, step: 3 });
  for (const [v, on] of [['false', true], ['0', false], ['1', true], [undefined, true]]) {
    const s = load(v === undefined ? {} : { 'kelvo.pipeline': v, 'kelvo.liveData': v, 'kelvo.inputAssist': v, 'kelvo.tutorial': v });
    assert.deepEqual([s.pipelineOn(), s.liveDataOn(), s.inputAssistOn(), s.tutorialOn()], [on, on, on, on], String(v));
  }
  // Developer diagnostics only in a debug build, and only for exactly "1".
  assert.equal(load({ kelvo_devcost: '1' }, false).devCostOn(), false);
  assert.equal(load({ kelvo_devcost: '1' }, true).devCostOn(), true);
  assert.equal(load({ kelvo_devcost: 'true' }, true).devCostOn(), false);
  const s = load();
  assert.deepEqual([-1, 0, 1, 512, 513, 2048, 2049].map(s.thinkLabel), ['Off', 'Off', 'Low', 'Low', 'Balanced', 'Balanced', 'Deep']);
});
