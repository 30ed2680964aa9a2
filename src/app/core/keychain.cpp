/*
 * Keeps secrets by account name in one of two backends behind the Keychain interface, a JSON file
 * or the Secret Service, and stores the device token through whichever one it is handed.
 * open_default probes the session bus to pick the backend. The file backend loads the whole
 * object, changes one entry and writes everything back under a process-wide lock, while the other
 * makes blocking libsecret calls. A missing item is kNotFound and a failing backend is
 * kUnavailable; the two must stay apart, because a caller that takes a locked keyring for an empty
 * one could replace a secret that still exists.
 */
#include "app/core/keychain.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/core/app.hpp"
#include "app/core/keychain_read.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "support/json/write.hpp"

namespace qv_app::core::keychain {
namespace {

constexpr size_t kMaxFileBytes = 1 << 20;

// The file backend. One process-wide lock: two backends on one path (tests) still
// serialise their read-modify-write sequences.
class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(std::string path) : path_(std::move(path)) {}

  std::expected<std::string, KeychainError> read(std::string_view account) override {
    std::lock_guard lock(mutex());
    auto items = load();
    if (!items) return std::unexpected(items.error());
    const auto it = items->find(std::string(account));
    // An entry that is not a string is reported as missing, just like no entry at all.
    if (it == items->end() || !it->is_string())
      return std::unexpected(KeychainError{KeychainError::Code::kNotFound, {}});
    return it->get<std::string>();
  }

  std::expected<void, KeychainError> store(std::string_view account, std::string_view text) override {
    std::lock_guard lock(mutex());
    auto items = load();
    // A failed load ends the store before anything is written, so a file that could not be parsed
    // keeps its bytes.
    if (!items) return std::unexpected(items.error());
    (*items)[std::string(account)] = std::string(text);
    return save(*items);
  }

  std::expected<void, KeychainError> remove(std::string_view account) override {
    std::lock_guard lock(mutex());
    auto items = load();
    if (!items) return std::unexpected(items.error());
    // Erasing nothing returns ahead of save, so a missing account neither rewrites the file nor
    // creates one.
    if (items->erase(std::string(account)) == 0)
      return std::unexpected(KeychainError{KeychainError::Code::kNotFound, {}});
    return save(*items);
  }

  std::string_view kind() const override { return "file"; }

 private:
  // Not recursive: load and save run while the caller holds it and must not lock it themselves.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }

  // The items; an absent file is an empty set. A file that exists but cannot be read or
  // parsed is an error, so that a store never overwrites items it could not see.
  std::expected<nlohmann::json, KeychainError> load() const {
    std::error_code ec;
    // Only a definite "does not exist" gives the empty set. When the check itself fails, say
    // because a parent folder may not be searched, ec is set and control goes on to read_file, so
    // the trouble ends as an error and not as an empty keychain.
    if (!std::filesystem::exists(path_, ec) && !ec) return nlohmann::json::object();
    const auto text = read_file(path_, kMaxFileBytes);
    if (!text) return std::unexpected(KeychainError{KeychainError::Code::kUnavailable, "read"});
    return parse_items(*text);
  }

  std::expected<void, KeychainError> save(const nlohmann::json& items) const {
    const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
    std::error_code ec;
    // ec is not looked at here: a folder that could not be made shows up as a failed write just
    // below.
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (!write_file_atomic(path_, qv_json::dump(items), 0600))
      return std::unexpected(KeychainError{KeychainError::Code::kUnavailable, "write"});
    return {};
  }

  std::string path_;
};

// The entry with the null name ends the attribute list. With SECRET_SCHEMA_NONE the schema's name
// is matched along with the attributes, so renaming the schema or an attribute would hide items
// already stored.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.quorvel.session.app",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SecretSchemaAttributeType(0)}},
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

// Takes ownership of error: the message is copied first, then the error is freed, so the caller
// must not use it again. A null error gives the detail "unknown".
KeychainError from_gerror(GError* error) {
  KeychainError e{KeychainError::Code::kUnavailable, error ? error->message : "unknown"};
  if (error) g_error_free(error);
  return e;
}

class SecretServiceKeychain final : public Keychain {
 public:
  // A locked item is an error, never "not found": the plain lookup answers nothing for an
  // item it could not unlock, and a caller would then make a new secret over the old one.
  std::expected<std::string, KeychainError> read(std::string_view account) override {
    // libsecret wants zero-terminated strings, which a string_view does not promise, hence the
    // copy. kService views a literal, so its data() is terminated.
    const std::string acc(account);
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) return std::unexpected(from_gerror(error));
    GHashTable* attributes =
        secret_attributes_build(schema(), "service", kService.data(), "account", acc.c_str(), nullptr);
    // Asks for the item to be unlocked, which may prompt the user and block this thread, and for
    // its secret to be loaded in the same call. Without SECRET_SEARCH_ALL at most one match comes
    // back, so looking at the head of the list is enough.
    GList* items = secret_service_search_sync(service, schema(), attributes,
                                              SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, &error);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    // Failure is told by error and not by the list, since an empty list without an error simply
    // means no such item.
    if (error) {
      g_list_free_full(items, g_object_unref);
      return std::unexpected(from_gerror(error));
    }
    std::expected<std::string, KeychainError> out =
        std::unexpected(KeychainError{KeychainError::Code::kNotFound, {}});
    if (items) {
      SecretItem* item = SECRET_ITEM(items->data);
      // The item can still be locked after the search, for example when the user dismissed the
      // prompt. That case and a secret that was not loaded both leave value null and end as
      // kUnavailable.
      SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
      if (!value) {
        out = std::unexpected(KeychainError{KeychainError::Code::kUnavailable, "the keyring is locked"});
      } else {
        gsize len = 0;
        const gchar* bytes = secret_value_get(value, &len);
        // Copied by length before the unref, because bytes belongs to value.
        out = std::string(bytes, len);
        secret_value_unref(value);
      }
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  std::expected<void, KeychainError> store(std::string_view account, std::string_view text) override {
    const std::string acc(account);
    const std::string value(text);
    const std::string label = "Quorvel Session " + acc;
    GError* error = nullptr;
    // An item with the same service and account is replaced, not doubled. The label is for display
    // in keyring tools; lookups go by the attributes.
    const gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                   &error, "service", kService.data(), "account", acc.c_str(), nullptr);
    if (error || !ok) return std::unexpected(from_gerror(error));
    return {};
  }

  std::expected<void, KeychainError> remove(std::string_view account) override {
    const std::string acc(account);
    GError* error = nullptr;
    // A false result without an error means nothing matched, which is how a missing item is told
    // from a keyring that refused.
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", kService.data(),
                                                        "account", acc.c_str(), nullptr);
    if (error) return std::unexpected(from_gerror(error));
    if (!removed) return std::unexpected(KeychainError{KeychainError::Code::kNotFound, {}});
    return {};
  }

  std::string_view kind() const override { return "secret service"; }
};

// A non-empty address is accepted without connecting to it. Otherwise the customary socket is
// looked for: with XDG_RUNTIME_DIR set to /run/user/1000 that is /run/user/1000/bus, and anything
// there other than a socket does not count.
bool session_bus_configured() {
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || !*run) return false;
  struct stat st {};
  return ::stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::unique_ptr<Keychain> file_keychain(std::string path) {
  return std::make_unique<FileKeychain>(std::move(path));
}

std::unique_ptr<Keychain> secret_service_keychain() { return std::make_unique<SecretServiceKeychain>(); }

bool secret_service_available() {
  // Without a configured bus, libsecret would try to launch one; ask only an existing bus.
  if (!session_bus_configured()) return false;
  GError* error = nullptr;
  // No session is opened, as the probe transfers no secrets.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error) g_error_free(error);
  if (!service) return false;
  // The proxy exists even when nobody owns the name. A keyring answers when it has a
  // default collection to keep our items in (without one, every store would fail).
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  if (error) g_error_free(error);
  if (!collection) return false;
  g_object_unref(collection);
  return true;
}

// Probes anew on each call, so a later call can choose differently if a keyring has come or gone.
// Keep the first result for the whole run.
std::unique_ptr<Keychain> open_default() {
  if (secret_service_available()) return secret_service_keychain();
  return file_keychain(support_dir() + "/" + std::string(kFileName));
}

}  // namespace qv_app::core::keychain

namespace qv_app::core {

// A locked keyring, a malformed item and no item all look alike to the caller; the stored item is
// left as it is.
std::optional<DeviceToken> read_device_token(keychain::Keychain& keychain) {
  auto text = keychain.read(keychain::kDeviceTokenAccount);
  if (!text) return std::nullopt;
  return parse_device_token(*text);
}

void save_device_token(keychain::Keychain& keychain, const DeviceToken& token) {
  if (auto stored = keychain.store(keychain::kDeviceTokenAccount, device_token_text(token)); !stored)
    qv_base::log::warn(kTarget, "device token could not be stored: {}", stored.error().detail);
}

void forget_device_token(keychain::Keychain& keychain) { (void)keychain.remove(keychain::kDeviceTokenAccount); }

}  // namespace qv_app::core
