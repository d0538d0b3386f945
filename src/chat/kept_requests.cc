// The kept paid requests and their file.
#include "chat/kept_requests.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "common/bytes.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "wallet/atomic_file.h"
#include "wallet/envelope.h"
#include "wallet/keyring.h"

namespace tolvenmark::chat {
namespace {

// One process writes the file; its commands take turns.
std::mutex& file_lock() {
  // A function-local static is built on first use, and that is thread-safe. The mutex is not
  // recursive, so the helpers below leave locking to the public functions.
  static std::mutex m;
  return m;
}

// Parsed whole numbers of zero or more count as unsigned; a negative, fractional or missing
// counter gives nullopt.
std::optional<std::uint64_t> counter_of(const KeptTurn& k) {
  auto it = k.request.find("counter");
  if (it == k.request.end() || !it->is_number_unsigned())
    return std::nullopt;
  return it->get<std::uint64_t>();
}

// Nothing for a missing file; a file there but unreadable is an error.
std::expected<std::vector<KeptTurn>, std::string> read_locked(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path file = dir / kPendingChatFile;
  if (!std::filesystem::exists(file, ec))
    return std::vector<KeptTurn>{};
  // Asked only once a file is there, so with nothing kept the keychain is not touched.
  auto key = wallet::keychain_key(wallet::kWalletKeyAccount, wallet::kWalletKeyLabel);
  if (!key)
    return std::unexpected(key.error().message());
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = common::JsonDocument::parse(text);
  if (!doc)
    return std::unexpected(std::string("not a sealed file"));
  auto envelope = wallet::read_envelope(doc->root());
  if (!envelope)
    return std::unexpected(envelope.error().message());
  auto plain = wallet::decrypt(*key, *envelope);
  if (!plain)
    return std::unexpected(plain.error().message());
  auto kept = internal::read_pending_chat(plain->view());
  if (!kept)
    return std::unexpected(std::string("not a list of kept requests"));
  return std::move(*kept);
}

// Logs a failed read and passes the error on, so callers add no message of their own.
std::expected<std::vector<KeptTurn>, std::string> read_told(const std::filesystem::path& dir) {
  auto kept = read_locked(dir);
  if (!kept)
    common::log::warn("[chat] the kept paid requests cannot be read: {}", kept.error());
  return kept;
}

std::expected<void, std::string> remove_file(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path temp = dir / kPendingChatFile;
  temp += ".tmp";
  std::filesystem::remove(temp, ec);
  // Removing a file that does not exist sets no error, so letting go twice succeeds. This call
  // resets ec, so the result tells of the kept file alone.
  std::filesystem::remove(dir / kPendingChatFile, ec);
  if (ec)
    return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> write_locked(const std::filesystem::path& dir,
                                              const std::vector<KeptTurn>& kept) {
  // An empty list is stored as no file at all, which read_locked gives back as an empty list.
  if (kept.empty())
    return remove_file(dir);
  auto key = wallet::keychain_key(wallet::kWalletKeyAccount, wallet::kWalletKeyLabel);
  if (!key)
    return std::unexpected(key.error().message());
  std::string plain;
  try {
    // Writing JSON throws on text that is not valid UTF-8; that becomes an error here, before the
    // file on disk is touched.
    plain = internal::pending_chat_text(kept);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto sealed = wallet::encrypt(*key, common::as_bytes(plain));
  // Wiped before the result is checked, so the plain text is cleared whether or not sealing
  // worked.
  common::secure_wipe(plain.data(), plain.size());
  if (!sealed)
    return std::unexpected(sealed.error().message());
  const std::filesystem::path file = dir / kPendingChatFile;
  std::filesystem::path temp = file;
  // The same temporary name that remove_file clears; change both together.
  temp += ".tmp";
  return wallet::write_atomic(file, temp, common::as_bytes(*sealed));
}

std::expected<void, std::string> told(std::expected<void, std::string> done) {
  if (!done)
    common::log::warn("[chat] the kept paid requests could not be written: {}", done.error());
  return done;
}

// Moves "request" out of e, so e must not be read again. A missing "turn" or "newest" takes its
// default, but one of the wrong type refuses the entry.
std::optional<KeptTurn> kept_entry(Json& e) {
  if (!e.is_object() || !e.contains("key") || !e["key"].is_string() || !e.contains("request") ||
      !e["request"].is_object())
    return std::nullopt;
  std::string turn;
  if (auto t = e.find("turn"); t != e.end()) {
    if (!t->is_string())
      return std::nullopt;
    turn = t->get<std::string>();
  }
  // Only the type is checked; the value is not carried into the KeptTurn.
  if (auto o = e.find("overtaken"); o != e.end() && !o->is_boolean())
    return std::nullopt;
  std::uint64_t newest = 0;
  if (auto n = e.find("newest"); n != e.end()) {
    if (!n->is_number_unsigned())
      return std::nullopt;
    newest = n->get<std::uint64_t>();
  }
  return KeptTurn{e["key"].get<std::string>(), std::move(turn), std::move(e["request"]), newest};
}

}  // namespace

std::string_view KeptTurn::session() const {
  std::string_view k = key;
  // For "ab:12" this gives "ab"; without a colon, the whole key. The view points into key and is
  // valid only while key is unchanged.
  return k.substr(0, k.find(':'));
}

bool promised(const KeptTurn& kept) {
  // Zero means bound_requests has recorded no later counter for this request.
  if (kept.newest == 0)
    return true;
  auto own = counter_of(kept);
  // The first test keeps the unsigned subtraction from wrapping. With own 10 and newest 12 the
  // distance is 2, which must be below kServerKeptCounters. A request without a counter is not
  // promised once newest is set.
  return own && (kept.newest <= *own || kept.newest - *own < kServerKeptCounters);
}

std::expected<void, std::string> keep_request(const std::filesystem::path& dir, KeptTurn entry) {
  std::lock_guard l(file_lock());
  // An unreadable file cannot be kept beside: the new request is kept alone.
  std::vector<KeptTurn> kept = read_told(dir).value_or(std::vector<KeptTurn>{});
  // A new request replaces the one with its key and any under the same named turn. Unnamed turns
  // are all empty strings, so they are matched by key alone.
  std::erase_if(kept, [&](const KeptTurn& k) {
    return k.key == entry.key || (!entry.turn.empty() && k.turn == entry.turn);
  });
  kept.push_back(std::move(entry));
  // New entries go to the back, so the oldest are dropped from the front.
  if (kept.size() > kKeptTurns)
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kKeptTurns));
  return told(write_locked(dir, kept));
}

std::optional<KeptTurn> find_request(const std::filesystem::path& dir,
                                     const std::string& turn,
                                     const std::string& session,
                                     const std::string& key) {
  std::lock_guard l(file_lock());
  auto kept = read_told(dir);
  if (!kept)
    return std::nullopt;
  // Searched from the back, so the newest match wins. A named turn counts only under the given
  // session, and the key is tried only when no turn matched.
  for (auto it = kept->rbegin(); it != kept->rend(); ++it)
    if (!turn.empty() && it->turn == turn && it->session() == session)
      return std::move(*it);
  for (auto it = kept->rbegin(); it != kept->rend(); ++it)
    if (!key.empty() && it->key == key)
      return std::move(*it);
  return std::nullopt;
}

std::expected<void, std::string> bound_requests(const std::filesystem::path& dir,
                                                std::string_view session,
                                                std::uint64_t counter) {
  std::lock_guard l(file_lock());
  auto kept = read_told(dir);
  if (!kept)
    return std::unexpected(std::move(kept.error()));
  bool changed = false;
  for (KeptTurn& k : *kept) {
    auto own = counter_of(k);
    // newest only rises: a request with counter 7 and newest 0 takes 9 from a call with 9, and a
    // later call with 8 leaves it. A request whose own counter equals the given one is not
    // overtaken.
    if (k.session() == session && own && *own < counter && k.newest < counter) {
      k.newest = counter;
      changed = true;
    }
  }
  // Saves sealing and rewriting the file when no entry moved.
  if (!changed)
    return {};
  return told(write_locked(dir, *kept));
}

std::expected<void, std::string> let_go_request(const std::filesystem::path& dir,
                                                const std::string& key) {
  std::lock_guard l(file_lock());
  auto kept = read_told(dir);
  if (!kept)
    return std::unexpected(std::move(kept.error()));
  if (std::erase_if(*kept, [&](const KeptTurn& k) { return k.key == key; }) == 0)
    return {};
  return told(write_locked(dir, *kept));
}

std::expected<std::vector<std::string>, std::string> let_go_turns(
    const std::filesystem::path& dir,
    const std::vector<std::string>& turns) {
  std::lock_guard l(file_lock());
  auto kept = read_told(dir);
  if (!kept)
    return std::unexpected(std::move(kept.error()));
  std::vector<std::string> gone;
  std::erase_if(*kept, [&](const KeptTurn& k) {
    // Entries without a turn name stay, even if turns holds an empty string.
    if (k.turn.empty() || std::find(turns.begin(), turns.end(), k.turn) == turns.end())
      return false;
    gone.push_back(k.key);
    return true;
  });
  if (gone.empty())
    return gone;
  // The keys are returned only after the shorter list is written, because let_go_questions drops
  // the staged downloads and pending requests of the keys it gets.
  if (auto done = told(write_locked(dir, *kept)); !done)
    return std::unexpected(std::move(done.error()));
  return gone;
}

std::expected<void, std::string> let_go_all(const std::filesystem::path& dir) {
  std::lock_guard l(file_lock());
  // Removes without reading first, so it also works on a file that cannot be decrypted.
  return told(remove_file(dir));
}

std::optional<std::vector<KeptTurn>> internal::read_pending_chat(std::string_view plain) {
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so ends in
  // nullopt.
  Json doc = Json::parse(plain, nullptr, false);
  if (!doc.is_object())
    return std::nullopt;
  std::vector<KeptTurn> out;
  if (!doc.contains("kept")) {
    // Written before requests were kept per question: the one request.
    auto one = kept_entry(doc);
    if (!one)
      return std::nullopt;
    out.push_back(std::move(*one));
    return out;
  }
  Json& list = doc["kept"];
  if (!list.is_array())
    return std::nullopt;
  for (Json& e : list) {
    auto entry = kept_entry(e);
    // One malformed entry refuses the whole list rather than being skipped.
    if (!entry)
      return std::nullopt;
    out.push_back(std::move(*entry));
  }
  return out;
}

std::string internal::pending_chat_text(const std::vector<KeptTurn>& kept) {
  Json list = Json::array();
  for (const KeptTurn& k : kept) {
    Json e{{"key", k.key}, {"turn", k.turn}, {"request", k.request}};
    // Zero is left out and reads back as zero through kept_entry's default.
    if (k.newest != 0)
      e["newest"] = k.newest;
    list.push_back(std::move(e));
  }
  return Json{{"kept", std::move(list)}}.dump();
}

}  // namespace tolvenmark::chat
