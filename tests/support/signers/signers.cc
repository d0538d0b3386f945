// The signer-federation double: key generation, blind signing, the coin-index
// and expiration-date signatures, and spend verification.
#include "support/signers/signers.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>

#include "crypto/bls12_381/pairing.h"
#include "crypto/rng.h"

namespace tolvenmark::test_support::signers {

using crypto::bls12_381::G2Prepared;
using crypto::bls12_381::MillerTerm;
using crypto::bls12_381::msm_vartime;
using ecash::ecash_group_parameters;
using ecash::GroupParameters;
using Kind = CompactEcashError::Kind;

namespace {

// Plays both the issuing and the verifying side of the credential scheme. Both factories end in
// from_polynomials, which turns random polynomials into one master secret and a share of it per
// signer. Withdrawal requests are signed with a single signer's share, while coin indices and
// dates are signed directly with the master secret, so no aggregation is needed for them. Payments
// are checked under the master verification key. check_spend leaves the federation untouched;
// verify_spend runs it first and then compares with and extends spent_, the state that lets a
// later payment be refused.
Scalar eval_poly(const std::vector<Scalar>& coefficients, std::uint64_t x) {
  // Horner, highest degree first.
  Scalar acc = Scalar::zero();
  const Scalar xs = Scalar::from_u64(x);
  // The test reads i before the decrement, so the body sees n-1 down to 0 and the unsigned counter
  // ends the loop without wrapping into it. Coefficients {5, 3} at x = 2 give 3, then 3·2 + 5 =
  // 11. An empty list gives zero.
  for (std::size_t i = coefficients.size(); i-- > 0;)
    acc = acc * xs + coefficients[i];
  return acc;
}

// The exponent is x + Σ y_j·m_j over as many attributes as are passed, so a key with more ys than
// attributes behaves as if the rest were zero. A coin index passes one attribute, and just y0
// enters.
Signature sign_plain(const SignerSecret& key, const G1& h, std::span<const Scalar> attributes) {
  Scalar e = key.x;
  for (std::size_t j = 0; j < attributes.size() && j < key.ys.size(); ++j)
    e += key.ys[j] * attributes[j];
  return Signature{h, h * e};
}

// Least significant byte first whatever the host's order: 0x0102 becomes 02 01 00 00 00 00 00 00.
// The hashed messages, and so the signatures, depend on this layout.
std::array<std::uint8_t, 8> le64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out;
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// Derives the base h of a signature from what is signed, so the same index or date pair gets the
// same h on each call. The tag keeps coin and date messages apart, and the fixed width of both
// numbers keeps (a, b) unambiguous.
G1 tagged_hash(std::string_view tag, std::uint64_t a, std::uint64_t b) {
  common::Bytes msg(tag.begin(), tag.end());
  common::append(msg, le64(a));
  common::append(msg, le64(b));
  return ecash::hash_g1(msg);
}

// Π e(h_i, K_i) = e(Σ s_i, g2) for every i at once, with random weights so that
// one bad pair cannot cancel another.
bool batch_check(const std::vector<Signature>& sigs, const std::vector<G2>& keys) {
  // Filled completely before the loop below takes addresses of its elements; growing it afterwards
  // could reallocate and leave the Miller terms with dangling pointers. keys[i] must belong to
  // sigs[i], with no fewer keys than signatures.
  std::vector<G2Prepared> prepared;
  prepared.reserve(keys.size() + 1);
  for (const G2& k : keys)
    prepared.emplace_back(k);
  const auto& grp = ecash_group_parameters();
  std::vector<MillerTerm> terms;
  G1 s_sum = G1::identity();
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    // With h and s both the identity the equation holds under any key, so such a pair would prove
    // nothing.
    if (sigs[i].h.is_identity())
      return false;
    // A single pair needs no weight.
    const Scalar w = sigs.size() == 1 ? Scalar::one() : GroupParameters::random_scalar();
    terms.push_back(MillerTerm{sigs[i].h.mul_vartime(w), &prepared[i]});
    s_sum += sigs[i].s.mul_vartime(w);
  }
  // Negating the sum moves the right-hand side over, so the whole equation becomes one product
  // that must equal one.
  terms.push_back(MillerTerm{-s_sum, &grp.g2_prepared()});
  return crypto::bls12_381::pairing_product_is_one(terms);
}

}  // namespace

// beta_g1[j] and beta_g2[j] keep the position of ys[j]. check_spend picks attributes out of
// beta_g2 by that position, so the order of ys is part of the key's meaning.
VerificationKeyAuth verification_key_of(const SignerSecret& secret) {
  const auto& grp = ecash_group_parameters();
  VerificationKeyAuth vk;
  vk.alpha = grp.g2() * secret.x;
  for (const Scalar& y : secret.ys) {
    vk.beta_g1.push_back(grp.g1() * y);
    vk.beta_g2.push_back(grp.g2() * y);
  }
  return vk;
}

Federation Federation::generate(std::size_t threshold,
                                std::size_t signers,
                                std::size_t attributes) {
  // One polynomial of degree threshold - 1 per secret: x, then y_0 .. y_{attributes-1}.
  std::vector<std::vector<Scalar>> polys(attributes + 1);
  // The number of coefficients is what sets the threshold: that many shares determine the
  // polynomial, and one fewer leaves its constant term open.
  for (auto& p : polys)
    p = GroupParameters::n_random_scalars(threshold);
  return from_polynomials(std::move(polys), threshold, signers);
}

Federation Federation::from_seed(std::span<const std::uint8_t, 32> seed,
                                 std::size_t threshold,
                                 std::size_t signers,
                                 std::size_t attributes) {
  crypto::ChaCha8Rng rng(seed);
  std::vector<std::vector<Scalar>> polys(attributes + 1);
  // The order of the draws decides the keys: polynomial by polynomial, lowest coefficient first.
  // Changing the threshold shifts the later draws and gives another master key. The number of
  // signers does not enter here, so raising it keeps the master key and the existing shares.
  for (auto& p : polys) {
    for (std::size_t i = 0; i < threshold; ++i) {
      std::array<std::uint8_t, 64> wide{};
      rng.fill(wide);
      // Reducing 64 bytes modulo the roughly 255-bit group order leaves a negligible bias, which
      // reducing 32 bytes would not.
      p.push_back(Scalar::from_bytes_wide(wide));
    }
  }
  return from_polynomials(std::move(polys), threshold, signers);
}

// polys[0] belongs to x and polys[j] to the j-th y after it. Each needs at least one coefficient,
// so the threshold must be 1 or more.
Federation Federation::from_polynomials(std::vector<std::vector<Scalar>> polys,
                                        std::size_t threshold,
                                        std::size_t signers) {
  Federation f;
  f.threshold_ = threshold;
  const std::size_t attributes = polys.size() - 1;
  // The secret is the polynomial's value at 0. With 5 + 3z and threshold 2, signer 1 holds 8 and
  // signer 2 holds 11, and interpolation at 0 gives 2·8 - 11 = 5.
  f.master_.x = polys[0][0];
  for (std::size_t j = 1; j <= attributes; ++j)
    f.master_.ys.push_back(polys[j][0]);
  f.master_vk_ = verification_key_of(f.master_);
  // Starts at 1 because the share at 0 would be the master secret itself.
  for (std::uint64_t i = 1; i <= signers; ++i) {
    Signer s;
    s.index = i;
    s.secret.x = eval_poly(polys[0], i);
    for (std::size_t j = 1; j <= attributes; ++j)
      s.secret.ys.push_back(eval_poly(polys[j], i));
    s.vk = verification_key_of(s.secret);
    f.signers_.push_back(std::move(s));
  }
  return f;
}

bool verify_withdrawal_request(const WithdrawalRequest& request,
                               const PublicKeyUser& pk_user,
                               std::uint32_t expiration_date,
                               std::uint8_t t_type) {
  const auto& grp = ecash_group_parameters();
  const G1& g1 = grp.g1();
  const auto& proof = request.zk_proof;
  const auto& commitments = request.private_attributes_commitments;
  // Sizes come first because the indexing below is unchecked, here and in blind_sign, which relies
  // on exactly two commitments.
  if (commitments.size() != 2 || proof.response_openings.size() != 2 ||
      proof.response_attributes.size() != 2)
    return false;
  // Recomputing h ties the request to the date and ticket type the signer was given: another date
  // yields another h, and the request is refused here.
  const G1 expected_h = ecash::joined_commitment_hash(
      request.joined_commitment, Scalar::from_u64(expiration_date), Scalar::from_u64(t_type));
  if (!(expected_h == request.joined_commitment_hash))
    return false;
  const G1& h = request.joined_commitment_hash;
  const Scalar& c = proof.challenge;

  // Each response is nonce - c·secret, so adding c times the commitment cancels the secret and
  // leaves the prover's nonce commitment. With nonce 10, secret 4 and c = 2 the response is 2, and
  // 2 + 2·4 = 10.
  const G1 a = g1 * proof.response_opening + grp.gammas()[0] * proof.response_attributes[0] +
               grp.gammas()[1] * proof.response_attributes[1] + request.joined_commitment * c;
  std::vector<G1> b;
  // The attribute responses are the ones used for a, which forces the separate commitments to hide
  // the same values as the joined one.
  for (std::size_t i = 0; i < 2; ++i)
    b.push_back(g1 * proof.response_openings[i] + h * proof.response_attributes[i] +
                commitments[i] * c);
  // Reusing response 0 once more shows that the first attribute is the secret key behind pk_user.
  const G1 p = g1 * proof.response_attributes[0] + pk_user.pk * c;

  const ecash::WithdrawalReqInstance instance{
      .joined_commitment = request.joined_commitment,
      .joined_commitment_hash = h,
      .private_attributes_commitments = commitments,
      .pk_user = pk_user.pk,
  };
  ecash::ChallengeHasher hasher;
  // The parts must be hashed in the prover's order. A false statement shows up only here, as a
  // different challenge.
  for (const auto& part : ecash::withdrawal_challenge_parts(instance, a, b, p))
    hasher.update(part);
  return hasher.finalize() == c;
}

std::expected<BlindedSignature, CompactEcashError> Federation::blind_sign(
    std::size_t position,
    const WithdrawalRequest& request,
    const PublicKeyUser& pk_user,
    std::uint32_t expiration_date,
    std::uint8_t t_type) const {
  // With h at infinity the public term h·(x + y2·e + y3·t) would vanish and the signature would no
  // longer depend on the date or type.
  if (request.joined_commitment_hash.is_identity())
    return std::unexpected(CompactEcashError::of(Kind::IdentityCommitmentHash));
  if (!verify_withdrawal_request(request, pk_user, expiration_date, t_type))
    return std::unexpected(CompactEcashError::of(Kind::WithdrawalRequestVerification));
  // A position outside signers() throws std::out_of_range instead of returning an error value, and
  // does so only after the request has been verified.
  const SignerSecret& key = signers_.at(position).secret;
  const G1& h = request.joined_commitment_hash;
  // c = h·(x + y2·e + y3·t) + y0·c0 + y1·c1: the private parts stay under their commitments.
  const Scalar public_part =
      key.x + key.ys[2] * Scalar::from_u64(expiration_date) + key.ys[3] * Scalar::from_u64(t_type);
  // A commitment g1·o + h·m times y gives h·(y·m) plus g1·(y·o). The holder of o can remove the
  // second part with beta_g1, which leaves a plain signature on m.
  const G1 c = h * public_part + request.private_attributes_commitments[0] * key.ys[0] +
               request.private_attributes_commitments[1] * key.ys[1];
  return BlindedSignature{h, c};
}

std::vector<AnnotatedCoinIndexSignature> Federation::coin_index_signatures(
    std::uint64_t total_coins) const {
  std::vector<AnnotatedCoinIndexSignature> out;
  for (std::uint64_t l = 0; l < total_coins; ++l) {
    const Scalar attrs[] = {Scalar::from_u64(l)};
    out.push_back({sign_plain(master_, tagged_hash("coin-index", l, 0), attrs), l});
  }
  return out;
}

std::vector<AnnotatedExpirationDateSignature> Federation::expiration_date_signatures(
    std::uint32_t expiration_date) const {
  std::vector<AnnotatedExpirationDateSignature> out;
  for (std::uint32_t day = 0; day < 7; ++day) {
    // For an expiration on the 20th, day 0 gives the 14th and day 6 the 20th itself. The
    // arithmetic is unsigned, so the date must lie at least six days after zero.
    const std::uint32_t spending = expiration_date - (6 - day) * ecash::kSecondsPerDay;
    // Expiration takes y0 and spending day y1. check_spend adds the spending day back through
    // beta_g2[1], so the two may not be swapped.
    const Scalar attrs[] = {Scalar::from_u64(expiration_date), Scalar::from_u64(spending)};
    out.push_back(
        {sign_plain(master_, tagged_hash("expiration-date", expiration_date, spending), attrs),
         expiration_date, spending});
  }
  return out;
}

std::expected<void, CompactEcashError> Federation::check_spend(const Payment& pay,
                                                               const PayInfo& pay_info,
                                                               std::uint32_t spend_date) const {
  const auto& grp = ecash_group_parameters();
  const VerificationKeyAuth& vk = master_vk_;
  const std::size_t k = pay.spend_value;
  const auto& proof = pay.zk_proof;
  // All later loops index these vectors up to k without checks. A wrong shape is reported as a
  // failed proof.
  if (pay.kappa_k.size() != k || pay.omega.size() != k || pay.ss.size() != k ||
      pay.tt.size() != k || pay.aa.size() != k || proof.responses_l.size() != k ||
      proof.responses_o_a.size() != k || proof.responses_mu.size() != k ||
      proof.responses_o_mu.size() != k || proof.responses_attributes.size() != 3)
    return std::unexpected(CompactEcashError::of(Kind::SpendZKProofVerification));

  // Catches a serial repeated within one payment. verify_spend cannot, since it compares with
  // spent_ before any of this payment's serials are in it.
  std::set<std::string> serials;
  for (const G1& s : pay.ss) {
    const auto bytes = s.to_compressed();
    if (!serials.insert(std::string(bytes.begin(), bytes.end())).second)
      return std::unexpected(CompactEcashError::of(Kind::SpendDuplicateSerialNumber));
  }

  // The ticket type travels in clear, and the verifier knows the spending day: add
  // their terms back. All signatures are checked in one product of pairings; only a
  // failure is broken down to say which one.
  const G2 k_sig = pay.kappa + vk.beta_g2[3] * Scalar::from_u64(pay.t_type);
  const G2 k_exp = pay.kappa_e + vk.beta_g2[1] * Scalar::from_u64(spend_date);
  // Signatures and keys are paired by position: ticket signature, expiration signature, then
  // omega[i] with kappa_k[i].
  std::vector<Signature> all{pay.sig, pay.sig_exp};
  all.insert(all.end(), pay.omega.begin(), pay.omega.end());
  std::vector<G2> keys{k_sig, k_exp};
  keys.insert(keys.end(), pay.kappa_k.begin(), pay.kappa_k.end());
  if (!batch_check(all, keys)) {
    // The first two are retried alone; if both hold, the failure must lie among the coin
    // signatures.
    if (!batch_check({pay.sig}, {k_sig}))
      return std::unexpected(CompactEcashError::of(Kind::SpendSignaturesVerification));
    if (!batch_check({pay.sig_exp}, {k_exp}))
      return std::unexpected(CompactEcashError::of(Kind::ExpirationDateSignatureVerification));
    return std::unexpected(CompactEcashError::of(Kind::CoinIndicesSignatureVerification));
  }

  // The commitments rebuilt from the responses: X~ = (response terms) + c·X.
  const Scalar& c = proof.challenge;
  // kappa contains alpha once, without a secret factor, so c·kappa brings c·alpha and (1 -
  // c)·alpha completes it to exactly one alpha.
  const Scalar one_minus_c = Scalar::one() - c;
  const G1& g1 = grp.g1();
  const G2& g2 = grp.g2();
  const G1& gamma1 = grp.gammas()[1];
  const auto& ra = proof.responses_attributes;

  // Everything here is public: variable-time multi-scalar sums.
  const auto sum1 = [](std::initializer_list<G1> ps, std::initializer_list<Scalar> ks) {
    return msm_vartime(std::span<const G1>(ps.begin(), ps.size()),
                       std::span<const Scalar>(ks.begin(), ks.size()));
  };
  ecash::InstanceCommitments cm;
  {
    std::vector<G2> ps{g2, pay.kappa, vk.alpha};
    std::vector<Scalar> ks{proof.response_r, c, one_minus_c};
    // Stops at three because these are the hidden attributes; the fourth, the ticket type, is
    // public and was added to k_sig above.
    for (std::size_t i = 0; i < std::min<std::size_t>(vk.beta_g2.size(), 3); ++i) {
      ps.push_back(vk.beta_g2[i]);
      ks.push_back(ra[i]);
    }
    cm.kappa = msm_vartime(ps, ks);
    // ra[2] also stands at beta_g2[2] in kappa, so the expiration date in the ticket and the one
    // in the date signature must be equal.
    const G2 pe[] = {g2, vk.beta_g2[0], pay.kappa_e, vk.alpha};
    const Scalar ke[] = {proof.response_r_e, ra[2], c, one_minus_c};
    cm.kappa_e = msm_vartime(pe, ke);
  }
  cm.cc = sum1({g1, gamma1, pay.cc}, {proof.response_o_c, ra[1], c});
  for (std::size_t j = 0; j < k; ++j) {
    // Differs per coin through j and depends on the payment information, so coins cannot be moved
    // to another payment.
    const Scalar r_j = ecash::compute_pay_info_hash(pay_info, j);
    cm.aa.push_back(
        sum1({g1, gamma1, pay.aa[j]}, {proof.responses_o_a[j], proof.responses_l[j], c}));
    cm.ss.push_back(sum1({grp.delta(), pay.ss[j]}, {proof.responses_mu[j], c}));
    // Proves gamma1 = (aa + cc + gamma1)·mu + g1·o_mu, which makes mu the inverse of coin index +
    // second attribute + 1. The serial, delta·mu, is thereby fixed for a given coin.
    cm.mu.push_back(sum1({pay.aa[j] + pay.cc + gamma1, g1, gamma1},
                         {proof.responses_mu[j], proof.responses_o_mu[j], c}));
    // tt is g1·(first attribute + r_j·mu). Two payments of one coin with factors r and r' give
    // r'·T - r·T' = (r' - r)·pk, which exposes the spender's public key.
    cm.tt.push_back(sum1({g1, pay.tt[j]}, {ra[0] + r_j * proof.responses_mu[j], c}));
  }
  const Scalar expected =
      ecash::spend_challenge(pay.instance(), vk, cm, pay_info.payinfo, pay.spend_value);
  if (!(expected == c))
    return std::unexpected(CompactEcashError::of(Kind::SpendZKProofVerification));
  return {};
}

std::expected<void, CompactEcashError> Federation::verify_spend(const Payment& payment,
                                                                const PayInfo& pay_info,
                                                                std::uint32_t spend_date) {
  if (auto ok = check_spend(payment, pay_info, spend_date); !ok)
    return ok;
  // Serials are gathered and tested before any is inserted, so a payment refused at its third coin
  // leaves the first two unrecorded.
  std::vector<std::string> serials;
  for (const G1& s : payment.ss) {
    const auto bytes = s.to_compressed();
    serials.emplace_back(bytes.begin(), bytes.end());
    if (spent_.contains(serials.back()))
      return std::unexpected(CompactEcashError::of(Kind::SpendDuplicateSerialNumber));
  }
  spent_.insert(serials.begin(), serials.end());
  return {};
}

}  // namespace tolvenmark::test_support::signers
