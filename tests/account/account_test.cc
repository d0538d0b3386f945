/*
 * Pins down how a recovery phrase becomes an account key, numbered session keys, ids and
 * signatures. Most cases pass one fixed phrase to from_mnemonic or derive_session_keys and compare
 * the results with a Python script run as a child process, with published Ed25519 values, or with
 * properties such as repeatability. The cases share only constants, so they can run in any order.
 */
#include "account/account.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "crypto/rng.h"
#include "crypto/sha2.h"
#include "wallet/support.h"

namespace tolvenmark::account {
namespace {

// Twelve lower-case words with single spaces, which is already the normalised form that
// PhraseNormalisation compares against. It holds no apostrophe, because reference() puts it
// between single quotes in a shell command.
const std::string kPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";
const std::string kInvalid =
    "that is not a valid recovery phrase — check the words and their order";

// The ids, PEM texts and signatures, computed by an independent implementation
// (python3-mnemonic for the seed, python3-cryptography for Ed25519).
constexpr const char* kReference = R"PY(
import base64, hashlib, json, sys
from mnemonic import Mnemonic
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization as s
phrase = sys.argv[1]
seed = Mnemonic.to_seed(phrase, "")
def keys(secret):
    k = Ed25519PrivateKey.from_private_bytes(secret)
    pem = k.public_key().public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo).decode()
    return k, pem, hashlib.sha256(pem.strip().encode()).hexdigest()
k, pem, aid = keys(hashlib.sha256(b"kelvo/account/v1" + seed).digest())
out = {"pem": pem, "id": aid,
       "sig": base64.b64encode(k.sign(f"{aid}:invoice:42".encode())).decode(), "sessions": {}}
for i in (0, 1, 10):
    sk, spem, sid = keys(hashlib.sha256(b"kelvo/session/v1" + seed + str(i).encode()).digest())
    body = "" if i == 0 else '{"prompt":"hi"}'
    counter = 0 if i == 0 else 18446744073709551615
    text = f"{sid}:{counter}:{hashlib.sha256(body.encode()).hexdigest()}"
    out["sessions"][str(i)] = {"pem": spem, "id": sid,
                               "sig": base64.b64encode(sk.sign(text.encode())).decode()}
print(json.dumps(out))
)PY";

// Runs the script with the phrase as its argument and returns the JSON object it prints. An empty
// optional makes the caller skip instead of fail, while output that is not JSON throws from parse.
std::optional<nlohmann::json> reference(const std::string& phrase) {
  testing::TempDir tmp;
  testing::write_file(tmp.path() / "ref.py", kReference);
  auto out =
      testing::run_command(std::string(TOLVENMARK_SYSTEM_PYTHON) + " " +
                           (tmp.path() / "ref.py").string() + " '" + phrase + "' 2>/dev/null");
  if (!out)
    return std::nullopt;
  return nlohmann::json::parse(*out);
}

TEST(Account, MatchesAnIndependentImplementation) {
  auto ref = reference(kPhrase);
  if (!ref)
    GTEST_SKIP() << "python3 with mnemonic and cryptography is not available";
  auto account = from_mnemonic(kPhrase);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->public_key_pem, (*ref)["pem"]);
  EXPECT_EQ(account->account_id, (*ref)["id"]);
  EXPECT_EQ(account->sign("invoice", "42"), (*ref)["sig"]);
  // These indices must be the ones in the script's loop, because its results are looked up by
  // index. Index 10 shows that the number is hashed as decimal text, the two bytes "10", and not
  // as a binary integer.
  for (std::uint32_t i : {0u, 1u, 10u}) {
    SCOPED_TRACE(i);
    auto session = derive_session_keys(kPhrase, i);
    ASSERT_TRUE(session);
    const auto& r = (*ref)["sessions"][std::to_string(i)];
    EXPECT_EQ(session->public_key_pem, r["pem"]);
    EXPECT_EQ(session->session_id, r["id"]);
    // Counter and body must match the script's choice for the same index. The large value is 2^64
    // - 1, which would read -1 in the signed text if the counter were formatted as a signed
    // number.
    EXPECT_EQ(i == 0 ? session->sign(0, "")
                     : session->sign(18446744073709551615ull, R"({"prompt":"hi"})"),
              r["sig"]);
  }
}

TEST(Account, PublicFormsAndIds) {
  auto account = *from_mnemonic(kPhrase);
  const std::string& pem = account.public_key_pem;
  // The 12 header bytes before the key encode to exactly 16 base64 characters, so this prefix does
  // not depend on the key. With the 32 key bytes that makes 44 bytes, or 60 characters on one
  // line, hence three newlines in all.
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA", 0), 0u);
  EXPECT_EQ(std::count(pem.begin(), pem.end(), '\n'), 3);
  EXPECT_EQ(pem.back(), '\n');
  // The id hashes the PEM text without its final newline, as strip() does in the script.
  EXPECT_EQ(account.account_id,
            common::hex_encode(crypto::sha256(common::as_bytes(pem.substr(0, pem.size() - 1)))));
  EXPECT_EQ(account.account_id.size(), 64u);
  // The 64 signature bytes take 22 base64 groups of four characters, padding included.
  EXPECT_EQ(account.sign("a", "b").size(), 88u);
  // RFC 8032 test 1's public key in its PEM form.
  auto pub =
      *common::hex_decode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(spki_pem(std::span<const std::uint8_t, 32>(pub.data(), 32)),
            "-----BEGIN PUBLIC KEY-----\n"
            "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
            "-----END PUBLIC KEY-----\n");

  auto s0 = *derive_session_keys(kPhrase, 0);
  auto s1 = *derive_session_keys(kPhrase, 1);
  auto s10 = *derive_session_keys(kPhrase, 10);
  EXPECT_NE(s0.session_id, s1.session_id);
  EXPECT_NE(s1.session_id, s10.session_id);
  EXPECT_NE(s0.session_id, account.account_id);
  EXPECT_EQ(derive_session_keys(kPhrase, 1)->session_id, s1.session_id);
  // Ed25519 signing is deterministic, so equal keys and equal input must give equal signatures.
  EXPECT_EQ(derive_session_keys(kPhrase, 1)->sign(5, "x"), s1.sign(5, "x"));

  // The signed text is exactly "<id>:<counter>:<hex SHA-256 of the body>".
  std::string text = s0.session_id + ":0:" +
                     common::hex_encode(crypto::sha256(common::as_bytes(std::string_view())));
  auto sig = common::base64_decode(s0.sign(0, ""));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::ed25519::verify(s0.signing_key.public_key(), common::as_bytes(text),
                                      std::span<const std::uint8_t, 64>(sig->data(), 64)));

  EXPECT_EQ(fingerprint(account.account_id),
            account.account_id.substr(0, 4) + "-" + account.account_id.substr(4, 4));
  EXPECT_EQ(fingerprint(account.account_id).size(), 9u);
}

// The derived 32-byte secret is used as the RFC 8032 secret key: test 1 of
// RFC 8032, section 7.1.
TEST(Account, SecretIsTheRfc8032SecretKey) {
  auto secret =
      *common::hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto key =
      crypto::ed25519::SigningKey::from_seed(std::span<const std::uint8_t, 32>(secret.data(), 32));
  EXPECT_EQ(common::hex_encode(key.public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(
      common::hex_encode(key.sign({})),
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
      "1cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(Account, PhraseNormalisation) {
  const std::string base = from_mnemonic(kPhrase)->account_id;
  const char* typed[] = {
      "  Legal WINNER thank year wave sausage worth useful legal winner thank yellow\n",
      "legal\twinner  thank year wave sausage worth useful legal winner thank\u3000yellow",
      "\u00a0LEGAL winner thank year wave sausage worth useful legal winner thank yellow\u2028",
  };
  for (const char* t : typed) {
    SCOPED_TRACE(t);
    auto a = from_mnemonic(t);
    ASSERT_TRUE(a);
    // The account keeps the normalised phrase, not what was typed; the separators tried include
    // non-ASCII ones such as U+3000 and U+00A0.
    EXPECT_EQ(a->mnemonic.view(), kPhrase);
    EXPECT_EQ(a->account_id, base);
    // The session path receives the raw text too, so it must normalise on its own.
    EXPECT_EQ(derive_session_keys(t, 3)->session_id, derive_session_keys(kPhrase, 3)->session_id);
  }
  // Full lower-casing: the capital dotted I becomes "i" plus a combining dot.
  EXPECT_EQ(normalize_phrase("\u0130X").view(), "i\u0307x");
  EXPECT_EQ(normalize_phrase(" a \t b ").view(), "a b");
}

TEST(Account, InvalidPhrases) {
  // In order: eleven words, a word outside the list, twelve listed words with a wrong checksum,
  // and no words. All four give the same message, which does not tell which check refused the
  // phrase.
  const char* phrases[] = {
      "legal winner thank year wave sausage worth useful legal winner thank",
      "legal winner thank year wave sausage worth useful legal winner thank yellowz",
      "legal winner thank year wave sausage worth useful legal winner thank year",
      "",
  };
  for (const char* p : phrases) {
    EXPECT_EQ(from_mnemonic(p).error().message(), kInvalid) << p;
    EXPECT_EQ(derive_session_keys(p, 0).error().message(), kInvalid) << p;
  }
}

TEST(Account, CreateAccount) {
  auto rng = crypto::ChaCha8Rng::seed_from_u64(99);
  Account a = create_account(rng);
  // 23 spaces mean 24 words, which carry 256 bits of entropy.
  EXPECT_EQ(std::count(a.mnemonic.view().begin(), a.mnemonic.view().end(), ' '), 23);
  EXPECT_EQ(from_mnemonic(a.mnemonic.view())->account_id, a.account_id);
  // Without a generator argument, each call has to draw fresh randomness.
  EXPECT_NE(create_account().account_id, create_account().account_id);
}

}  // namespace
}  // namespace tolvenmark::account
