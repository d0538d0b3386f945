// The gateway and traffic-setting commands and the start-up task, through
// the bodies the shell installs, over the in-memory network and keyring.
#include <gtest/gtest.h>

#include "shell/wiring.h"
#include "shell/wiring_network.h"
#include "support/transport/fixture.h"
#include "wallet/support.h"
#include "wallet/wallet.h"

namespace tolvenmark::transport::testing {
namespace {

using shell::Answer;

// Without a directory, app_data_dir() fails, which lets a test reach the error path that comes
// before any wallet access.
class TestApp final : public shell::App {
 public:
  explicit TestApp(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}
  // Events are dropped and reported as delivered.
  bool emit(std::string_view, const Json&) override { return true; }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    if (!dir_)
      return std::unexpected(std::string("no home directory"));
    return *dir_;
  }
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    return std::unexpected(std::string("none"));
  }

 private:
  std::optional<std::filesystem::path> dir_;
};

class CommandsTest : public ::testing::Test {
 protected:
  // The directory path is read here, which works because tmp is declared before app and so is
  // constructed first.
  CommandsTest() : app(tmp.path()) {}
  // Loads the wallet afresh on each call, so it shows what was really saved and not what the
  // transport remembers.
  std::optional<std::string> saved_gateway() { return wallet::load(tmp.path()).entry_gateway; }

  tolvenmark::testing::TempDir tmp;
  tolvenmark::testing::ScopedMemoryKeyring ring;
  TestApp app;
  Fixture f;
};

TEST_F(CommandsTest, SetEntryGatewayTrimsSavesAndDropsTheClient) {
  // The id goes in as typed and is stored trimmed: " \t " trims to nothing and clears the choice
  // just as a null does. An id the directory does not list is stored as given.
  struct Case {
    std::optional<std::string> id;
    std::optional<std::string> stored;
  } cases[] = {
      {"  " + identity(0x62) + "\n", identity(0x62)},
      {identity(0x62), identity(0x62)},  // the same id again still drops the client
      {"no such gateway", "no such gateway"},
      {" \t ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Reconnecting in each round gives the command a live client to drop. The rounds share one
    // fixture, so each also starts from the choice the one before it left.
    ASSERT_TRUE(f.run(f.t().ensure_connected()));
    Answer a = f.run(shell::set_entry_gateway(app, f.t(), c.id));
    ASSERT_TRUE(a) << a.error();
    // A cleared choice is answered with an explicit JSON null, not with a missing key.
    EXPECT_EQ(*a, (Json{{"entry_gateway", c.stored ? Json(*c.stored) : Json()}}));
    EXPECT_EQ(saved_gateway(), c.stored);
    EXPECT_EQ(f.run(f.t().entry_gateway_choice()), c.stored);
    EXPECT_FALSE(f.t().connected());
    EXPECT_FALSE(f.slot_filled());
  }
  const auto log = f.net->log();
  // One disconnect for each of the five rounds, so the repeated id in the second round closed its
  // client too.
  EXPECT_EQ(std::count(log.begin(), log.end(), "disconnect"), 5);
}

TEST_F(CommandsTest, AFailedSaveLeavesTheTransportAlone) {
  ASSERT_TRUE(f.run(f.t().ensure_connected()));
  // The choice is saved before the transport is touched, so a store error must leave both the old
  // choice and the running client in place.
  ring->fail_store("the keyring is locked");
  Answer a = f.run(shell::set_entry_gateway(app, f.t(), identity(0x62)));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "the keyring is locked");
  EXPECT_FALSE(f.run(f.t().entry_gateway_choice()));
  EXPECT_TRUE(f.t().connected());

  TestApp homeless(std::nullopt);
  Answer b = f.run(shell::set_entry_gateway(homeless, f.t(), identity(0x62)));
  EXPECT_EQ(b.error(), "no home directory");
  EXPECT_TRUE(f.slot_filled());
}

TEST_F(CommandsTest, SetMixnetPerfAndListEntryGateways) {
  // The arguments fill MixPerf in the same order, and success is answered with a JSON null.
  Answer perf = f.run(shell::set_mixnet_perf(f.t(), 0, 15, 20, false));
  ASSERT_TRUE(perf);
  EXPECT_TRUE(perf->is_null());
  EXPECT_EQ(f.t().perf(), (MixPerf{0, 15, 20, false}));

  Answer list = f.run(shell::list_entry_gateways(f.t()));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The gateway 0x62 comes first because CH sorts before DE. With no host name its first IP serves
  // as host, and its country and name come from the status listing.
  EXPECT_EQ(
      (*list)[0].dump(),
      R"({"id":")" + identity(0x62) +
          R"(","country":"CH","host":"192.0.2.2","ips":["192.0.2.2"],"moniker":"Second","entry":true})");
  EXPECT_EQ(f.phases, (std::vector<std::string>{"directory"}));

  // A fresh fixture is needed, since the first one has already cached its directory and would not
  // ask again.
  Fixture down;
  down.http->answer(kNodesUrl, 500, "oops");
  Answer failed = down.run(shell::list_entry_gateways(down.t()));
  EXPECT_EQ(failed.error(), "directory fetch failed: HTTP 500");
}

TEST_F(CommandsTest, StartupTaskAppliesTheSavedGateway) {
  // The fixture owns the transport, so the deleter does nothing; a normal one would free it twice.
  auto transport = std::shared_ptr<Transport>(&f.t(), [](Transport*) {});
  f.run(shell::startup_task(&app, transport));  // no wallet yet: nothing changes
  EXPECT_FALSE(f.run(f.t().entry_gateway_choice()));

  ASSERT_TRUE(f.run(f.t().ensure_connected()));  // a page command that came first
  // Writes the wallet directly, past the transport, so only the start-up task can bring this
  // choice to it.
  ASSERT_TRUE(wallet::update(tmp.path(), [](wallet::Wallet& w) -> std::expected<void, std::string> {
    w.entry_gateway = "SavedGateway";
    return {};
  }));
  f.run(shell::startup_task(&app, transport));
  EXPECT_EQ(f.run(f.t().entry_gateway_choice()), "SavedGateway");
  // Applying the saved gateway drops the client that was connected under the old choice, so the
  // next connect uses the new one.
  EXPECT_FALSE(f.t().connected());
  EXPECT_FALSE(f.slot_filled());
  EXPECT_EQ(saved_gateway(), "SavedGateway");
}

TEST(WiringTest, TheNetworkAndStorageBodiesAreInstalled) {
  shell::CommandBodies bodies;
  shell::install_area_bodies(bodies);
  // Only the names below are checked; other commands may still be unfilled without failing this
  // test.
  auto unfilled = bodies.unfilled();
  for (const char* name :
       {"list_entry_gateways", "set_entry_gateway", "set_mixnet_perf", "vault_list", "vault_load",
        "vault_save", "vault_remove", "vault_purge_webdata", "pending_load", "pending_save",
        "collect", "redeem", "coconut_redeem"}) {
    EXPECT_EQ(std::count(unfilled.begin(), unfilled.end(), name), 0) << name;
  }
}

}  // namespace
}  // namespace tolvenmark::transport::testing
