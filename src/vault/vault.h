// The conversation vault: one sealed file per saved conversation under
// "vault/" in the data directory, and the page's pending-invoice list in
// "vault/pending.enc", all under the vault key of the OS keyring. The
// operations are blocking file work; the page commands run them on the
// runtime's blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wallet/keyring.h"

namespace tolvenmark::vault {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kVaultDir = "vault";
inline constexpr std::string_view kPendingFile = "pending.enc";

struct VaultError {
  enum class Kind {
    kInvalidId,   // "invalid session id"
    kNoId,        // "session without id"
    kNoParent,    // "vault path has no parent"
    kKey,         // the keyring's text
    kOpen,        // the envelope's decoding or decryption text
    kJson,        // the JSON reader's text
    kIo,          // the operating system's text
    kUnreadable,  // a conversation that failed to open, now kept aside
  };
  Kind kind;
  std::string detail = {};
  // What a log line may show: for JSON failures the kind only, since the
  // reader's text can quote conversation content (kUnreadable carries it).
  std::string log_detail = {};

  std::string message() const;
  std::string log_text() const;
};

// Plaintext of every vault file.
struct Record {
  std::uint64_t updated = 0;
  Json session;
};

// One entry of the conversation list.
struct Meta {
  std::string id;
  std::string title;
  std::optional<std::string> model;
  std::uint64_t updated = 0;
  std::uint64_t count = 0;

  Json to_json() const;
  bool operator==(const Meta&) const = default;
};

// What the list shows of one conversation, sealed beside it in
// "<id>.summary" and bound to the exact file it was taken from: the nonce of
// that file's envelope (fresh at every write) and its length. A summary that
// is not of the file beside it is rebuilt from the conversation.
struct Summary {
  std::string nonce;
  std::uint64_t size = 0;
  std::optional<Meta> meta;  // none for a record without a text "id"

  bool operator==(const Summary&) const = default;
};

// Every readable conversation, newest "updated" first (stable for ties).
// Reads each conversation's summary; a conversation without a summary that
// matches it is read whole once and given one.
std::expected<std::vector<Meta>, VaultError> list(const std::filesystem::path& data_dir);
// The stored session, or none when the conversation has no file. A file
// that does not open is kept aside under a new name, out of the list, and
// the failure says so.
std::expected<std::optional<Json>, VaultError> load(const std::filesystem::path& data_dir,
                                                    std::string_view id);
// Stores the session under its own "id"; `updated` defaults to now (ms).
std::expected<Meta, VaultError> save(const std::filesystem::path& data_dir,
                                     const Json& session,
                                     std::optional<std::uint64_t> updated);
std::expected<void, VaultError> remove(const std::filesystem::path& data_dir, std::string_view id);
// The stored pending list; an empty array when none is stored.
std::expected<Json, VaultError> pending_load(const std::filesystem::path& data_dir);
// An empty array deletes the stored list.
std::expected<void, VaultError> pending_save(const std::filesystem::path& data_dir,
                                             const Json& list);

// The pieces the operations are made of.
std::expected<std::filesystem::path, VaultError> path(const std::filesystem::path& data_dir,
                                                      std::string_view id);
// Fetched from the keyring once per run; a failed fetch is retried next time.
std::expected<wallet::Key, VaultError> key();
std::expected<std::string, VaultError> seal(const wallet::Key& key, const Record& record);
// A sealed envelope or, as older files hold, a plain record.
std::expected<Record, VaultError> open(const wallet::Key& key, std::string_view text);
// Writes through the target's ".json.tmp" name; writes of one temporary
// name never run at once.
std::expected<void, VaultError> write_atomic(const std::filesystem::path& target,
                                             std::string_view bytes);
std::optional<Meta> meta_of(const Record& record);
std::filesystem::path summary_path(const std::filesystem::path& conversation_file);
std::expected<std::string, VaultError> seal_summary(const wallet::Key& key, const Summary& summary);
std::expected<Summary, VaultError> open_summary(const wallet::Key& key, std::string_view text);

namespace internal {
// Forgets the fetched key (tests that change the keyring).
void reset_key();
}  // namespace internal

}  // namespace tolvenmark::vault
