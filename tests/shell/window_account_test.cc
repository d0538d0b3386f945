// The built program under Xvfb, in a private D-Bus session with an unlocked
// keyring: the account dialog against the real native account commands,
// starting from a plaintext wallet that holds e-cash but no account.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/gateway_directory/server.h"
#include "transport/transport.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool on_path(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(WindowAccountTest, CreateRevealMigrateDelete) {
  ASSERT_TRUE(on_path("xvfb-run")) << "xvfb-run is needed for this test (package xvfb)";
  ASSERT_TRUE(on_path("dbus-run-session") && on_path("gnome-keyring-daemon"))
      << "dbus-run-session and gnome-keyring-daemon are needed (packages dbus, gnome-keyring)";
  char tmpl[] = "/tmp/tolvenmark-e2e-account-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path stub_dir = dir / "bin";
  fs::create_directories(stub_dir);
  {
    std::ofstream stub(stub_dir / "xdg-open");
    stub << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir / "opened").string() << "'\n";
  }
  fs::permissions(stub_dir / "xdg-open", fs::perms::owner_all);

  std::string lsan = std::string("suppressions=") + TOLVENMARK_LSAN_SUPPRESSIONS;
  if (const char* old = getenv("LSAN_OPTIONS"))
    lsan = std::string(old) + ":" + lsan;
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

  // The gateway directory's two services, empty, on loopback.
  tolvenmark::testing::DirectoryServer nodes, node_status;
  nodes.set(std::string(tolvenmark::transport::kDescribedNodesPath),
            {200, R"({"data":[]})", {{"content-type", "application/json"}}});
  node_status.set(std::string(tolvenmark::transport::kEntryGatewaysPath),
             {200, "[]", {{"content-type", "application/json"}}});
  const fs::path run = dir / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  // A private D-Bus session with an unlocked keyring: the start-up's route
  // poll loads the wallet, whose key lives there.
  std::string cmd =
      "env -u DBUS_SESSION_BUS_ADDRESS HOME=" + quote(home.string()) +
      " XDG_RUNTIME_DIR=" + quote(run.string()) +
      " XDG_DATA_HOME=" + quote((home / "data").string()) +
      " XDG_CACHE_HOME=" + quote((home / "cache").string()) +
      " XDG_CONFIG_HOME=" + quote((home / "config").string()) +
      " PATH=" + quote(stub_dir.string() + ":" + getenv("PATH")) + " LSAN_OPTIONS=" + quote(lsan) +
      " TOLVENMARK_TEST_NODE_DIRECTORY=" + quote(nodes.origin()) +
      " TOLVENMARK_TEST_NODE_STATUS=" + quote(node_status.origin()) +
      " TOLVENMARK_TEST_SCRIPT=" + quote(TOLVENMARK_E2E_ACCOUNT_SCRIPT) +
      " TOLVENMARK_TEST_REPORT=" + quote((dir / "report.json").string()) +
      // Bounded: the page reports within seconds; a hang ends here.
      " timeout -k 10 120 dbus-run-session -- sh -c " +
      quote("printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
            " && exec xvfb-run -a -s '-screen 0 1280x1024x24' \"$0\"") +
      " " + quote(TOLVENMARK_BINARY) + " >" + quote((dir / "out.txt").string()) + " 2>&1";
  int status = std::system(cmd.c_str());
  const int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::string output = slurp(dir / "out.txt");
  const Json report = Json::parse(slurp(dir / "report.json"), nullptr, false);
  const std::string sealed = slurp(wallet_file);
  fs::remove_all(dir);

  ASSERT_TRUE(report.is_object() && report.contains("results"))
      << "no report from the page (exit " << exit_code << "):\n"
      << output;
  const Json& r = report["results"];
  ASSERT_FALSE(r.contains("exception")) << r["exception"] << "\n" << r.dump(2);
  EXPECT_EQ(exit_code, 0) << output;
  EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
  ASSERT_EQ(r["started"], true);
  ASSERT_TRUE(r["steps"].is_array() && r["steps"].size() == 7) << r.dump(2);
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
    EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 23);
    EXPECT_TRUE(s["wallet"]["account"].is_object()) << s;
    EXPECT_EQ(s["wallet"]["held"], 0);
  }
  {
    SCOPED_TRACE("revealed: the same 24 words");
    EXPECT_EQ(r["revealed"], 24);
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
    for (Json c : r["calls"]) {
      c.erase("error");
      if (c["force"].is_null())
        c.erase("force");
      got.push_back(c);
    }
    EXPECT_EQ(got, want) << r["calls"].dump(2);
  }
  {
    SCOPED_TRACE("the wallet file was sealed in place");
    EXPECT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find("held-purse-text"), std::string::npos);
  }
}

}  // namespace
