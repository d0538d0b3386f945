// HMAC and HKDF cores shared by hmac.cc and hkdf.cc.
#pragma once

#include "common/bytes.h"
#include "crypto/secret.h"

namespace tolvenmark::crypto::internal {

enum class HmacHash { kSha256, kSha512, kBlake3 };

// HKDF extract-then-expand into `out`; the caller has checked the length.
void hkdf(HmacHash hash,
          common::MutableByteSpan out,
          common::ByteSpan salt,
          common::ByteSpan ikm,
          common::ByteSpan info);

}  // namespace tolvenmark::crypto::internal
