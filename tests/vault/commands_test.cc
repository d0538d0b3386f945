/*
 * Runs the vault commands from call to answer, against a temporary folder and an in-memory
 * keyring. Commands are coroutines that answer with JSON or an error text, and the fixture's run()
 * drives the context until that answer is there. The storage commands also take a blocking pool
 * and the data directory, which may itself be an error. The web data purge instead hands a
 * callback to the shell and waits for its report, which may come from another thread.
 */
#include "vault/commands.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/base64.h"
#include "vault/vault.h"
#include "wallet/support.h"

namespace tolvenmark::vault::commands {
namespace {

namespace asio = boost::asio;

class VaultCommands : public ::testing::Test {
 protected:
  VaultCommands() {
    // The vault key is cached for the whole process. A key left by an earlier test would be used
    // instead of the one put into this keyring.
    internal::reset_key();
    ring_->put(wallet::kVaultKeyAccount, common::base64_encode(common::Bytes(32, 3)));
  }
  ~VaultCommands() override { internal::reset_key(); }

  Answer run(asio::awaitable<Answer> command) {
    auto done = asio::co_spawn(ctx_, std::move(command), asio::use_future);
    ctx_.restart();
    ctx_.run();
    return done.get();
  }
  DataDir dir() const { return dir_.path(); }

  testing::TempDir dir_;
  testing::ScopedMemoryKeyring ring_;
  runtime::BlockingPool pool_{2};
  asio::io_context ctx_;
};

TEST_F(VaultCommands, RoundTrip) {
  EXPECT_EQ(*run(vault_list(pool_, dir())), Json::array());
  Json s = Json::parse(R"({"id":"c1","title":"T","messages":[1]})");
  EXPECT_EQ(run(vault_save(pool_, dir(), s, 0))->dump(),
            R"({"id":"c1","title":"T","model":null,"updated":0,"count":1})");
  EXPECT_EQ(*run(vault_load(pool_, dir(), "c1")), s);
  EXPECT_EQ(run(vault_list(pool_, dir()))->dump(),
            R"([{"id":"c1","title":"T","model":null,"updated":0,"count":1}])");
  EXPECT_EQ(*run(vault_remove(pool_, dir(), "c1")), Json(nullptr));
  EXPECT_EQ(*run(vault_load(pool_, dir(), "c1")), Json(nullptr));
  // Removing or loading what is not there is no failure: both answer null.
  EXPECT_EQ(*run(vault_remove(pool_, dir(), "c1")), Json(nullptr));

  EXPECT_EQ(*run(pending_load(pool_, dir())), Json::array());
  EXPECT_EQ(*run(pending_save(pool_, dir(), Json::parse("[1]"))), Json(nullptr));
  EXPECT_EQ(*run(pending_load(pool_, dir())), Json::parse("[1]"));
  EXPECT_EQ(*run(pending_save(pool_, dir(), Json::array())), Json(nullptr));
  EXPECT_EQ(*run(pending_load(pool_, dir())), Json::array());
}

TEST_F(VaultCommands, FailuresAreTexts) {
  // The directory is an expected value, so a failed lookup passes through a command and comes back
  // as its error.
  DataDir no_dir = std::unexpected(std::string("could not determine the data directory"));
  EXPECT_EQ(run(vault_list(pool_, no_dir)).error(), "could not determine the data directory");
  EXPECT_EQ(run(vault_save(pool_, no_dir, Json::object(), 0)).error(),
            "could not determine the data directory");
  EXPECT_EQ(run(vault_load(pool_, dir(), "a/b")).error(), "invalid session id");
  EXPECT_EQ(run(vault_save(pool_, dir(), Json::parse("{}"), std::nullopt)).error(),
            "session without id");
  // This shows only while no key is cached. The commands above fail before they need one, so the
  // list is the first to ask the keyring.
  ring_->fail_open("keyring is away");
  EXPECT_EQ(run(vault_list(pool_, dir())).error(), "keyring is away");
}

TEST_F(VaultCommands, PurgeWebData) {
  std::thread shell;
  auto accept = [&](std::function<void(std::expected<void, std::string>)> done) {
    // The shell answers later, from its own thread.
    shell = std::thread([done = std::move(done)] { done({}); });
  };
  EXPECT_EQ(*run(vault_purge_webdata(accept)), Json(nullptr));
  // Destroying a std::thread that is still joinable ends the process, so it is joined before
  // leaving the test.
  shell.join();
  auto refuse = [](std::function<void(std::expected<void, std::string>)> done) {
    done(std::unexpected(std::string("the web view is gone")));
    done({});  // a second report is ignored
  };
  EXPECT_EQ(run(vault_purge_webdata(refuse)).error(), "the web view is gone");
}

}  // namespace
}  // namespace tolvenmark::vault::commands
