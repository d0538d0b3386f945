// Group parameters, keys, the verification key's byte forms and the hashing
// and pairing primitives.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/base58.h"
#include "common/hex.h"
#include "crypto/bls12_381/hash_to_curve.h"
#include "crypto/sha2.h"
#include "ecash/ecash.h"

namespace tolvenmark::ecash {
namespace {

using Kind = CompactEcashError::Kind;

// Pins the group constants, key encodings and primitives that withdrawal and spending build on,
// mostly by computing each expected value a second way and comparing. The tests share the
// process-wide group parameters and otherwise stand alone. key_with supplies keys with chosen list
// lengths for the byte-form tests, which encode a key, damage a copy and check which error kind
// comes back. The closing test covers the length-prefixed binary form of signatures, lists and
// scalars.
TEST(ParametersTest, SharedGeneratorsAreTheHashedMessages) {
  const GroupParameters& grp = ecash_group_parameters();
  EXPECT_EQ(*grp.gamma_idx(0), hash_g1(common::as_bytes("gamma1")));
  EXPECT_EQ(*grp.gamma_idx(3), hash_g1(common::as_bytes("gamma4")));
  // Indices start at 0 while the hashed labels start at gamma1, so index 3 is gamma4 and index 4
  // is the first one past the end, which gives an empty result.
  EXPECT_FALSE(grp.gamma_idx(4).has_value());
  EXPECT_EQ(grp.delta(), hash_g1(common::as_bytes("delta")));
  EXPECT_EQ(hash_g1(common::as_bytes("delta")),
            crypto::bls12_381::hash_to_g1(
                common::as_bytes("delta"),
                common::as_bytes("ZELECASH-V01-CS02-with-BLS12381G1_XMD:SHA-256_SSWU_RO_")));
  const auto bytes = grp.gammas_to_bytes();
  ASSERT_EQ(bytes.size(), 192u);
  const auto g2 = grp.gammas()[2].to_compressed();
  EXPECT_TRUE(std::equal(g2.begin(), g2.end(), bytes.begin() + 96));
}

TEST(ParametersTest, TablesMultiplyTheirPoints) {
  const GroupParameters& grp = ecash_group_parameters();
  const Scalar k = GroupParameters::random_scalar();
  EXPECT_EQ(grp.g1_table() * k, grp.g1() * k);
  EXPECT_EQ(grp.gamma1_table() * k, grp.gammas()[1] * k);
  EXPECT_EQ(grp.delta_table() * k, grp.delta() * k);
  EXPECT_EQ(grp.g2_table() * k, grp.g2() * k);
  // Key tables are found again by the point, whatever its coordinates; a
  // fifth point pushes out the oldest.
  std::vector<G2> points;
  for (int i = 0; i < 5; ++i)
    points.push_back(grp.g2() * GroupParameters::random_scalar());
  const auto first = g2_table_for(points[0]);
  EXPECT_EQ(*first * k, points[0] * k);
  // Comparing the handles shows that the stored table itself came back; a table rebuilt for the
  // same point would multiply correctly but be a different object.
  EXPECT_EQ(g2_table_for(points[0].normalized()), first);
  // points[1] to points[4] are the second to fifth distinct keys, so the table of points[0] is
  // dropped during this loop and the next lookup has to build it again.
  for (int i = 1; i < 5; ++i)
    EXPECT_NE(g2_table_for(points[i]), first);
  const auto rebuilt = g2_table_for(points[0]);
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(*rebuilt * k, points[0] * k);
}

TEST(ParametersTest, WalletSizes) {
  EXPECT_EQ(ecash_parameters().total_coins(), 50u);
  EXPECT_EQ(&ecash_parameters(), &ecash_parameters());
  EXPECT_EQ(Parameters::create(1)->total_coins(), 1u);
  EXPECT_EQ(&Parameters::create(7)->grp(), &ecash_parameters().grp());
  auto zero = Parameters::create(0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "assertion failed: total_coins > 0");
}

TEST(KeysTest, KeyPairsAreFreshAndConsistent) {
  const auto a = generate_keypair_user();
  const auto b = generate_keypair_user();
  EXPECT_EQ(a.public_key.pk, ecash_group_parameters().g1() * a.secret_key.sk());
  EXPECT_FALSE(a.secret_key == b.secret_key);
  EXPECT_FALSE(a.public_key == b.public_key);
}

// Builds a key from known multiples: entry i of either list is the generator times i + 2, so n = 3
// gives 2, 3 and 4. The lengths are separate so that a test can make the lists unequal.
VerificationKeyAuth key_with(std::size_t n, std::size_t m) {
  const auto& grp = ecash_group_parameters();
  VerificationKeyAuth vk{grp.g2() * Scalar::from_u64(99), {}, {}};
  for (std::size_t i = 0; i < n; ++i)
    vk.beta_g1.push_back(grp.g1() * Scalar::from_u64(i + 2));
  for (std::size_t i = 0; i < m; ++i)
    vk.beta_g2.push_back(grp.g2() * Scalar::from_u64(i + 2));
  return vk;
}

TEST(VerificationKeyTest, ByteFormRoundTripsAndRefusesBadLengths) {
  const VerificationKeyAuth vk = key_with(3, 3);
  const auto bytes = vk.to_bytes();
  // 96 bytes of alpha, an 8-byte count and three pairs of 48 + 96 bytes give 536. The count is
  // little-endian, so 3 stands at byte 96 and byte 103 is zero.
  ASSERT_EQ(bytes.size(), 536u);
  EXPECT_EQ(bytes[96], 3);
  EXPECT_EQ(bytes[103], 0);
  EXPECT_EQ(*VerificationKeyAuth::try_from(bytes), vk);
  EXPECT_EQ(*VerificationKeyAuth::try_from_bs58(vk.to_bs58()), vk);

  // One pair is the minimum, 96 + 8 + 144 = 248 bytes. 247 falls below it, and 249 leaves one byte
  // after the whole pairs.
  for (std::size_t len : {247u, 249u, 0u}) {
    const common::Bytes short_bytes(len, 0);
    EXPECT_EQ(VerificationKeyAuth::try_from(short_bytes).error().kind,
              Kind::DeserializationInvalidLength)
        << len;
  }
  EXPECT_EQ(VerificationKeyAuth::try_from(common::Bytes(300, 0)).error().message(),
            "tried to deserialize verification key with bytes of invalid length. Expected 300 < "
            "248 or 196 % 144 == 0");
  // Lists of different lengths have a byte form that no reader takes.
  EXPECT_EQ(key_with(2, 3).to_bytes().size(), 488u);
  // Two G1 and three G2 entries take 104 + 96 + 288 = 488 bytes; the 384 after the count leave a
  // remainder of 96 against 144, so the length check refuses them.
  EXPECT_EQ(VerificationKeyAuth::try_from(key_with(2, 3).to_bytes()).error().kind,
            Kind::DeserializationInvalidLength);

  auto one_pair = key_with(1, 1).to_bytes();
  // The length still fits one pair, so the length check passes and the stated count of 2 is what
  // disagrees with the data.
  one_pair[96] = 2;
  const auto mismatch = VerificationKeyAuth::try_from(one_pair).error();
  EXPECT_EQ(mismatch.kind, Kind::DeserializationLengthMismatch);
  EXPECT_EQ(mismatch.message(),
            "Verification_key betas deserialization error, expected 2 bytes, got 1");

  struct Corrupt {
    std::size_t offset;
    Kind kind;
  };
  // The offsets hit alpha, the first G1 entry and the second G2 entry. The G1 list comes first, so
  // the G2 list starts at 104 + 144 = 248 and its second entry at 344.
  for (const Corrupt c : {Corrupt{0, Kind::G2ProjectiveDeserializationFailure},
                          Corrupt{104, Kind::G1ProjectiveDeserializationFailure},
                          Corrupt{104 + 48 * 3 + 96, Kind::G2ProjectiveDeserializationFailure}}) {
    auto broken = bytes;
    broken[c.offset] = 0x00;  // compression flag cleared
    EXPECT_EQ(VerificationKeyAuth::try_from(broken).error().kind, c.kind) << c.offset;
  }
}

TEST(VerificationKeyTest, Base58RefusesCharactersOutsideTheAlphabet) {
  for (const char* text : {"0abc", "Oabc", "Iabc", "labc"}) {
    const auto e = VerificationKeyAuth::try_from_bs58(text).error();
    EXPECT_EQ(e.kind, Kind::MalformedString) << text;
    EXPECT_EQ(e.message(),
              std::string("could not decode base 58 string - ") +
                  std::string(common::message(common::Base58Error::kInvalidCharacter)));
    ASSERT_TRUE(e.source.has_value());
  }
}

TEST(PrimitivesTest, ChallengeUsesTheUpperHalfOfTheWideInteger) {
  // The parts are hashed as one run of bytes with no separators, so splitting abc after a or after
  // ab gives the same challenge.
  const auto digest = crypto::sha256({common::as_bytes("ab"), common::as_bytes("c")});
  EXPECT_EQ(compute_challenge({common::as_bytes("a"), common::as_bytes("bc")}),
            challenge_from_digest(digest));
  // d·2^256 mod r, not d mod r.
  std::array<std::uint8_t, 64> low{};
  std::copy(digest.begin(), digest.end(), low.begin());
  const Scalar d = Scalar::from_bytes_wide(low);
  std::array<std::uint8_t, 64> two_256{};
  // Byte 32 of a little-endian integer has weight 2^(8 * 32), so this single 1 is 2^256.
  two_256[32] = 1;
  EXPECT_EQ(challenge_from_digest(digest), d * Scalar::from_bytes_wide(two_256));
  EXPECT_FALSE(challenge_from_digest(digest) == d);
}

TEST(PrimitivesTest, HashToScalarAndResponses) {
  const auto msg = common::as_bytes("pay");
  EXPECT_EQ(hash_to_scalar(msg), hash_to_scalar(msg));
  auto wide = crypto::bls12_381::expand_message_xmd(
      msg, common::as_bytes("ZELECASH-V01-CS02-with-expander-SHA256"), 48);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(hash_to_scalar(msg), Scalar::from_be_bytes_reduced(*wide));

  const Scalar c = Scalar::from_u64(3);
  const Scalar reps[] = {Scalar::from_u64(10), Scalar::from_u64(20), Scalar::from_u64(30)};
  const Scalar secrets[] = {Scalar::from_u64(1), Scalar::from_u64(2)};
  const auto r = produce_responses(reps, c, secrets);
  // Each response is the random value minus challenge times secret, here 20 - 3 * 2 = 14. The
  // number of secrets sets the length, so the third random value goes unused.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], Scalar::from_u64(14));
}

// Values worked out from the published algorithms alone (RFC 9380 expand_message_xmd,
// SHA-256, the standard compressed generators), so that a misreading shared by the
// code and the signer double still shows.
TEST(PrimitivesTest, KnownValues) {
  const auto hex = [](const Scalar& s) { return common::hex_encode(s.to_bytes()); };
  EXPECT_EQ(hex(hash_to_scalar({})),
            "5f9f6dabf5a6d20488a1e222e790bb004887d0e1bddaef28db19c920e04e531e");
  EXPECT_EQ(hex(hash_to_scalar(common::as_bytes("pay"))),
            "28c72abc876bab96fa6e698312cfa6e436d3a1675419e0d8d5529bc7fc0c974a");
  // SHA-256("abc") read little-endian, times 2^256, mod r.
  EXPECT_EQ(hex(compute_challenge({common::as_bytes("a"), common::as_bytes("bc")})),
            "d94c993b68f4ec49fb6af069968e85c3c55e7fb21a282894c1d701a421076064");
  // 72 zero pay-info bytes, ticket position 1 as eight little-endian bytes.
  EXPECT_EQ(hex(compute_pay_info_hash(PayInfo{}, 1)),
            "a17d7e9a6ad0a0f8e99adfcdda1ddf6b8a00411eb5b7faa4eeacfdb6ca4c9a72");
  EXPECT_EQ(std::string_view(kHashG1Dst).size(), 54u);
  EXPECT_EQ(std::string_view(kHashToScalarDst).size(), 38u);

  const auto& grp = ecash_group_parameters();
  EXPECT_EQ(
      common::hex_encode(grp.g1_bytes()),
      "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00a"
      "db22c6bb");
  EXPECT_EQ(
      common::hex_encode(grp.g2_bytes()),
      "93e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d05"
      "5d042b7e024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbef"
      "d48056c8c121bdb8");
  // Scalars are little-endian: 0x0102 starts with 02 01.
  EXPECT_EQ(hex(Scalar::from_u64(0x0102)).substr(0, 6), "020100");
}

TEST(PrimitivesTest, BilinearPairingCheck) {
  const auto& grp = ecash_group_parameters();
  const Scalar x = Scalar::from_u64(12345);
  const G1 c = grp.g1() * Scalar::from_u64(777);
  const G2Prepared b(grp.g2() * x);
  EXPECT_TRUE(check_bilinear_pairing(c, grp.g2_prepared(), c, grp.g2_prepared()));
  // Moving x from the G2 side to the G1 side leaves the pairing unchanged, e(c, g2 * x) = e(c * x,
  // g2); the next check drops x from one side and must fail.
  EXPECT_TRUE(check_bilinear_pairing(c, b, c * x, grp.g2_prepared()));
  EXPECT_FALSE(check_bilinear_pairing(c, b, c, grp.g2_prepared()));
}

TEST(BinaryFormTest, GroupValuesAndIntegers) {
  using common::ByteOrder;
  const auto& grp = ecash_group_parameters();
  const Signature sig{grp.g1(), grp.delta()};
  const auto bytes = sig.to_bytes();
  // Each point is written as a length byte, 0x30 = 48, and its 48 compressed bytes, so a signature
  // takes 2 * 49 = 98 bytes.
  ASSERT_EQ(bytes.size(), 98u);
  EXPECT_EQ(bytes[0], 0x30);
  EXPECT_EQ(bytes[49], 0x30);
  EXPECT_EQ(*Signature::try_from_bytes(bytes), sig);

  auto prefixed_47 = bytes;
  prefixed_47[0] = 0x2f;
  const auto e = Signature::try_from_bytes(prefixed_47).error();
  EXPECT_EQ(e.kind, Kind::BinaryDeserialisationFailure);
  EXPECT_NE(e.message().find("an array of length 48"), std::string::npos) << e.message();

  auto not_a_point = bytes;
  // Byte 0 is the length prefix, so this clears the first byte of the point; the length still
  // reads as 48 and the error comes from decoding the point.
  not_a_point[1] = 0x00;
  EXPECT_NE(Signature::try_from_bytes(not_a_point).error().message().find(kBadGroupElement),
            std::string::npos);

  // A count written in the long form is accepted.
  const auto list = common::encode(ByteOrder::kBig, [&](common::CodecWriter& w) {
    // 251 announces a two-byte integer, read big-endian here as 2; a count this small would
    // normally fit in one byte.
    w.write_raw(std::array<std::uint8_t, 3>{251, 0x00, 0x02});
    write_g1(w, grp.g1());
    write_g1(w, grp.delta());
  });
  common::CodecReader reader(ByteOrder::kBig, list);
  auto read = common::read_sequence(reader, read_g1);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 2u);

  // A non-canonical scalar.
  const auto bad_scalar = common::encode(ByteOrder::kBig, [&](common::CodecWriter& w) {
    // All bits set is 2^256 - 1 in either byte order, which is above the group order r, so the
    // value is refused instead of being reduced.
    w.write_bytes(std::array<std::uint8_t, 32>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                               0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                               0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                               0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  });
  common::CodecReader scalar_reader(ByteOrder::kBig, bad_scalar);
  EXPECT_EQ(read_scalar(scalar_reader).error().message(), kBadScalar);
}

}  // namespace
}  // namespace tolvenmark::ecash
