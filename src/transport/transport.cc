// Transport state, its small operations and the chat-server address check.
#include "transport/transport.h"

#include "common/log.h"
#include "mixnet/packets/recipient.h"

namespace tolvenmark::transport {
namespace {

// Decodes the code point that ends at `end` (exclusive); returns its length.
std::size_t last_code_point(std::string_view s, char32_t& cp) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, spanning at most four bytes,
  // so a long run of malformed bytes is not walked to its start. `s` must not be empty, or the
  // index wraps round.
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
         s.size() - start < 4) {
    --start;
  }
  std::size_t len = s.size() - start;
  unsigned char b0 = static_cast<unsigned char>(s[start]);
  // The length found by stepping back must agree with the lead byte. U+3000 is E3 80 80: len is 3,
  // and (0x3 << 12) | 0 | 0 gives 0x3000.
  if (len == 1 && b0 < 0x80) {
    cp = b0;
  } else if (len == 2 && (b0 & 0xE0) == 0xC0) {
    cp = ((b0 & 0x1F) << 6) | (s[start + 1] & 0x3F);
  } else if (len == 3 && (b0 & 0xF0) == 0xE0) {
    cp = ((b0 & 0x0F) << 12) | ((s[start + 1] & 0x3F) << 6) | (s[start + 2] & 0x3F);
  } else {
    cp = 0xFFFD;  // anything else is not white space
  }
  return len;
}

std::size_t first_code_point(std::string_view s, char32_t& cp) {
  unsigned char b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // A sequence cut off by the end of the text fails the size test and ends as 0xFFFD, so nothing
  // past the view is read. C2 85 gives (0x02 << 6) | 0x05 = 0x85.
  if ((b0 & 0xE0) == 0xC0 && s.size() >= 2) {
    cp = ((b0 & 0x1F) << 6) | (s[1] & 0x3F);
    return 2;
  }
  if ((b0 & 0xF0) == 0xE0 && s.size() >= 3) {
    cp = ((b0 & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    return 3;
  }
  cp = 0xFFFD;
  return 1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  char32_t cp = 0;
  while (!text.empty()) {
    std::size_t n = first_code_point(text, cp);
    if (!is_white_space(cp))
      break;
    // Removes a whole character at a time, so a multi-byte space is never split. The result is a
    // view into the caller's buffer and must not outlive it.
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t n = last_code_point(text, cp);
    if (!is_white_space(cp))
      break;
    text.remove_suffix(n);
  }
  return text;
}

void Transport::set_progress_sink(ProgressSink sink) {
  std::lock_guard l(sink_mutex_);
  sink_ = std::move(sink);
}

void Transport::phase(std::string_view step, std::string_view detail) {
  // The sink runs with the mutex held, so once set_progress_sink returns, the sink it replaced is
  // no longer running.
  std::lock_guard l(sink_mutex_);
  if (sink_)
    sink_(step, detail);
}

void Transport::mark_dead() {
  // Flag and gateway change in two steps: a reader in between can see connected() false while
  // active_gateway() still gives the old identity.
  connected_.store(false);
  std::lock_guard l(active_gateway_mutex_);
  active_gateway_.reset();
}

bool Transport::try_begin_rebuild() {
  bool expected = false;
  // The strong form does not fail spuriously, so false means the flag was already set. Whoever
  // gets true has to call end_rebuild, or later attempts keep failing.
  return rebuilding_.compare_exchange_strong(expected, true);
}

std::optional<std::string> Transport::active_gateway() const {
  std::lock_guard l(active_gateway_mutex_);
  return active_gateway_;
}

void Transport::set_active_gateway(std::string identity) {
  std::lock_guard l(active_gateway_mutex_);
  active_gateway_ = std::move(identity);
}

boost::asio::awaitable<ClientSlot> Transport::lock_client_slot() {
  co_return co_await client_.lock();
}

boost::asio::awaitable<void> Transport::drop_client() {
  // Waking comes before locking because an exchange holds the slot while it waits for replies;
  // otherwise this lock could wait until that exchange's deadline.
  cancel_.notify_waiters();
  auto slot = co_await client_.lock();
  auto client = std::move(*slot);
  // The slot stays locked until the old client is gone, so nothing can
  // connect a new one in between.
  if (client)
    co_await client->disconnect();
  client.reset();
  mark_dead();
}

boost::asio::awaitable<OpGuard> Transport::begin_op() {
  co_return co_await op_.lock();
}

std::optional<OpGuard> Transport::try_begin_op() {
  return op_.try_lock();
}

MixPerf Transport::perf() const {
  std::lock_guard l(perf_mutex_);
  return perf_;
}

bool Transport::store_perf(const MixPerf& perf) {
  std::lock_guard l(perf_mutex_);
  // Comparing and storing under one lock keeps the answer true to the values actually replaced.
  if (perf_ == perf)
    return false;
  perf_ = perf;
  return true;
}

boost::asio::awaitable<std::optional<std::string>> Transport::entry_gateway_choice() {
  // The temporary guard lives to the end of the statement, so the value is read while the lock is
  // held.
  co_return *co_await entry_gateway_.lock();
}

boost::asio::awaitable<void> Transport::store_entry_gateway(std::optional<std::string> id) {
  auto g = co_await entry_gateway_.lock();
  *g = std::move(id);
}

boost::asio::awaitable<DirectorySlot> Transport::lock_directory() {
  co_return co_await directory_.lock();
}

boost::asio::awaitable<std::optional<std::pair<std::string, Json>>> Transport::pending_chat() {
  co_return *co_await pending_chat_.lock();
}

boost::asio::awaitable<void> Transport::set_pending_chat(std::string key, Json request) {
  auto g = co_await pending_chat_.lock();
  g->emplace(std::move(key), std::move(request));
}

boost::asio::awaitable<void> Transport::clear_pending_chat(std::string key) {
  auto g = co_await pending_chat_.lock();
  // If "a" has since been replaced by "b", a late clear for "a" leaves "b" in place.
  if (*g && (*g)->first == key)
    g->reset();
}

boost::asio::awaitable<std::optional<StagedDownload>> Transport::take_staged_download(
    std::string key) {
  auto g = co_await staged_.lock();
  if (!*g || (*g)->key != key)
    co_return std::nullopt;
  std::optional<StagedDownload> out = std::move(*g);
  // Moving out leaves the optional engaged with a moved-from value; the reset is what makes a
  // second take with the same key return none.
  g->reset();
  co_return out;
}

boost::asio::awaitable<void> Transport::set_staged_download(StagedDownload staged) {
  auto g = co_await staged_.lock();
  *g = std::move(staged);
}

boost::asio::awaitable<std::optional<Json>> Transport::cached_models() {
  co_return *co_await models_.lock();
}

boost::asio::awaitable<void> Transport::set_cached_models(Json value) {
  auto g = co_await models_.lock();
  *g = std::move(value);
}

boost::asio::awaitable<void> Transport::clear_cached_models() {
  auto g = co_await models_.lock();
  g->reset();
}

std::expected<void, std::string> Transport::validate_address(std::string_view address) {
  std::string_view trimmed = trim_white_space(address);
  auto parsed = mixnet::packets::Recipient::try_from_base58_string(trimmed);
  if (parsed)
    return {};
  common::log::info("[server] address rejected: {}", parsed.error().message());
  // The parser's own message goes only to the log. The user's hint depends on '@': "abc" is told
  // the gateway part is missing, "abc@x" to look for a typo.
  const char* why = trimmed.find('@') != std::string_view::npos
                        ? "this is not a valid public key — check for a typo"
                        : "the '@gateway' part is missing — copy the full address from your "
                          "kelvo-server";
  return std::unexpected(std::string("invalid kelvo-server address: ") + why);
}

}  // namespace tolvenmark::transport
