// Billing formatting under node, in an English locale (ctest sets one).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatKelvo, formatTokens, billingNotes, billingDetail } from '../../web/billing.js';

const english = Intl.NumberFormat().resolvedOptions().locale.startsWith('en');
const opts = english ? {} : { skip: 'needs an English default locale (LC_ALL=en_US.UTF-8)' };

test('formatKelvo: whole, never negative, absent is 0, exact or not shown', opts, () => {
  const cases = [[1204, '1,204'], [1204.5, '1,205'], [0.4, '0'], [-50, '0'], [undefined, '0'], [null, '0'],
    ['2500', '2,500'], ['abc', '0'], [Infinity, '0'], [NaN, '0'], [1500000, '1,500,000'], [-0.2, '0'],
    [2 ** 53 - 1, '9,007,199,254,740,991'], [2 ** 53, 'too large to show'], [2 ** 64 - 1, 'too large to show']];
  for (const [n, want] of cases) assert.equal(formatKelvo(n), want, String(n));
});

test('formatTokens: input with cache and audio, thinking and cached noted', opts, () => {
  assert.equal(formatTokens({ inputTokens: 612, cachedInputTokens: 400, outputTokens: 208, thoughtTokens: 96 }),
    '1,012 in · 208 out · 96 thinking · 400 cached');
  assert.equal(formatTokens({ inputTokens: 10, audioInputTokens: 5, outputTokens: 3 }), '15 in · 3 out');
  assert.equal(formatTokens({}), '0 in · 0 out');
  assert.equal(formatTokens({ inputTokens: 'x', outputTokens: null }), '0 in · 0 out');
  for (const none of [undefined, null, 7, 'usage']) assert.equal(formatTokens(none), '');
});

test('billingNotes and billingDetail', opts, () => {
  assert.equal(billingNotes({ estimated: true, fallbackPrice: true }), '(estimated, unlisted model)');
  assert.equal(billingNotes({ fallbackPrice: true }), '(unlisted model)');
  assert.equal(billingNotes({ estimated: true }), '(estimated)');
  assert.equal(billingNotes({ priceKelvo: 5 }), '');
  assert.equal(billingNotes(null), '');
  assert.equal(billingDetail({ model: 'gpt-x', pricingVersion: '2026-11' }), 'gpt-x\npricing table 2026-11');
  assert.equal(billingDetail(undefined), '');
  assert.equal(billingDetail({ model: { a: 1 }, pricingVersion: 3 }), '\npricing table 3');
});
