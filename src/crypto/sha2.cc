// SHA-2 through OpenSSL's EVP interface.
#include "crypto/sha2.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace tolvenmark::crypto {
namespace {

// Computes SHA-256 and SHA-512 digests, either in one call over a list of parts or step by step in
// an object that keeps its context between updates. Both ways take an owned EVP context through
// init, update and final, with algorithm handles fetched once per process. A failed OpenSSL call
// aborts, so callers have no error to check.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md)
    std::abort();
  return md;
}
const EVP_MD* sha512_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  if (!md)
    std::abort();
  return md;
}

template <std::size_t N>
Array<N> digest_parts(const EVP_MD* md, std::initializer_list<common::ByteSpan> parts) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
    std::abort();
  // An empty span may carry a null pointer and adds nothing to the hash, so it is skipped; an
  // empty list gives the digest of the empty message.
  for (common::ByteSpan p : parts)
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1)
      std::abort();
  Array<N> out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != N)
    std::abort();
  return out;
}

}  // namespace

Array<32> sha256(common::ByteSpan data) {
  return digest_parts<32>(sha256_md(), {data});
}
Array<32> sha256(std::initializer_list<common::ByteSpan> parts) {
  return digest_parts<32>(sha256_md(), parts);
}
Array<64> sha512(common::ByteSpan data) {
  return digest_parts<64>(sha512_md(), {data});
}

struct Sha256::State {
  MdCtx ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), sha256_md(), nullptr) != 1)
    std::abort();
}
Sha256::~Sha256() = default;
// A move leaves the source's state_ null, so it may then only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(common::ByteSpan data) {
  if (!data.empty() && EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1)
    std::abort();
  return *this;
}

Array<32> Sha256::finalize() {
  Array<32> out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len) != 1)
    std::abort();
  // A finished context needs a new init before it accepts data again.
  if (EVP_DigestInit_ex(state_->ctx.get(), sha256_md(), nullptr) != 1)
    std::abort();
  return out;
}

}  // namespace tolvenmark::crypto
