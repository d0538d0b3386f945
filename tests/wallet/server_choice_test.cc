#include "wallet/server_choice.h"

#include <gtest/gtest.h>

#include "wallet/support.h"

namespace tolvenmark::wallet {
namespace {

using testing::ScopedEnv;

// Plays Transport::validate_address: "a.b@c" with non-empty parts, after
// trimming, passes.
std::expected<void, std::string> check(std::string_view address) {
  std::string_view t = trim_white_space(address);
  auto at = t.find('@');
  auto dot = t.find('.');
  if (at == std::string_view::npos)
    return std::unexpected("invalid kelvo-server address: the '@gateway' part is missing");
  // In "a.b@c" the dot is at 1 and the '@' at 3, which passes. "a.@c" has the '@' at 2, less than
  // 1 + 2, so its middle part is empty; the same test catches a dot after the '@'.
  if (dot == std::string_view::npos || dot == 0 || at < dot + 2 || at + 1 == t.size())
    return std::unexpected("invalid kelvo-server address: this is not a valid public key");
  return {};
}

// Member order matters: home_ must exist before home_env_ takes its path. Clearing both variables
// keeps the developer's own settings out of the results.
class ServerChoice : public ::testing::Test {
 protected:
  testing::TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv server_env_{kServerAddressVariable, std::nullopt};
  ScopedEnv config_env_{kConfigVariable, std::nullopt};
  testing::ScopedMemoryKeyring ring_;

  void write_cli_json(std::string_view text) {
    testing::write_file(home_.path() / ".kelvo" / "cli.json", text);
  }
};

TEST_F(ServerChoice, SourcesInOrder) {
  Wallet w;
  EXPECT_EQ(server_addr(w, check), kDefaultServerAddress);

  // The surrounding spaces are trimmed from the result and the unknown member is ignored.
  write_cli_json(R"({"serverAddress":" home.key@gw ","other":1})");
  EXPECT_EQ(server_addr(w, check), "home.key@gw");

  {
    ScopedEnv env(kServerAddressVariable, "env.key@gw\n");
    EXPECT_EQ(server_addr(w, check), "env.key@gw");
    // An empty stored server counts as not set, so the environment still decides.
    w.server = "";
    EXPECT_EQ(server_addr(w, check), "env.key@gw");
    // This text has no '@' and would fail check, yet it is returned: the wallet's setting is used
    // without validation.
    w.server = "anything the user chose";
    EXPECT_EQ(server_addr(w, check), "anything the user chose");
    w.server.reset();
  }
  {
    // An environment value that fails the check is passed over without an error, and the home file
    // is next.
    ScopedEnv env(kServerAddressVariable, "env.key-without-gateway");
    EXPECT_EQ(server_addr(w, check), "home.key@gw");
  }
}

TEST_F(ServerChoice, ConfigurationFile) {
  Wallet w;
  testing::TempDir other;
  struct Case {
    const char* text;
    bool used;
  };
  const Case cases[] = {
      {R"({"serverAddress":"cfg.key@gw"})", true},
      {R"({"serverAddress":42})", false},
      {R"({"serverAddress":"no-gateway"})", false},
      {R"({"server":"cfg.key@gw"})", false},
      {R"(not json)", false},
  };
  ScopedEnv config(kConfigVariable, (other.path() / "cfg.json").string());
  write_cli_json(R"({"serverAddress":"home.key@gw"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The file changes between calls in one process, so server_addr must read it afresh every
    // time.
    testing::write_file(other.path() / "cfg.json", c.text);
    // KELVO_CONFIG replaces the home file even when it does not qualify.
    EXPECT_EQ(server_addr(w, check), c.used ? "cfg.key@gw" : std::string(kDefaultServerAddress));
  }
  // A missing file behaves like an unusable one: the variable still rules out the home file.
  std::filesystem::remove(other.path() / "cfg.json");
  EXPECT_EQ(server_addr(w, check), kDefaultServerAddress);
}

TEST_F(ServerChoice, NoHome) {
  write_cli_json(R"({"serverAddress":"home.key@gw"})");
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(server_addr(Wallet{}, check), kDefaultServerAddress);
}

TEST_F(ServerChoice, ResolveServer) {
  testing::TempDir data;
  auto dir = [&]() -> std::expected<std::filesystem::path, std::string> { return data.path(); };
  auto no_dir = []() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected("no home directory");
  };
  // no_dir would fail if its result were needed, so success shows that a given address does not
  // depend on the data directory.
  EXPECT_EQ(*resolve_server("  given.key@gw  ", no_dir, check), "given.key@gw");
  // Unlike the sources in server_addr, a bad explicit address is an error and does not fall back
  // to the default.
  EXPECT_EQ(resolve_server("given-without-gateway", dir, check).error(),
            "invalid kelvo-server address: the '@gateway' part is missing");
  // A blank argument counts as none given, so the wallet directory is needed and its error comes
  // through unchanged.
  EXPECT_EQ(resolve_server(" \t", no_dir, check).error(), "no home directory");
  EXPECT_EQ(*resolve_server(std::nullopt, dir, check), kDefaultServerAddress);

  ASSERT_TRUE(update(data.path(), [](Wallet& w) -> std::expected<void, std::string> {
    w.server = "stored.key@gw";
    return {};
  }));
  // With nothing given, the address just saved in the wallet replaces the default returned above.
  EXPECT_EQ(*resolve_server("", dir, check), "stored.key@gw");
}

TEST(TrimWhiteSpace, UnicodeWhiteSpace) {
  // Only the ends are trimmed; the space between the letters stays.
  EXPECT_EQ(trim_white_space("\u3000\u00a0 a b\t\u2029\n"), "a b");
  EXPECT_EQ(trim_white_space("\u200b"), "\u200b");  // not White_Space
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(DefaultServer, HasTheAddressForm) {
  EXPECT_EQ(kDefaultServerAddress.size(), 134u);
  EXPECT_TRUE(check(kDefaultServerAddress));
}

}  // namespace
}  // namespace tolvenmark::wallet
