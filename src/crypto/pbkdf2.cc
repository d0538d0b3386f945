// PBKDF2 through OpenSSL.
#include "crypto/pbkdf2.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace tolvenmark::crypto {

void pbkdf2_hmac_sha512(common::MutableByteSpan out,
                        common::ByteSpan password,
                        common::ByteSpan salt,
                        std::uint32_t iterations) {
  // An empty span may carry a null pointer, so OpenSSL gets this address instead. The length
  // passed stays 0, so the byte never enters the hash.
  static const std::uint8_t kEmpty[1] = {0};
  if (iterations == 0)
    std::abort();  // a caller's bug; RFC 8018 needs at least one
  // Failure aborts, so a caller can't go on with an output that was never filled.
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.empty() ? kEmpty : password.data()),
                        static_cast<int>(password.size()), salt.empty() ? kEmpty : salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha512(),
                        static_cast<int>(out.size()), out.data()) != 1)
    std::abort();
}

}  // namespace tolvenmark::crypto
