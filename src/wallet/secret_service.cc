// The desktop keyring through libsecret. Entries are generic passwords with
// the attributes "service" and "account", kept in the default collection,
// which the desktop keeps on disk (the session collection would forget them).
#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include "wallet/keyring.h"

namespace tolvenmark::wallet {
namespace {

// The static object outlives every call that receives its address. The entry with the null name
// ends the attribute list. With SECRET_SCHEMA_NONE, libsecret also matches the schema's name, so
// changing that name would make existing entries impossible to find.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.tolvenmark.app.Key",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of `err`: the message is copied before the error is freed, so callers must not
// use the pointer afterwards. The fallback covers a null error or one without a message.
std::string take_message(GError* err, std::string_view fallback) {
  std::string text =
      err != nullptr && err->message != nullptr ? err->message : std::string(fallback);
  if (err != nullptr)
    g_error_free(err);
  return text;
}

// Lets unique_ptr drop the reference to the attribute table on each return path.
struct HashTableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};

// Each public method takes the mutex, connects anew and then talks to the service, so calls on one
// object run one at a time.
class SecretServiceKeyring final : public Keyring {
 public:
  std::expected<void, std::string> open(std::string_view, std::string_view) override {
    // Only the service is tested, not the entry, which is why both arguments are unused.
    std::lock_guard guard(mutex_);
    auto service = connect();
    if (!service)
      return std::unexpected(service.error());
    return {};
  }

  std::expected<std::optional<SecretText>, std::string> read(std::string_view service_name,
                                                             std::string_view account) override {
    std::lock_guard guard(mutex_);
    auto service = connect();
    if (!service)
      return std::unexpected(service.error());
    // The attribute builder takes C strings, and a string_view need not end in a null byte, so
    // both are copied first.
    std::string s(service_name), a(account);
    std::unique_ptr<GHashTable, HashTableFree> attrs(
        secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr));
    // A search, not a lookup: a lookup answers "no such entry" for an entry
    // whose collection stays locked, and a fresh key stored then would
    // replace the real one.
    GError* err = nullptr;
    // SECRET_SEARCH_ALL asks for all matches and not just the first, UNLOCK may prompt the user,
    // and LOAD_SECRETS fetches the values so that the loop can read them without another call.
    GList* items = secret_service_search_sync(
        service->get(), schema(), attrs.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &err);
    if (err != nullptr)
      return std::unexpected(take_message(err, "lookup failed"));
    // No match at all gives an empty optional, which keychain_key takes as permission to create a
    // key.
    if (items == nullptr)
      return std::optional<SecretText>();
    std::optional<SecretText> out;
    // Stops at the first item that yields a secret; items that are still locked or have no loaded
    // value are passed over.
    for (GList* l = items; l != nullptr && !out; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item))
        continue;
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr)
        continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      // The length is passed explicitly, and the text is copied before the value that owns the
      // bytes is released.
      out.emplace(std::string_view(bytes, length));
      secret_value_unref(value);
    }
    // Frees the list and drops the reference on each item, including those the loop did not reach.
    g_list_free_full(items, g_object_unref);
    // Items matched but none gave a secret. This must be an error and not an empty result, or
    // keychain_key would store a new key over the existing entry.
    if (!out)
      return std::unexpected(std::string("the keyring entry is locked"));
    return out;
  }

  std::expected<void, std::string> store(std::string_view service_name,
                                         std::string_view account,
                                         std::string_view label,
                                         const SecretText& password) override {
    std::lock_guard guard(mutex_);
    auto service = connect();
    if (!service)
      return std::unexpected(service.error());
    std::string s(service_name), a(account);
    // This is the name a keyring manager displays: the service name, then for label "wallet" the
    // words "wallet key". Searches use the attributes, not this text.
    std::string item_label = std::string(service_name) + " " + std::string(label) + " key";
    std::unique_ptr<GHashTable, HashTableFree> attrs(
        secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr));
    // libsecret makes its own copy of the password, so the caller's SecretText keeps ownership of
    // its buffer.
    SecretValue* value = secret_value_new(password.view().data(),
                                          static_cast<gssize>(password.size()), "text/plain");
    GError* err = nullptr;
    // An item with the same attributes in the default collection is updated, not duplicated.
    gboolean ok =
        secret_service_store_sync(service->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                  item_label.c_str(), value, nullptr, &err);
    secret_value_unref(value);
    if (!ok)
      return std::unexpected(take_message(err, "storing the key failed"));
    return {};
  }

 private:
  // A fresh proxy per call: the session bus and the daemon may come and go
  // during a run, and each call must see the service as it is now.
  std::expected<std::unique_ptr<SecretService, ObjectUnref>, std::string> connect() {
    GError* err = nullptr;
    // Opening the session here makes a failure to set up the transfer of secrets show up as a
    // connection error, before any search or store.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (service == nullptr)
      return std::unexpected(take_message(err, "the keyring service is not available"));
    // The caller's pointer drops the reference when its method returns, so the proxy is not kept
    // between calls.
    return std::unique_ptr<SecretService, ObjectUnref>(service);
  }

  // Not recursive: connect() runs with it already held and must not lock it again.
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Keyring> make_secret_service_keyring() {
  return std::make_unique<SecretServiceKeyring>();
}

}  // namespace tolvenmark::wallet
