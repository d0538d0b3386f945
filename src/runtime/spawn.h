// Spawning detached coroutines, join handles, and the process-wide panic hook.
// A panic is an exception that escapes a task (or reaches std::terminate).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

#include "runtime/select.h"

namespace tolvenmark::runtime {

// An unrecoverable fault raised on purpose. A fixed text is the panic's
// message; a formatted one is reported but counts as no message, as for any
// payload that is not a fixed text.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const char* fixed_text,
                 std::source_location where = std::source_location::current())
      : std::runtime_error(fixed_text), where_(where), fixed_(true) {}
  static Panic formatted(std::string text,
                         std::source_location where = std::source_location::current()) {
    return Panic(std::move(text), where);
  }
  const std::source_location& where() const { return where_; }
  bool has_fixed_text() const { return fixed_; }

 private:
  Panic(std::string text, std::source_location where)
      : std::runtime_error(text), where_(where), fixed_(false) {}
  std::source_location where_;
  bool fixed_;
};

struct PanicInfo {
  std::optional<std::string> location;  // "file:line:column"
  std::string message;                  // the fixed text, else empty
  std::string payload;                  // whatever text the exception carries
};

PanicInfo panic_info(std::exception_ptr e);

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook currently installed (initially: report on standard error).
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);
void report_panic(const PanicInfo& info);
// Routes std::terminate with an active exception through report_panic before
// the previous terminate handler runs. Installed once.
void install_terminate_hook();

namespace detail {
struct JoinState;
}

// Awaits a spawned task or aborts it. Dropping the handle detaches the task.
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState> s) : state_(std::move(s)) {}

  bool is_finished() const;
  // Delivers terminal cancellation to the task at its current waiting point.
  void abort() const;

  class JoinEvent {
   public:
    using Output = bool;  // true: ended normally; false: by exception or abort
    explicit JoinEvent(std::shared_ptr<detail::JoinState> s) : state_(std::move(s)) {}
    JoinEvent(JoinEvent&& o) noexcept;
    JoinEvent& operator=(JoinEvent&&) = delete;
    ~JoinEvent();
    std::optional<Output> poll(const WakerPtr& w);

   private:
    std::shared_ptr<detail::JoinState> state_;
    std::uint64_t id_ = 0;
  };

  JoinEvent join_event() const { return JoinEvent(state_); }
  asio::awaitable<bool> join() const { return wait(join_event()); }

 private:
  std::shared_ptr<detail::JoinState> state_;
};

// Runs `task` detached on its own strand of `ex`. An exception escaping it is
// reported through the panic hook (cancellation after abort() is not).
JoinHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);

// Lets other ready work run before continuing.
asio::awaitable<void> yield_now();

}  // namespace tolvenmark::runtime
