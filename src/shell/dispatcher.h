// The page's command surface: the fixed table of 45 commands, the argument
// readers, and the dispatcher that runs a body at once or as a task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace tolvenmark::transport {
class Transport;
}

namespace tolvenmark::shell {

// A command's answer: a JSON value for the page, or the failure text.
using Answer = std::expected<Json, std::string>;

inline constexpr std::string_view kNotAvailable = "not available in this build";

enum class ArgType { kString, kU32, kU64, kBool, kStringList, kAny };
enum class Mode { kSync, kTask };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool required;
};

// What the shell supplies besides the page's arguments.
enum Supplied : unsigned {
  kNone = 0,
  kApp = 1,
  kTransport = 2,
  kView = 4,
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  unsigned supplied;
  Mode mode;
};

// The table in the order the program declares it.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// Arguments after reading: every required one is present with its type, and
// an optional one that was absent or null is simply not there.
class Args {
 public:
  explicit Args(Json values) : values_(std::move(values)) {}
  bool has(std::string_view key) const;
  std::string string(std::string_view key) const;
  std::optional<std::string> opt_string(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  Json any(std::string_view key) const;
  // The value itself, moved out: a long conversation is not copied again.
  Json take(std::string_view key);
  const Json& values() const { return values_; }

 private:
  Json values_;
};

// Reads `raw` against the command's argument list; the error is the page's
// argument-error text.
std::expected<Args, std::string> read_args(const CommandSpec& command, const Json& raw);

// One invocation as a body sees it; only the values its row supplies are set.
struct Call {
  std::string command;
  Args args{Json::object()};
  App* app = nullptr;
  std::shared_ptr<transport::Transport> transport;
  std::shared_ptr<WebView> view;
};

using SyncBody = std::function<Answer(const Call&)>;
using TaskBody = std::function<boost::asio::awaitable<Answer>(Call)>;

// The bodies by command name. Every command starts out answering
// kNotAvailable; later areas install theirs.
class CommandBodies {
 public:
  CommandBodies();
  void set_sync(std::string_view name, SyncBody body);
  void set_task(std::string_view name, TaskBody body);
  const SyncBody* sync(std::string_view name) const;
  const TaskBody* task(std::string_view name) const;
  // Names still routed to the placeholder.
  std::vector<std::string_view> unfilled() const;

 private:
  struct Entry {
    SyncBody sync;
    TaskBody task;
    bool filled = false;
  };
  std::array<Entry, 45> entries_;
};

// The shell's own small commands: smart_available, cancel_chat,
// open_external, open_account_security.
void install_shell_bodies(CommandBodies& bodies);

// Called exactly once per handled invocation, from the dispatching thread
// (synchronous commands) or a runtime worker (task commands).
using Responder = std::function<void(Answer)>;

class Dispatcher {
 public:
  Dispatcher(CommandBodies bodies,
             boost::asio::any_io_executor executor,
             App* app,
             std::shared_ptr<transport::Transport> transport);

  // False when the name is not in the table: nothing runs and `respond` is
  // not called; the shell answers with unknown_command_error().
  bool dispatch(std::string_view name,
                const Json& args,
                std::shared_ptr<WebView> view,
                Responder respond) const;

 private:
  CommandBodies bodies_;
  boost::asio::any_io_executor executor_;
  App* app_;
  std::shared_ptr<transport::Transport> transport_;
};

std::string unknown_command_error(std::string_view name);

}  // namespace tolvenmark::shell
