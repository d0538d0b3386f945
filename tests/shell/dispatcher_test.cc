// The command table, argument rules and the answer-once contract.
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/transport.h"

namespace tolvenmark::shell {
namespace {

namespace asio = boost::asio;

// An application with no directories that accepts every event. The tests here mostly need its
// address, to check which commands are handed it.
class NullApp : public App {
 public:
  bool emit(std::string_view, const Json&) override { return true; }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return std::unexpected(std::string("unknown path"));
  }
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    return std::unexpected(std::string("unknown path"));
  }
};

// Reports success at once, before the call returns, so nothing is left waiting on it.
class NullView : public WebView {
 public:
  void clear_browsing_data(std::function<void(std::expected<void, std::string>)> done) override {
    done({});
  }
};

// Every body records the call it received and answers {"reached": name}.
struct Fixture {
  // Members are destroyed in reverse order, so the dispatcher goes before the executor,
  // application and transport it was given.
  asio::io_context io;
  NullApp app;
  std::shared_ptr<transport::Transport> transport = std::make_shared<transport::Transport>();
  std::vector<Call> calls;
  std::unique_ptr<Dispatcher> dispatcher;

  // With recording on, every row of the table gets a body that answers. With it off, only the
  // shell bodies are installed and the other commands keep their placeholder.
  explicit Fixture(bool recording = true) {
    CommandBodies bodies;
    if (recording) {
      for (const auto& row : command_table()) {
        // An owned copy, captured by value, so each body keeps its own name after the loop has
        // moved on. The bodies also capture this, so the fixture must stay where it was built.
        std::string name(row.name);
        if (row.mode == Mode::kSync) {
          bodies.set_sync(name, [this, name](const Call& c) -> Answer {
            calls.push_back(c);
            return Json{{"reached", name}};
          });
        } else {
          // The coroutine reads its captures from the stored closure, which has to outlive the
          // task. The call is taken by value so that it lives in the coroutine's own frame.
          bodies.set_task(name, [this, name](Call c) -> asio::awaitable<Answer> {
            calls.push_back(c);
            co_return Json{{"reached", name}};
          });
        }
      }
    } else {
      install_shell_bodies(bodies);
    }
    dispatcher =
        std::make_unique<Dispatcher>(std::move(bodies), io.get_executor(), &app, transport);
  }

  // Dispatches and runs the runtime until quiet; returns every answer given.
  std::vector<Answer> invoke(std::string_view name,
                             const Json& args,
                             bool* handled = nullptr,
                             std::shared_ptr<WebView> view = nullptr) {
    // The callback refers to this local vector, which is valid because the loop below runs until
    // no work is left before the function returns.
    std::vector<Answer> answers;
    bool h = dispatcher->dispatch(name, args, view, [&](Answer a) { answers.push_back(a); });
    if (handled)
      *handled = h;
    // An io_context that has run out of work stays stopped. Without the restart, a second invoke
    // on the same fixture would run nothing and its task would go unanswered.
    io.restart();
    io.run();
    return answers;
  }
};

// The set drops repeats, so a size of 45 together with a last index of 44 means that no name
// occurs twice. Ten commands are synchronous and the other 35 are tasks.
TEST(DispatcherTest, TableHasTheFortyFiveCommandsOnce) {
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& c : command_table()) {
    names.insert(c.name);
    sync += c.mode == Mode::kSync;
  }
  EXPECT_EQ(names.size(), 45u);
  EXPECT_EQ(sync, 10);
  EXPECT_EQ(command_table()[0].name, "state");
  EXPECT_EQ(command_table()[44].name, "pending_save");
}

TEST(DispatcherTest, ArgumentsReachTheBodyOrFailWithTheArgumentError) {
  // Held in 64 bits so that adding one gives 4294967296 instead of wrapping to 0, which would be a
  // valid amount.
  const std::uint64_t u32max = 4294967295u;
  struct Case {
    std::string command;
    Json args;
    std::string error_key;  // empty: the body is reached
  } cases[] = {
      {"state", Json::object(), ""},
      {"state", Json(nullptr), ""},  // no object: nothing to read, nothing required
      {"set_server", {{"address", "x"}}, ""},
      {"set_server", {{"address", 5}}, "address"},
      {"set_server", Json::object(), "address"},
      {"set_server", {{"address", nullptr}}, "address"},
      {"account_new", Json::object(), ""},
      {"account_new", {{"force", nullptr}}, ""},
      {"account_new", {{"force", "yes"}}, "force"},
      {"account_restore", {{"force", true}}, "mnemonic"},
      {"invoice", {{"usd", u32max}}, ""},
      {"invoice", {{"usd", u32max + 1}}, "usd"},
      {"invoice", {{"usd", 5.0}}, "usd"},
      {"invoice", {{"usd", 5}, {"method", 1}}, "method"},
      {"chat", {{"model", "m"}, {"messages", nullptr}}, ""},  // any value passes, null too
      {"chat", {{"model", "m"}}, "messages"},
      {"chat", {{"model", "m"}, {"messages", Json::array()}, {"maxTokens", -1}}, "maxTokens"},
      {"chat", {{"model", "m"}, {"messages", Json::array()}, {"max_tokens", -1}}, ""},  // ignored
      {"smart_detect", {{"texts", {"a"}}, {"labels", Json::array()}}, ""},
      {"smart_detect", {{"texts", {"a", 1}}, {"labels", Json::array()}}, "texts"},
      {"app_resumed", Json::object(), "hiddenMs"},
      {"app_resumed", {{"hiddenMs", 0}}, ""},
      {"set_entry_gateway", Json::object(), ""},
      {"set_entry_gateway", {{"id", nullptr}}, ""},
      {"set_mixnet_perf", {{"coverMs", 1}, {"mixMs", 1}, {"sendMs", 1}}, "continuous"},
      {"set_mixnet_perf", {{"coverMs", 1}, {"mixMs", 1}, {"sendMs", 1}, {"continuous", false}}, ""},
      {"upload_chunk", {{"uploadId", "u"}, {"seq", 1}, {"data", "AA=="}}, ""},
      {"upload_pipeline", {{"uploadId", "u"}, {"chunks", "AA=="}}, "chunks"},
      {"vault_save", {{"session", Json::object()}, {"updated", "123"}}, "updated"},
      {"pending_save", Json::object(), "list"},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, so the number of recorded calls shows whether this command alone
    // reached its body.
    Fixture f;
    auto answers = f.invoke(c.command, c.args);
    ASSERT_EQ(answers.size(), 1u) << c.command << " " << c.args.dump();
    if (c.error_key.empty()) {
      ASSERT_TRUE(answers[0]) << c.command << " " << c.args.dump() << ": " << answers[0].error();
      EXPECT_EQ((*answers[0])["reached"], c.command);
      ASSERT_EQ(f.calls.size(), 1u);
    } else {
      ASSERT_FALSE(answers[0]) << c.command << " " << c.args.dump();
      // Only the start is compared: the argument and command names are fixed here, while the
      // reason that follows is free to change.
      EXPECT_TRUE(answers[0].error().starts_with("invalid args `" + c.error_key +
                                                 "` for command `" + c.command + "`"))
          << answers[0].error();
      EXPECT_TRUE(f.calls.empty()) << c.command;
    }
  }
}

// An optional argument sent as null reads the same as one left out: thinkingBudget and live both
// come back empty. The second half checks that each body gets only the handles its command needs,
// even when the caller supplied more.
TEST(DispatcherTest, ReadValuesAndSuppliedHandles) {
  Fixture f;
  f.invoke("chat", {{"model", "m"},
                    {"messages", {{{"role", "user"}}}},
                    {"maxTokens", 4096},
                    {"free", true},
                    {"thinkingBudget", nullptr},
                    {"imageSize", "1024x1024"}});
  f.invoke("cancel_chat", Json::object());
  f.invoke("open_account_security", Json::object());
  auto view = std::make_shared<NullView>();
  f.invoke("vault_purge_webdata", Json::object(), nullptr, view);
  f.invoke("vault_list", Json::object(), nullptr, view);
  ASSERT_EQ(f.calls.size(), 5u);
  // The reference is taken after the last invoke, because adding another call could move the
  // vector's contents.
  const Call& chat = f.calls[0];
  EXPECT_EQ(chat.args.string("model"), "m");
  EXPECT_EQ(chat.args.any("messages")[0]["role"], "user");
  EXPECT_EQ(chat.args.opt_u64("maxTokens"), 4096u);
  EXPECT_EQ(chat.args.opt_bool("free"), true);
  EXPECT_EQ(chat.args.opt_bool("live"), std::nullopt);
  EXPECT_EQ(chat.args.opt_u64("thinkingBudget"), std::nullopt);
  EXPECT_EQ(chat.args.opt_string("imageSize"), "1024x1024");
  EXPECT_EQ(chat.app, &f.app);
  EXPECT_EQ(chat.transport, f.transport);
  EXPECT_EQ(f.calls[1].app, nullptr);  // cancel_chat gets only the transport
  EXPECT_EQ(f.calls[1].transport, f.transport);
  EXPECT_EQ(f.calls[2].transport, nullptr);
  EXPECT_EQ(f.calls[3].view, view);  // only the purge gets the calling view
  EXPECT_EQ(f.calls[3].app, nullptr);
  EXPECT_EQ(f.calls[4].view, nullptr);
  EXPECT_EQ(f.calls[4].app, &f.app);
}

// Near misses in case, length and trailing space must not match. An unhandled name gets no answer
// from the dispatcher, so the caller has to produce the error itself.
TEST(DispatcherTest, UnknownNamesAreNotHandled) {
  Fixture f;
  for (const char* name : {"Cancel_chat", "cancel_cha", "cancel_chat ", "", "state2", "STATE"}) {
    // Starts as true so that the check proves the dispatcher reported false.
    bool handled = true;
    auto answers = f.invoke(name, Json::object(), &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_TRUE(answers.empty()) << name;
  }
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(unknown_command_error("nope"), "Command nope not found");
}

TEST(DispatcherTest, FailingTaskBodiesAreAnsweredOnce) {
  asio::io_context io;
  NullApp app;
  CommandBodies bodies;
  // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
  // it the exception would leave the call itself and not the running task.
  bodies.set_task("vault_list", [](Call) -> asio::awaitable<Answer> {
    throw std::runtime_error("disk on fire");
    co_return Json();
  });
  bodies.set_task("vault_load", [](Call) -> asio::awaitable<Answer> {
    co_return std::unexpected(std::string("no such conversation"));
  });
  bodies.set_sync("local_state", [](const Call&) -> Answer { throw std::runtime_error("boom"); });
  Dispatcher d(std::move(bodies), io.get_executor(), &app, nullptr);
  std::vector<Answer> answers;
  auto record = [&](Answer a) { answers.push_back(std::move(a)); };
  d.dispatch("vault_list", Json::object(), nullptr, record);
  d.dispatch("vault_load", {{"id", "a"}}, nullptr, record);
  d.dispatch("local_state", Json::object(), nullptr, record);
  d.dispatch("vault_remove", {{"id", "a"}}, nullptr, record);  // still the placeholder
  io.run();
  ASSERT_EQ(answers.size(), 4u);
  // The test does not fix the order in which tasks and synchronous bodies answer, so errors are
  // compared as a multiset, which still notices one delivered twice.
  std::multiset<std::string> errors;
  for (auto& a : answers) {
    ASSERT_FALSE(a);
    errors.insert(a.error());
  }
  EXPECT_EQ(errors, (std::multiset<std::string>{"disk on fire", "no such conversation", "boom",
                                                std::string(kNotAvailable)}));
}

TEST(DispatcherTest, UnfinishedTaskIsStillAnswered) {
  // Declared outside the inner scope because the answer arrives while that scope is being torn
  // down, and the callback still writes here.
  std::vector<Answer> answers;
  {
    asio::io_context io;
    NullApp app;
    CommandBodies bodies;
    Dispatcher d(std::move(bodies), io.get_executor(), &app, nullptr);
    // The loop is never run, so the task is queued but does not start. Its answer has to come from
    // the cleanup when the queued work is destroyed.
    d.dispatch("state", Json::object(), nullptr, [&](Answer a) { answers.push_back(a); });
    // The runtime goes away before the task ran.
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0]);
}

// A null answer from cancel_chat is still a success, unlike the last two commands, which return
// errors. The "state" command shows that a row with no body installed reports itself as not
// available.
TEST(DispatcherTest, ShellBodies) {
  Fixture f(/*recording=*/false);
  auto a = f.invoke("smart_available", Json::object());
  ASSERT_TRUE(a[0]);
  EXPECT_EQ(*a[0], Json(false));
  a = f.invoke("cancel_chat", Json::object());
  ASSERT_TRUE(a[0]);
  EXPECT_TRUE(a[0]->is_null());
  a = f.invoke("open_account_security", Json::object());
  EXPECT_EQ(a[0].error(), "the native account-security screen is iOS-only");
  a = f.invoke("state", Json::object());
  EXPECT_EQ(a[0].error(), kNotAvailable);
}

TEST(DispatcherTest, PlaceholdersListWhatLaterAreasFill) {
  CommandBodies bodies;
  EXPECT_EQ(bodies.unfilled().size(), 45u);
  install_shell_bodies(bodies);
  auto left = bodies.unfilled();
  // The shell fills 4 of the 45 rows, leaving 41. Filling another command there means changing
  // this count and the list below.
  EXPECT_EQ(left.size(), 41u);
  for (auto n : {"smart_available", "cancel_chat", "open_external", "open_account_security"}) {
    EXPECT_EQ(std::count(left.begin(), left.end(), n), 0) << n;
  }
}

}  // namespace
}  // namespace tolvenmark::shell
