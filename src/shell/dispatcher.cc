// The command table, the argument readers and the dispatcher.
#include "shell/dispatcher.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <cassert>
#include <cstring>
#include <exception>
#include <limits>

#include "transport/transport.h"

namespace tolvenmark::shell {
namespace {

using enum ArgType;
constexpr bool kReq = true;
constexpr bool kOpt = false;

// Each row gives the key, its type and whether it must be present. Keys are matched exactly, case
// included, and read_args checks them in this order, so the first bad one is the one reported.
constexpr ArgSpec kSetServer[] = {{"address", kString, kReq}};
constexpr ArgSpec kForce[] = {{"force", kBool, kOpt}};
constexpr ArgSpec kRestore[] = {{"mnemonic", kString, kReq}, {"force", kBool, kOpt}};
constexpr ArgSpec kInvoice[] = {{"usd", kU32, kReq},
                                {"method", kString, kOpt},
                                {"testnet", kBool, kOpt}};
constexpr ArgSpec kId[] = {{"id", kString, kReq}};
constexpr ArgSpec kOptId[] = {{"id", kString, kOpt}};
constexpr ArgSpec kImage[] = {{"image", kString, kReq}};
constexpr ArgSpec kChat[] = {
    {"model", kString, kReq},       {"messages", kAny, kReq}, {"maxTokens", kU64, kOpt},
    {"free", kBool, kOpt},          {"live", kBool, kOpt},    {"bigReply", kBool, kOpt},
    {"thinkingBudget", kU64, kOpt}, {"retry", kBool, kOpt},   {"imageSize", kString, kOpt},
    {"turn", kString, kOpt}};
constexpr ArgSpec kTurn[] = {{"turn", kString, kReq}};
constexpr ArgSpec kSmartDetect[] = {{"texts", kStringList, kReq}, {"labels", kStringList, kReq}};
constexpr ArgSpec kCoconutRedeem[] = {{"server", kString, kOpt}, {"coins", kU64, kOpt}};
constexpr ArgSpec kAppResumed[] = {{"hiddenMs", kU64, kReq}, {"force", kBool, kOpt}};
constexpr ArgSpec kPerf[] = {{"coverMs", kU64, kReq},
                             {"mixMs", kU64, kReq},
                             {"sendMs", kU64, kReq},
                             {"continuous", kBool, kReq}};
constexpr ArgSpec kUrl[] = {{"url", kString, kReq}};
constexpr ArgSpec kSaveImage[] = {{"data", kString, kReq}, {"filename", kString, kReq}};
constexpr ArgSpec kShareText[] = {{"filename", kString, kReq}, {"text", kString, kReq}};
constexpr ArgSpec kUploadBegin[] = {{"mimeType", kString, kReq}, {"totalBytes", kU64, kReq}};
constexpr ArgSpec kUploadChunk[] = {{"uploadId", kString, kReq},
                                    {"seq", kU64, kReq},
                                    {"data", kString, kReq}};
constexpr ArgSpec kUploadPipeline[] = {{"uploadId", kString, kReq}, {"chunks", kStringList, kReq}};
constexpr ArgSpec kSource[] = {{"source", kString, kReq}};
constexpr ArgSpec kVaultSave[] = {{"session", kAny, kReq}, {"updated", kU64, kOpt}};
constexpr ArgSpec kList[] = {{"list", kAny, kReq}};

// Bits that tell dispatch which handles to put into the Call; a command sees only those its row
// lists.
constexpr unsigned kAT = kApp | kTransport;
using enum Mode;

// A row's position is also its index into the entries of CommandBodies, and its mode decides which
// of the two body slots is used there. Changing a mode therefore means installing the body with
// the other setter.
constexpr CommandSpec kTable[] = {
    {"state", {}, kAT, kTask},
    {"local_state", {}, kApp, kSync},
    {"set_server", kSetServer, kAT, kTask},
    {"account_new", kForce, kApp, kSync},
    {"account_reveal", {}, kApp, kSync},
    {"account_restore", kRestore, kApp, kSync},
    {"account_delete", kForce, kApp, kSync},
    {"account_migrate_qr", {}, kApp, kSync},
    {"invoice", kInvoice, kAT, kTask},
    {"invoice_status", kId, kAT, kTask},
    {"invoice_cancel", kId, kAT, kTask},
    {"ocr_scan", kImage, kNone, kTask},
    {"pdf_text", kImage, kNone, kTask},
    {"pdf_ocr", kImage, kNone, kTask},
    {"pdf_pages", kImage, kNone, kTask},
    {"collect", {}, kAT, kTask},
    {"redeem", {}, kAT, kTask},
    {"chat", kChat, kAT, kTask},
    {"chat_kept", kTurn, kApp, kTask},
    {"chat_stored", kTurn, kAT, kTask},
    {"smart_available", {}, kApp, kSync},
    {"smart_detect", kSmartDetect, kApp, kTask},
    {"coconut_redeem", kCoconutRedeem, kAT, kTask},
    {"mixnet_route", {}, kAT, kTask},
    {"mixnet_ping", {}, kAT, kTask},
    {"cancel_chat", {}, kTransport, kSync},
    {"app_resumed", kAppResumed, kAT, kTask},
    {"list_entry_gateways", {}, kTransport, kTask},
    {"set_entry_gateway", kOptId, kAT, kTask},
    {"set_mixnet_perf", kPerf, kTransport, kTask},
    {"open_external", kUrl, kApp, kSync},
    {"save_image", kSaveImage, kNone, kTask},
    {"share_text", kShareText, kNone, kTask},
    {"upload_begin", kUploadBegin, kAT, kTask},
    {"upload_chunk", kUploadChunk, kAT, kTask},
    {"upload_pipeline", kUploadPipeline, kAT, kTask},
    {"pick_image", kSource, kNone, kTask},
    {"open_account_security", {}, kNone, kSync},
    {"vault_list", {}, kApp, kTask},
    {"vault_load", kId, kApp, kTask},
    {"vault_save", kVaultSave, kApp, kTask},
    {"vault_remove", kId, kAT, kTask},
    {"vault_purge_webdata", {}, kView, kTask},
    {"pending_load", {}, kApp, kTask},
    {"pending_save", kList, kApp, kTask},
};
// Adding or removing a row stops the build here until the count is updated. CommandBodies indexes
// this table by the positions of its own entries, so the two sizes must agree.
static_assert(std::size(kTable) == 45);

// Returns the table size for an unknown name, which callers test as "not found". Lengths are
// compared first, so memcmp never reads past either name.
std::size_t index_of(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    const auto& n = kTable[i].name;
    if (n.size() == name.size() && std::memcmp(n.data(), name.data(), n.size()) == 0)
      return i;
  }
  return std::size(kTable);
}

// Worded to follow "expected " in the messages of read_args.
std::string_view type_name(ArgType t) {
  switch (t) {
    case kString:
      return "a string";
    case kU32:
      return "an unsigned 32-bit integer";
    case kU64:
      return "an unsigned 64-bit integer";
    case kBool:
      return "a boolean";
    case kStringList:
      return "a list of strings";
    case kAny:
      return "a JSON value";
  }
  return "a value";
}

// A whole number that is not negative (parsed text gives unsigned, values
// built in code may carry a signed type).
bool is_whole_unsigned(const Json& v) {
  // Tested first because a value above the signed 64-bit maximum would not survive the signed read
  // below. A floating-point value such as 5.0 is refused.
  if (v.is_number_unsigned())
    return true;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0;
}

bool has_type(const Json& v, ArgType t) {
  switch (t) {
    case kString:
      return v.is_string();
    case kU32:
      // 4294967295 passes and 4294967296 does not, so the narrowing cast in Args::u32 loses
      // nothing.
      return is_whole_unsigned(v) &&
             v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
    case kU64:
      return is_whole_unsigned(v);
    case kBool:
      return v.is_boolean();
    case kStringList:
      if (!v.is_array())
        return false;
      // An empty list passes; a single element that is not a string rejects the whole list.
      for (const auto& e : v) {
        if (!e.is_string())
          return false;
      }
      return true;
    case kAny:
      return true;
  }
  return false;
}

// Arguments that are not an object, such as null, behave as if no key were given. The pointer
// leads into values and is good only while that object is alive and unchanged.
const Json* member(const Json& values, std::string_view key) {
  if (!values.is_object())
    return nullptr;
  auto it = values.find(key);
  return it == values.end() ? nullptr : &*it;
}

// Answers once: a second answer is dropped, and a responder that was never
// called answers with a failure when the last copy goes away.
class OnceResponder {
 public:
  // Copies share one State, so whichever copy answers first settles it for all of them.
  explicit OnceResponder(Responder r) : state_(std::make_shared<State>(std::move(r))) {}
  void operator()(Answer a) const { state_->answer(std::move(a)); }

 private:
  struct State {
    explicit State(Responder r) : respond(std::move(r)) {}
    // Runs when the last copy goes, which also covers a task discarded before it finished. The
    // responder is called inside a destructor here, so an exception leaving it would terminate the
    // program.
    ~State() {
      if (!answered.exchange(true))
        respond(std::unexpected(std::string("command ended without an answer")));
    }
    void answer(Answer a) {
      // The exchange tests and sets in one step, so two threads answering at once cannot both find
      // the flag unset.
      if (!answered.exchange(true))
        respond(std::move(a));
    }
    Responder respond;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace

std::span<const CommandSpec> command_table() {
  return kTable;
}

const CommandSpec* find_command(std::string_view name) {
  std::size_t i = index_of(name);
  return i < std::size(kTable) ? &kTable[i] : nullptr;
}

// True for a catch-all argument given as null, since read_args keeps that one; nulls of other
// types were dropped and count as absent.
bool Args::has(std::string_view key) const {
  return member(values_, key) != nullptr;
}
// The key must be present, because the pointer is used without a test: call this for a required
// argument or after has(). The type was already checked by read_args against the command's row, so
// the getter must match that row.
std::string Args::string(std::string_view key) const {
  return member(values_, key)->get<std::string>();
}
std::optional<std::string> Args::opt_string(std::string_view key) const {
  if (!has(key))
    return std::nullopt;
  return string(key);
}
std::uint32_t Args::u32(std::string_view key) const {
  return static_cast<std::uint32_t>(member(values_, key)->get<std::uint64_t>());
}
std::uint64_t Args::u64(std::string_view key) const {
  return member(values_, key)->get<std::uint64_t>();
}
std::optional<std::uint64_t> Args::opt_u64(std::string_view key) const {
  if (!has(key))
    return std::nullopt;
  return u64(key);
}
bool Args::boolean(std::string_view key) const {
  return member(values_, key)->get<bool>();
}
std::optional<bool> Args::opt_bool(std::string_view key) const {
  if (!has(key))
    return std::nullopt;
  return boolean(key);
}
std::vector<std::string> Args::strings(std::string_view key) const {
  return member(values_, key)->get<std::vector<std::string>>();
}
// Returns a copy, and a null value when the key is absent, so a missing argument and an explicit
// null look the same here.
Json Args::any(std::string_view key) const {
  const Json* v = member(values_, key);
  return v != nullptr ? *v : Json();
}

// Moves the value out to spare copying a large one. The key stays behind with a null value, so
// has() remains true but a second take() yields null.
Json Args::take(std::string_view key) {
  auto it = values_.find(key);
  return it != values_.end() ? std::move(*it) : Json();
}

// Builds a new object holding just the declared keys, so extra keys from the page are silently
// dropped and never reach a body. For invoice, a usd of -5 gives "invalid args `usd` for command
// `invoice`: expected an unsigned 32-bit integer".
std::expected<Args, std::string> read_args(const CommandSpec& command, const Json& raw) {
  Json out = Json::object();
  for (const ArgSpec& a : command.args) {
    const Json* v = member(raw, a.key);
    auto fail = [&](std::string_view why) {
      return std::unexpected(
          fmt::format("invalid args `{}` for command `{}`: {}", a.key, command.name, why));
    };
    if (v == nullptr) {
      if (a.required)
        return fail(fmt::format("missing required key {}", a.key));
      continue;
    }
    // Null means "not given"; only the catch-all type passes it on.
    if (v->is_null() && a.type != kAny) {
      // An optional null is left out of the result, so the opt_ readers return nullopt for it just
      // as for a missing key.
      if (a.required)
        return fail(fmt::format("expected {}, found null", type_name(a.type)));
      continue;
    }
    if (!has_type(*v, a.type))
      return fail(fmt::format("expected {}", type_name(a.type)));
    out[std::string(a.key)] = *v;
  }
  return Args(std::move(out));
}

// Gives each entry a placeholder in the slot its mode uses, so dispatch can call the body without
// testing for null. The filled flag stays false, which is how unfilled() tells placeholders from
// installed bodies.
CommandBodies::CommandBodies() {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (kTable[i].mode == Mode::kSync) {
      entries_[i].sync = [](const Call&) -> Answer {
        return std::unexpected(std::string(kNotAvailable));
      };
    } else {
      entries_[i].task = [](Call) -> boost::asio::awaitable<Answer> {
        co_return std::unexpected(std::string(kNotAvailable));
      };
    }
  }
}

void CommandBodies::set_sync(std::string_view name, SyncBody body) {
  std::size_t i = index_of(name);
  // An unknown name yields an index past the end, and a body stored in the slot of the other mode
  // would never be called by dispatch.
  assert(i < entries_.size() && kTable[i].mode == Mode::kSync);
  entries_[i].sync = std::move(body);
  entries_[i].filled = true;
}

void CommandBodies::set_task(std::string_view name, TaskBody body) {
  std::size_t i = index_of(name);
  assert(i < entries_.size() && kTable[i].mode == Mode::kTask);
  entries_[i].task = std::move(body);
  entries_[i].filled = true;
}

// Null for an unknown name or a command of the other mode. The pointer leads into this object, so
// it must not be kept longer than the object lives.
const SyncBody* CommandBodies::sync(std::string_view name) const {
  std::size_t i = index_of(name);
  return i < entries_.size() && entries_[i].sync ? &entries_[i].sync : nullptr;
}

const TaskBody* CommandBodies::task(std::string_view name) const {
  std::size_t i = index_of(name);
  return i < entries_.size() && entries_[i].task ? &entries_[i].task : nullptr;
}

std::vector<std::string_view> CommandBodies::unfilled() const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].filled)
      out.push_back(kTable[i].name);
  }
  return out;
}

// The application handle is not owned and must stay valid while commands use it; the transport is
// shared, so a call that received it keeps it alive.
Dispatcher::Dispatcher(CommandBodies bodies,
                       boost::asio::any_io_executor executor,
                       App* app,
                       std::shared_ptr<transport::Transport> transport)
    : bodies_(std::move(bodies)),
      executor_(std::move(executor)),
      app_(app),
      transport_(std::move(transport)) {}

// Returns false only for an unknown name, and then the responder has not been called, so the
// caller must answer. Otherwise the result is true, even for bad arguments or a failing body, and
// the outcome arrives through the responder: before the return for a sync command, possibly later
// for a task.
bool Dispatcher::dispatch(std::string_view name,
                          const Json& args,
                          std::shared_ptr<WebView> view,
                          Responder respond) const {
  const CommandSpec* command = find_command(name);
  if (command == nullptr)
    return false;

  Call call;
  call.command = std::string(command->name);
  if (command->supplied & kApp)
    call.app = app_;
  if (command->supplied & kTransport)
    call.transport = transport_;
  if (command->supplied & kView)
    call.view = std::move(view);
  // Wrapped before anything can fail, so every path from here on ends in one answer.
  OnceResponder once(std::move(respond));

  if (command->mode == Mode::kSync) {
    // Sync commands read their arguments and run on the calling thread, which waits for the body
    // to finish.
    auto read = read_args(*command, args);
    if (!read) {
      once(std::unexpected(read.error()));
      return true;
    }
    call.args = std::move(*read);
    try {
      once((*bodies_.sync(command->name))(call));
    } catch (const std::exception& e) {
      once(std::unexpected(std::string(e.what())));
    }
    return true;
  }

  // The coroutine keeps this pointer into bodies_, so the dispatcher must outlive the tasks it has
  // started.
  const TaskBody* body = bodies_.task(command->name);
  // The arguments are copied because the caller's reference may be gone by the time the coroutine
  // runs. The captures live in the lambda, which co_spawn keeps until the coroutine ends, and it
  // is mutable so that they can be cleared and moved from.
  boost::asio::co_spawn(
      executor_,
      [command, body, args = Json(args), call = std::move(call),
       once]() mutable -> boost::asio::awaitable<void> {
        auto read = read_args(*command, args);
        // The arguments are read; a long conversation in them is not kept
        // twice while the command runs.
        args = Json();
        if (!read) {
          once(std::unexpected(read.error()));
          co_return;
        }
        call.args = std::move(*read);
        // The call is moved into the body's own parameter, so its arguments and handles stay valid
        // across the body's suspensions.
        once(co_await (*body)(std::move(call)));
      },
      [once](std::exception_ptr e) {
        // No exception means the coroutine ran to its end and has already answered.
        if (!e)
          return;
        // Rethrowing is how the exception's type and text are recovered from the pointer. Without
        // this handler a throwing body would still be answered, but only with the general text
        // from OnceResponder.
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          once(std::unexpected(std::string(ex.what())));
        } catch (...) {
          once(std::unexpected(std::string("command failed")));
        }
      });
  return true;
}

// The text for a name that dispatch refused by returning false.
std::string unknown_command_error(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

}  // namespace tolvenmark::shell
