// Live translation as the running program carries it: two application cores with the
// page commands the program installs join one room on the local service and relay; the
// join starts each member's translator, which announces itself to the room through the
// session, and each page is told, in its translation status, that the other member can
// translate. Leaving stops the translator and forgets the mute list. The page's choice of
// the server's translation reaches the service as the room's consent, once per change, and
// a language pack the page downloads during the session restarts its translation with it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "app/translate/commands.hpp"
#include "app/update/commands.hpp"
#include "app/translate/translate.hpp"
#include "app/update/update_pack.hpp"
#include "base/b64.hpp"
#include "app/live_room.hpp"
#include "qv_update/signer.hpp"
#include "testkit/relay.hpp"

namespace qv_app {
namespace {

using Json = nlohmann::json;
using testkit::Relay;

constexpr char kSid[] = "WiredTranslation000001";  // 22 characters

// The pages of one core: every event the core emits, in order.
class PageEvents final : public core::ShellHandle {
 public:
  bool emit(std::string_view event, std::string_view json) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), Json::parse(json, nullptr, false));
    return true;
  }
  bool set_zoom(std::string_view, double) override { return false; }
  bool apply_window_glass(bool) override { return false; }
  void exit(int) override {}
  // The payload of the last event of this name, or null.
  Json last(std::string_view name) const {
    std::lock_guard lock(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->first == name) return it->second;
    return nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

// A member whose pages keep every event, with the translation commands the program installs.
struct Member : testing::LiveMember {
  std::shared_ptr<PageEvents> pages = std::make_shared<PageEvents>();
  std::shared_ptr<translate::TrState> translation;
  std::shared_ptr<update::UpdateContext> updates;

  // The engine state of the last translation status.
  std::string engine() const {
    const Json s = pages->last("tr_status");
    return s.is_object() ? s.value("engine", "") : std::string();
  }

  // The peers that the last translation status calls capable.
  std::vector<uint32_t> capable() const {
    const Json s = pages->last("tr_status");
    std::vector<uint32_t> out;
    if (s.is_object() && s.contains("capable_peers") && s["capable_peers"].is_array())
      for (const Json& p : s["capable_peers"])
        if (p.is_number_unsigned()) out.push_back(p.get<uint32_t>());
    return out;
  }
};

class WiredTranslation : public testing::LiveRoom {
 protected:
  void SetUp() override {
    open_room(kSid, "Wired translation");
    make(ann_, "tok-ann", "Ann");
    make(bea_, "tok-bea", "Bea");
  }

  // A core with the session and translation commands the program installs.
  void make(Member& m, const std::string& token, const std::string& name) {
    LiveRoom::make(m, {.token = token, .name = name, .handle = m.pages, .voice = false, .pages = true});
    m.translation = translate::program_translation(m.app);
    m.app->services.add(translate::translation_services(m.translation));
    translate::add_translation_commands(*m.dispatcher, m.translation);
    m.updates = update::program_updates(m.app, m.translation);
    update::add_update_commands(*m.dispatcher, m.updates);
  }

  // The choices this room's translation consent calls told the service, in order.
  std::vector<bool> consents() const {
    std::vector<bool> out;
    for (const auto& r : service_.requests())
      if (r.method == "POST" && r.path == std::string("/session/api/sessions/") + kSid + "/translate") {
        const Json body = Json::parse(r.body, nullptr, false);
        out.push_back(body.is_object() && body.value("server", false));
      }
    return out;
  }

  Member ann_, bea_;
};

TEST_F(WiredTranslation, EachPageLearnsTheOtherMemberTranslates) {
  join(ann_);
  join(bea_);
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().peers.size() == 2 && bea_.state().peers.size() == 2; }));
  const uint32_t ann_id = ann_.state().me, bea_id = bea_.state().me;
  ASSERT_NE(ann_id, bea_id);
  EXPECT_TRUE(Relay::wait_until([&] { return ann_.capable() == std::vector<uint32_t>{bea_id}; }))
      << ann_.pages->last("tr_status").dump();
  EXPECT_TRUE(Relay::wait_until([&] { return bea_.capable() == std::vector<uint32_t>{ann_id}; }))
      << bea_.pages->last("tr_status").dump();
  // Without a language pack the status says so.
  EXPECT_EQ(ann_.pages->last("tr_status").value("engine", ""), "no_pack");
}

TEST_F(WiredTranslation, LeavingStopsTheTranslatorAndForgetsTheMutes) {
  join(ann_);
  join(bea_);
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.state().peers.size() == 2; }));
  const uint32_t bea_id = bea_.state().me;
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.capable() == std::vector<uint32_t>{bea_id}; }));
  EXPECT_TRUE(ann_.page().ok("translate_mute", {{"peer", bea_id}, {"muted", true}}).is_null());
  {
    std::lock_guard lock(ann_.translation->mute_mutex);
    EXPECT_EQ(ann_.translation->muted.count(bea_id), 1u);
  }
  EXPECT_TRUE(ann_.page().ok("leave").is_null());
  {
    std::lock_guard lock(ann_.translation->running_mutex);
    EXPECT_FALSE(ann_.translation->running);
  }
  std::lock_guard lock(ann_.translation->mute_mutex);
  EXPECT_TRUE(ann_.translation->muted.empty());
}

TEST_F(WiredTranslation, ChoosingTheServersTranslationAsksTheServiceOnceForTheRoom) {
  join(ann_);
  // The translator's start tells the service the stored choice: the device's own.
  ASSERT_TRUE(Relay::wait_until([&] { return consents().size() == 1; }));
  EXPECT_EQ(consents()[0], false);
  EXPECT_TRUE(ann_.page().ok("translate_set", {{"patch", {{"quality", "server"}}}}).is_object());
  ASSERT_TRUE(Relay::wait_until([&] { return consents().size() == 2; }));
  EXPECT_EQ(consents()[1], true);
  // The same choice again asks nothing; going back to the device asks once more.
  EXPECT_TRUE(ann_.page().ok("translate_set", {{"patch", {{"quality", "server"}}}}).is_object());
  EXPECT_TRUE(ann_.page().ok("translate_set", {{"patch", {{"quality", "device"}}}}).is_object());
  ASSERT_TRUE(Relay::wait_until([&] { return consents().size() >= 3; }));
  EXPECT_EQ(consents(), (std::vector<bool>{false, true, false}));
}

std::string sha256_hex(std::string_view bytes) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return qv_base::hex(std::span<const uint8_t>(md, len));
}

TEST_F(WiredTranslation, ALanguagePackInstalledDuringTheSessionRestartsItsTranslation) {
  // The service offers a pack signed with a key made for the test, which the program's
  // pack settings take in place of the built-in one.
  const auto key = qv_update::testing::TestKey::make(true, "ssh:quorvel");
  ann_.updates->packs->env.key = *qv_update::sshsig::PublicKey::from_blob(key.blob());
  const std::map<std::string, std::string> files = {{"models/encoder.onnx", "encoder one"},
                                                    {"vocab.txt", "a b c"}};
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  auto serve = [&](const std::string& path, std::string bytes) {
    service_.set(
        "GET", path,
        testkit::Reply{.status = 200, .body = std::move(bytes), .content_type = "application/octet-stream"});
  };
  for (const auto& [path, content] : files) {
    list.push_back(
        {{"path", path}, {"sha256", sha256_hex(content)}, {"size", content.size()}, {"licence", "MIT"}});
    serve("/session/packs/translate-en-ru/1/" + path, content);
  }
  const std::string manifest = nlohmann::ordered_json{
      {"pack", "translate-en-ru"},
      {"version", 1},
      {"min_app", "0.4.0"},
      {"files", list}}.dump();
  qv_update::testing::SignOptions sign;
  sign.namespace_name = "quorvel-pack";
  serve("/session/packs/translate-en-ru/pack.json", manifest);
  serve("/session/packs/translate-en-ru/pack.json.sig", qv_update::testing::sign(key, manifest, sign));

  join(ann_);
  ASSERT_TRUE(Relay::wait_until([&] { return ann_.engine() == "no_pack"; }))
      << ann_.pages->last("tr_status").dump();
  EXPECT_TRUE(ann_.page().ok("translate_pack_download").is_null());
  ASSERT_TRUE(Relay::wait_until([&] {
    const Json p = ann_.pages->last("tr_pack");
    return p.is_object() && (p.value("done", false) || p.contains("error"));
  }));
  ASSERT_TRUE(ann_.pages->last("tr_pack").value("done", false)) << ann_.pages->last("tr_pack").dump() << [&] {
    std::string out;
    for (const auto& r : service_.requests()) out += " " + r.method + " " + r.path;
    return out;
  }();
  // The session's translator starts again, now with the pack.
  EXPECT_TRUE(Relay::wait_until([&] { return !ann_.engine().empty() && ann_.engine() != "no_pack"; }))
      << ann_.pages->last("tr_status").dump();
  const Json got = ann_.page().ok("translate_get");
  EXPECT_EQ(got["pack"]["installed"].value("version", 0), 1) << got.dump();
}

}  // namespace
}  // namespace qv_app
