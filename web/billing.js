// Billing display helpers: the server sends finished prices; these only format
// them in the user's locale.

const num = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
};
const whole = (n) => Math.round(n).toLocaleString(undefined, { maximumFractionDigits: 0 });

// Figures reach the page as doubles: past 2^53 one has been rounded on its
// way, so it is not shown rather than shown wrong.
export const exactKelvo = (n) => Number.isSafeInteger(Math.max(0, Math.round(num(n))));
export function formatKelvo(n) {
  return exactKelvo(n) ? whole(Math.max(0, Math.round(num(n)))) : 'too large to show';
}

export function formatTokens(usage) {
  if (!usage || typeof usage !== 'object') return '';
  const cached = Math.max(0, num(usage.cachedInputTokens));
  const thought = Math.max(0, num(usage.thoughtTokens));
  const input = Math.max(0, num(usage.inputTokens)) + cached + Math.max(0, num(usage.audioInputTokens));
  let out = whole(input) + ' in · ' + whole(Math.max(0, num(usage.outputTokens))) + ' out';
  if (thought !== 0) out += ' · ' + whole(thought) + ' thinking';
  if (cached !== 0) out += ' · ' + whole(cached) + ' cached';
  return out;
}

export function billingNotes(frame) {
  if (!frame || typeof frame !== 'object') return '';
  const notes = [];
  if (frame.estimated === true) notes.push('estimated');
  if (frame.fallbackPrice === true) notes.push('unlisted model');
  return notes.length ? '(' + notes.join(', ') + ')' : '';
}

export function billingDetail(frame) {
  if (!frame || typeof frame !== 'object') return '';
  const text = (v) => (typeof v === 'string' || Number.isFinite(v) ? String(v) : '');
  return text(frame.model) + '\npricing table ' + text(frame.pricingVersion);
}
