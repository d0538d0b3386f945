// AES through OpenSSL (CTR, GCM) and libgcrypt (GCM-SIV).
#include "crypto/aes.h"

#include <gcrypt.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace tolvenmark::crypto {
namespace {

// Encrypts and decrypts with AES: a raw counter keystream and AES-256-GCM through OpenSSL's EVP
// interface, AES-256-GCM-SIV through libgcrypt. Each operation sets up its own context or handle,
// feeds associated data before text, and frees the context through a unique_ptr on every return.
// What calls share is the process-wide setup: cipher objects fetched on first use and libgcrypt's
// one-time initialisation. The sealing and keystream functions abort when the library fails, while
// the two open functions report such failures, short input and a wrong tag as the same
// kAeadFailure.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Fetched once: an implicit fetch on every init costs more than a short
// packet's whole encryption.
const EVP_CIPHER* cipher(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (!c)
    std::abort();
  // The fetched reference is never released; the function-local statics below hold it for the life
  // of the process, and their initialisation is thread-safe.
  return c;
}
const EVP_CIPHER* aes_128_ctr() {
  static const EVP_CIPHER* c = cipher("AES-128-CTR");
  return c;
}
const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* c = cipher("AES-256-GCM");
  return c;
}

CipherCtx new_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx)
    std::abort();  // out of memory
  return ctx;
}

// OpenSSL's CTR carries into the whole 128-bit block; ours wraps within the
// last 8 bytes, so a run is split where the low counter would overflow.
void ctr_segment(EVP_CIPHER_CTX* ctx,
                 const std::uint8_t* key,
                 const std::uint8_t iv[16],
                 std::uint8_t* data,
                 std::size_t len) {
  // Initialising again with the same context restarts the counter from `iv`, which lets
  // apply_keystream reuse one context for both sides of a wrap.
  if (EVP_EncryptInit_ex(ctx, aes_128_ctr(), nullptr, key, iv) != 1)
    std::abort();
  while (len > 0) {
    // EVP takes an int length. 1 << 30 fits and is a multiple of the 16-byte block.
    int chunk = static_cast<int>(std::min<std::size_t>(len, 1 << 30));
    int out_len = 0;
    if (EVP_EncryptUpdate(ctx, data, &out_len, data, chunk) != 1)
      std::abort();
    data += chunk;
    len -= static_cast<std::size_t>(chunk);
  }
}

// EVP takes int lengths; longer inputs go through in 1 GiB pieces.
// `out` null feeds associated data.
bool evp_update(EVP_CIPHER_CTX* ctx,
                bool encrypt,
                std::uint8_t* out,
                const std::uint8_t* in,
                std::size_t len) {
  // With `len` zero no EVP call is made and the result is true, so empty associated data or text
  // needs no special case in the callers.
  while (len > 0) {
    int chunk = static_cast<int>(std::min<std::size_t>(len, std::size_t{1} << 30));
    int written = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, chunk)
                     : EVP_DecryptUpdate(ctx, out, &written, in, chunk);
    if (ok != 1)
      return false;
    // Associated data has no output, so a null `out` must stay null for the next piece.
    if (out)
      out += chunk;
    in += chunk;
    len -= static_cast<std::size_t>(chunk);
  }
  return true;
}

}  // namespace

namespace aes128_ctr {

// Runs at most two segments. If the last 8 IV bytes are ff…fe, two blocks remain before the wrap,
// so 40 bytes of data split into 32 and then 8; the second segment starts with those 8 bytes at
// zero.
void apply_keystream(FixedSpan<16> key, FixedSpan<16> iv, common::MutableByteSpan data) {
  if (data.empty())
    return;
  CipherCtx ctx = new_ctx();
  std::uint8_t block[16];
  std::memcpy(block, iv.data(), 16);
  std::uint64_t counter = 0;
  for (int i = 8; i < 16; ++i)
    counter = (counter << 8) | block[i];
  std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // Blocks until the low 64 bits wrap to zero (2^64 when counter is 0).
    unsigned __int128 until_wrap = (static_cast<unsigned __int128>(1) << 64) - counter;
    // Needs 128 bits: with counter 0 this is 2^68 bytes, more than a 64-bit size can hold, so a
    // segment starting at zero takes all that is left.
    unsigned __int128 room = until_wrap * 16;
    std::size_t n = room < left ? static_cast<std::size_t>(room) : left;
    ctr_segment(ctx.get(), key.data(), block, p, n);
    p += n;
    left -= n;
    counter = 0;
    // The first 8 bytes stay as they were; a carry into them would give a different keystream.
    std::memset(block + 8, 0, 8);
  }
}

common::Bytes keystream(FixedSpan<16> key, FixedSpan<16> iv, std::size_t length) {
  common::Bytes out(length, 0);
  apply_keystream(key, iv, out);
  return out;
}

}  // namespace aes128_ctr

namespace aes256_gcm {

// A 5-byte plaintext gives 21 bytes: ciphertext at 0 to 4, tag at 5 to 20.
common::Bytes seal(FixedSpan<32> key,
                   FixedSpan<12> nonce,
                   common::ByteSpan plaintext,
                   common::ByteSpan associated_data) {
  CipherCtx ctx = new_ctx();
  common::Bytes out(plaintext.size() + kAesTagLength);
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    std::abort();
  if (!evp_update(ctx.get(), true, nullptr, associated_data.data(), associated_data.size()) ||
      !evp_update(ctx.get(), true, out.data(), plaintext.data(), plaintext.size()))
    std::abort();
  // Must precede the tag request, as the tag is computed here. GCM writes no further ciphertext at
  // this point.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1)
    std::abort();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) != 1)
    std::abort();
  return out;
}

std::expected<common::Bytes, CryptoError> open(FixedSpan<32> key,
                                               FixedSpan<12> nonce,
                                               common::ByteSpan ciphertext_and_tag,
                                               common::ByteSpan associated_data) {
  const auto fail = std::unexpected(CryptoError{CryptoError::Kind::kAeadFailure});
  if (ciphertext_and_tag.size() < kAesTagLength)
    return fail;
  // The length check above keeps this subtraction from wrapping; exactly 16 bytes means an empty
  // ciphertext, which still has its tag verified.
  const std::size_t ct_len = ciphertext_and_tag.size() - kAesTagLength;
  CipherCtx ctx = new_ctx();
  common::Bytes out(ct_len);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return fail;
  if (!evp_update(ctx.get(), false, nullptr, associated_data.data(), associated_data.size()) ||
      !evp_update(ctx.get(), false, out.data(), ciphertext_and_tag.data(), ct_len))
    return fail;
  // Copied because the control call takes a non-const pointer.
  std::uint8_t tag[16];
  std::memcpy(tag, ciphertext_and_tag.data() + ct_len, 16);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1)
    return fail;
  // The tag is compared here, after `out` already holds decrypted bytes, so a mismatch wipes them
  // before returning.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + ct_len, &len) != 1) {
    common::secure_wipe(out.data(), out.size());
    return fail;
  }
  return out;
}

}  // namespace aes256_gcm

namespace aes256_gcm_siv {
namespace {

// Called by open_handle before it uses libgcrypt; call_once makes concurrent first uses wait until
// setup is done.
void ensure_gcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Another part of the program may have set libgcrypt up already.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      // libgcrypt requires the version check before its other setup, and the secure-memory setting
      // has to come before initialisation is declared finished.
      if (!gcry_check_version(GCRYPT_VERSION))
        std::abort();
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

struct HandleClose {
  void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, HandleClose>;

// Returns a handle with key, nonce and associated data set, in that order, ready for text. Null
// means some step failed: seal aborts on it, open turns it into kAeadFailure.
Handle open_handle(FixedSpan<32> key, FixedSpan<12> nonce, common::ByteSpan associated_data) {
  ensure_gcrypt();
  gcry_cipher_hd_t raw = nullptr;
  if (gcry_cipher_open(&raw, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0) != 0)
    return nullptr;
  // Owned from here on, so the early returns below close it.
  Handle h(raw);
  if (gcry_cipher_setkey(raw, key.data(), 32) != 0)
    return nullptr;
  if (gcry_cipher_setiv(raw, nonce.data(), 12) != 0)
    return nullptr;
  if (!associated_data.empty() &&
      gcry_cipher_authenticate(raw, associated_data.data(), associated_data.size()) != 0)
    return nullptr;
  return h;
}

}  // namespace

common::Bytes seal(FixedSpan<32> key,
                   FixedSpan<12> nonce,
                   common::ByteSpan plaintext,
                   common::ByteSpan associated_data) {
  Handle h = open_handle(key, nonce, associated_data);
  if (!h)
    std::abort();
  common::Bytes out(plaintext.size() + kAesTagLength);
  // Marks the next call as the last. The whole plaintext goes in at once because GCM-SIV derives
  // its tag from all of it before encrypting.
  gcry_cipher_final(h.get());
  if (gcry_cipher_encrypt(h.get(), out.data(), plaintext.size(), plaintext.data(),
                          plaintext.size()) != 0)
    std::abort();
  if (gcry_cipher_gettag(h.get(), out.data() + plaintext.size(), kAesTagLength) != 0)
    std::abort();
  return out;
}

// Same input layout and same error as the GCM open, but the tag is handed over before decryption
// and checked after it.
std::expected<common::Bytes, CryptoError> open(FixedSpan<32> key,
                                               FixedSpan<12> nonce,
                                               common::ByteSpan ciphertext_and_tag,
                                               common::ByteSpan associated_data) {
  const auto fail = std::unexpected(CryptoError{CryptoError::Kind::kAeadFailure});
  if (ciphertext_and_tag.size() < kAesTagLength)
    return fail;
  const std::size_t ct_len = ciphertext_and_tag.size() - kAesTagLength;
  Handle h = open_handle(key, nonce, associated_data);
  if (!h)
    return fail;
  // GCM-SIV needs the tag before decrypting: it is the synthetic IV.
  if (gcry_cipher_set_decryption_tag(h.get(), ciphertext_and_tag.data() + ct_len, kAesTagLength) !=
      0)
    return fail;
  common::Bytes out(ct_len);
  gcry_cipher_final(h.get());
  if (gcry_cipher_decrypt(h.get(), out.data(), ct_len, ciphertext_and_tag.data(), ct_len) != 0)
    return fail;
  // Only a matching tag lets the plaintext out; otherwise the decrypted bytes are wiped first.
  if (gcry_cipher_checktag(h.get(), ciphertext_and_tag.data() + ct_len, kAesTagLength) != 0) {
    common::secure_wipe(out.data(), out.size());
    return fail;
  }
  return out;
}

}  // namespace aes256_gcm_siv

}  // namespace tolvenmark::crypto
