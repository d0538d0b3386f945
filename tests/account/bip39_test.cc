/*
 * Checks the BIP-39 layer in both directions between entropy and words, the seed stretched from a
 * phrase, the error given for each kind of bad phrase, and the word table itself. The code under
 * test takes phrases exactly as written, without the clean-up that account phrases get first. The
 * last case also ties the web page's word list to the same source file, by running its generator
 * and comparing the output.
 */
#include "account/bip39.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/hex.h"
#include "crypto/rng.h"
#include "wallet/support.h"

namespace tolvenmark::account::bip39 {
namespace {

// The reference vectors of BIP-39 (passphrase "TREZOR").
struct Vector {
  const char* entropy;
  const char* mnemonic;
  const char* seed;
};
// Entropy of 16 bytes gives 12 words and 32 bytes gives 24: one checksum bit is appended per 32
// bits of entropy and each word carries 11 bits, so 128 + 4 = 132 = 12 * 11. That is why the
// all-ones row ends in a different word: 4 bits of its last word are checksum.
constexpr Vector kVectors[] = {
    {"00000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "about",
     "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2c"
     "f141630c7a3c4ab7c81b2f001698e7463b04"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank yellow",
     "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1c1"
     "069be3a3a5bd381ee6260e8d9739fce1f607"},
    {"80808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
     "d71de856f81a8acc65e6fc851a38d4d7ec216fd0796d0a6827a3ad6ed5511a30fa280f12eb2e47ed2ac03b5c462a"
     "0358d18d69fe4f985ec81778c1b370b652a8"},
    {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
     "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f15b"
     "11c61dee327651a14c34e18231052e48c069"},
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon art",
     "bda85446c68413707090a52022edd26a1c9462295029f2e60cd7c4f2bbd3097170af7a4d73245cafa9c3cca8d561"
     "a7c3de6f5d4a10be8ed2a5e608d68f92fcc8"},
    {"9e885d952ad362caeb4efe34a8e91bd2",
     "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic",
     "274ddc525802f7c828d8ef7ddbcdc5304e87ac3535913611fbbfa986d0c9e5476c91689f9c8a54fd55bd38606aa6"
     "a8595ad213d4c9c9f9aca3fb217069a41028"},
    {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
     "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing "
     "screen patrol group space point ten exist slush involve unfold",
     "01f5bced59dec48e362f2c45b5de68b9fd6c92c6634f44d6d40aab69056506f0e35524a518034ddc1192e1dacd32"
     "c1ed3eaa3c3b131c88ed8e7e54c49a5d0998"},
};

TEST(Bip39, ReferenceVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.mnemonic);
    auto entropy = *common::hex_decode(v.entropy);
    EXPECT_EQ(mnemonic_from_entropy(entropy).view(), v.mnemonic);
    auto back = entropy_from_mnemonic(v.mnemonic);
    ASSERT_TRUE(back);
    EXPECT_EQ(common::hex_encode(back->span()), v.entropy);
    // The seed comes from the phrase text and the passphrase, not from the entropy, so it needs
    // its own expected value.
    EXPECT_EQ(common::hex_encode(seed(v.mnemonic, "TREZOR").span()), v.seed);
  }
}

TEST(Bip39, RefusedPhrases) {
  struct Case {
    const char* phrase;
    Bip39Error error;
  };
  // A capital makes an unknown word and a double space a wrong word count, because this layer
  // neither folds case nor joins spaces. The second row has twelve listed words, so only the
  // checksum can refuse it.
  const Case cases[] = {
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       Bip39Error::kWordCount},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon",
       Bip39Error::kChecksum},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "bitcoinz",
       Bip39Error::kUnknownWord},
      {"Abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "about",
       Bip39Error::kUnknownWord},
      {"abandon  abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "about",
       Bip39Error::kWordCount},
      {"", Bip39Error::kWordCount},
  };
  for (const Case& c : cases) {
    auto r = entropy_from_mnemonic(c.phrase);
    ASSERT_FALSE(r) << c.phrase;
    EXPECT_EQ(r.error(), c.error) << c.phrase;
  }
}

TEST(Bip39, GeneratedPhrasesAreValid) {
  auto rng = crypto::ChaCha8Rng::seed_from_u64(7);
  // The five lengths BIP-39 allows, from 128 to 256 bits of entropy in steps of 32; 15 words, for
  // instance, hold 160 bits plus 5 checksum bits.
  for (std::size_t words : {12u, 15u, 18u, 21u, 24u}) {
    auto phrase = generate(rng, words);
    EXPECT_EQ(static_cast<std::size_t>(std::count(phrase.view().begin(), phrase.view().end(), ' ')),
              words - 1);
    EXPECT_TRUE(entropy_from_mnemonic(phrase.view()));
  }
}

// The native table and the page's module both come from the standard's list.
TEST(Bip39, WordListsMatchTheStandardsFile) {
  std::ifstream in(TOLVENMARK_BIP39_ENGLISH);
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      words.push_back(line);
  // 2048 words are what 11 bits can index. A list file that did not open also stops here, with
  // zero words.
  ASSERT_EQ(words.size(), 2048u);
  for (std::size_t i = 0; i < words.size(); ++i)
    ASSERT_EQ(english_words()[i], words[i]) << i;
  EXPECT_EQ(word_index("zoo"), 2047u);
  // Lookup needs the whole word: a longer word that starts with a listed one is not found.
  EXPECT_FALSE(word_index("zooo"));

  testing::TempDir tmp;
  // The output goes to a temporary directory, so the web page's own module is only read and
  // compared, not overwritten.
  auto generated = tmp.path() / "bip39-en.js";
  ASSERT_TRUE(testing::run_command(std::string(TOLVENMARK_PYTHON) + " " +
                                   TOLVENMARK_BIP39_GENERATOR + " js " + TOLVENMARK_BIP39_ENGLISH +
                                   " " + generated.string()));
  EXPECT_EQ(testing::read_file(TOLVENMARK_WEB_BIP39), testing::read_file(generated))
      << "web/bip39-en.js is stale: regenerate it with src/account/gen_bip39_wordlist.py";
}

}  // namespace
}  // namespace tolvenmark::account::bip39
