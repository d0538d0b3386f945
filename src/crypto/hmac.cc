// HMAC (RFC 2104) written once over any of our hashes: keys longer than a
// block are hashed first, then padded with zeros to the block length. The
// keyed inner and outer states are kept, so HKDF pays for the pads once.
#include "crypto/hmac.h"

// OpenSSL 3.0 marks its low-level SHA-2 functions deprecated but keeps them
// for the whole series; they keep a short MAC free of allocations.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crypto/blake3.h"
#include "crypto/internal/hmac.h"

namespace tolvenmark::crypto {
namespace {

// OpenSSL's plain SHA-2 states: copying one is a struct copy, where an EVP
// context copy allocates and duplicates the provider's state on every MAC.
template <typename Ctx,
          std::size_t kBlock,
          std::size_t kOut,
          int (*kInit)(Ctx*),
          int (*kUpdate)(Ctx*, const void*, std::size_t),
          int (*kFinal)(unsigned char*, Ctx*)>
class ShaHash {
 public:
  static constexpr std::size_t kBlockSize = kBlock;
  static constexpr std::size_t kOutSize = kOut;
  ShaHash() { reset(); }
  ShaHash(const ShaHash&) = delete;
  ShaHash& operator=(const ShaHash&) = delete;
  ~ShaHash() { wipe_memory(&ctx_, sizeof ctx_); }
  void reset() {
    if (kInit(&ctx_) != 1)
      std::abort();
  }
  void copy_from(const ShaHash& other) { ctx_ = other.ctx_; }
  void update(common::ByteSpan d) {
    if (!d.empty() && kUpdate(&ctx_, d.data(), d.size()) != 1)
      std::abort();
  }
  void finish(std::uint8_t* out) {
    if (kFinal(out, &ctx_) != 1)
      std::abort();
  }

 private:
  Ctx ctx_;
};

using Sha256Hash = ShaHash<SHA256_CTX, 64, 32, SHA256_Init, SHA256_Update, SHA256_Final>;
using Sha512Hash = ShaHash<SHA512_CTX, 128, 64, SHA512_Init, SHA512_Update, SHA512_Final>;

class Blake3Hash {
 public:
  static constexpr std::size_t kBlockSize = 64;
  static constexpr std::size_t kOutSize = 32;
  void reset() { h_ = Blake3(); }
  void copy_from(const Blake3Hash& other) { h_ = other.h_; }
  void update(common::ByteSpan d) { h_.update(d); }
  void finish(std::uint8_t* out) {
    Array<32> r = h_.finalize();
    std::memcpy(out, r.data(), 32);
    wipe_memory(r.data(), r.size());
  }

 private:
  Blake3 h_;
};

template <typename H>
class Hmac {
 public:
  static constexpr std::size_t kOutSize = H::kOutSize;

  explicit Hmac(common::ByteSpan key) {
    SecretArray<H::kBlockSize> k;  // zero-padded key
    if (key.size() > H::kBlockSize) {
      H h;
      h.update(key);
      h.finish(k.data());
    } else if (!key.empty()) {
      std::memcpy(k.data(), key.data(), key.size());
    }
    SecretArray<H::kBlockSize> pad;
    for (std::size_t i = 0; i < H::kBlockSize; ++i)
      pad.data()[i] = k.data()[i] ^ 0x36;
    inner_.update(pad);
    for (std::size_t i = 0; i < H::kBlockSize; ++i)
      pad.data()[i] = k.data()[i] ^ 0x5c;
    outer_.update(pad);
  }

  void mac(std::initializer_list<common::ByteSpan> parts, std::uint8_t* out) {
    work_.copy_from(inner_);
    for (common::ByteSpan p : parts)
      work_.update(p);
    SecretArray<kOutSize> inner_hash;
    work_.finish(inner_hash.data());
    work_.copy_from(outer_);
    work_.update(inner_hash);
    work_.finish(out);
  }

 private:
  H inner_, outer_, work_;
};

// A single MAC needs only one running hash, reset between the two passes.
template <typename H>
Array<H::kOutSize> hmac_once(common::ByteSpan key, common::ByteSpan data) {
  H h;
  SecretArray<H::kBlockSize> k;
  if (key.size() > H::kBlockSize) {
    h.update(key);
    h.finish(k.data());
    h.reset();
  } else if (!key.empty()) {
    std::memcpy(k.data(), key.data(), key.size());
  }
  SecretArray<H::kBlockSize> pad;
  for (std::size_t i = 0; i < H::kBlockSize; ++i)
    pad.data()[i] = k.data()[i] ^ 0x36;
  h.update(pad);
  h.update(data);
  SecretArray<H::kOutSize> inner;
  h.finish(inner.data());
  h.reset();
  for (std::size_t i = 0; i < H::kBlockSize; ++i)
    pad.data()[i] = k.data()[i] ^ 0x5c;
  h.update(pad);
  h.update(inner);
  Array<H::kOutSize> out;
  h.finish(out.data());
  return out;
}

template <typename H>
void hkdf_with(common::MutableByteSpan out,
               common::ByteSpan salt,
               common::ByteSpan ikm,
               common::ByteSpan info) {
  constexpr std::size_t n = H::kOutSize;
  // An empty salt is HMAC's empty key, the same as n zero bytes.
  SecretArray<n> prk;
  Hmac<H>(salt).mac({ikm}, prk.data());
  Hmac<H> expand(prk);
  SecretArray<n> t;
  std::size_t t_len = 0;
  std::size_t done = 0;
  for (unsigned i = 1; done < out.size(); ++i) {
    const std::uint8_t counter[1] = {static_cast<std::uint8_t>(i)};
    expand.mac({common::ByteSpan(t.data(), t_len), info, counter}, t.data());
    t_len = n;
    std::size_t take = std::min(n, out.size() - done);
    std::memcpy(out.data() + done, t.data(), take);
    done += take;
  }
}

}  // namespace

namespace internal {

void hkdf(HmacHash hash,
          common::MutableByteSpan out,
          common::ByteSpan salt,
          common::ByteSpan ikm,
          common::ByteSpan info) {
  switch (hash) {
    case HmacHash::kSha256:
      return hkdf_with<Sha256Hash>(out, salt, ikm, info);
    case HmacHash::kSha512:
      return hkdf_with<Sha512Hash>(out, salt, ikm, info);
    case HmacHash::kBlake3:
      return hkdf_with<Blake3Hash>(out, salt, ikm, info);
  }
}

}  // namespace internal

Array<32> hmac_sha256(common::ByteSpan key, common::ByteSpan data) {
  return hmac_once<Sha256Hash>(key, data);
}
Array<64> hmac_sha512(common::ByteSpan key, common::ByteSpan data) {
  return hmac_once<Sha512Hash>(key, data);
}
Array<32> hmac_blake3(common::ByteSpan key, common::ByteSpan data) {
  return hmac_once<Blake3Hash>(key, data);
}

bool hmac_sha256_verify(common::ByteSpan key, common::ByteSpan data, common::ByteSpan tag) {
  if (tag.empty() || tag.size() > 32)
    return false;
  Array<32> full = hmac_sha256(key, data);
  return common::constant_time_equal(common::ByteSpan(full).first(tag.size()), tag);
}

}  // namespace tolvenmark::crypto
