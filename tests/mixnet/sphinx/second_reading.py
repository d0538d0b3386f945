#!/usr/bin/env python3
# A second, separate computation of the packet formats, written without
# known_answers.py: its own X25519 and unclamped ladder, HKDF
# over hmac/hashlib, AES-CTR as AES-ECB of its own 64-bit counter blocks,
# ChaCha20 and XChaCha20 of its own, BLAKE2b from hashlib, BLAKE3 from b3sum,
# base58 of its own. Only ChaCha20-Poly1305, AES block and Ed25519 come from
# python3-cryptography. Prints the answers pinned by second_reading_test.cc.
import hashlib, hmac, struct, subprocess, sys, tempfile, os
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

p = 2**255 - 19
ell = 2**252 + 27742317777372353535851937790883648493

# --- Curve25519 (RFC 7748 section 5) ---------------------------------------
def decode_u(b): return int.from_bytes(b, 'little') & ((1 << 255) - 1)
def encode_u(u): return (u % p).to_bytes(32, 'little')
def ladder(k, u, bits=256):
    x1, x2, z2, x3, z3, swap = u, 1, 0, u, 1, 0
    for t in range(bits - 1, -1, -1):
        kt = (k >> t) & 1
        swap ^= kt
        if swap: x2, x3, z2, z3 = x3, x2, z3, z2
        swap = kt
        A = (x2 + z2) % p; AA = A * A % p; B = (x2 - z2) % p; BB = B * B % p
        E = (AA - BB) % p; C = (x3 + z3) % p; D = (x3 - z3) % p
        DA = D * A % p; CB = C * B % p
        x3 = pow(DA + CB, 2, p); z3 = x1 * pow(DA - CB, 2, p) % p
        x2 = AA * BB % p; z2 = E * (AA + 121665 * E) % p
    if swap: x2, x3, z2, z3 = x3, x2, z3, z2
    return x2 * pow(z2, p - 2, p) % p
def clamp(k):
    k = bytearray(k); k[0] &= 248; k[31] &= 127; k[31] |= 64
    return int.from_bytes(k, 'little')
def X25519(k, u): return encode_u(ladder(clamp(k), decode_u(u), 255))
NINE = encode_u(9)

# --- hashes, HKDF (RFC 5869) ----------------------------------------------
def hkdf(hashname, salt, ikm, info, n):
    hlen = hashlib.new(hashname).digest_size
    prk = hmac.new(salt if salt else b'\0' * hlen, ikm, hashname).digest()
    out, t, i = b'', b'', 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashname).digest(); out += t; i += 1
    return out[:n]

def b3(args, data):
    return subprocess.run(['b3sum', '--no-names', '--raw'] + args, input=data,
                          capture_output=True, check=True).stdout
def blake3_hash(data): return b3([], data)
def blake3_derive(ctx, km): return b3(['--derive-key', ctx], km)
def blake3_keyed(key, data):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(data); name = f.name
    try:
        return subprocess.run(['b3sum', '--no-names', '--raw', '--keyed', name], input=key,
                              capture_output=True, check=True).stdout
    finally:
        os.unlink(name)
def hmac_blake3(key, msg):
    if len(key) > 64: key = blake3_hash(key)
    key = key.ljust(64, b'\0')
    inner = blake3_hash(bytes(k ^ 0x36 for k in key) + msg)
    return blake3_hash(bytes(k ^ 0x5c for k in key) + inner)
def hkdf_blake3(salt, ikm, info, n):
    prk = hmac_blake3(salt, ikm)
    out, t, i = b'', b'', 1
    while len(out) < n:
        t = hmac_blake3(prk, t + info + bytes([i])); out += t; i += 1
    return out[:n]

# --- AES-128-CTR, 64-bit big-endian counter in the last 8 bytes -----------
def aes_ctr(key, iv, data):
    ecb = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    hi, lo = iv[:8], int.from_bytes(iv[8:], 'big')
    out = bytearray()
    for off in range(0, len(data), 16):
        block = ecb.update(hi + lo.to_bytes(8, 'big'))
        out += bytes(a ^ b for a, b in zip(data[off:off + 16], block))
        lo = (lo + 1) % 2**64
    return bytes(out)

# --- ChaCha20 (original 64-bit nonce, 64-bit counter) and XChaCha20 ---------
M32 = 0xffffffff
def rotl(v, c): return ((v << c) & M32) | (v >> (32 - c))
def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & M32; s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & M32; s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & M32; s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & M32; s[b] = rotl(s[b] ^ s[c], 7)
def rounds(s):
    for _ in range(10):
        quarter(s, 0, 4, 8, 12); quarter(s, 1, 5, 9, 13); quarter(s, 2, 6, 10, 14); quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15); quarter(s, 1, 6, 11, 12); quarter(s, 2, 7, 8, 13); quarter(s, 3, 4, 9, 14)
SIGMA = list(struct.unpack('<4I', b'expand 32-byte k'))
def chacha_stream(key, nonce8, data):
    k = list(struct.unpack('<8I', key)); n = list(struct.unpack('<2I', nonce8))
    out = bytearray()
    for blk, off in enumerate(range(0, len(data), 64)):
        st = SIGMA + k + [blk & M32, blk >> 32] + n
        w = st[:]; rounds(w)
        ks = struct.pack('<16I', *((a + b) & M32 for a, b in zip(w, st)))
        out += bytes(a ^ b for a, b in zip(data[off:off + 64], ks))
    return bytes(out)
def hchacha(key, n16):
    st = SIGMA + list(struct.unpack('<8I', key)) + list(struct.unpack('<4I', n16))
    rounds(st)
    return struct.pack('<8I', *(st[0:4] + st[12:16]))
def xchacha_stream(key, n24, data): return chacha_stream(hchacha(key, n24[:16]), n24[16:], data)

def xor(a, b): return bytes(x ^ y for x, y in zip(a, b))

# --- base58 (Bitcoin alphabet, no checksum) -------------------------------
ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
def b58(b):
    n = int.from_bytes(b, 'big'); s = ''
    while n: n, r = divmod(n, 58); s = ALPHABET[r] + s
    return '1' * (len(b) - len(b.lstrip(b'\0'))) + s

def ed25519_public(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)

# --- the tests' seeded source: SHA-256(seed LE64 || block LE64), in order ---
class Seeded:
    def __init__(self, seed): self.seed, self.block, self.left = seed, 0, b''
    def take(self, n):
        out = b''
        while len(out) < n:
            if not self.left:
                self.left = hashlib.sha256(self.seed.to_bytes(8, 'little') +
                                           self.block.to_bytes(8, 'little')).digest()
                self.block += 1
            k = min(n - len(out), len(self.left)); out += self.left[:k]; self.left = self.left[k:]
        return out

# --- Sphinx header ------------------------------------------------------------
SENTENCE = (b"Dwste mou enan moxlo arketa makru kai ena upomoxlio gia na ton "
            b"topothetisw kai tha kinisw thn gh.")
assert len(SENTENCE) == 97
def expand(shared): return hkdf('sha256', b'', shared, SENTENCE, 288)
def stream_key(e): return e[0:16]
def mac_key(e): return e[16:32]
def full_payload_key(e): return e[32:224]
def payload_seed(e): return e[32:48]
def blinding(e): return e[224:256]
def keystream360(e): return aes_ctr(stream_key(e), bytes(16), bytes(360))
def header_mac(e, enc): return hmac.new(mac_key(e), enc, 'sha256').digest()[:16]

def legacy_derivation(version): return (version & 0xFEFF) == 1
def full_keys(version): return version in (0x0001, 0x0101, 0x0102)

def key_material(init, pubs, version):
    secrets = []
    if legacy_derivation(version):
        x = int.from_bytes(init, 'little') % ell
        alpha = encode_u(ladder(x, 9))
        acc = x
        for P in pubs:
            e = expand(encode_u(ladder(acc, decode_u(P))))
            secrets.append(e)
            acc = acc * (int.from_bytes(blinding(e), 'little') % ell) % ell
    else:
        alpha = X25519(init, NINE)
        factors = []
        for i, P in enumerate(pubs):
            s = X25519(init, P)
            for b in factors: s = X25519(b, s)
            e = expand(s); secrets.append(e)
            if i < len(pubs) - 1: factors.append(blinding(e))
    return alpha, secrets

def version_bytes(v): return bytes([0x00, v >> 8, v & 0xFF])

def build_header(init, route, delays, dest_addr, dest_id, version, rng):
    n = len(route)
    assert 1 <= n <= 5 and len(delays) == n
    alpha, secrets = key_material(init, [pk for _, pk in route], version)
    filler = b''
    for j in range(n - 1):
        i = j + 1
        K = keystream360(secrets[j])
        filler += bytes(60)
        filler = xor(filler, K[360 - 60 * i:360])
    final = bytes([0x02]) + version_bytes(version) + dest_addr + dest_id
    assert len(final) == 52
    final += rng.take(308 - 60 * n)
    enc = xor(final, keystream360(secrets[n - 1])[:360 - 60 * n]) + filler
    assert len(enc) == 300
    mac = header_mac(secrets[n - 1], enc)
    for j in range(n - 2, -1, -1):
        plain = (bytes([0x01]) + version_bytes(version) + route[j + 1][0] +
                 delays[j].to_bytes(8, 'big') + mac + enc[:240])
        assert len(plain) == 300
        enc = xor(plain, keystream360(secrets[j])[:300])
        mac = header_mac(secrets[j], enc)
    return alpha + mac + enc, secrets

# --- payload ----------------------------------------------------------------
PK_SALT = b"sphinx-payload-key-V01-CS01-HKDF:SHA256-SALT"
PK_INFO = b"sphinx-payload-key-V01-CS01-HKDF:SHA256-INFO"
def derive_payload_key(seed): return hkdf('sha256', PK_SALT, seed, PK_INFO, 192)
def payload_keys(secrets, version):
    if full_keys(version): return [full_payload_key(e) for e in secrets]
    return [derive_payload_key(payload_seed(e)) for e in secrets]

def lioness_layer(k, block):
    assert len(block) > 32
    L, R = block[:32], block[32:]
    R = chacha_stream(xor(L, k[0:32]), bytes(8), R)
    L = xor(L, hashlib.blake2b(R, digest_size=32, key=k[32:96]).digest())
    R = chacha_stream(xor(L, k[96:128]), bytes(8), R)
    L = xor(L, hashlib.blake2b(R, digest_size=32, key=k[128:192]).digest())
    return L + R

def encapsulate(msg, keys, size):
    assert size >= 32 and len(msg) <= size - 17
    p = bytes(16) + msg + b'\x01' + bytes(size - 17 - len(msg))
    for k in reversed(keys): p = lioness_layer(k, p)
    return p

def sphinx_packet(init, route, delays, dest_addr, dest_id, version, size, msg, rng):
    hdr, secrets = build_header(init, route, delays, dest_addr, dest_id, version, rng)
    return hdr + encapsulate(msg, payload_keys(secrets, version), size)

# --- SURBs ------------------------------------------------------------------
def surb(init, route, delays, dest_addr, dest_id, version, rng):
    hdr, secrets = build_header(init, route, delays, dest_addr, dest_id, version, rng)
    if full_keys(version):
        keys = [full_payload_key(e) for e in secrets]
    else:
        keys = [payload_seed(e) for e in secrets]
    return hdr + route[0][0] + b''.join(keys)

def use_surb(surb_bytes, msg, size):
    hdr, material = surb_bytes[:348], surb_bytes[380:]
    if len(surb_bytes) >= 572:
        keys = [material[i:i + 192] for i in range(0, len(material), 192)]
    else:
        keys = [derive_payload_key(material[i:i + 16]) for i in range(0, len(material), 16)]
    return hdr + encapsulate(msg, keys, size), surb_bytes[348:380]

# --- Outfox -----------------------------------------------------------------
def lion(block, K, labels=(1, 2, 3)):
    assert len(K) == 32 and len(block) >= 48
    k1, k2, k3 = (blake3_derive("LIONKEYS%d" % a, K) for a in labels)
    L, R = block[:24], block[24:]
    R = xchacha_stream(k1, L, R)
    L = xor(L, blake3_keyed(k2, R)[:24])
    R = xchacha_stream(k3, L, R)
    return L + R

def outfox(msg, route, dest_addr, packet_size, rng):
    P = 1027 if packet_size is None else max(packet_size, 48) + 3
    assert len(msg) <= P - 3
    buf = bytearray(bytes(320 + P - len(msg) - 3) + b'ofx' + msg)
    for L in range(4):
        S = bytearray(buf[240 - 80 * L:])
        assert len(S) == 80 + 80 * L + P
        node_pub = route[3 - L][1]
        routing = dest_addr if L == 0 else route[4 - L][0]
        esk = rng.take(32)
        E = X25519(esk, NINE); K = X25519(esk, node_pub)
        S[48:80] = routing
        sealed = ChaCha20Poly1305(K).encrypt(bytes(12), bytes(S[48:80 + 80 * L]), None)
        S[48:80 + 80 * L] = sealed[:-16]
        S[32:48] = sealed[-16:]
        S[0:32] = E
        S[80 + 80 * L:] = lion(bytes(S[80 + 80 * L:]), K)
        buf[240 - 80 * L:] = S
    return bytes([32, 32, 32, 32]) + struct.pack('<H', P) + bytes(buf)

# --- fixtures shared with the C++ tests -----------------------------------
def test_address(n): return bytes([4, 0x06, 0xFD, 10, 0, 0, n]) + bytes(25)
NODES = [(test_address(i), X25519(bytes([i]) * 32, NINE)) for i in range(1, 6)]
DEST, DEST_ID = bytes([0xDD]) * 32, bytes([0xEE]) * 16
INIT = bytes([0x42]) * 32
def ms(n): return [(i + 1) * 1000000 for i in range(n)]
def sha(b): return hashlib.sha256(b).hexdigest()

if __name__ == '__main__':
    # Answers already pinned by the first reading, recomputed here.
    for n, v, size in [(5, 0x0103, 1024), (3, 0x0101, 1024), (3, 0x0102, 2065),
                       (1, 0x0001, 1024), (4, 0x0103, 2065)]:
        pkt = sphinx_packet(INIT, NODES[:n], ms(n), DEST, DEST_ID, v, size, b"tolvenmark", Seeded(7))
        print("first-reading", n, hex(v), size, pkt[:48].hex(), sha(pkt))
    rng = Seeded(11); init = rng.take(32)
    pkt = sphinx_packet(init, NODES[:4], ms(4), DEST, DEST_ID, 0x0103, 2065, b"golden packet", rng)
    print("golden", pkt[:64].hex(), sha(pkt))
    om = bytes(i % 251 for i in range(2048))
    print("outfox", sha(outfox(om, NODES[:4], DEST, 2048, Seeded(9))))
    print("outfox48", sha(outfox(b"short", NODES[:4], DEST, 48, Seeded(9))))

    # New answers.
    for n, v, size in [(5, 0x0101, 2065), (1, 0x0103, 1024), (2, 0x0001, 38)]:
        msg = b"second reading"[:size - 17]
        pkt = sphinx_packet(INIT, NODES[:n], ms(n), DEST, DEST_ID, v, size, msg, Seeded(7))
        print("new-sphinx", n, hex(v), size, len(pkt), pkt[:48].hex(), sha(pkt))
    for v in (0x0103, 0x0102, 0x0101):
        s = surb(INIT, NODES[:4], ms(4), DEST, DEST_ID, v, Seeded(7))
        pkt, first = use_surb(s, b"reply", 2065)
        print("surb", hex(v), len(s), s[380:396].hex(), sha(s), sha(pkt))
    om = bytes((7 * i) % 256 for i in range(1024))
    pk = outfox(om, NODES[:4], DEST, None, Seeded(12))
    print("outfox-default", len(pk), pk[:6].hex(), sha(pk))
    rfc_pk = ed25519_public(bytes.fromhex(
        "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"))
    print("rfc8032-1 base58", b58(rfc_pk))
    ident, gw = ed25519_public(bytes([1]) * 32), ed25519_public(bytes([2]) * 32)
    enc = bytes([9, 8, 7]) + bytes(29)
    print("recipient", b58(ident) + "." + b58(enc) + "@" + b58(gw))
    # Shared packet key with TestRng(1): the recipient's key, then the ephemeral one.
    rng = Seeded(1); rsk = rng.take(32); esk = rng.take(32)
    dh = X25519(esk, X25519(rsk, NINE))
    print("shared-key", X25519(esk, NINE).hex(), hkdf_blake3(b'', dh, b'', 16).hex())
    print("derive_secret", hkdf('sha512', b"salt", bytes(range(32)), (0).to_bytes(4, 'big'), 32).hex(),
          hkdf('sha512', b"salt", bytes(range(32)), (1).to_bytes(4, 'big'), 32).hex())
    wrap_iv = bytes([0xAB] * 8) + bytes([0xFF] * 8)
    print("ctr-wrap", aes_ctr(bytes(16), wrap_iv, bytes(32)).hex())
