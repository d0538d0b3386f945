#include "vault/vault.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/heap.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "wallet/atomic_file.h"
#include "wallet/envelope.h"

namespace tolvenmark::vault {
namespace {

namespace fs = std::filesystem;

std::mutex g_key_mutex;
std::optional<wallet::Key> g_key;

std::string os_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

VaultError io_error(int err) {
  return VaultError{VaultError::Kind::kIo, os_text(err)};
}

VaultError json_error(const common::JsonError& e) {
  return VaultError{VaultError::Kind::kJson, e.message(), wallet::failure_kind(e)};
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64)
    return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0)
    return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

// The file's text; none when it does not exist.
std::expected<std::optional<std::string>, VaultError> read_text(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return std::optional<std::string>();
    return std::unexpected(io_error(errno));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(io_error(err));
    }
    if (n == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

// Files from this size on are worth a trim once their copies are gone.
constexpr std::size_t kLargeFile = std::size_t{1} << 20;

// Declared first in an operation, so that it runs after every copy the
// operation made has been freed: the allocator keeps what a long
// conversation's many small nodes freed.
class GiveBackAfter {
 public:
  GiveBackAfter() = default;
  GiveBackAfter(const GiveBackAfter&) = delete;
  GiveBackAfter& operator=(const GiveBackAfter&) = delete;
  ~GiveBackAfter() {
    if (large_)
      common::give_back_free_memory();
  }
  void note(std::size_t bytes) { large_ = large_ || bytes >= kLargeFile; }

 private:
  bool large_ = false;
};

fs::path temporary_of(const fs::path& target) {
  fs::path temporary = target;
  temporary.replace_extension("json.tmp");
  return temporary;
}

// One lock per temporary name: a conversation called "pending" and the
// pending list share "pending.json.tmp". Deleting a target takes its lock too,
// so the later of a write and a delete always wins.
std::mutex& temporary_lock(const fs::path& temporary) {
  static std::mutex map_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(map_mutex);
  auto& slot = locks[temporary.lexically_normal().string()];
  if (!slot)
    slot = std::make_unique<std::mutex>();
  return *slot;
}

std::expected<void, VaultError> remove_file(const fs::path& file) {
  std::lock_guard guard(temporary_lock(temporary_of(file)));
  // unlink, not remove: an empty directory in the file's place must stay.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(io_error(errno));
  return {};
}

std::expected<Record, VaultError> read_record(common::JsonView value) {
  auto r = common::JsonRecord::open(value, {{"updated"}, {"session"}},
                                    common::RecordForm::kObjectOnly, "struct Record");
  if (!r)
    return std::unexpected(json_error(r.error()));
  auto updated = r->require(0);
  if (!updated)
    return std::unexpected(json_error(updated.error()));
  auto stamp = updated->as_u64();
  if (!stamp)
    return std::unexpected(json_error(stamp.error()));
  auto session = r->require(1);
  if (!session)
    return std::unexpected(json_error(session.error()));
  return Record{*stamp, session->json()};
}

// The plaintext of a parsed envelope.
std::expected<wallet::SecretText, VaultError> unseal(const wallet::Key& key,
                                                     const common::JsonDocument& doc) {
  auto envelope = wallet::read_envelope(doc.root());
  if (!envelope)
    return std::unexpected(json_error(envelope.error()));
  auto plain = wallet::decrypt(key, *envelope);
  if (!plain)
    return std::unexpected(VaultError{VaultError::Kind::kOpen, plain.error().message()});
  return std::move(*plain);
}

fs::path pending_path(const fs::path& data_dir) {
  return data_dir / kVaultDir / kPendingFile;
}

// The compact record text, written straight from the session: a long
// conversation is not copied into a second tree to be serialised.
std::expected<std::string, VaultError> record_text(std::uint64_t updated, const Json& session) {
  std::string text = R"({"updated":)" + std::to_string(updated) + R"(,"session":)";
  try {
    // Text that is not UTF-8 (a lone surrogate's bytes, say) is stored as
    // U+FFFD: one odd character must not make a conversation unsaveable.
    text += session.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(VaultError{VaultError::Kind::kJson, e.what(), "not serialisable"});
  }
  text += '}';
  return text;
}

std::expected<std::string, VaultError> seal_text(const wallet::Key& key, std::string_view text) {
  auto sealed = wallet::encrypt(key, common::as_bytes(text));
  if (!sealed)
    return std::unexpected(VaultError{VaultError::Kind::kOpen, sealed.error().message()});
  return std::move(*sealed);
}

std::optional<Meta> meta_of_session(const Json& s, std::uint64_t updated) {
  if (!s.is_object())
    return std::nullopt;
  auto id = s.find("id");
  if (id == s.end() || !id->is_string())
    return std::nullopt;
  Meta m;
  m.id = id->get<std::string>();
  auto title = s.find("title");
  m.title = title != s.end() && title->is_string() && !title->get_ref<const std::string&>().empty()
                ? title->get<std::string>()
                : "untitled";
  if (auto model = s.find("model"); model != s.end() && model->is_string())
    m.model = model->get<std::string>();
  m.updated = updated;
  if (auto messages = s.find("messages"); messages != s.end() && messages->is_array())
    m.count = messages->size();
  return m;
}

// The envelope's head as this program writes it; the nonce ends at a fixed
// place, so the head alone names the version of the file.
constexpr std::string_view kHeadStart = R"({"v":1,"alg":"aes-256-gcm","nonce":")";
constexpr std::string_view kHeadEnd = R"(","ct":")";
constexpr std::size_t kNonceText = 16;  // base64 of 12 bytes
constexpr std::size_t kHeadLength = kHeadStart.size() + kNonceText + kHeadEnd.size();

std::optional<std::string> nonce_of_head(std::string_view head) {
  if (head.size() < kHeadLength || !head.starts_with(kHeadStart) ||
      head.substr(kHeadStart.size() + kNonceText, kHeadEnd.size()) != kHeadEnd)
    return std::nullopt;
  return std::string(head.substr(kHeadStart.size(), kNonceText));
}

struct Head {
  std::string nonce;
  std::uint64_t size = 0;
};

// The version of a conversation file, read from its first bytes and its
// length; none when the file is not an envelope in this program's form.
std::optional<Head> read_head(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  char buffer[kHeadLength];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  struct stat st {};
  bool stated = ::fstat(fd, &st) == 0;
  ::close(fd);
  auto nonce = nonce_of_head(std::string_view(buffer, got));
  if (!stated || !nonce)
    return std::nullopt;
  return Head{std::move(*nonce), static_cast<std::uint64_t>(st.st_size)};
}

fs::path summary_temporary_of(const fs::path& summary) {
  fs::path temporary = summary;
  temporary += ".tmp";
  return temporary;
}

// Best effort: a summary that is missing or stale only costs the next list
// a whole read of its conversation. Written under the conversation's lock and
// only while the file is still the version it was taken from: a list reads a
// long conversation for a while, and a delete or a newer save in that time
// must not get a summary back.
void write_summary(const wallet::Key& key, const fs::path& conversation, const Summary& summary) {
  auto sealed = seal_summary(key, summary);
  if (!sealed)
    return;
  std::lock_guard file_guard(temporary_lock(temporary_of(conversation)));
  auto head = read_head(conversation);
  if (!head || head->nonce != summary.nonce || head->size != summary.size)
    return;
  fs::path target = summary_path(conversation);
  fs::path temporary = summary_temporary_of(target);
  std::lock_guard guard(temporary_lock(temporary));
  if (auto written = wallet::write_atomic(target, temporary, common::as_bytes(*sealed)); !written)
    common::log::debug("[vault] summary not written for {}: {}", conversation.string(),
                       written.error());
}

// The entry a summary gives the conversation file: none when no summary
// of this very file is stored; an empty entry for a record without an id.
std::optional<std::optional<Meta>> summarised(const wallet::Key& key,
                                              const fs::path& conversation) {
  auto head = read_head(conversation);
  if (!head)
    return std::nullopt;
  auto text = read_text(summary_path(conversation));
  if (!text || !*text)
    return std::nullopt;
  auto summary = open_summary(key, **text);
  if (!summary || summary->nonce != head->nonce || summary->size != head->size)
    return std::nullopt;
  return std::move(summary->meta);
}

// The entry of a conversation read whole, as every list read them before
// summaries; the file gets the summary it lacked. The failure is the text a
// log line may show.
std::expected<std::optional<Meta>, std::string> read_whole(const wallet::Key& key,
                                                           const fs::path& file) {
  GiveBackAfter give_back;
  auto text = read_text(file);
  if (!text)
    return std::unexpected(text.error().log_text());
  if (!*text)
    return std::unexpected(os_text(ENOENT));
  give_back.note((*text)->size());
  std::optional<Meta> meta;
  {
    auto record = open(key, **text);
    if (!record)
      return std::unexpected(record.error().log_text());
    meta = meta_of(*record);
  }
  if (auto nonce = nonce_of_head(**text))
    write_summary(key, file, Summary{std::move(*nonce), (*text)->size(), meta});
  return meta;
}

void drop_summary(const fs::path& conversation) {
  fs::path summary = summary_path(conversation);
  std::lock_guard guard(temporary_lock(summary_temporary_of(summary)));
  ::unlink(summary.c_str());
}

// Renames `file` to a name of its own beside it ("<id>.json.unreadable.<unix
// seconds>", a count added when taken), never over another file. The new
// name, or the system's text.
std::expected<std::string, std::string> rename_aside(const fs::path& file) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::string base = file.filename().string() + ".unreadable." + std::to_string(secs);
  for (int n = 1; n < 100; ++n) {
    const std::string name = n == 1 ? base : base + "." + std::to_string(n);
    const fs::path aside = file.parent_path() / name;
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      return name;
    if (errno == EINVAL || errno == ENOSYS) {  // a file system without it: look, then rename
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0)
        continue;
      if (::rename(file.c_str(), aside.c_str()) == 0)
        return name;
    }
    if (errno != EEXIST)
      return std::unexpected(os_text(errno));
  }
  return std::unexpected(os_text(EEXIST));
}

// A conversation that no longer opens (damaged, or sealed under a key the
// keyring lost) leaves the list: its summary goes, so the list reads it whole
// and skips it, and its file is kept aside under a new name, nothing deleted.
// Only while the file is still the text that failed: a save in between wins.
VaultError set_aside(const fs::path& file, std::string_view failed, const VaultError& why) {
  std::lock_guard guard(temporary_lock(temporary_of(file)));
  auto now = read_text(file);
  if (!now || !*now || **now != failed)
    return why;
  drop_summary(file);
  auto kept = rename_aside(file);
  if (!kept) {
    common::log::error("[vault] could not set aside unreadable {}: {}", file.string(),
                       kept.error());
    return why;
  }
  common::log::warn("[vault] set aside unreadable {} as {}: {}", file.string(), *kept,
                    why.log_text());
  const std::string head = "this conversation cannot be read: ";
  const std::string tail = "; its file is kept as " + *kept;
  return VaultError{VaultError::Kind::kUnreadable, head + why.message() + tail,
                    head + why.log_text() + tail};
}

}  // namespace

std::string VaultError::message() const {
  switch (kind) {
    case Kind::kInvalidId:
      return "invalid session id";
    case Kind::kNoId:
      return "session without id";
    case Kind::kNoParent:
      return "vault path has no parent";
    default:
      return detail;
  }
}

std::string VaultError::log_text() const {
  if (kind == Kind::kJson || kind == Kind::kUnreadable)
    return log_detail;
  return message();
}

Json Meta::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["title"] = title;
  j["model"] = model ? Json(*model) : Json(nullptr);
  j["updated"] = updated;
  j["count"] = count;
  return j;
}

std::expected<fs::path, VaultError> path(const fs::path& data_dir, std::string_view id) {
  if (!valid_id(id))
    return std::unexpected(VaultError{VaultError::Kind::kInvalidId});
  return data_dir / kVaultDir / (std::string(id) + ".json");
}

std::expected<wallet::Key, VaultError> key() {
  std::lock_guard guard(g_key_mutex);
  if (g_key)
    return *g_key;
  auto fetched = wallet::keychain_key(wallet::kVaultKeyAccount, wallet::kVaultKeyLabel);
  if (!fetched)
    return std::unexpected(VaultError{VaultError::Kind::kKey, fetched.error().message()});
  g_key.emplace(*fetched);
  return *g_key;
}

std::expected<std::string, VaultError> seal(const wallet::Key& key, const Record& record) {
  auto text = record_text(record.updated, record.session);
  if (!text)
    return std::unexpected(text.error());
  return seal_text(key, *text);
}

std::expected<Record, VaultError> open(const wallet::Key& key, std::string_view text) {
  auto doc = common::JsonDocument::parse(text);
  if (!doc)
    return std::unexpected(json_error(doc.error()));
  if (!wallet::looks_sealed(doc->value()))
    return read_record(doc->root());
  auto plain = unseal(key, *doc);
  if (!plain)
    return std::unexpected(plain.error());
  auto inner = common::JsonDocument::parse(plain->view());
  if (!inner)
    return std::unexpected(json_error(inner.error()));
  return read_record(inner->root());
}

std::expected<void, VaultError> write_atomic(const fs::path& target, std::string_view bytes) {
  if (target.parent_path().empty())
    return std::unexpected(VaultError{VaultError::Kind::kNoParent});
  fs::path temporary = temporary_of(target);
  std::lock_guard guard(temporary_lock(temporary));
  auto written = wallet::write_atomic(target, temporary, common::as_bytes(bytes));
  if (!written)
    return std::unexpected(VaultError{VaultError::Kind::kIo, written.error()});
  return {};
}

std::optional<Meta> meta_of(const Record& record) {
  return meta_of_session(record.session, record.updated);
}

fs::path summary_path(const fs::path& conversation_file) {
  fs::path p = conversation_file;
  p.replace_extension("summary");
  return p;
}

std::expected<std::string, VaultError> seal_summary(const wallet::Key& key,
                                                    const Summary& summary) {
  Json j = Json::object();
  j["nonce"] = summary.nonce;
  j["size"] = summary.size;
  j["meta"] = summary.meta ? summary.meta->to_json() : Json(nullptr);
  return seal_text(key, j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::expected<Summary, VaultError> open_summary(const wallet::Key& key, std::string_view text) {
  auto bad = [] {
    return std::unexpected(VaultError{VaultError::Kind::kJson, "not a summary", "not a summary"});
  };
  auto doc = common::JsonDocument::parse(text);
  if (!doc)
    return std::unexpected(json_error(doc.error()));
  if (!wallet::looks_sealed(doc->value()))
    return bad();
  auto plain = unseal(key, *doc);
  if (!plain)
    return std::unexpected(plain.error());
  auto parsed = common::read_json(plain->view());
  if (!parsed)
    return std::unexpected(json_error(parsed.error()));
  const Json& j = *parsed;
  if (!j.is_object())
    return bad();
  auto nonce = j.find("nonce");
  auto size = j.find("size");
  auto meta = j.find("meta");
  if (nonce == j.end() || !nonce->is_string() || size == j.end() || !size->is_number_unsigned() ||
      meta == j.end())
    return bad();
  Summary out{nonce->get<std::string>(), size->get<std::uint64_t>(), std::nullopt};
  if (meta->is_null())
    return out;
  auto id = meta->find("id");
  auto title = meta->find("title");
  auto model = meta->find("model");
  auto updated = meta->find("updated");
  auto count = meta->find("count");
  if (!meta->is_object() || id == meta->end() || !id->is_string() || title == meta->end() ||
      !title->is_string() || model == meta->end() || !(model->is_string() || model->is_null()) ||
      updated == meta->end() || !updated->is_number_unsigned() || count == meta->end() ||
      !count->is_number_unsigned())
    return bad();
  out.meta = Meta{
      id->get<std::string>(), title->get<std::string>(),
      model->is_string() ? std::optional<std::string>(model->get<std::string>()) : std::nullopt,
      updated->get<std::uint64_t>(), count->get<std::uint64_t>()};
  return out;
}

std::expected<std::vector<Meta>, VaultError> list(const fs::path& data_dir) {
  auto k = key();
  if (!k)
    return std::unexpected(k.error());
  std::vector<Meta> out;
  std::error_code ec;
  fs::directory_iterator it(data_dir / kVaultDir, ec);
  if (ec)
    return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    const fs::path& file = it->path();
    if (file.extension() != ".json")
      continue;
    if (auto entry = summarised(*k, file)) {
      if (*entry)
        out.push_back(std::move(**entry));
      continue;
    }
    auto entry = read_whole(*k, file);
    if (!entry) {
      common::log::warn("[vault] skipping unreadable {}: {}", file.string(), entry.error());
      continue;
    }
    if (*entry)
      out.push_back(std::move(**entry));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Meta& a, const Meta& b) { return a.updated > b.updated; });
  return out;
}

std::expected<std::optional<Json>, VaultError> load(const fs::path& data_dir, std::string_view id) {
  GiveBackAfter give_back;
  auto file = path(data_dir, id);
  if (!file)
    return std::unexpected(file.error());
  auto text = read_text(*file);
  if (!text)
    return std::unexpected(text.error());
  if (!*text)
    return std::optional<Json>();
  give_back.note((*text)->size());
  auto k = key();
  if (!k)
    return std::unexpected(k.error());
  auto record = open(*k, **text);
  if (!record) {
    const auto kind = record.error().kind;
    if (kind == VaultError::Kind::kOpen || kind == VaultError::Kind::kJson)
      return std::unexpected(set_aside(*file, **text, record.error()));
    return std::unexpected(record.error());
  }
  return std::optional<Json>(std::move(record->session));
}

std::expected<Meta, VaultError> save(const fs::path& data_dir,
                                     const Json& session,
                                     std::optional<std::uint64_t> updated) {
  auto id = session.is_object() ? session.find("id") : session.end();
  if (!session.is_object() || id == session.end() || !id->is_string())
    return std::unexpected(VaultError{VaultError::Kind::kNoId});
  auto file = path(data_dir, id->get_ref<const std::string&>());
  if (!file)
    return std::unexpected(file.error());
  const std::uint64_t stamp = updated ? *updated : now_millis();
  Meta meta = *meta_of_session(session, stamp);
  auto k = key();
  if (!k)
    return std::unexpected(k.error());
  GiveBackAfter give_back;
  std::expected<std::string, VaultError> sealed;
  {
    auto text = record_text(stamp, session);
    if (!text)
      return std::unexpected(text.error());
    sealed = seal_text(*k, *text);
  }
  if (!sealed)
    return std::unexpected(sealed.error());
  give_back.note(sealed->size());
  if (auto written = write_atomic(*file, *sealed); !written)
    return std::unexpected(written.error());
  // After the conversation: a crash between the two leaves a summary of the
  // earlier version, which the list sees is not of this file.
  if (auto nonce = nonce_of_head(*sealed))
    write_summary(*k, *file, Summary{std::move(*nonce), sealed->size(), meta});
  return meta;
}

std::expected<void, VaultError> remove(const fs::path& data_dir, std::string_view id) {
  auto file = path(data_dir, id);
  if (!file)
    return std::unexpected(file.error());
  if (auto removed = remove_file(*file); !removed)
    return removed;
  drop_summary(*file);
  return {};
}

std::expected<Json, VaultError> pending_load(const fs::path& data_dir) {
  auto text = read_text(pending_path(data_dir));
  if (!text)
    return std::unexpected(text.error());
  if (!*text)
    return Json::array();
  auto k = key();
  if (!k)
    return std::unexpected(k.error());
  auto record = open(*k, **text);
  if (!record)
    return std::unexpected(record.error());
  return std::move(record->session);
}

std::expected<void, VaultError> pending_save(const fs::path& data_dir, const Json& list) {
  fs::path file = pending_path(data_dir);
  if (list.is_array() && list.empty())
    return remove_file(file);
  Record record{now_millis(), list};
  auto k = key();
  if (!k)
    return std::unexpected(k.error());
  auto sealed = seal(*k, record);
  if (!sealed)
    return std::unexpected(sealed.error());
  return write_atomic(file, *sealed);
}

void internal::reset_key() {
  std::lock_guard guard(g_key_mutex);
  g_key.reset();
}

}  // namespace tolvenmark::vault
