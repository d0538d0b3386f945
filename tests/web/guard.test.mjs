// The sensitive-data detectors: tables of the cases they must and must not
// report, the phone scanner against the pattern it replaces, and long
// adversarial inputs that must finish.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { scanText, GUARD_DEFAULTS, phoneCandidates, luhn, ibanValid } from '../../web/guard.js';

const types = (text, opts) => scanText(text, opts).map((f) => f.type);

test('defaults are frozen and all on; empty input is clean', () => {
  assert.deepEqual(GUARD_DEFAULTS, { enabled: true, scanText: true, scanImages: true });
  assert.ok(Object.isFrozen(GUARD_DEFAULTS));
  for (const v of [undefined, null, '']) assert.deepEqual(scanText(v), []);
});

test('detector cases', () => {
  const card = '4111111111111111';
  const seed12 = 'abandon ability able about above absent absorb abstract absurd abuse access accident';
  const cases = [
    // cards in three forms, a wrong digit, the OCR label
    ['pay 4111 1111 1111 1111 now', {}, ['card']],
    ['pay 4111-1111-1111-1111 now', {}, ['card']],
    ['pay ' + card + ' now', {}, ['card']],
    ['pay 4111 1111 1111 1112 now', {}, []],
    ['pay 4111 1111 1111\n1111 now', {}, []],
    // 15 digits grouped 4-6-5 is no candidate; without separators it is
    ['amex 3782 822463 10005', {}, []],
    ['amex 378282246310005', {}, ['card']],
    ['mail me: jo.doe+x@example.co.uk later 4111 1111 1111 1111', {}, ['card', 'email']],
    // dates versus phones
    ['invoice 2026-08-15 and 15.08.2026', {}, []],
    ['call +49 30 1234 5678', {}, ['phone']],
    ['ring (030) 1234-5670', {}, ['phone']],
    ['id 12 34 56 78 97', {}, []],
    ['id 12 34 56 78 93', {}, ['phone']],
    // IBAN valid, invalid, grouped with trailing stop, line break, end
    ['IBAN DE89370400440532013000', {}, ['iban']],
    ['IBAN DE89370400440532013001', {}, []],
    ['to DE89 3704 0044 0532 0130 00.', {}, ['iban']],
    ['to DE89 3704 0044 0532 0130 00\nthanks', {}, ['iban']],
    ['to gb82 west 1234 5698 7654 32', {}, ['iban']],
    ['ssn 078-05-1120', {}, ['ssn', 'phone']],
    ['host 192.168.0.1 and 256.1.1.1', {}, ['ip']],
    ['only 999.1.1.1', {}, []],
    ['key sk-' + 'a'.repeat(24), {}, ['apikey']],
    ['AKIA' + 'ABCDEFGHIJKLMNOP', {}, ['apikey']],
    ['ghp_' + 'x'.repeat(24), {}, ['apikey']],
    ['xoxb-1234-5678-abcd', {}, ['apikey']],
    ['AIza' + 'B'.repeat(35), {}, ['apikey']],
    ['AIza' + 'B'.repeat(34), {}, []],
    ['-----BEGIN OPENSSH PRIVATE KEY-----', {}, ['privkey']],
    ['-----BEGIN PRIVATE KEY-----', {}, ['privkey']],
    ['password: hunter2', {}, ['password']],
    ['pwd=abcdef', {}, ['password']],
    ['api-key = abcdef', {}, ['password']],
    ['password: abcde', {}, []],
    ['h ' + 'a'.repeat(64), {}, ['hexsecret']],
    ['h ' + 'a'.repeat(63), {}, []],
    ['h ' + 'a'.repeat(65), {}, []],
    // seed words: 11 vs 12, capitalised, numbered, commas, a breaker word
    [seed12.split(' ').slice(0, 11).join(' '), {}, []],
    [seed12, {}, ['mnemonic']],
    [seed12.toUpperCase(), {}, ['mnemonic']],
    [seed12.split(' ').map((w, i) => (i + 1) + '. ' + w).join(' '), {}, ['mnemonic']],
    [seed12.split(' ').join(', '), {}, ['mnemonic']],
    [seed12.split(' ').slice(0, 6).join(' ') + ' zzzz ' + seed12.split(' ').slice(6).join(' '), {}, []],
    ['lives at 221 Baker Street', {}, ['address']],
    ['Musterstraße: 12 Lange Straße', {}, ['address']],
    // mrz and doc only in OCR mode
    ['P<DEUMUSTERMANN<<ERIKA', {}, []],
    ['P<DEUMUSTERMANN<<<ERIKA', { ocr: true }, ['mrz']],
    ['passport', {}, []],
    ['passport', { ocr: true }, ['doc']],
    ["Driver's license", { ocr: true }, ['doc']],
    ['gültig bis 12/29', { ocr: true }, ['doc']],
  ];
  for (const [text, opts, want] of cases) assert.deepEqual(types(text, opts), want, text);
  const ocr = scanText('4111 1111 1111 1112', { ocr: true });
  assert.deepEqual(ocr, [{ type: 'card', label: 'a card number (read from the image)' }]);
  assert.equal(scanText('4111 1111 1111 1111')[0].label, 'a credit-card number');
  // Detector order, one finding per type.
  assert.deepEqual(types('a@b.de c@d.de 078-05-1120 4111111111111111'), ['card', 'email', 'ssn']);
});

test('luhn and the IBAN check', () => {
  assert.ok(luhn('79927398713'));
  assert.ok(!luhn('79927398710'));
  assert.ok(ibanValid('GB82 WEST 1234 5698 7654 32'));
  assert.ok(!ibanValid('GB82 WEST 1234 5698 7654 33'));
  assert.ok(!ibanValid('GB82'));
});

// The pattern the scanner stands for: the same matches on short random texts.
const PHONE_RE = /(?:\+\d{1,3}[\s.-]?)?(?:\(?\d{2,4}\)?[\s.-]){2,}\d{2,4}/g;
test('the linear phone scanner yields exactly the pattern\'s matches', () => {
  let seed = 12345;
  const rnd = (n) => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed % n;
  };
  const alphabet = '0123456789012345678901234567890123456789 .-()+\nax\t';
  for (let i = 0; i < 20000; i++) {
    let s = '';
    const len = 1 + rnd(40);
    for (let j = 0; j < len; j++) s += alphabet[rnd(alphabet.length)];
    assert.deepEqual(phoneCandidates(s), s.match(PHONE_RE) || [], JSON.stringify(s));
  }
});

test('adversarial 1 MiB inputs finish (a hang guard, not a speed test)', () => {
  const MiB = 1 << 20;
  const fill = (unit) => unit.repeat(Math.ceil(MiB / unit.length)).slice(0, MiB);
  const rows = [
    fill('a.'), 'x@' + fill('a-'), fill('a') + '@' + fill('b'), 'x@a.' + fill('b') + '1', fill('(12) '), fill('12 '), fill('1 '),
    fill('4111 '), fill('1-'), fill('DE89 '), fill('<'), fill('sk-'), 'sk-' + fill('a') + '_', 'xoxb-' + fill('a-') + '_',
    '-----BEGIN ' + fill('A '), 'password' + fill(' '), 'password:' + fill(' ') + 'x', fill('f'), fill('abandon '),
    '1 ' + fill('a'), fill('1 ab '), fill('credit '), fill('192.168.'), fill('+1 '), fill('0'),
  ];
  for (const r of rows) {
    const t0 = Date.now();
    scanText(r, { ocr: true });
    // Generous: a quadratic pattern takes minutes on these.
    assert.ok(Date.now() - t0 < 20000, 'row ' + JSON.stringify(r.slice(0, 16)));
  }
});
