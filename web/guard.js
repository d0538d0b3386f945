// Sensitive-data detectors: a deterministic, offline check of text about to
// leave the device. It only ever warns; nothing it finds is sent or stored.
import { BIP39_EN } from './bip39-en.js';

export const GUARD_DEFAULTS = Object.freeze({ enabled: true, scanText: true, scanImages: true });

const LABELS = {
  card: 'a credit-card number',
  cardOcr: 'a card number (read from the image)',
  mrz: 'an ID document (passport / visa / ID — machine-readable zone)',
  doc: 'an ID or payment document (from the image)',
  iban: 'an IBAN / bank account',
  email: 'an email address',
  ssn: 'a social-security / national-ID number',
  ip: 'an IP address',
  phone: 'a phone number',
  apikey: 'an API key / access token',
  privkey: 'a private key',
  password: 'a password / secret',
  hexsecret: 'a 64-char hex secret (possible private key)',
  mnemonic: 'a recovery phrase (BIP39 seed words)',
  address: 'a postal address',
};

const CARD_RE = /\b(?:\d{4}[ -]\d{4}[ -]\d{2,6}(?:[ -]\d{1,5})?|\d{13,19})\b/g;
const MRZ_RE = /<{3,}/;
const DOC_RE = /\b(?:credit\s*card|kreditkarte|debit|card\s*number|kartennummer|expiry|expires|gültig bis|gultig bis|valid thru|cvv|iban|personalausweis|reisepass|passport|passeport|paspoort|visa|schengen|identity card|driver'?s? (?:licence|license)|führerschein)\b/i;
const IBAN_RE = /\b[a-z]{2}\d{2}(?: ?[a-z0-9]){10,30}\b/gi;
// Local part and domain bounded by RFC 5321's limits (64 and 253), the last
// label by the DNS label limit: unbounded runs backtrack quadratically.
const EMAIL_RE = /\b[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,253}\.[A-Za-z]{2,63}\b/;
const SSN_RE = /\b\d{3}-\d{2}-\d{4}\b/;
const OCTET = '(?:25[0-5]|2[0-4]\\d|1?\\d?\\d)';
const IP_RE = new RegExp('\\b' + OCTET + '\\.' + OCTET + '\\.' + OCTET + '\\.' + OCTET + '\\b');
const APIKEY_RE = /\b(?:sk-[A-Za-z0-9]{20,}|AKIA[A-Z0-9]{16}|gh[pousr]_[A-Za-z0-9]{20,}|xox[baprs]-[A-Za-z0-9-]{10,}|AIza[A-Za-z0-9_-]{35})\b/;
const PRIVKEY_RE = /-----BEGIN [A-Z ]*PRIVATE KEY-----/;
const PASSWORD_RE = /\b(?:pass|password|passwort|pwd|secret|token|api(?:|_| |-)key)\b\s*[:=]\s*\S{6,}/i;
const HEX_RE = /\b[0-9a-fA-F]{64}\b/;
const ADDRESS_RE = /\b\d{1,5}\s(?:[A-Za-zäöüß.-]+\s){0,3}(?:street|st|st\.|avenue|ave|ave\.|road|rd|rd\.|lane|ln|ln\.|boulevard|blvd|blvd\.|straße|strasse|str|str\.|weg|platz|gasse|allee)\b/i;
const CARD_RUN_RE = /(?:\d[ \n-]?){13,19}/g;
const DATE_RE = /^(?:\d{4}[./-]\d{1,2}[./-]\d{1,2}|\d{1,2}[./-]\d{1,2}[./-]\d{2,4})$/;

export function luhn(digits) {
  let sum = 0;
  let dbl = false;
  for (let i = digits.length - 1; i >= 0; i--) {
    let d = digits.charCodeAt(i) - 48;
    if (dbl) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    dbl = !dbl;
  }
  return sum % 10 === 0;
}

export function ibanValid(candidate) {
  const s = String(candidate).replace(/\s+/g, '').toUpperCase();
  if (!/^[A-Z]{2}\d{2}[A-Z0-9]{10,30}$/.test(s)) return false;
  const moved = s.slice(4) + s.slice(0, 4);
  let rem = 0;
  for (const ch of moved) {
    const code = ch.charCodeAt(0);
    const num = code >= 65 ? String(code - 55) : ch;
    for (const d of num) rem = (rem * 10 + (d.charCodeAt(0) - 48)) % 97;
  }
  return rem === 1;
}

const isDigit = (c) => c >= 48 && c <= 57;
const SEP_RE = /[\s.-]/;

// The phone pattern
//   (?:\+\d{1,3}[\s.-]?)?(?:\(?\d{2,4}\)?[\s.-]){2,}\d{2,4}
// matched the way a backtracking engine would (leftmost, greedy, first
// alternative first, scanning on after each match), but in linear time: the
// first success from each (pattern step, position) is computed once, right to
// left, so runs like "(12) (12) …" cannot make it quadratic.
export function phoneCandidates(s) {
  const n = s.length;
  const run = new Int32Array(n + 2);
  const sep = new Uint8Array(n + 1);
  for (let p = n - 1; p >= 0; p--) {
    const c = s.charCodeAt(p);
    run[p] = isDigit(c) ? run[p + 1] + 1 : 0;
    sep[p] = SEP_RE.test(s[p]) ? 1 : 0;
  }
  // End of the first match of the rest of the pattern, or -1:
  // tail: \d{2,4}; r2: (group)* then tail; r1: group r2; r0: group r1.
  const tail = (p) => (p < n && run[p] >= 2 ? p + Math.min(4, run[p]) : -1);
  const r0 = new Int32Array(n + 2).fill(-1);
  const r1 = new Int32Array(n + 2).fill(-1);
  const r2 = new Int32Array(n + 2).fill(-1);
  // One group \(?\d{2,4}\)?[\s.-] from p, then `next` after it.
  const group = (p, next) => {
    const starts = p < n && s[p] === '(' ? [p + 1, p] : [p];
    for (const q of starts) {
      const avail = q < n ? Math.min(4, run[q]) : 0;
      for (let len = avail; len >= 2; len--) {
        const r = q + len;
        const ends = r < n && s[r] === ')' ? [r + 1, r] : [r];
        for (const t of ends) {
          if (t < n && sep[t] && next[t + 1] >= 0) return next[t + 1];
        }
      }
    }
    return -1;
  };
  for (let p = n; p >= 0; p--) {
    const more = group(p, r2);
    r2[p] = more >= 0 ? more : tail(p);
    r1[p] = group(p, r2);
    r0[p] = group(p, r1);
  }
  const start = (p) => {
    if (s[p] === '+') {
      const avail = Math.min(3, run[p + 1]);
      for (let len = avail; len >= 1; len--) {
        const r = p + 1 + len;
        const ends = r < n && sep[r] ? [r + 1, r] : [r];
        for (const t of ends) if (r0[t] >= 0) return r0[t];
      }
    }
    return r0[p];
  };
  const out = [];
  for (let p = 0; p < n;) {
    const e = start(p);
    if (e > p) {
      out.push(s.slice(p, e));
      p = e;
    } else {
      p++;
    }
  }
  return out;
}

function hasPhone(text) {
  const masked = text.replace(CARD_RUN_RE, ' ');
  for (const m of phoneCandidates(masked)) {
    const t = m.trim();
    if (DATE_RE.test(t)) continue;
    const digits = t.replace(/\D/g, '');
    if (digits.length >= 7 && digits.length <= 15 && !luhn(digits)) return true;
  }
  return false;
}

function hasCard(text, ocr) {
  CARD_RE.lastIndex = 0;
  let m;
  while ((m = CARD_RE.exec(text)) !== null) {
    const digits = m[0].replace(/\D/g, '');
    if (digits.length >= 13 && digits.length <= 19 && (ocr || luhn(digits))) return true;
  }
  return false;
}

function hasIban(text) {
  IBAN_RE.lastIndex = 0;
  let m;
  while ((m = IBAN_RE.exec(text)) !== null) {
    if (ibanValid(m[0])) return true;
  }
  return false;
}

function hasMnemonic(text) {
  const words = text.toLowerCase().match(/[a-z]+/g) || [];
  let count = 0;
  for (const w of words) {
    count = BIP39_EN.has(w) ? count + 1 : 0;
    if (count >= 12) return true;
  }
  return false;
}

export function scanText(text, opts = {}) {
  const s = text === undefined || text === null ? '' : String(text);
  const ocr = !!(opts && opts.ocr === true);
  const found = [];
  const add = (type, label) => found.push({ type, label: label || LABELS[type] });
  if (!s) return found;
  if (hasCard(s, ocr)) add('card', ocr ? LABELS.cardOcr : LABELS.card);
  if (ocr && MRZ_RE.test(s)) add('mrz');
  if (ocr && DOC_RE.test(s)) add('doc');
  if (hasIban(s)) add('iban');
  if (EMAIL_RE.test(s)) add('email');
  if (SSN_RE.test(s)) add('ssn');
  if (IP_RE.test(s)) add('ip');
  if (hasPhone(s)) add('phone');
  if (APIKEY_RE.test(s)) add('apikey');
  if (PRIVKEY_RE.test(s)) add('privkey');
  if (PASSWORD_RE.test(s)) add('password');
  if (HEX_RE.test(s)) add('hexsecret');
  if (hasMnemonic(s)) add('mnemonic');
  if (ADDRESS_RE.test(s)) add('address');
  return found;
}
