// User keys and the verification key's byte and base58 forms.
#include "ecash/keys.h"

#include <span>

#include "common/base58.h"

namespace tolvenmark::ecash {

using Kind = CompactEcashError::Kind;

// Derives a user's public key as the group generator times the secret scalar, and turns a
// verification key into bytes or base58 text and back. The text form wraps the byte form in both
// directions, so the layout and its checks live only in to_bytes and try_from. Parsing returns
// either a complete key or the first error met.
PublicKeyUser SecretKeyUser::public_key() const {
  return PublicKeyUser{ecash_group_parameters().g1() * sk_};
}

KeyPairUser generate_keypair_user() {
  SecretKeyUser sk(GroupParameters::random_scalar());
  PublicKeyUser pk = sk.public_key();
  return KeyPairUser{std::move(sk), pk};
}

common::Bytes VerificationKeyAuth::to_bytes() const {
  common::Bytes out;
  out.reserve(104 + 48 * beta_g1.size() + 96 * beta_g2.size());
  common::append(out, alpha.to_compressed());
  // Only the G1 count is stored. A key with 1 G1 beta and 4 G2 betas gives 536 bytes, which
  // try_from reads as k = 3 and rejects against the stored 1.
  const std::uint64_t n = beta_g1.size();
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  for (const G1& b : beta_g1)
    common::append(out, b.to_compressed());
  for (const G2& b : beta_g2)
    common::append(out, b.to_compressed());
  return out;
}

std::expected<VerificationKeyAuth, CompactEcashError> VerificationKeyAuth::try_from(
    common::ByteSpan bytes) {
  const std::size_t len = bytes.size();
  // The smallest key has one beta pair: 96 + 8 + 48 + 96 = 248. The size test runs first, so len -
  // 104 cannot wrap; 250 bytes fail because 146 % 144 is 2.
  if (len < 248 || (len - 104) % 144 != 0) {
    return std::unexpected(CompactEcashError::deserialization_invalid_length(
        len, 248, len < 104 ? 0 : len - 104, 144, "verification key"));
  }
  const std::size_t k = (len - 104) / 144;
  std::uint64_t stored = 0;
  for (int i = 0; i < 8; ++i)
    stored |= std::uint64_t(bytes[96 + i]) << (8 * i);
  // k comes from the real length, so the loops below stay inside the buffer whatever count the
  // header claims.
  if (stored != k) {
    return std::unexpected(
        CompactEcashError::deserialization_length_mismatch("Verification_key betas", stored, k));
  }
  VerificationKeyAuth vk;
  auto alpha = G2::from_compressed(bytes.subspan<0, 96>());
  if (!alpha)
    return std::unexpected(CompactEcashError::of(Kind::G2ProjectiveDeserializationFailure));
  vk.alpha = *alpha;
  vk.beta_g1.reserve(k);
  vk.beta_g2.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    auto p =
        G1::from_compressed(std::span<const std::uint8_t, 48>(bytes.data() + 104 + 48 * i, 48));
    if (!p)
      return std::unexpected(CompactEcashError::of(Kind::G1ProjectiveDeserializationFailure));
    vk.beta_g1.push_back(*p);
  }
  const std::size_t g2_start = 104 + 48 * k;
  for (std::size_t i = 0; i < k; ++i) {
    auto p = G2::from_compressed(
        std::span<const std::uint8_t, 96>(bytes.data() + g2_start + 96 * i, 96));
    if (!p)
      return std::unexpected(CompactEcashError::of(Kind::G2ProjectiveDeserializationFailure));
    vk.beta_g2.push_back(*p);
  }
  return vk;
}

std::string VerificationKeyAuth::to_bs58() const {
  return common::base58_encode(to_bytes());
}

std::expected<VerificationKeyAuth, CompactEcashError> VerificationKeyAuth::try_from_bs58(
    std::string_view text) {
  auto bytes = common::base58_decode(text);
  if (!bytes)
    return std::unexpected(CompactEcashError::malformed_string(bytes.error()));
  return try_from(*bytes);
}

}  // namespace tolvenmark::ecash
