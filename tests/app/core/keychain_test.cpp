#include "app/core/keychain.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "app/core/applog.hpp"
#include "app/core/e2e_key.hpp"
#include "app/home.hpp"
#include "base/file.hpp"

namespace qv_app {
namespace {

using core::keychain::KeychainError;
using qv_app::testing::PrivateHome;

// A keychain whose answers a test scripts: items in memory, and an optional failure for
// reads or stores (a locked or refusing keyring).
class ScriptedKeychain final : public core::keychain::Keychain {
 public:
  std::map<std::string, std::string, std::less<>> items;
  std::optional<KeychainError> read_fails;
  std::optional<KeychainError> store_fails;
  int stores = 0;

  std::expected<std::string, KeychainError> read(std::string_view account) override {
    if (read_fails) return std::unexpected(*read_fails);
    const auto it = items.find(account);
    if (it == items.end()) return std::unexpected(KeychainError{KeychainError::Code::kNotFound, {}});
    return it->second;
  }
  std::expected<void, KeychainError> store(std::string_view account, std::string_view text) override {
    ++stores;
    if (store_fails) return std::unexpected(*store_fails);
    items[std::string(account)] = std::string(text);
    return {};
  }
  std::expected<void, KeychainError> remove(std::string_view account) override {
    if (items.erase(std::string(account)) == 0)
      return std::unexpected(KeychainError{KeychainError::Code::kNotFound, {}});
    return {};
  }
  std::string_view kind() const override { return "scripted"; }
};

class Keychain : public PrivateHome {
 protected:
  std::string file() const { return dir() + "/keychain.json"; }
};

TEST(DeviceToken, StoredForm) {
  EXPECT_EQ(core::device_token_text({"tok", "Ann", "ann"}), R"({"h":"ann","n":"Ann","t":"tok"})");
  EXPECT_EQ(core::device_token_text({"", "", ""}), R"({"h":"","n":"","t":""})");
}

TEST(DeviceToken, Parse) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<core::DeviceToken> want;
  };
  const Case kCases[] = {
      {"all", R"({"t":"x","n":"N","h":"H"})", core::DeviceToken{"x", "N", "H"}},
      {"only_t", R"({"t":"x"})", core::DeviceToken{"x", "", ""}},
      {"non_string_name", R"({"t":"x","n":5,"h":null})", core::DeviceToken{"x", "", ""}},
      {"no_t", R"({"n":"N","h":"H"})", std::nullopt},
      {"numeric_t", R"({"t":5})", std::nullopt},
      {"not_json", "t=x", std::nullopt},
      {"array", R"(["x"])", std::nullopt},
      {"deep", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::parse_device_token(c.text), c.want);
  }
}

TEST_F(Keychain, FileBackendRoundTrip) {
  auto kc = core::keychain::file_keychain(file());
  EXPECT_EQ(kc->read("device-token").error().code, KeychainError::Code::kNotFound);
  EXPECT_FALSE(core::read_device_token(*kc));

  core::save_device_token(*kc, {"tok", "Ann", "ann"});
  EXPECT_EQ(kc->read("device-token").value(), R"({"h":"ann","n":"Ann","t":"tok"})");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(qv_base::temp_path_for(file())));
  core::save_device_token(*kc, {"tok2", "", ""});  // replaces
  EXPECT_EQ(core::read_device_token(*kc), (core::DeviceToken{"tok2", "", ""}));
  ASSERT_TRUE(kc->store("other", "kept"));

  core::forget_device_token(*kc);
  EXPECT_FALSE(core::read_device_token(*kc));
  core::forget_device_token(*kc);  // already gone: ignored
  EXPECT_EQ(core::keychain::file_keychain(file())->read("other").value(), "kept");
}

TEST_F(Keychain, UnreadableFileIsNeverOverwritten) {
  spit(file(), "{not json");
  auto kc = core::keychain::file_keychain(file());
  EXPECT_EQ(kc->read("device-token").error().code, KeychainError::Code::kUnavailable);
  EXPECT_EQ(kc->store("device-token", "x").error().code, KeychainError::Code::kUnavailable);
  EXPECT_EQ(slurp(file()), "{not json");
}

TEST_F(Keychain, DefaultIsTheFileWithoutASessionBus) {
  EXPECT_FALSE(core::keychain::secret_service_available());
  auto kc = core::keychain::open_default();
  EXPECT_EQ(kc->kind(), "file");
  ASSERT_TRUE(kc->store("device-token", "x"));
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(Keychain, InstallIdentifier) {
  std::array<uint8_t, 16> id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(i);
  // SHA-256("qv-install" || 00..0f), unpadded URL-safe Base64, computed with Python's hashlib.
  EXPECT_EQ(core::e2e_key::install_identifier(id), "HW012f3cL9xaGydr0W7zeK2piKcsouVPARe1rQ4nJ4M");

  const std::string path = dir() + "/e2e-install-id";
  spit(path, std::string(reinterpret_cast<const char*>(id.data()), id.size()));
  EXPECT_EQ(core::e2e_key::install_id(), "HW012f3cL9xaGydr0W7zeK2piKcsouVPARe1rQ4nJ4M");
  EXPECT_EQ(slurp(path).size(), 16u);

  for (size_t bad : {0u, 15u, 17u}) {
    SCOPED_TRACE(bad);
    spit(path, std::string(bad, '\x01'));
    const std::string made = core::e2e_key::install_id();
    EXPECT_EQ(made.size(), 43u);
    EXPECT_EQ(slurp(path).size(), 16u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(core::e2e_key::install_id(), made);  // kept from now on
  }
}

TEST_F(Keychain, DeviceKeyStoredFormAndOracle) {
  core::e2e_key::DeviceSecret key;
  for (size_t i = 0; i < 32; ++i) key.seed[i] = uint8_t(i);
  for (size_t i = 0; i < 16; ++i) key.id[i] = uint8_t(100 + i);
  const std::string text = core::e2e_key::device_key_text(key);
  EXPECT_EQ(text, R"({"d":"ZGVmZ2hpamtsbW5vcHFycw","s":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})");

  ScriptedKeychain kc;
  kc.items["e2e-device-key"] = text;
  const auto info = core::e2e_key::device_info(kc);
  ASSERT_TRUE(info);
  // The Ed25519 public key of seed 00..1f, from Python's cryptography package.
  EXPECT_EQ(info->public_key, "A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg");
  EXPECT_EQ(info->device_id, "ZGVmZ2hpamtsbW5vcHFycw");
  EXPECT_EQ(kc.stores, 0);
}

TEST_F(Keychain, DeviceKeyMadeOnlyWhenMissingOrMalformed) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // nothing: no item
    bool replaced;
  };
  const Case kCases[] = {
      {"missing", std::nullopt, true},
      {"not_json", "garbage", true},
      {"seed_31_bytes", R"({"d":"ZGVmZ2hpamtsbW5vcHFycw","s":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg"})",
       true},
      {"padded_seed", R"({"d":"ZGVmZ2hpamtsbW5vcHFycw","s":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})",
       true},
      {"id_missing", R"({"s":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})", true},
      {"good", R"({"d":"ZGVmZ2hpamtsbW5vcHFycw","s":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedKeychain kc;
    if (c.stored) kc.items["e2e-device-key"] = *c.stored;
    const auto key = core::e2e_key::load_or_create(kc);
    ASSERT_TRUE(key);
    EXPECT_EQ(kc.stores, c.replaced ? 1 : 0);
    const auto again = core::e2e_key::parse_device_key(kc.items["e2e-device-key"]);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->seed, key->seed);
    EXPECT_EQ(again->id, key->id);
    const auto second = core::e2e_key::load_or_create(kc);  // the same key from now on
    ASSERT_TRUE(second);
    EXPECT_EQ(second->seed, key->seed);
  }
}

TEST_F(Keychain, LockedKeychainKeepsTheDeviceKey) {
  core::applog::init("0.4.12");
  ScriptedKeychain kc;
  kc.items["e2e-device-key"] = "whatever is there";
  kc.read_fails = KeychainError{KeychainError::Code::kUnavailable, "keyring is locked"};
  EXPECT_FALSE(core::e2e_key::load_or_create(kc));
  EXPECT_FALSE(core::e2e_key::device_info(kc));
  EXPECT_EQ(kc.stores, 0);
  EXPECT_EQ(kc.items["e2e-device-key"], "whatever is there");
  core::applog::shutdown();
  EXPECT_NE(slurp(core::applog::log_path())
                .find("WARN  QuorvelSession::e2e_key: e2e: device key could not be read (keyring is locked)"),
            std::string::npos);
}

TEST_F(Keychain, RefusedStoreGivesNoKey) {
  core::applog::init("0.4.12");
  ScriptedKeychain kc;
  kc.store_fails = KeychainError{KeychainError::Code::kUnavailable, "refused"};
  EXPECT_FALSE(core::e2e_key::load_or_create(kc));
  EXPECT_FALSE(core::e2e_key::device_info(kc));
  core::applog::shutdown();
  EXPECT_NE(
      slurp(core::applog::log_path())
          .find(
              "WARN  QuorvelSession::e2e_key: e2e: device key could not be stored; E2E sessions stay unavailable"),
      std::string::npos);
}

TEST_F(Keychain, ConcurrentFirstUsesStoreOneKey) {
  auto kc = core::keychain::file_keychain(file());
  std::vector<std::optional<core::e2e_key::DeviceSecret>> got(4);
  {
    std::vector<std::jthread> users;
    for (auto& g : got) users.emplace_back([&] { g = core::e2e_key::load_or_create(*kc); });
  }
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g->seed, got[0]->seed);
  }
}

}  // namespace
}  // namespace qv_app
