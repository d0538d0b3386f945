// Test oracle: answers BLS12-381 questions with @noble/curves, an independent
// implementation, so the C++ tests can compare. Reads one JSON request on
// stdin and writes one JSON answer on stdout.
import { bls12_381 as bls } from '@noble/curves/bls12-381.js';
import { expand_message_xmd, hash_to_field } from '@noble/curves/abstract/hash-to-curve.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { readFileSync } from 'node:fs';

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const G1 = bls.G1.Point;
const G2 = bls.G2.Point;
const Fr = bls.fields.Fr;
const Fp12 = bls.fields.Fp12;
// Scalars travel as 32-byte little-endian hex, as in the C++ encoding.
const scalar = (h) => BigInt('0x' + Buffer.from(h, 'hex').reverse().toString('hex'));
const scalarHex = (n) => Buffer.from(n.toString(16).padStart(64, '0'), 'hex').reverse().toString('hex');
const mulPoint = (Cls, P, k) => (k === 0n ? Cls.ZERO : P.multiply(k));
const fp12Hex = (f) => {
  const out = [];
  for (const c6 of [f.c0, f.c1])
    for (const c2 of [c6.c0, c6.c1, c6.c2])
      for (const c of [c2.c0, c2.c1]) out.push(c.toString(16).padStart(96, '0'));
  return out.join('');
};

const req = JSON.parse(readFileSync(0, 'utf8'));
const res = {};
res.expand = (req.expand ?? []).map(({ msg, dst, len }) =>
  hex(expand_message_xmd(bytes(msg), bytes(dst), len, sha256)));
res.hash_g1 = (req.hash_g1 ?? []).map(({ msg, dst }) =>
  hex(bls.G1.hashToCurve(bytes(msg), { DST: bytes(dst) }).toBytes(true)));
res.hash_scalar = (req.hash_scalar ?? []).map(({ msg, dst }) =>
  scalarHex(hash_to_field(bytes(msg), 1, { DST: bytes(dst), p: Fr.ORDER, m: 1, k: 128, expand: 'xmd', hash: sha256 })[0][0]));
res.g1_mul = (req.g1_mul ?? []).map(({ point, k }) => hex(mulPoint(G1, G1.fromHex(point), scalar(k)).toBytes(true)));
res.g2_mul = (req.g2_mul ?? []).map(({ point, k }) => hex(mulPoint(G2, G2.fromHex(point), scalar(k)).toBytes(true)));
res.g1_valid = (req.g1_valid ?? []).map((p) => { try { G1.fromHex(p).assertValidity(); return true; } catch { return false; } });
res.g2_valid = (req.g2_valid ?? []).map((p) => { try { G2.fromHex(p).assertValidity(); return true; } catch { return false; } });
// noble's final exponentiation raises to 3 (p^12 - 1) / r (a cheaper chain); the
// exact power is taken here from its Miller loop output for comparison.
const P = bls.fields.Fp.ORDER;
const exactExp = (P ** 12n - 1n) / Fr.ORDER;
res.pairing = (req.pairing ?? []).map(({ p, q }) => {
  const [g1, g2] = [G1.fromHex(p), G2.fromHex(q)];
  return {
    noble: fp12Hex(bls.pairing(g1, g2)),
    exact: fp12Hex(Fp12.pow(bls.pairing(g1, g2, false), exactExp)),
  };
});
res.product_is_one = (req.product_is_one ?? []).map((pairs) =>
  Fp12.eql(bls.pairingBatch(pairs.map(({ p, q }) => ({ g1: G1.fromHex(p), g2: G2.fromHex(q) }))), Fp12.ONE));
process.stdout.write(JSON.stringify(res));
