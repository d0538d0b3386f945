// The built program under Xvfb, in a private D-Bus session with an unlocked
// keyring: the account dialog against the real native account commands,
// starting from a plaintext wallet that holds e-cash but no account.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/gateway_directory/server.h"
#include "transport/transport.h"
#include "window_launch.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace tolvenmark::testing::window;

// The test launches the program once and judges it from what that run leaves behind: the script's
// JSON report and the bytes of the wallet file. The checks follow the script's seven named steps
// from refusal through forced creation, reveal and migration to deletion, then compare the whole
// list of account commands, so a right screen reached by a wrong call still fails.
TEST(WindowAccountTest, CreateRevealMigrateDelete) {
  ASSERT_NO_FATAL_FAILURE(require_tools());
  const fs::path dir = temp_dir();
  const fs::path home = dir / "home";
  fs::create_directories(home);
  // A plaintext wallet holding one purse text and no account, as an older
  // build left it: the program seals it in place when it first loads it.
  const fs::path wallet_file = home / "data/com.tolvenmark.app/wallet.json";
  fs::create_directories(wallet_file.parent_path());
  {
    std::ofstream w(wallet_file);
    w << R"({"mnemonic":null,"coconut_purses":["held-purse-text"]})";
  }

  const Launch l = launch_with_empty_directory(TOLVENMARK_E2E_ACCOUNT_SCRIPT, dir);
  // Read before the directory is removed, since the sealing check at the end needs these bytes.
  // Removing it ahead of the report checks means a failure there leaves no directory behind.
  const std::string sealed = slurp(wallet_file);
  fs::remove_all(dir);

  ASSERT_NO_FATAL_FAILURE(expect_report(l));
  const Json& r = l.report["results"];
  const DumpOnFailure dump{r, 2};
  ASSERT_NO_FATAL_FAILURE(expect_clean_end(l));
  ASSERT_EQ(r["started"], true);
  ASSERT_TRUE(r["steps"].is_array() && r["steps"].size() == 7) << r.dump(2);
  // Finds a step by name, so the checks don't depend on its index. A missing name is recorded as a
  // failure without ending the test.
  auto at = [&](const char* name) -> const Json& {
    for (const Json& s : r["steps"])
      if (s["name"] == name)
        return s;
    ADD_FAILURE() << "no step " << name;
    return r;
  };
  {
    SCOPED_TRACE("held e-cash: the create is refused and asks before forcing");
    EXPECT_EQ(at("open")["wallet"]["account"], nullptr);
    EXPECT_EQ(at("refused")["view"]["acctView"], "confirmNew");
    EXPECT_TRUE(at("refused")["view"]["status"].get<std::string>().starts_with(
        "Could not create account: switching accounts here discards un-redeemed held ecash"))
        << at("refused");
    EXPECT_EQ(at("refused")["wallet"]["account"], nullptr);
  }
  {
    SCOPED_TRACE("confirmed: created with force, the new words shown at once");
    const Json& s = at("created");
    EXPECT_EQ(s["view"]["acctPage"], "phrase");
    ASSERT_TRUE(s["view"]["acctPhrase"].is_string()) << s;
    const std::string words = s["view"]["acctPhrase"].get<std::string>();
    // Single spaces separate the words, so 23 of them mean 24 words, the count expected of the
    // reveal below.
    EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 23);
    EXPECT_TRUE(s["wallet"]["account"].is_object()) << s;
    EXPECT_EQ(s["wallet"]["held"], 0);
  }
  {
    SCOPED_TRACE("revealed: the same 24 words");
    EXPECT_EQ(r["revealed"], 24);
    // The count alone would also pass for a different phrase, so the texts are compared too.
    EXPECT_EQ(at("revealed")["view"]["acctPhrase"], at("created")["view"]["acctPhrase"]);
  }
  {
    SCOPED_TRACE("the migration code is an image of SVG data, nothing of it in the markup");
    ASSERT_TRUE(r["qr"].is_object()) << r.dump(2);
    EXPECT_EQ(r["qr"]["src"], "data:image/svg+xml;base64,");
    EXPECT_EQ(r["qr"]["svgInMarkup"], 0);
    EXPECT_EQ(r["qr"]["loaded"], true);
    EXPECT_GT(r["qr"]["width"].get<int>(), 100);  // drawn, at its own size
    EXPECT_EQ(at("migrate")["view"]["acctView"], "migrate");
  }
  {
    SCOPED_TRACE("deleted after the confirmation: back to the first-run form");
    EXPECT_EQ(at("askDelete")["view"]["acctView"], "confirmDelete");
    EXPECT_TRUE(at("askDelete")["wallet"]["account"].is_object());
    EXPECT_EQ(at("deleted")["view"]["status"], "account deleted");
    EXPECT_EQ(at("deleted")["wallet"]["account"], nullptr);
  }
  {
    SCOPED_TRACE("force only ever after a confirmation");
    const Json want = Json::array({
        {{"cmd", "account_new"}, {"force", false}, {"ok", false}},
        {{"cmd", "account_new"}, {"force", true}, {"ok", true}},
        {{"cmd", "account_reveal"}, {"ok", true}},
        {{"cmd", "account_migrate_qr"}, {"ok", true}},
        {{"cmd", "account_delete"}, {"force", true}, {"ok", true}},
    });
    Json got = Json::array();
    // Each call is taken by value, so the erasures leave the report whole for the failure message.
    // Error texts are dropped, and a null force goes too, while an explicit false stays: the first
    // account_new keeps force false, account_reveal ends up with no force at all.
    for (Json c : r["calls"]) {
      c.erase("error");
      if (c["force"].is_null())
        c.erase("force");
      got.push_back(c);
    }
    // Array equality covers order and number, so an extra call or a forced create before the
    // refused one fails.
    EXPECT_EQ(got, want) << r["calls"].dump(2);
  }
  {
    SCOPED_TRACE("the wallet file was sealed in place");
    // An empty string would also lack the purse text, so the search below proves nothing unless
    // something was read.
    EXPECT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find("held-purse-text"), std::string::npos);
  }
}

}  // namespace
