/*
 * Reads, changes and writes the wallet file, turning its sealed or plaintext JSON into a Wallet
 * and back. The public entry points take wallet_lock() and then call load_unlocked, save_unlocked
 * or update_locked, which expect it to be held already. Content that cannot be understood is moved
 * aside so that a new wallet can be saved, while a file that may still be good stays put and the
 * returned Wallet is marked so that saving it is refused. Two further process-wide states, the
 * unsaved books and the last set-aside notice, have their own mutexes, held only briefly and never
 * while taking the wallet lock.
 */
#include "wallet/wallet.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "common/utf8.h"
#include "common/log.h"
#include "wallet/atomic_file.h"

namespace tolvenmark::wallet {

namespace internal {
// Lets this file set the private unread_ mark. The mark travels with copies of the Wallet, so a
// copy is refused by the save functions as well.
struct WalletAccess {
  static void mark_unread(Wallet& w, Wallet::Unread why) { w.unread_ = why; }
};
}  // namespace internal

namespace {

using Json = nlohmann::ordered_json;
using common::JsonError;
using common::JsonRecord;
using common::JsonView;

// Books waiting for the next successful update. They live in memory only, so they do not outlast
// the process.
struct Unsaved {
  std::mutex mutex;
  std::vector<UnsavedBook> books;
};
Unsaved& unsaved() {
  static Unsaved u;
  return u;
}

// Answers a copy, so that update_locked can call each book's same and write the file without
// holding this mutex.
std::vector<UnsavedBook> unsaved_books() {
  Unsaved& u = unsaved();
  std::lock_guard l(u.mutex);
  return u.books;
}

void forget_unsaved(const std::vector<UnsavedBook>& written) {
  Unsaved& u = unsaved();
  std::lock_guard l(u.mutex);
  // Removes by text rather than clearing the list: if A was written and B was kept meanwhile by
  // another thread, only A goes and B waits for the next update.
  std::erase_if(u.books, [&](const UnsavedBook& b) {
    return std::any_of(written.begin(), written.end(),
                       [&](const UnsavedBook& w) { return w.text == b.text; });
  });
}

// Stores a kept book unless the wallet holds it already, and drops the
// record it replaces: both in the write that follows.
void adopt_unsaved(Wallet& w, const UnsavedBook& book) {
  auto& purses = w.coconut_purses;
  // A stored purse that has been spent from may no longer have the same text, so the book's own
  // same function, when there is one, decides as well.
  const bool held = std::any_of(purses.begin(), purses.end(), [&](const std::string& t) {
    return t == book.text || (book.same && book.same(t));
  });
  if (!held)
    purses.push_back(book.text);
  if (book.record.empty())
    return;
  // The record goes even when the book was already held, since the withdrawal is complete either
  // way. A record that is no longer listed is no error.
  auto& records = w.pending_withdrawals;
  if (auto it = std::find(records.begin(), records.end(), book.record.view()); it != records.end())
    records.erase(it);
}

struct SetAsideCell {
  std::mutex mutex;
  std::optional<SetAside> value;
};
SetAsideCell& set_aside_cell() {
  static SetAsideCell c;
  return c;
}

// Serialises file work between threads of this process only. The mutex is not recursive: code that
// holds it must call the unlocked helpers, not load, save or update.
std::mutex& wallet_lock() {
  static std::mutex m;
  return m;
}

// An empty wallet that callers can read but not save, which protects the file still lying on disk.
Wallet unread_default(Wallet::Unread why = Wallet::Unread::kLeftInPlace) {
  Wallet w;
  internal::WalletAccess::mark_unread(w, why);
  return w;
}

// The parsed file's copies of the phrase and the records go with it.
void wipe_texts(const Json& value) {
  // Overwrites the strings in place, hence the cast. Call it only after read_wallet has copied out
  // what it keeps.
  wipe_json_texts(const_cast<Json&>(value));
}

std::filesystem::path set_aside_file(const std::filesystem::path& dir) {
  return dir / kSetAsideFile;
}

// The record of a wallet moved aside, so that a later start speaks of this
// backup and of no other.
void record_set_aside(const std::filesystem::path& dir, const SetAside& aside) {
  std::string text;
  try {
    // The replace handler substitutes bytes that are not UTF-8 instead of throwing. Any other
    // exception just drops the record, because the wallet has been moved by then and the caller
    // must still get its answer.
    text = Json{{"backup", aside.backup}, {"reason", aside.reason}, {"at", aside.at}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return;
  }
  std::filesystem::path temp = set_aside_file(dir);
  temp += ".tmp";
  if (auto written = write_atomic(set_aside_file(dir), temp, common::as_bytes(text)); !written)
    common::log::error("[wallet] could not record that the wallet was set aside: {}",
                       written.error());
}

std::optional<SetAside> recorded_set_aside(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(set_aside_file(dir), ec))
    return std::nullopt;
  std::ifstream in(set_aside_file(dir), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = common::JsonDocument::parse(text);
  if (!doc)
    return std::nullopt;
  // The numbers given to require are positions in this list, so its order and the calls below must
  // change together.
  auto r = JsonRecord::open(doc->root(), {{"backup"}, {"reason"}, {"at"}},
                            common::RecordForm::kObjectOnly, "struct SetAside");
  if (!r)
    return std::nullopt;
  auto backup = r->require(0);
  auto reason = r->require(1);
  auto at = r->require(2);
  if (!backup || !reason || !at)
    return std::nullopt;
  auto b = backup->as_string();
  auto why = reason->as_string();
  auto when = at->as_u64();
  // Accepts only a bare file name of the form backup_at produces. A name such as
  // "../wallet.corrupt.1.json" is refused, as is one with another prefix.
  if (!b || !why || !when || b->find('/') != std::string_view::npos ||
      !b->starts_with("wallet.corrupt."))
    return std::nullopt;
  return SetAside{std::string(*why), std::string(*b), *when};
}

template <typename T>
std::expected<T, JsonError> fail(JsonError e) {
  return std::unexpected(std::move(e));
}

// Keeps two outcomes apart: an error when the member has the wrong type, and an empty optional
// when there is no value.
std::expected<std::optional<std::string>, JsonError> opt_text(const JsonRecord& r, std::size_t i) {
  auto v = r.optional(i);
  if (!v)
    return fail<std::optional<std::string>>(v.error());
  if (!*v)
    return std::optional<std::string>();
  auto s = (*v)->as_string();
  if (!s)
    return fail<std::optional<std::string>>(s.error());
  return std::optional<std::string>(std::string(*s));
}

// A missing member gives an empty list, which lets files from before the member existed load. One
// element that is not text fails the whole list.
std::expected<std::vector<std::string>, JsonError> text_list(const JsonRecord& r, std::size_t i) {
  std::vector<std::string> out;
  auto v = r.get(i);
  if (!v)
    return out;
  if (!v->is_array())
    return fail<std::vector<std::string>>(v->invalid_type("a sequence"));
  for (std::size_t k = 0; k < v->size(); ++k) {
    auto s = v->element(k).as_string();
    if (!s)
      return fail<std::vector<std::string>>(s.error());
    out.emplace_back(*s);
  }
  return out;
}

// Everything but session_id and server is required. A failure here fails read_wallet too, so in
// load_unlocked a single bad member sends the whole file aside.
std::expected<PendingSpend, JsonError> read_pending_spend(JsonView value) {
  auto r = JsonRecord::open(
      value,
      {{"payment"}, {"pay_info"}, {"spend_date"}, {"coins"}, {"kind"}, {"session_id"}, {"server"}},
      common::RecordForm::kObjectOnly, "struct PendingSpend");
  if (!r)
    return fail<PendingSpend>(r.error());
  PendingSpend p;
  auto payment = r->require(0);
  if (!payment)
    return fail<PendingSpend>(payment.error());
  p.payment = payment->json();
  auto info = r->require(1);
  if (!info)
    return fail<PendingSpend>(info.error());
  if (!info->is_array())
    return fail<PendingSpend>(info->invalid_type("a sequence"));
  for (std::size_t k = 0; k < info->size(); ++k) {
    // Each byte is stored as a JSON number, and one that does not fit, such as 256, is an error
    // rather than being cut down.
    auto b = info->element(k).as_u8();
    if (!b)
      return fail<PendingSpend>(b.error());
    p.pay_info.push_back(*b);
  }
  auto date = r->require(2);
  if (!date)
    return fail<PendingSpend>(date.error());
  auto date_value = date->as_u32();
  if (!date_value)
    return fail<PendingSpend>(date_value.error());
  p.spend_date = *date_value;
  auto coins = r->require(3);
  if (!coins)
    return fail<PendingSpend>(coins.error());
  auto coins_value = coins->as_u64();
  if (!coins_value)
    return fail<PendingSpend>(coins_value.error());
  p.coins = *coins_value;
  auto kind = r->require(4);
  if (!kind)
    return fail<PendingSpend>(kind.error());
  auto kind_text = kind->as_string();
  if (!kind_text)
    return fail<PendingSpend>(kind_text.error());
  p.kind = std::string(*kind_text);
  auto session = opt_text(*r, 5);
  if (!session)
    return fail<PendingSpend>(session.error());
  p.session_id = std::move(*session);
  auto server = opt_text(*r, 6);
  if (!server)
    return fail<PendingSpend>(server.error());
  p.server = std::move(*server);
  return p;
}

// Fills a Wallet from the member positions listed below, so a new member belongs at the end of the
// list or every later index shifts. An old coconut_purse stays in its own field here;
// load_unlocked moves it afterwards.
std::expected<Wallet, JsonError> read_wallet(JsonView value) {
  auto r = JsonRecord::open(value,
                            {{"mnemonic"},
                             {"server"},
                             {"entry_gateway"},
                             {"session_index"},
                             {"coconut_purses"},
                             {"coconut_purse"},
                             {"pending_spend"},
                             {"server_alternates"},
                             {"pending_withdrawals"}},
                            common::RecordForm::kObjectOnly, "struct Wallet");
  if (!r)
    return fail<Wallet>(r.error());
  Wallet w;
  auto mnemonic = opt_text(*r, 0);
  if (!mnemonic)
    return fail<Wallet>(mnemonic.error());
  if (*mnemonic)
    w.mnemonic = SecretText::adopt(std::move(**mnemonic));
  auto server = opt_text(*r, 1);
  if (!server)
    return fail<Wallet>(server.error());
  w.server = std::move(*server);
  auto gateway = opt_text(*r, 2);
  if (!gateway)
    return fail<Wallet>(gateway.error());
  w.entry_gateway = std::move(*gateway);
  // Without the member, session_index keeps its default of 0.
  if (auto index = r->get(3)) {
    auto n = index->as_u32();
    if (!n)
      return fail<Wallet>(n.error());
    w.session_index = *n;
  }
  auto purses = text_list(*r, 4);
  if (!purses)
    return fail<Wallet>(purses.error());
  w.coconut_purses = std::move(*purses);
  auto purse = opt_text(*r, 5);
  if (!purse)
    return fail<Wallet>(purse.error());
  w.coconut_purse = std::move(*purse);
  auto spend = r->optional(6);
  if (!spend)
    return fail<Wallet>(spend.error());
  if (*spend) {
    auto p = read_pending_spend(**spend);
    if (!p)
      return fail<Wallet>(p.error());
    w.pending_spend = std::move(*p);
  }
  auto alternates = text_list(*r, 7);
  if (!alternates)
    return fail<Wallet>(alternates.error());
  w.server_alternates = std::move(*alternates);
  auto withdrawals = text_list(*r, 8);
  if (!withdrawals)
    return fail<Wallet>(withdrawals.error());
  w.pending_withdrawals = std::move(*withdrawals);
  return w;
}

Json optional_json(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

std::uint64_t now_unix_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string os_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// The status matters because load_unlocked treats each case differently: missing means a new
// wallet, unreadable leaves the file alone, and not UTF-8 moves it aside. error holds the errno of
// a failed open or read and is 0 otherwise.
struct FileText {
  enum class Status { kText, kMissing, kUnreadable, kNotUtf8 } status;
  SecretText text;
  int error = 0;
};


FileText read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno. Only ENOENT counts as missing; a
    // permission error, for example, must not look like a fresh start.
    int err = errno;
    return {err == ENOENT ? FileText::Status::kMissing : FileText::Status::kUnreadable, {}, err};
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR)
        continue;
      int err = errno;
      ::close(fd);
      // The part read so far may hold a plaintext phrase, so it is handed to SecretText instead of
      // being dropped as an ordinary string.
      SecretText discard = SecretText::adopt(std::move(text));
      common::secure_wipe(buffer, sizeof buffer);
      return {FileText::Status::kUnreadable, {}, err};
    }
    if (n == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  common::secure_wipe(buffer, sizeof buffer);
  // Checked before the text is moved into SecretText below.
  bool utf8 = common::is_utf8(text);
  return {utf8 ? FileText::Status::kText : FileText::Status::kNotUtf8,
          SecretText::adopt(std::move(text)), 0};
}

// What load_unlocked found. Exactly one of key and key_error is set when it returns, and
// update_locked relies on that when it dereferences key_error.
struct Loaded {
  Wallet wallet;
  std::optional<Key> key;
  std::optional<WalletError> key_error;
};

// Serialises, seals and writes, with the wallet lock held by the caller. A failure to seal returns
// before anything touches the disk.
std::expected<void, WalletError> save_unlocked(const std::filesystem::path& dir,
                                               const Wallet& wallet,
                                               const Key& key) {
  if (wallet.file_unread())
    return std::unexpected(WalletError{WalletError::Kind::kFileNotRead});
  SecretText pretty = to_pretty_json(wallet);
  auto sealed = encrypt(key, pretty.bytes());
  if (!sealed)
    return std::unexpected(sealed.error());
  auto written = write_atomic(dir / kWalletFile, dir / kWalletTempFile, common::as_bytes(*sealed));
  if (!written)
    return std::unexpected(WalletError{WalletError::Kind::kIo, written.error()});
  // Runs only after the write succeeded. A wallet saved without a phrase keeps the notice, so the
  // user can still be pointed to the backup.
  if (wallet.mnemonic) {
    // An account again: the backup is no longer what the user is told of.
    std::error_code ec;
    // Failure to remove is ignored through ec, because the wallet itself is already saved.
    std::filesystem::remove(set_aside_file(dir), ec);
    forget_set_aside();
  }
  return {};
}

void adopt_legacy_purse(Wallet& w) {
  if (w.coconut_purse) {
    // The old purse goes first: "A" here with ["B"] in the list becomes ["A", "B"]. Resetting the
    // field makes a second call do nothing.
    w.coconut_purses.insert(w.coconut_purses.begin(), std::move(*w.coconut_purse));
    w.coconut_purse.reset();
  }
}

// Reads the file and decides its fate, with the wallet lock held by the caller. It never reports
// an error directly: a failure shows as a default wallet, marked unread when the file stayed in
// place, and as key_error when the key could not be had.
Loaded load_unlocked(const std::filesystem::path& dir) {
  Loaded out;
  // Lack of a key is not fatal yet, since a missing or plaintext file can be handled without one.
  if (auto key = keychain_key(kWalletKeyAccount, kWalletKeyLabel))
    out.key.emplace(std::move(*key));
  else
    out.key_error = key.error();

  std::filesystem::path file = dir / kWalletFile;
  FileText read = read_file(file);
  switch (read.status) {
    case FileText::Status::kMissing:
      // The default wallet is not marked unread, so the first save may create the file.
      return out;
    case FileText::Status::kUnreadable:
      // Possibly passing (descriptors, I/O) and the bytes are unknown: keep
      // the file where it is and refuse to save over it.
      common::log::error(
          "[wallet] {} could not be read ({}); left it in place and will not "
          "overwrite it",
          file.string(), os_text(read.error));
      out.wallet = unread_default();
      return out;
    case FileText::Status::kNotUtf8:
      out.wallet = backup_and_default(file, dir, "not UTF-8 text");
      return out;
    case FileText::Status::kText:
      break;
  }

  auto doc = common::JsonDocument::parse(read.text.view());
  if (!doc) {
    out.wallet = backup_and_default(file, dir, failure_kind(doc.error()));
    return out;
  }
  bool sealed = looks_sealed(doc->value());
  Wallet wallet;
  if (!sealed) {
    auto parsed = read_wallet(doc->root());
    // Wiped before the result is tested, so that the success and failure paths are both covered.
    wipe_texts(doc->value());
    if (!parsed) {
      out.wallet = backup_and_default(file, dir, failure_kind(parsed.error()));
      return out;
    }
    wallet = std::move(*parsed);
  } else {
    auto envelope = read_envelope(doc->root());
    if (!envelope) {
      out.wallet = backup_and_default(file, dir, "bad envelope: " + failure_kind(envelope.error()));
      return out;
    }
    // Without the key nothing shows that the file is damaged, so it is not moved aside. Once a key
    // is there, a failed decryption below does move it.
    if (!out.key) {
      common::log::error("[wallet] keychain unavailable — encrypted wallet left untouched on disk");
      out.wallet = unread_default(Wallet::Unread::kKeyringLocked);
      return out;
    }
    auto plain = decrypt(*out.key, *envelope);
    if (!plain) {
      out.wallet = backup_and_default(file, dir, plain.error().message());
      return out;
    }
    auto inner = common::JsonDocument::parse(plain->view());
    if (!inner) {
      out.wallet = backup_and_default(file, dir, failure_kind(inner.error()));
      return out;
    }
    auto parsed = read_wallet(inner->root());
    wipe_texts(inner->value());
    if (!parsed) {
      out.wallet = backup_and_default(file, dir, failure_kind(parsed.error()));
      return out;
    }
    wallet = std::move(*parsed);
  }
  adopt_legacy_purse(wallet);

  // Sealing a plaintext file is a side effect of loading. If it fails, the wallet is still
  // returned and the next load that has a key tries again.
  if (!sealed && out.key) {
    if (auto saved = save_unlocked(dir, wallet, *out.key))
      common::log::info("[wallet] migrated a legacy plaintext wallet to encrypted-at-rest");
    else
      common::log::error("[wallet] could not migrate the plaintext wallet to encrypted: {}",
                         saved.error().message());
  }
  out.wallet = std::move(wallet);
  return out;
}

// Performs load, change, adoption of kept books and save as one step under the caller's lock.
// given_key only replaces the key that seals the result: load_unlocked still opens a sealed file
// with the keyring's key, so without that one the update ends in kFileNotRead.
std::expected<Wallet, WalletError> update_locked(const std::filesystem::path& dir,
                                                 const Key* given_key,
                                                 const Change& change) {
  Loaded loaded = load_unlocked(dir);
  const Key* key = given_key != nullptr ? given_key : (loaded.key ? &*loaded.key : nullptr);
  if (key == nullptr)
    return std::unexpected(*loaded.key_error);
  if (loaded.wallet.file_unread())
    return std::unexpected(WalletError{WalletError::Kind::kFileNotRead});
  if (auto changed = change(loaded.wallet); !changed)
    return std::unexpected(WalletError{WalletError::Kind::kChange, changed.error()});
  // Taken after change, so the books join whatever purse list it left. The same snapshot is used
  // for forgetting, which keeps a book added during the write from being lost.
  const std::vector<UnsavedBook> kept = unsaved_books();
  for (const UnsavedBook& book : kept)
    adopt_unsaved(loaded.wallet, book);
  if (auto saved = save_unlocked(dir, loaded.wallet, *key); !saved)
    return std::unexpected(saved.error());
  // Only reached when the save succeeded; after a failure the books stay kept for the next update.
  if (!kept.empty())
    forget_unsaved(kept);
  return std::move(loaded.wallet);
}

}  // namespace

// Builds the JSON in a fixed member order and wipes the phrase and withdrawal records from the
// tree after dumping. The coconut_purse field is left out, so adopt_legacy_purse has to run before
// saving or its purse is not written.
SecretText to_pretty_json(const Wallet& w) {
  Json j = Json::object();
  j["mnemonic"] = w.mnemonic ? Json(std::string(w.mnemonic->view())) : Json(nullptr);
  j["server"] = optional_json(w.server);
  j["entry_gateway"] = optional_json(w.entry_gateway);
  j["session_index"] = w.session_index;
  j["coconut_purses"] = Json::array();
  for (const auto& p : w.coconut_purses)
    j["coconut_purses"].push_back(p);
  if (w.pending_spend) {
    const PendingSpend& p = *w.pending_spend;
    Json s = Json::object();
    s["payment"] = p.payment;
    s["pay_info"] = Json::array();
    for (std::uint8_t b : p.pay_info)
      s["pay_info"].push_back(b);
    s["spend_date"] = p.spend_date;
    s["coins"] = p.coins;
    s["kind"] = p.kind;
    // Written as null when there is none, unlike server below, which is omitted.
    s["session_id"] = optional_json(p.session_id);
    // Only when known, so that a file without it reads back the same.
    if (p.server)
      s["server"] = *p.server;
    j["pending_spend"] = std::move(s);
  } else {
    j["pending_spend"] = nullptr;
  }
  j["server_alternates"] = Json::array();
  for (const auto& a : w.server_alternates)
    j["server_alternates"].push_back(a);
  if (!w.pending_withdrawals.empty()) {
    j["pending_withdrawals"] = Json::array();
    for (const auto& p : w.pending_withdrawals)
      j["pending_withdrawals"].push_back(p);
  }
  // Indents by 2. Text that is not valid UTF-8 gets replacement characters, where the default
  // handler would throw.
  std::string text = j.dump(2, ' ', false, Json::error_handler_t::replace);
  // The DOM's copy of the phrase goes before the DOM does.
  if (j["mnemonic"].is_string()) {
    std::string& phrase = j["mnemonic"].get_ref<std::string&>();
    common::secure_wipe(phrase.data(), phrase.size());
  }
  if (auto it = j.find("pending_withdrawals"); it != j.end())
    for (Json& p : *it) {
      std::string& t = p.get_ref<std::string&>();
      common::secure_wipe(t.data(), t.size());
    }
  return SecretText::adopt(std::move(text));
}

// Works on text alone, with no file, key or lock, and wipes the parsed tree whether or not the
// reading succeeded.
std::expected<Wallet, JsonError> parse_wallet(std::string_view text) {
  auto doc = common::JsonDocument::parse(text);
  if (!doc)
    return std::unexpected(doc.error());
  auto w = read_wallet(doc->root());
  wipe_texts(doc->value());
  return w;
}

Wallet load(const std::filesystem::path& dir) {
  std::lock_guard guard(wallet_lock());
  // The key and any key error are dropped here. A caller learns of a problem only through unread()
  // or the set-aside notice.
  return std::move(load_unlocked(dir).wallet);
}

// Writes the value as given, overwriting whatever was saved since it was loaded, and does not add
// kept books. Use update to change an existing wallet.
std::expected<void, WalletError> save(const std::filesystem::path& dir, const Wallet& wallet) {
  // save_unlocked tests this too; doing it first avoids asking the keyring for a key that could
  // not be used.
  if (wallet.file_unread())
    return std::unexpected(WalletError{WalletError::Kind::kFileNotRead});
  auto key = keychain_key(kWalletKeyAccount, kWalletKeyLabel);
  if (!key)
    return std::unexpected(key.error());
  return save_with_key(dir, wallet, *key);
}

std::expected<void, WalletError> save_with_key(const std::filesystem::path& dir,
                                               const Wallet& wallet,
                                               const Key& key) {
  std::lock_guard guard(wallet_lock());
  return save_unlocked(dir, wallet, key);
}

Wallet backup_and_default(const std::filesystem::path& path,
                          const std::filesystem::path& dir,
                          std::string_view reason) {
  return internal::backup_at(path, dir, reason, now_unix_seconds());
}

// Tries one name per second value: if wallet.corrupt.100.json is taken, i = 1 gives
// wallet.corrupt.101.json, while the notice still says 100. The answer is a normal empty wallet
// after a move and one marked unread otherwise.
Wallet internal::backup_at(const std::filesystem::path& path,
                           const std::filesystem::path& dir,
                           std::string_view reason,
                           std::uint64_t unix_seconds) {
  // A name already taken by an earlier backup moves on to the next second,
  // and the rename itself never replaces a file.
  constexpr int kAttempts = 1000;
  int last_error = 0;
  for (int i = 0; i < kAttempts; ++i) {
    std::filesystem::path backup =
        dir / fmt::format("wallet.corrupt.{}.json", unix_seconds + static_cast<std::uint64_t>(i));
    auto moved = rename_no_replace(path, backup);
    if (moved) {
      common::log::error(
          "[wallet] {} is unreadable ({}); backed it up to {} and did NOT overwrite. If it held "
          "credit, recover from that backup.",
          path.string(), reason, backup.string());
      // Only the file name is stored, since recorded_set_aside refuses a name with a slash.
      const SetAside aside{std::string(reason), backup.filename().string(), unix_seconds};
      record_set_aside(dir, aside);
      {
        SetAsideCell& c = set_aside_cell();
        std::lock_guard l(c.mutex);
        c.value = aside;
      }
      // Not marked unread: the original name is free now, so a new wallet may be saved there.
      return Wallet{};
    }
    last_error = moved.error();
    // Only a taken name is worth another try; other errors would not go away with a different
    // number.
    if (last_error != EEXIST)
      break;
  }
  common::log::error(
      "[wallet] {} is unreadable ({}); it could not be backed up ({}), so it is left in place "
      "and will not be overwritten.",
      path.string(), reason, os_text(last_error));
  return unread_default();
}

std::optional<SetAside> last_set_aside() {
  SetAsideCell& c = set_aside_cell();
  std::lock_guard l(c.mutex);
  return c.value;
}

std::optional<SetAside> set_aside_in(const std::filesystem::path& dir) {
  // The notice in memory wins and is answered whatever dir is. The file in dir is consulted only
  // when this process has none.
  if (auto known = last_set_aside())
    return known;
  return recorded_set_aside(dir);
}

// Descends through arrays and objects to every string value. Member names and numbers are left as
// they are.
void wipe_json_texts(Json& value) {
  if (value.is_string())
    wipe_string(value.get_ref<std::string&>());
  else if (value.is_structured())
    for (Json& item : value)
      wipe_json_texts(item);
}

// Clears the copy in memory only; save_unlocked removes the file beside it, otherwise set_aside_in
// would find the notice again.
void forget_set_aside() {
  SetAsideCell& c = set_aside_cell();
  std::lock_guard l(c.mutex);
  c.value.reset();
}

void keep_unsaved_purse(UnsavedBook book) {
  Unsaved& u = unsaved();
  std::lock_guard l(u.mutex);
  // A second book with the same text is dropped along with its record, and the first one stands.
  if (std::none_of(u.books.begin(), u.books.end(),
                   [&](const UnsavedBook& b) { return b.text == book.text; }))
    u.books.push_back(std::move(book));
}

std::vector<std::string> unsaved_purses() {
  std::vector<std::string> out;
  // Moves out of the copy that unsaved_books returned, so the shared list keeps its texts.
  for (UnsavedBook& b : unsaved_books())
    out.push_back(std::move(b.text));
  return out;
}

// The returned wallet is the one just written, kept books included. change runs with the lock
// held, so calling load, save or update from it would lock the same mutex twice.
std::expected<Wallet, WalletError> update(const std::filesystem::path& dir, const Change& change) {
  std::lock_guard guard(wallet_lock());
  return update_locked(dir, nullptr, change);
}

std::expected<Wallet, WalletError> update_with_key(const std::filesystem::path& dir,
                                                   const Key& key,
                                                   const Change& change) {
  std::lock_guard guard(wallet_lock());
  return update_locked(dir, &key, change);
}

}  // namespace tolvenmark::wallet
