// Lagrange interpolation of signature shares and the aggregate's check.
#include "ecash/aggregation.h"

#include <algorithm>
#include <set>

#include "ecash/primitives.h"

namespace tolvenmark::ecash {

using Kind = CompactEcashError::Kind;

// For each point, the product over the other points of (0 - xj) / (xi - xj), computed in the
// scalar field. Points 1, 2, 3 give 3, -3, 1; a single point gives 1. The points must be distinct:
// a repeat makes a denominator zero, which has no inverse.
std::vector<Scalar> generate_lagrangian_coefficients_at_origin(
    std::span<const SignerIndex> points) {
  std::vector<Scalar> xs;
  xs.reserve(points.size());
  for (SignerIndex p : points)
    xs.push_back(Scalar::from_u64(p));
  std::vector<Scalar> out;
  out.reserve(points.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    Scalar numerator = Scalar::one();
    Scalar denominator = Scalar::one();
    for (std::size_t j = 0; j < xs.size(); ++j) {
      if (j == i)
        continue;
      numerator *= Scalar::zero() - xs[j];
      denominator *= xs[i] - xs[j];
    }
    out.push_back(numerator * denominator.invert());
  }
  return out;
}

// values[i] must be the share of points[i], since the two lists are matched by position alone.
// Duplicates aren't looked for here; aggregate() does that first.
std::expected<G1, CompactEcashError> perform_lagrangian_interpolation_at_origin(
    std::span<const SignerIndex> points,
    std::span<const G1> values) {
  if (points.empty() || values.empty() || points.size() != values.size())
    return std::unexpected(CompactEcashError::of(Kind::InterpolationSetSize));
  const auto coefficients = generate_lagrangian_coefficients_at_origin(points);
  // Indices and shares are public.
  return crypto::bls12_381::msm_vartime(values, coefficients);
}

// The set drops repeats, so 1, 2, 2 leaves two entries against three and fails.
bool check_unique_indices(std::span<const SignerIndex> indices) {
  const std::set<SignerIndex> distinct(indices.begin(), indices.end());
  return distinct.size() == indices.size();
}

// With indices, the values are threshold shares and are interpolated at zero; without them, they
// are simply added up.
std::expected<G1, CompactEcashError> aggregate(
    std::span<const G1> values,
    std::optional<std::span<const SignerIndex>> indices) {
  if (values.empty())
    return std::unexpected(CompactEcashError::of(Kind::AggregationEmptySet));
  if (!indices) {
    G1 sum = G1::identity();
    for (const G1& v : values)
      sum += v;
    return sum;
  }
  // Has to come before the interpolation, which would otherwise divide by zero. A list of the
  // wrong length is caught inside the interpolation.
  if (!check_unique_indices(*indices))
    return std::unexpected(CompactEcashError::of(Kind::AggregationDuplicateIndices));
  return perform_lagrangian_interpolation_at_origin(*indices, values);
}

// Only the s parts are combined. The result takes h from the first signature, so all of them must
// have been made over the same h.
std::expected<Signature, CompactEcashError> aggregate(
    std::span<const Signature> signatures,
    std::optional<std::span<const SignerIndex>> indices) {
  if (signatures.empty())
    return std::unexpected(CompactEcashError::of(Kind::AggregationEmptySet));
  // Tested share by share, because an identity element would disappear unnoticed in the combined
  // sum.
  for (const Signature& sig : signatures) {
    if (sig.h.is_identity() || sig.s.is_identity())
      return std::unexpected(CompactEcashError::of(Kind::IdentitySignature));
  }
  std::vector<G1> ss;
  ss.reserve(signatures.size());
  for (const Signature& sig : signatures)
    ss.push_back(sig.s);
  auto s = aggregate(std::span<const G1>(ss), indices);
  if (!s)
    return std::unexpected(std::move(s.error()));
  return Signature{signatures.front().h, *s};
}

// Combines first and verifies once, against the aggregate key, so a failure doesn't tell which
// share was bad.
std::expected<Signature, CompactEcashError> aggregate_signatures(
    const VerificationKeyAuth& vk,
    std::span<const Scalar> attributes,
    std::span<const Signature> signatures,
    std::optional<std::span<const SignerIndex>> indices) {
  auto sig = aggregate(signatures, indices);
  if (!sig)
    return std::unexpected(std::move(sig.error()));
  // Needed again after combining: shares that are not the identity can still cancel out, as P and
  // -P do. With h and s both the identity, the pairing equation would hold for whatever attributes
  // are given.
  if (sig->h.is_identity() || sig->s.is_identity())
    return std::unexpected(CompactEcashError::of(Kind::IdentitySignature));
  // The attributes hold sk: constant time.
  const G2 k = vk.alpha + crypto::bls12_381::msm(vk.beta_g2, attributes);
  // Compares the pairing of h with the key combined with the attributes to the pairing of s with
  // the group's G2 generator.
  if (!check_bilinear_pairing(sig->h, G2Prepared(k), sig->s,
                              ecash_group_parameters().g2_prepared()))
    return std::unexpected(CompactEcashError::of(Kind::AggregationVerification));
  return *sig;
}

// Splits the shares into two lists in the same order. Indices are always passed on, so this path
// interpolates and never takes the plain sum.
std::expected<Signature, CompactEcashError> aggregate_signature_shares(
    const VerificationKeyAuth& vk,
    std::span<const Scalar> attributes,
    std::span<const SignatureShare> shares) {
  std::vector<Signature> signatures;
  std::vector<SignerIndex> indices;
  signatures.reserve(shares.size());
  indices.reserve(shares.size());
  for (const SignatureShare& share : shares) {
    signatures.push_back(share.signature);
    indices.push_back(share.index);
  }
  return aggregate_signatures(vk, attributes, signatures, std::span<const SignerIndex>(indices));
}

std::expected<Wallet, CompactEcashError> aggregate_wallets(const VerificationKeyAuth& vk,
                                                           const SecretKeyUser& sk_user,
                                                           std::span<const PartialWallet> wallets,
                                                           const RequestInfo& req_info) {
  std::vector<SignatureShare> shares;
  shares.reserve(wallets.size());
  for (const PartialWallet& w : wallets)
    shares.push_back({w.sig, w.index});

  // The order matters: each attribute is multiplied with the beta_g2 element at the same position.
  Scalar attributes[] = {sk_user.sk(), req_info.v, req_info.expiration_date, req_info.t_type};
  auto sig = aggregate_signature_shares(vk, attributes, shares);
  // Wiped before the result is looked at, so the copy of the secret key is cleared on failure too.
  for (Scalar& a : attributes)
    wipe(a);
  if (!sig)
    return std::unexpected(std::move(sig.error()));

  auto exp_bytes = req_info.expiration_date.to_bytes();
  auto type_bytes = req_info.t_type.to_bytes();
  // Reads the scalar's low four bytes, least significant first: 80 51 01 00 in hex gives
  // 0x00015180, or 86400. Higher bytes are ignored, so the date has to fit 32 bits.
  const std::uint32_t expiration =
      std::uint32_t(exp_bytes[0]) | (std::uint32_t(exp_bytes[1]) << 8) |
      (std::uint32_t(exp_bytes[2]) << 16) | (std::uint32_t(exp_bytes[3]) << 24);
  // Only the lowest byte is kept, so the type has to be within 0 to 255.
  const std::uint8_t t_type = type_bytes[0];
  common::secure_wipe(exp_bytes.data(), exp_bytes.size());
  common::secure_wipe(type_bytes.data(), type_bytes.size());

  // The wallet is built from the verified signature and v; sk_user served the check and is not
  // stored. A new wallet starts with no ticket spent.
  Wallet wallet;
  wallet.signatures = WalletSignatures(*sig, req_info.v, expiration, t_type);
  wallet.tickets_spent = 0;
  return wallet;
}

}  // namespace tolvenmark::ecash
