// Billing display helpers: the plain forms until the full module is built.
export function formatKelvo(n) {
  const v = Number(n);
  return Number.isFinite(v) ? Math.round(v).toLocaleString('en-US') : '0';
}

export function formatTokens(n) {
  const v = Number(n);
  return Number.isFinite(v) ? String(Math.round(v)) : '0';
}

export function billingNotes() {
  return [];
}

export function billingDetail() {
  return '';
}
