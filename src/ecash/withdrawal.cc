// Withdrawal requests, their proof, and issuance verification.
#include "ecash/withdrawal.h"

#include <algorithm>

#include "ecash/primitives.h"

namespace tolvenmark::ecash {

using common::ByteOrder;
using Kind = CompactEcashError::Kind;

// From (h, s) this makes h' = r'·h and s' = r'·s + r·h'. Scaling both points by r' keeps the
// pairing equation of the struct true for the same attributes, and the r·h' term then shifts s' by
// an amount that depends on r. The caller gets r back to account for that shift, while r' has no
// later use and is wiped.
std::pair<Signature, Scalar> Signature::blind_and_randomise() const {
  const Scalar r = GroupParameters::random_scalar();
  Scalar r_prime = GroupParameters::random_scalar();
  const G1 h_prime = h * r_prime;
  // One doubling chain for both terms.
  const G1 points[] = {s, h_prime};
  // Scalars pair with points by position: r' goes with s, and r goes with h', which already
  // carries r'. Swapping them would give r·s + r'·h', which no longer fits the returned r.
  const Scalar scalars[] = {r_prime, r};
  const G1 s_prime = crypto::bls12_381::msm(points, scalars);
  wipe(r_prime);
  return {Signature{h_prime, s_prime}, r};
}

// h goes before s, and read_signature takes them back in the same order, so the two functions must
// change together.
void write_signature(common::CodecWriter& w, const Signature& sig) {
  write_g1(w, sig.h);
  write_g1(w, sig.s);
}

common::CodecResult<Signature> read_signature(common::CodecReader& r) {
  auto h = read_g1(r);
  if (!h)
    return std::unexpected(std::move(h.error()));
  auto s = read_g1(r);
  if (!s)
    return std::unexpected(std::move(s.error()));
  return Signature{*h, *s};
}

common::Bytes Signature::to_bytes() const {
  return common::encode(ByteOrder::kBig,
                        [&](common::CodecWriter& w) { write_signature(w, *this); });
}

std::expected<Signature, CompactEcashError> Signature::try_from_bytes(common::ByteSpan bytes) {
  // Reads with the same byte order as to_bytes and asks the codec to refuse leftover bytes, so a
  // signature followed by extra data is an error rather than a silent prefix match.
  auto sig = common::decode(bytes, ByteOrder::kBig, common::Leftover::kRefuse, read_signature);
  if (!sig)
    return std::unexpected(
        CompactEcashError::binary_deserialisation_failure("Signature", sig.error()));
  return *sig;
}

common::Bytes WithdrawalReqInstance::to_bytes() const {
  // This order is part of the hashed statement, so changing it changes the challenge. For two
  // private attributes the 246 bytes are three single points of 49 (length byte plus 48), two list
  // points of 49, and one byte for the list itself.
  return common::encode(ByteOrder::kBig, [&](common::CodecWriter& w) {
    write_g1(w, joined_commitment);
    write_g1(w, joined_commitment_hash);
    write_g1_list(w, private_attributes_commitments);
    write_g1(w, pk_user);
  });
}

WithdrawalReqWitness::~WithdrawalReqWitness() {
  wipe(private_attributes);
  wipe(joined_commitment_opening);
  wipe(private_attributes_openings);
}

// Setting the hash to the identity also disables the object for issue_verify: a non-identity
// answer fails its equality check, and an identity answer fails the check after it.
void RequestInfo::zeroize() {
  joined_commitment_hash = G1::identity();
  wipe(joined_commitment_opening);
  wipe(private_attributes_openings);
  wipe(v);
  wipe(expiration_date);
  wipe(t_type);
}

void PartialWallet::zeroize() {
  wipe(v);
  wipe(expiration_date);
  wipe(t_type);
  common::secure_wipe(&index, sizeof index);
}

std::pair<std::vector<Scalar>, std::vector<G1>> compute_private_attribute_commitments(
    std::span<const Scalar> private_attributes,
    const G1& h) {
  const G1& g1 = ecash_group_parameters().g1();
  std::vector<Scalar> openings;
  std::vector<G1> commitments;
  // With the space reserved, push_back does not reallocate, so no old copies of the openings stay
  // behind in freed memory.
  openings.reserve(private_attributes.size());
  commitments.reserve(private_attributes.size());
  for (const Scalar& m : private_attributes) {
    // Each attribute gets its own fresh opening, and openings[i] belongs to commitments[i].
    // issue_verify later relies on that order when it removes the blinding.
    const Scalar o = GroupParameters::random_scalar();
    const G1 points[] = {g1, h};
    const Scalar scalars[] = {o, m};
    commitments.push_back(crypto::bls12_381::msm(points, scalars));
    openings.push_back(o);
  }
  return {std::move(openings), std::move(commitments)};
}

// The order and encoding here define the challenge, so anything that recomputes it must build the
// same list. For the 678 bytes: g1 is 48, the gammas 192, the instance 246, a 48, two b points 96
// and p 48. The points added here are bare compressed bytes, without the length byte used inside
// the instance.
std::vector<common::Bytes> withdrawal_challenge_parts(const WithdrawalReqInstance& instance,
                                                      const G1& a,
                                                      std::span<const G1> b,
                                                      const G1& p) {
  const GroupParameters& grp = ecash_group_parameters();
  std::vector<common::Bytes> parts;
  parts.push_back(common::to_bytes(grp.g1_bytes()));
  parts.push_back(grp.gammas_bytes());
  parts.push_back(instance.to_bytes());
  parts.push_back(common::to_bytes(a.to_compressed()));
  for (const G1& bi : b)
    parts.push_back(common::to_bytes(bi.to_compressed()));
  parts.push_back(common::to_bytes(p.to_compressed()));
  return parts;
}

WithdrawalReqProof WithdrawalReqProof::construct(const WithdrawalReqInstance& instance,
                                                 const WithdrawalReqWitness& witness) {
  const GroupParameters& grp = ecash_group_parameters();
  const G1& g1 = grp.g1();
  const G1& h = instance.joined_commitment_hash;

  // These nonces mask the witness in the responses. They are drawn anew for each proof, because
  // two responses made with the same nonce under different challenges would reveal the secret.
  Scalar r_o = GroupParameters::random_scalar();
  std::vector<Scalar> r_os =
      GroupParameters::n_random_scalars(witness.private_attributes_openings.size());
  std::vector<Scalar> r_ms = GroupParameters::n_random_scalars(witness.private_attributes.size());

  // A = g1·r_o + Σ r_m_j·gammas[j] over the private attributes.
  std::vector<G1> a_points{g1};
  std::vector<Scalar> a_scalars{r_o};
  for (std::size_t j = 0; j < r_ms.size() && j < grp.gammas().size(); ++j) {
    a_points.push_back(grp.gammas()[j]);
    a_scalars.push_back(r_ms[j]);
  }
  const G1 a = crypto::bls12_381::msm(a_points, a_scalars);
  // a_scalars holds copies of r_o and the attribute nonces, so it needs its own wipe besides the
  // ones at the end.
  wipe(a_scalars);

  std::vector<G1> b;
  // Reusing r_ms[i] from A shows that commitment i hides the same attribute as the joined
  // commitment.
  for (std::size_t i = 0; i < std::min(r_os.size(), r_ms.size()); ++i) {
    const G1 points[] = {g1, h};
    const Scalar scalars[] = {r_os[i], r_ms[i]};
    b.push_back(crypto::bls12_381::msm(points, scalars));
  }
  // The first private attribute is the user's secret key and pk_user is g1·sk, so reusing its
  // nonce ties the key pair to the commitments. With no private attributes, at(0) throws.
  const G1 p = g1 * r_ms.at(0);

  const auto parts = withdrawal_challenge_parts(instance, a, b, p);
  ChallengeHasher hasher;
  for (const auto& part : parts)
    hasher.update(part);
  const Scalar challenge = hasher.finalize();

  WithdrawalReqProof proof{
      .challenge = challenge,
      .response_opening = produce_response(r_o, challenge, witness.joined_commitment_opening),
      .response_openings = produce_responses(r_os, challenge, witness.private_attributes_openings),
      .response_attributes = produce_responses(r_ms, challenge, witness.private_attributes),
  };
  wipe(r_o);
  wipe(r_os);
  wipe(r_ms);
  return proof;
}

G1 joined_commitment_hash(const G1& joined_commitment,
                          const Scalar& expiration_date,
                          const Scalar& t_type) {
  // gammas[0] and gammas[1] carry the private sk and v, so the public attributes take indices 2
  // and 3. Adding them before hashing makes h depend on all four attributes.
  const auto& gammas = ecash_group_parameters().gammas();
  const G1 with_public = joined_commitment + gammas[2] * expiration_date + gammas[3] * t_type;
  return hash_g1(with_public.to_compressed());
}

std::expected<std::pair<WithdrawalRequest, RequestInfo>, CompactEcashError> withdrawal_request(
    const SecretKeyUser& sk_user,
    std::uint32_t expiration_date,
    std::uint8_t t_type) {
  const GroupParameters& grp = ecash_group_parameters();
  const G1& g1 = grp.g1();
  const auto& gammas = grp.gammas();

  Scalar v = GroupParameters::random_scalar();
  const Scalar e = Scalar::from_u64(expiration_date);
  const Scalar t = Scalar::from_u64(t_type);

  Scalar o;
  G1 joined_commitment;
  G1 h;
  // An identity h would drop the m·h term from each attribute commitment, and issue_verify rejects
  // it too. A new opening o changes the joined commitment, and so the hash, on each retry.
  do {
    o = GroupParameters::random_scalar();
    const G1 points[] = {g1, gammas[0], gammas[1]};
    const Scalar scalars[] = {o, sk_user.sk(), v};
    joined_commitment = crypto::bls12_381::msm(points, scalars);
    h = joined_commitment_hash(joined_commitment, e, t);
  } while (h.is_identity());

  WithdrawalReqWitness witness;
  // This order is fixed by the rest of the code: sk must be first for the public key part of the
  // proof, and both must match gammas[0] and gammas[1].
  witness.private_attributes = {sk_user.sk(), v};
  witness.joined_commitment_opening = o;
  auto [openings, commitments] =
      compute_private_attribute_commitments(witness.private_attributes, h);
  witness.private_attributes_openings = openings;

  // The instance copies the commitments, so they can be moved into the request afterwards. pk_user
  // enters the challenge here but is not a field of the request.
  const WithdrawalReqInstance instance{
      .joined_commitment = joined_commitment,
      .joined_commitment_hash = h,
      .private_attributes_commitments = commitments,
      .pk_user = g1 * sk_user.sk(),
  };
  WithdrawalReqProof proof = WithdrawalReqProof::construct(instance, witness);

  WithdrawalRequest request{
      .joined_commitment_hash = h,
      .joined_commitment = joined_commitment,
      .private_attributes_commitments = std::move(commitments),
      .zk_proof = std::move(proof),
  };
  RequestInfo info;
  info.joined_commitment_hash = h;
  info.joined_commitment_opening = o;
  info.private_attributes_openings = openings;
  info.v = v;
  info.expiration_date = e;
  info.t_type = t;
  // The info holds its own copies by now, so wiping these locals leaves it intact; the witness
  // wipes its copies when it is destroyed.
  wipe(openings);
  wipe(o);
  wipe(v);
  return std::pair{std::move(request), std::move(info)};
}

std::expected<PartialWallet, CompactEcashError> issue_verify(
    const VerificationKeyAuth& vk,
    const SecretKeyUser& sk_user,
    const BlindedSignature& blind_signature,
    const RequestInfo& req_info,
    std::uint64_t signer_index) {
  // The answer must be built on the h derived from this request; an answer for another request
  // stops here before any curve arithmetic.
  if (!(blind_signature.h == req_info.joined_commitment_hash))
    return std::unexpected(CompactEcashError::of(Kind::IssuanceVerification));
  if (blind_signature.h.is_identity())
    return std::unexpected(CompactEcashError::of(Kind::IdentitySignature));

  // s = c - Σ o_i·beta_g1[i]
  const G1 blinding = crypto::bls12_381::msm(vk.beta_g1, req_info.private_attributes_openings);
  const G1 s = blind_signature.c - blinding;

  // The order sk, v, expiration date, type must match the beta_g2 elements, as it matches the
  // gammas in the request.
  Scalar attributes[] = {sk_user.sk(), req_info.v, req_info.expiration_date, req_info.t_type};
  const G2 k = vk.alpha + crypto::bls12_381::msm(vk.beta_g2, attributes);
  for (Scalar& a : attributes)
    wipe(a);

  const GroupParameters& grp = ecash_group_parameters();
  // Tests e(h, k) = e(s, g2) on the unblinded s, so a wrong share from one signer is caught here,
  // before it can become a partial wallet.
  if (!check_bilinear_pairing(blind_signature.h, G2Prepared(k), s, grp.g2_prepared()))
    return std::unexpected(CompactEcashError::of(Kind::IssuanceVerification));

  return PartialWallet(Signature{blind_signature.h, s}, req_info.v, req_info.expiration_date,
                       req_info.t_type, signer_index);
}

}  // namespace tolvenmark::ecash
