// Withdrawal from a 3-of-5 federation of the signer double: requests, issuance
// verification, and aggregation of the shares with every threshold subset.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/sha2.h"
#include "ecash/fixture.h"
#include "support/signers/json_records.h"

namespace tolvenmark::ecash {
namespace {

using test_support::signers::Federation;
using Kind = CompactEcashError::Kind;

constexpr std::uint32_t kExpiry = testing::kExpiry;

// Tests here share one enrolled user and one set of issued shares, built once for the suite. A
// test that needs a bad value copies the shared one and alters the copy, so the result of one test
// does not depend on which ran before it.
class WithdrawalTest : public ::testing::Test {
 protected:
  // The fields belong together: info is the private side of request, and both were made from keys.
  // Entry i of blinded and of partials comes from signer i, so a change to the fill order would
  // break tests that pair partials[i] with signers()[i].
  struct State {
    Federation federation = Federation::generate(3, 5);
    KeyPairUser keys = generate_keypair_user();
    WithdrawalRequest request;
    RequestInfo info;
    std::vector<BlindedSignature> blinded;
    std::vector<PartialWallet> partials;
  };

  // Runs a whole withdrawal once: build the request, have the five signers answer it, then verify
  // each answer into a partial wallet. Expiry and type 1 must be the same in the request and in
  // blind_sign, because the request's hash is computed over both.
  static void SetUpTestSuite() {
    s_ = new State;
    auto req = withdrawal_request(s_->keys.secret_key, kExpiry, 1);
    ASSERT_TRUE(req.has_value());
    s_->request = req->first;
    s_->info = req->second;
    for (std::size_t i = 0; i < 5; ++i) {
      auto b = s_->federation.blind_sign(i, s_->request, s_->keys.public_key, kExpiry, 1);
      ASSERT_TRUE(b.has_value()) << b.error().message();
      s_->blinded.push_back(*b);
      // Each answer is checked under that signer's own key and index, not the master key. The
      // index stays with the share, since aggregation derives its coefficient from it.
      auto p = issue_verify(s_->federation.signers()[i].vk, s_->keys.secret_key, *b, s_->info,
                            s_->federation.signers()[i].index);
      ASSERT_TRUE(p.has_value()) << p.error().message();
      s_->partials.push_back(*p);
    }
  }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }

  // Owned by the suite: set up before its first test and deleted after its last.
  static State* s_;
};
WithdrawalTest::State* WithdrawalTest::s_ = nullptr;

TEST_F(WithdrawalTest, RequestCarriesOnlyCommitmentsAndTheHashCoversThePublicAttributes) {
  const auto& req = s_->request;
  EXPECT_EQ(req.private_attributes_commitments.size(), 2u);
  // The proof has one opening response and one attribute response for each of the two private
  // commitments.
  EXPECT_EQ(req.zk_proof.response_openings.size(), 2u);
  EXPECT_EQ(req.zk_proof.response_attributes.size(), 2u);
  EXPECT_EQ(req.joined_commitment_hash,
            joined_commitment_hash(req.joined_commitment, Scalar::from_u64(kExpiry),
                                   Scalar::from_u64(1)));
  EXPECT_EQ(req.joined_commitment_hash, s_->info.joined_commitment_hash);
  // Another date or type gives another hash: the signers would refuse the request.
  EXPECT_FALSE(test_support::signers::verify_withdrawal_request(req, s_->keys.public_key,
                                                                kExpiry + 86400, 1));
  EXPECT_FALSE(
      test_support::signers::verify_withdrawal_request(req, s_->keys.public_key, kExpiry, 2));
  // The proof binds the user's public key.
  const PublicKeyUser other = generate_keypair_user().public_key;
  // The key enters both the hashed instance and the rebuilt commitment P, so a different key leads
  // to a different challenge.
  EXPECT_FALSE(test_support::signers::verify_withdrawal_request(req, other, kExpiry, 1));
}

TEST_F(WithdrawalTest, SignersReadTheRequestAndRefuseATamperedOne) {
  // The request goes through JSON text and back before a signer sees it. Acceptance of the parsed
  // copy shows that the points and scalars survive the trip, since the proof is checked over them.
  auto doc = common::JsonDocument::parse(to_json_text(s_->request));
  ASSERT_TRUE(doc.has_value());
  auto req = ecash::from_json<ecash::WithdrawalRequest>(doc->root());
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_TRUE(s_->federation.blind_sign(0, *req, s_->keys.public_key, kExpiry, 1).has_value());

  WithdrawalRequest tampered = *req;
  // This response is used to rebuild A and B2. Adding one shifts both points, so the transcript no
  // longer hashes to the challenge in the proof.
  tampered.zk_proof.response_attributes[1] += Scalar::one();
  EXPECT_EQ(s_->federation.blind_sign(0, tampered, s_->keys.public_key, kExpiry, 1).error().kind,
            Kind::WithdrawalRequestVerification);
  tampered = *req;
  // Both commitments are still valid points, but the first no longer fits its own responses, so B1
  // comes out different.
  tampered.private_attributes_commitments[0] = tampered.private_attributes_commitments[1];
  EXPECT_FALSE(s_->federation.blind_sign(0, tampered, s_->keys.public_key, kExpiry, 1));
}

TEST_F(WithdrawalTest, ChallengeTranscriptIs678Bytes) {
  const auto& req = s_->request;
  const WithdrawalReqInstance instance{req.joined_commitment, req.joined_commitment_hash,
                                       req.private_attributes_commitments, s_->keys.public_key.pk};
  const auto instance_bytes = instance.to_bytes();
  // Each point takes a length byte plus 48 bytes, 49 in total. Joined commitment and hash take 98,
  // the count 1, two commitments 98 and the public key 49: 98 + 1 + 98 + 49 = 246.
  ASSERT_EQ(instance_bytes.size(), 246u);
  EXPECT_EQ(instance_bytes[0], 0x30);
  EXPECT_EQ(instance_bytes[98], 0x02);  // the commitment count
  // One point stands in for A, B1, B2 and P, as this test looks at sizes and at the leading parts,
  // not at a valid proof.
  const G1 any = ecash_group_parameters().g1();
  const G1 b[] = {any, any};
  const auto parts = withdrawal_challenge_parts(instance, any, b, any);
  std::size_t total = 0;
  for (const auto& p : parts)
    total += p.size();
  // g1 is 48 bytes, the four gammas 192, the instance 246 and the four commitments 192, which
  // gives 678.
  EXPECT_EQ(total, 678u);
  const auto g1 = ecash_group_parameters().g1().to_compressed();
  EXPECT_TRUE(std::equal(g1.begin(), g1.end(), parts[0].begin()));
  EXPECT_EQ(parts[1], ecash_group_parameters().gammas_to_bytes());
}

// The request's challenge is SHA-256 over exactly: g1 | the four gammas | the
// instance (written out here byte by byte) | A | B1 | B2 | P, each commitment
// rebuilt from the responses as X~ = (response terms) + c·X.
TEST_F(WithdrawalTest, ChallengeIsTheHashOfTheTranscriptInOrder) {
  const auto& req = s_->request;
  const auto& proof = req.zk_proof;
  const auto& grp = ecash_group_parameters();
  const G1& g1 = grp.g1();
  const G1& h = req.joined_commitment_hash;
  const Scalar& c = proof.challenge;
  const auto& ra = proof.response_attributes;
  const auto& cm = req.private_attributes_commitments;
  // Adding c·X recovers the prover's commitment because a response is the witness less c times the
  // secret. In small numbers, witness 10, secret 2 and challenge 3 give response 4, and 4 + 3·2 is
  // 10 again.
  const G1 a = g1 * proof.response_opening + grp.gammas()[0] * ra[0] + grp.gammas()[1] * ra[1] +
               req.joined_commitment * c;
  const G1 b1 = g1 * proof.response_openings[0] + h * ra[0] + cm[0] * c;
  const G1 b2 = g1 * proof.response_openings[1] + h * ra[1] + cm[1] * c;
  // ra[0] also appears in A and B1. Sharing this response ties the user's key to the same secret
  // as the first private commitment and the joined one.
  const G1 p = g1 * ra[0] + s_->keys.public_key.pk * c;

  common::Bytes all;
  common::append(all, g1.to_compressed());
  for (const G1& gamma : grp.gammas())
    common::append(all, gamma.to_compressed());
  // Only points inside the instance get the length byte, 0x30 for 48. The generators before it and
  // the commitments after it are appended bare, and a prefix there would change the digest.
  const auto with_length = [&](const G1& x) {
    all.push_back(0x30);
    common::append(all, x.to_compressed());
  };
  with_length(req.joined_commitment);
  with_length(h);
  all.push_back(0x02);
  with_length(cm[0]);
  with_length(cm[1]);
  with_length(s_->keys.public_key.pk);
  for (const G1& x : {a, b1, b2, p})
    common::append(all, x.to_compressed());
  ASSERT_EQ(all.size(), 678u);
  EXPECT_EQ(challenge_from_digest(crypto::sha256(all)), c);
}

TEST_F(WithdrawalTest, IssueVerifyRefusesBadAnswers) {
  const auto& signer = s_->federation.signers()[0];
  const auto& sk = s_->keys.secret_key;
  BlindedSignature wrong_hash = s_->blinded[0];
  // The returned h must be the hash the user derived for the request; moving it by g1 breaks that
  // match.
  wrong_hash.h = wrong_hash.h + ecash_group_parameters().g1();
  EXPECT_EQ(issue_verify(signer.vk, sk, wrong_hash, s_->info, 1).error().kind,
            Kind::IssuanceVerification);

  BlindedSignature tampered = s_->blinded[0];
  // Here h still matches, so the refusal has to come from checking the signature value itself.
  tampered.c = tampered.c + ecash_group_parameters().g1();
  EXPECT_EQ(issue_verify(signer.vk, sk, tampered, s_->info, 1).error().message(),
            "issuance verification failed");

  // Another signer's key, or a key with only three beta_g2 elements.
  EXPECT_EQ(
      issue_verify(s_->federation.signers()[1].vk, sk, s_->blinded[0], s_->info, 1).error().kind,
      Kind::IssuanceVerification);
  VerificationKeyAuth short_key = signer.vk;
  short_key.beta_g2.pop_back();
  EXPECT_EQ(issue_verify(short_key, sk, s_->blinded[0], s_->info, 1).error().kind,
            Kind::IssuanceVerification);

  // The hash is set to the identity on both sides, so a mismatch between them cannot be what
  // causes the refusal. The identity point has its own error kind.
  RequestInfo at_infinity = s_->info;
  at_infinity.joined_commitment_hash = G1::identity();
  BlindedSignature zero{G1::identity(), s_->blinded[0].c};
  EXPECT_EQ(issue_verify(signer.vk, sk, zero, at_infinity, 1).error().kind,
            Kind::IdentitySignature);

  // The same request info still serves the good answers.
  EXPECT_TRUE(issue_verify(signer.vk, sk, s_->blinded[0], s_->info, 1).has_value());
}

// The loops keep a < b < c, so each set of three from five is visited once: 5·4·3 / 6 = 10. Any
// three shares interpolate to the same value at zero, so the signatures must be equal, not merely
// each valid.
TEST_F(WithdrawalTest, EveryThresholdSubsetAggregatesToTheSameSignature) {
  const auto& vk = s_->federation.master_key();
  std::optional<Signature> first;
  std::size_t subsets = 0;
  for (std::size_t a = 0; a < 5; ++a) {
    for (std::size_t b = a + 1; b < 5; ++b) {
      for (std::size_t c = b + 1; c < 5; ++c) {
        const std::vector<PartialWallet> subset{s_->partials[a], s_->partials[b], s_->partials[c]};
        auto wallet = aggregate_wallets(vk, s_->keys.secret_key, subset, s_->info);
        ASSERT_TRUE(wallet.has_value()) << a << b << c << ": " << wallet.error().message();
        if (!first)
          first = wallet->signatures.sig();
        EXPECT_EQ(wallet->signatures.sig(), *first);
        EXPECT_EQ(wallet->signatures.expiration_date_timestamp(), kExpiry);
        EXPECT_EQ(wallet->signatures.t_type(), 1);
        EXPECT_EQ(wallet->tickets_spent, 0u);
        EXPECT_EQ(wallet->signatures.v(), s_->info.v);
        ++subsets;
      }
    }
  }
  EXPECT_EQ(subsets, 10u);
  // Order does not matter; more shares than the threshold agree too.
  std::vector<PartialWallet> reversed(s_->partials.rbegin(), s_->partials.rend());
  // Five shares in reverse order give other coefficients than three do, yet the interpolated value
  // is unchanged.
  auto all = aggregate_wallets(vk, s_->keys.secret_key, reversed, s_->info);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->signatures.sig(), *first);
}

TEST_F(WithdrawalTest, AggregationRefusesTooFewDuplicateAndForgedShares) {
  const auto& vk = s_->federation.master_key();
  const auto& sk = s_->keys.secret_key;
  const auto& p = s_->partials;
  // Gives an empty optional on success, so a set that is wrongly accepted fails the comparison
  // with the expected kind.
  auto kind = [&](std::vector<PartialWallet> shares) {
    auto w = aggregate_wallets(vk, sk, shares, s_->info);
    return w ? std::optional<Kind>() : std::optional<Kind>(w.error().kind);
  };
  EXPECT_EQ(kind({}), Kind::AggregationEmptySet);
  // Two shares are not rejected for their count. They combine to a value that fails verification
  // under the master key.
  EXPECT_EQ(kind({p[0], p[1]}), Kind::AggregationVerification);
  // Three shares meet the threshold in number, but a repeated index would put a zero difference in
  // a coefficient's denominator.
  EXPECT_EQ(kind({p[0], p[1], p[1]}), Kind::AggregationDuplicateIndices);
  PartialWallet forged = p[2];
  forged.sig.s = forged.sig.s + ecash_group_parameters().g1();
  EXPECT_EQ(kind({p[0], p[1], forged}), Kind::AggregationVerification);
  PartialWallet relabelled = p[2];
  // The share is untouched but gets the wrong weight: points 1, 2, 4 have coefficients 8/3, -2 and
  // 1/3, while 1, 2, 3 have 3, -3 and 1.
  relabelled.index = 4;
  EXPECT_EQ(kind({p[0], p[1], relabelled}), Kind::AggregationVerification);
  PartialWallet infinite = p[2];
  infinite.sig.s = G1::identity();
  EXPECT_EQ(kind({p[0], p[1], infinite}), Kind::IdentitySignature);
}

TEST(LagrangeTest, CoefficientsAndInterpolation) {
  const SignerIndex one[] = {7};
  // With a single index the product has no factors, so the coefficient is one whatever the index.
  EXPECT_EQ(generate_lagrangian_coefficients_at_origin(one)[0], Scalar::one());
  // Points 1, 2, 3: 3, -3, 1 (each a product of -x_j over x_i - x_j).
  const SignerIndex three[] = {1, 2, 3};
  const auto lambda = generate_lagrangian_coefficients_at_origin(three);
  ASSERT_EQ(lambda.size(), 3u);
  EXPECT_EQ(lambda[0], Scalar::from_u64(3));
  EXPECT_EQ(lambda[1], -Scalar::from_u64(3));
  EXPECT_EQ(lambda[2], Scalar::one());
  // Points 2, 5: 5/3 and -2/3.
  const SignerIndex pair[] = {2, 5};
  const auto mu = generate_lagrangian_coefficients_at_origin(pair);
  EXPECT_EQ(mu[0] * Scalar::from_u64(3), Scalar::from_u64(5));
  EXPECT_EQ(mu[1] * Scalar::from_u64(3), -Scalar::from_u64(2));
  // f(x) = 3 + 2x through (0, 3), (1, 5), (2, 7): index 0 is an ordinary point.
  const SignerIndex xs[] = {0, 1, 2};
  const G1 g = ecash_group_parameters().g1();
  const G1 values[] = {g * Scalar::from_u64(3), g * Scalar::from_u64(5), g * Scalar::from_u64(7)};
  // Point 0 gets (-1)(-2) / ((0-1)(0-2)) = 1. The other two each contain the factor -0 and vanish,
  // so the result is the first value.
  auto at_zero = perform_lagrangian_interpolation_at_origin(xs, values);
  ASSERT_TRUE(at_zero.has_value());
  EXPECT_EQ(*at_zero, values[0]);
  const SignerIndex two[] = {1, 2};
  // Two indices against three values are refused, as is an empty set below.
  EXPECT_EQ(perform_lagrangian_interpolation_at_origin(two, values).error().kind,
            Kind::InterpolationSetSize);
  EXPECT_EQ(perform_lagrangian_interpolation_at_origin({}, {}).error().kind,
            Kind::InterpolationSetSize);
  // Without indices the values are summed.
  auto sum = aggregate(std::span<const G1>(values), std::nullopt);
  EXPECT_EQ(*sum, g * Scalar::from_u64(15));
}

// The pair has s = (11/3)·h. Blinding adds r to that ratio and randomising scales both points, so
// two calls on one signature give different pairs.
TEST(SignatureTest, BlindAndRandomiseGivesFreshMultiples) {
  const G1 g = ecash_group_parameters().g1();
  const Signature sig{g * Scalar::from_u64(3), g * Scalar::from_u64(11)};
  auto [a, r] = sig.blind_and_randomise();
  auto [b, r2] = sig.blind_and_randomise();
  EXPECT_FALSE(a == b);
  // Comparing s' - r·h' with h' after multiplying out the 3 avoids a scalar inversion.
  EXPECT_FALSE(r == r2);
  // s' - r·h' stays 11/3 times h'.
  EXPECT_EQ((a.s - a.h * r) * Scalar::from_u64(3), a.h * Scalar::from_u64(11));
}

TEST(SecretsTest, DroppedAndZeroizedSecretsReadAsZero) {
  auto keys = generate_keypair_user();
  auto req = withdrawal_request(keys.secret_key, kExpiry, 1);
  ASSERT_TRUE(req.has_value());
  RequestInfo& info = req->second;
  const std::size_t cap = info.private_attributes_openings.capacity();
  // There is room for two openings before the wipe, so the vector found empty afterwards reflects
  // zeroize.
  ASSERT_GE(cap, 2u);
  info.zeroize();
  EXPECT_TRUE(info.joined_commitment_hash.is_identity());
  EXPECT_TRUE(info.joined_commitment_opening.is_zero());
  EXPECT_TRUE(info.v.is_zero() && info.expiration_date.is_zero() && info.t_type.is_zero());
  EXPECT_TRUE(info.private_attributes_openings.empty());

  SecretKeyUser sk = keys.secret_key;
  // Checked before the wipe, since a key that was zero from the start would pass the test below
  // without proving anything.
  ASSERT_FALSE(sk.sk().is_zero());
  sk.zeroize();
  const auto bytes = sk.sk().to_bytes();
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));

  // The value 5, expiry 9 and type 1 are all nonzero, so each zero read back comes from zeroize.
  WalletSignatures sigs(Signature{}, Scalar::from_u64(5), 9, 1);
  sigs.zeroize();
  EXPECT_TRUE(sigs.v().is_zero());
  EXPECT_EQ(sigs.expiration_date_timestamp(), 0u);
  EXPECT_EQ(sigs.t_type(), 0);
}

}  // namespace
}  // namespace tolvenmark::ecash
