// Cross-checks against an independent implementation (@noble/curves under
// node, see tests/oracle/): hashing with the e-cash DSTs, encodings, scalar
// products, subgroup decisions, GT values and pairing-product checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "test_util.h"

namespace tolvenmark::crypto::bls12_381 {
namespace {

using nlohmann::json;
using testing::ascii;
using testing::ScalarSource;
using testing::tohex;

// Sends one batch of inputs to a separate JavaScript implementation and requires the same answers
// from this library. All inputs are gathered in a single JSON object with an array per operation,
// so node starts only once. Answers are matched purely by position: an input pushed to the request
// must have the same index in the local vector that is walked afterwards. The local results are
// computed after the reply has arrived. Without the installed packages the fixture skips the test.
const std::filesystem::path kOracleDir =
    std::filesystem::path(TOLVENMARK_SOURCE_DIR) / "tests/oracle";
// Each tag is both sent in the request and passed to the local call, so the two sides cannot drift
// apart when it changes.
constexpr std::string_view kHashDst = "ZELECASH-V01-CS02-with-BLS12381G1_XMD:SHA-256_SSWU_RO_";
constexpr std::string_view kScalarDst = "ZELECASH-V01-CS02-with-expander-SHA256";

std::string hex_of(std::string_view s) {
  // Some messages are raw bytes, such as a compressed point, which need not be valid UTF-8 and
  // could not go into a JSON string as they are.
  return tohex(ascii(s));
}

json ask_oracle(const json& request) {
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's request.
  const auto in = std::filesystem::temp_directory_path() /
                  ("bls12_381_oracle_" + std::to_string(::getpid()) + ".json");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // node opens the file.
  std::ofstream(in) << request.dump();
  const std::string cmd =
      "node " + (kOracleDir / "bls12_381_oracle.mjs").string() + " < " + in.string();
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    // Output may arrive in pieces of any size, so it is collected until a read returns nothing and
    // parsed only once complete.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
      out.append(buf, n);
    ::pclose(f);
  }
  std::filesystem::remove(in);
  // With exceptions off, empty or malformed output gives a discarded value. That is not an object,
  // so the caller's check reports a missing node or a crashed script.
  return json::parse(out, nullptr, /*allow_exceptions=*/false);
}

std::string gt_hex(const Gt& g) {
  std::string s;
  const auto& f = g.value();
  // Writes c0 before c1 before c2 at each level of the tower, giving twelve coefficients of 48
  // bytes, or 1152 hex digits. The other side must use the same order for the strings to match.
  for (const auto* c6 : {&f.c0, &f.c1})
    for (const auto* c2 : {&c6->c0, &c6->c1, &c6->c2})
      for (const auto* c : {&c2->c0, &c2->c1})
        s += tohex(c->to_bytes_be());
  return s;
}

class Oracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kOracleDir / "node_modules/@noble/curves"))
      GTEST_SKIP() << "oracle packages not installed (scripts/setup runs npm ci)";
  }
};

TEST_F(Oracle, AgreesWithIndependentImplementation) {
  ScalarSource src(40);
  json req;

  // Hashing with the scheme's DSTs: the generator messages, a compressed point
  // (as the joined-commitment hash takes), a pay-info-sized message.
  std::vector<std::string> messages = {"gamma1", "gamma2", "gamma3", "gamma4", "delta", ""};
  const auto point_bytes = (G1::generator() * src.next()).to_compressed();
  // Copies the bytes as they are into a string, including any zero bytes.
  messages.emplace_back(point_bytes.begin(), point_bytes.end());
  messages.emplace_back(80, '\x07');
  for (const auto& m : messages) {
    // The first access turns the empty value into an object and the first push turns the entry
    // into an array, so no setup is needed.
    req["hash_g1"].push_back({{"msg", hex_of(m)}, {"dst", hex_of(kHashDst)}});
    req["hash_scalar"].push_back({{"msg", hex_of(m)}, {"dst", hex_of(kScalarDst)}});
  }
  for (std::size_t len : {1u, 48u, 77u, 200u}) {
    // Picks a message by length among the eight: 1 gives index 1, 48 and 200 give index 0, and 77
    // gives index 5, the empty message.
    req["expand"].push_back({{"msg", hex_of(messages[len % messages.size()])},
                             {"dst", hex_of(kScalarDst)},
                             {"len", len}});
  }

  // Scalar products, with the edge scalars 0, 1 and r - 1.
  std::vector<Scalar> scalars = {Scalar::zero(), Scalar::one(), -Scalar::one()};
  for (int i = 0; i < 3; ++i)
    scalars.push_back(src.next());
  const G1 p1 = G1::generator() * src.next();
  const G2 p2 = G2::generator() * src.next();
  for (const auto& k : scalars) {
    req["g1_mul"].push_back({{"point", tohex(p1.to_compressed())}, {"k", tohex(k.to_bytes())}});
    req["g2_mul"].push_back({{"point", tohex(p2.to_compressed())}, {"k", tohex(k.to_bytes())}});
  }

  // Subgroup decisions on points in and outside the subgroups.
  std::vector<G1::Compressed> g1_points;
  std::vector<G2::Compressed> g2_points;
  for (int i = 0; i < 4; ++i) {
    // Even positions lie in the subgroup and odd ones outside it, so both answers occur for each
    // group.
    g1_points.push_back(i % 2 ? testing::random_curve_point_g1(src).to_compressed()
                              : (G1::generator() * src.next()).to_compressed());
    g2_points.push_back(i % 2 ? testing::random_curve_point_g2(src).to_compressed()
                              : (G2::generator() * src.next()).to_compressed());
    req["g1_valid"].push_back(tohex(g1_points.back()));
    req["g2_valid"].push_back(tohex(g2_points.back()));
  }
  // Random strings with the compression flag (mostly off the curve), the
  // infinity and a non-canonical one.
  for (int i = 0; i < 4; ++i) {
    G1::Compressed a;
    G2::Compressed b;
    for (auto& x : a)
      x = std::uint8_t(src.rng()());
    for (auto& x : b)
      x = std::uint8_t(src.rng()());
    // Clears the infinity and sign flags and sets the compression flag, so the flags are well
    // formed and the decision rests on x. The five remaining bits reach 0x1f while p starts with
    // 0x1a, so x can also be out of range.
    a[0] = (a[0] & 0x1f) | 0x80;
    b[0] = (b[0] & 0x1f) | 0x80;
    g1_points.push_back(a);
    g2_points.push_back(b);
  }
  G1::Compressed inf1 = G1::identity().to_compressed();
  G2::Compressed inf2 = G2::identity().to_compressed();
  g1_points.push_back(inf1);
  g2_points.push_back(inf2);
  // (The infinity with the sign flag, 0xe0 00..., is left out: noble accepts
  // it for G1, we refuse it as non-canonical; see DecodingRefusesBadInput.)
  inf1[47] = 1;
  inf2[95] = 1;
  g1_points.push_back(inf1);
  g2_points.push_back(inf2);
  // The first four points were already sent when they were made. Starting at 4 avoids sending them
  // twice and keeps reply i in line with point i. Both lists have ten entries, so one loop serves
  // them.
  for (std::size_t i = 4; i < g1_points.size(); ++i) {
    req["g1_valid"].push_back(tohex(g1_points[i]));
    req["g2_valid"].push_back(tohex(g2_points[i]));
  }

  // GT values and product checks.
  const Scalar a = src.next();
  const G1 pa = p1 * a;
  const G2 qa = p2 * a;
  req["pairing"].push_back({{"p", tohex(p1.to_compressed())}, {"q", tohex(p2.to_compressed())}});
  req["pairing"].push_back(
      {{"p", tohex(pa.to_compressed())}, {"q", tohex(G2::generator().to_compressed())}});
  // The factors cancel: e(a * P, Q) * e(-P, a * Q) = e(P, Q)^(a - a) = 1.
  const json pair_true = {{{"p", tohex(pa.to_compressed())}, {"q", tohex(p2.to_compressed())}},
                          {{"p", tohex((-p1).to_compressed())}, {"q", tohex(qa.to_compressed())}}};
  // Without the minus sign the product is e(P, Q)^(2a), which is not 1 for a nonzero a.
  const json pair_false = {{{"p", tohex(pa.to_compressed())}, {"q", tohex(p2.to_compressed())}},
                           {{"p", tohex(p1.to_compressed())}, {"q", tohex(qa.to_compressed())}}};
  req["product_is_one"] = {pair_true, pair_false};

  const json res = ask_oracle(req);
  // Must stop the test, since the lookups below need an object.
  ASSERT_TRUE(res.is_object()) << "the oracle gave no answer";

  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(tohex(hash_to_g1(ascii(messages[i]), ascii(kHashDst)).to_compressed()),
              res["hash_g1"][i])
        << "hash_g1 #" << i;
    EXPECT_EQ(tohex(hash_to_scalar(ascii(messages[i]), ascii(kScalarDst)).to_bytes()),
              res["hash_scalar"][i])
        << "hash_to_scalar #" << i;
  }
  for (std::size_t i = 0; i < req["expand"].size(); ++i) {
    const auto& e = req["expand"][i];
    // Takes the message and length back from the request, so the choice made above is not repeated
    // here.
    const auto msg = testing::unhex(e["msg"].get<std::string>());
    EXPECT_EQ(tohex(*expand_message_xmd(msg, ascii(kScalarDst), e["len"].get<std::size_t>())),
              res["expand"][i]);
  }
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    EXPECT_EQ(tohex((p1 * scalars[i]).to_compressed()), res["g1_mul"][i]) << "g1 #" << i;
    EXPECT_EQ(tohex((p2 * scalars[i]).to_compressed()), res["g2_mul"][i]) << "g2 #" << i;
  }
  for (std::size_t i = 0; i < g1_points.size(); ++i) {
    // Only acceptance is compared; the reason for a refusal is left to the group tests.
    EXPECT_EQ(G1::from_compressed(g1_points[i]).has_value(), res["g1_valid"][i].get<bool>()) << i;
    EXPECT_EQ(G2::from_compressed(g2_points[i]).has_value(), res["g2_valid"][i].get<bool>()) << i;
  }
  // Ours is the exact (p^12 - 1) / r power; noble's its cube.
  const Gt e1 = pairing(p1, p2), e2 = pairing(pa, G2::generator());
  EXPECT_EQ(gt_hex(e1), res["pairing"][0]["exact"]);
  EXPECT_EQ(gt_hex(e2), res["pairing"][1]["exact"]);
  // Cubing loses nothing: the group has prime order r, which is not 3, so different values have
  // different cubes.
  EXPECT_EQ(gt_hex(e1 * e1 * e1), res["pairing"][0]["noble"]);
  EXPECT_EQ(gt_hex(e2 * e2 * e2), res["pairing"][1]["noble"]);
  EXPECT_TRUE(res["product_is_one"][0].get<bool>());
  EXPECT_FALSE(res["product_is_one"][1].get<bool>());
  // Each prepared point is built once and used in both checks below.
  const G2Prepared p2p(p2), qap(qa);
  // Moving a from one argument to the other leaves the pairing unchanged: e(a * P, Q) = e(P, a *
  // Q).
  EXPECT_TRUE(pairings_equal(pa, p2p, p1, qap));
  // Negating p1 inverts the right side, so equality would need e(P, Q)^(2a) = 1.
  EXPECT_FALSE(pairings_equal(pa, p2p, -p1, qap));
}

}  // namespace
}  // namespace tolvenmark::crypto::bls12_381
