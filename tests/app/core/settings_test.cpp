#include "app/core/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/core/app.hpp"
#include "app/core/settings_read.hpp"
#include "app/home.hpp"
#include "qv_platform/veil.hpp"
#include "base/file.hpp"

namespace qv_app {
namespace {

using Quality = qv_engine::video::Quality;
using qv_app::testing::PrivateHome;

constexpr const char* kGolden = R"({
  "mic": "USB Mic",
  "output": "",
  "aec": false,
  "ptt": true,
  "hw_encoder": true,
  "quality": "sharp",
  "proxy": "http://proxy:3128",
  "cid": "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
  "low_delay": false,
  "daw_audio": true,
  "daw_volume": 0.7,
  "talk_duck_db": 12,
  "camera": "",
  "hide_cameras": false,
  "window_glass": true,
  "ptt_key": "f13",
  "single_keys": true,
  "veil_on": true,
  "veil": [
    "slack",
    "Café"
  ],
  "share_frame": true,
  "text_size": 125,
  "ctl_marker": false,
  "join_sound": true,
  "chat_alerts": true,
  "diag_upload": true,
  "fast_path": false
})";

core::Settings golden_record() {
  core::Settings s = core::Settings::defaults();
  s.mic = "USB Mic";
  s.aec = false;
  s.ptt = true;
  s.quality = Quality::kSharp;
  s.proxy = "http://proxy:3128";
  s.cid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  s.daw_volume = 0.7f;
  s.talk_duck_db = 12;
  s.ptt_key = "f13";
  s.veil = {"slack", "Caf\u00e9"};
  s.text_size = 125;
  s.fast_path = false;
  return s;
}

TEST(SettingsFile, ExactBytes) {
  EXPECT_EQ(core::settings_file_text(golden_record()), kGolden);
  EXPECT_EQ(core::parse_settings_file(kGolden), golden_record());

  core::Settings empty_veil = core::Settings::defaults();
  empty_veil.veil.clear();
  const std::string text = core::settings_file_text(empty_veil);
  EXPECT_NE(text.find("\n  \"veil\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"daw_volume\": 1.0,\n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

TEST(SettingsFile, Reading) {
  struct Case {
    const char* name;
    std::string text;
    bool usable;
  };
  const Case kCases[] = {
      {"only_ptt", R"({"ptt": true})", true},
      {"unknown_key_skipped", R"({"ptt": true, "theme": "dark"})", true},
      {"white_space_after", "{\"ptt\": true} \t\r\n", true},
      {"quality_object_form", R"({"quality": {"smooth": null}})", true},
      {"integer_volume", R"({"daw_volume": 2})", true},
      {"aec_string", R"({"aec": "yes"})", false},
      {"null_value", R"({"mic": null})", false},
      {"stray_character", R"({"ptt": true}x)", false},
      {"second_value", R"({"ptt": true} {})", false},
      {"duplicate_key", R"({"ptt": true, "ptt": false})", false},
      {"bad_quality", R"({"quality": "ultra"})", false},
      {"negative_integer", R"({"text_size": -1})", false},
      {"fraction_integer", R"({"talk_duck_db": 6.0})", false},
      {"too_large_integer", R"({"text_size": 4294967296})", false},
      {"veil_with_number", R"({"veil": ["a", 1]})", false},
      {"not_an_object", R"([1])", false},
      {"syntax_error", R"({"ptt": tru})", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::parse_settings_file(c.text).has_value(), c.usable);
  }
  const auto only_ptt = core::parse_settings_file(R"({"ptt": true})");
  core::Settings want = core::Settings::defaults();
  want.ptt = true;
  EXPECT_EQ(only_ptt, want);
  EXPECT_EQ(core::parse_settings_file(R"({"quality": {"smooth": null}})")->quality, Quality::kSmooth);
}

// A file as an earlier version left it: fewer keys, the quality in its object form, a
// whole-number volume. It loads with the newer keys at their defaults and is written back
// in today's form.
TEST(SettingsFile, OlderFileLoadsAndIsRewrittenWhole) {
  constexpr const char* kOlder = R"({
  "mic": "USB Mic",
  "output": "",
  "aec": false,
  "ptt": true,
  "hw_encoder": true,
  "quality": {"sharp": null},
  "proxy": "http://proxy:3128",
  "cid": "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
  "low_delay": false,
  "daw_audio": true,
  "daw_volume": 1,
  "talk_duck_db": 12,
  "camera": "",
  "ptt_key": "f13",
  "veil": ["slack", "Café"]
})";
  const auto s = core::parse_settings_file(kOlder);
  ASSERT_TRUE(s);
  core::Settings want = golden_record();
  want.daw_volume = 1.0f;
  want.text_size = core::Settings::defaults().text_size;
  want.fast_path = core::Settings::defaults().fast_path;
  EXPECT_EQ(*s, want);
  std::string golden = kGolden;
  golden.replace(golden.find("\"daw_volume\": 0.7"), 17, "\"daw_volume\": 1.0");
  golden.replace(golden.find("\"text_size\": 125"), 16, "\"text_size\": 100");
  golden.replace(golden.find("\"fast_path\": false"), 18, "\"fast_path\": true");
  EXPECT_EQ(core::settings_file_text(*s), golden);
}

// One row per field of the record: a value other than its default, and whether the
// settings page may change it. The file, the page's record and the page's changes all go
// by the same table, so each field must survive each of them.
struct FieldCase {
  const char* key;
  nlohmann::json value;
  bool page_shows;
  bool page_sets;
};

std::vector<FieldCase> field_cases() {
  return {
      {"mic", "Desk", true, true},
      {"output", "Phones", true, true},
      {"aec", false, true, true},
      {"ptt", true, true, true},
      {"hw_encoder", false, true, true},
      {"quality", "smooth", true, true},
      {"proxy", "http://p:1", true, true},
      {"cid", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", false, false},
      {"low_delay", true, true, true},
      {"daw_audio", false, true, true},
      {"daw_volume", 0.5, true, true},
      {"talk_duck_db", 18, true, true},
      {"camera", "Cam", true, true},
      {"hide_cameras", true, true, true},
      {"window_glass", false, true, true},
      {"ptt_key", "f14", true, true},
      {"single_keys", false, true, true},
      {"veil_on", false, true, true},
      {"veil", nlohmann::json::array({"Zoom"}), true, true},
      {"share_frame", false, true, true},
      {"text_size", 150, true, false},
      {"ctl_marker", true, true, true},
      {"join_sound", false, true, true},
      {"chat_alerts", false, true, true},
      {"diag_upload", false, true, true},
      {"fast_path", false, true, true},
  };
}

const core::SettingsField* field_named(std::string_view key) {
  for (const core::SettingsField& f : core::settings_fields())
    if (f.key == key) return &f;
  return nullptr;
}

TEST(SettingsFields, EveryFieldThroughFilePageAndChange) {
  const std::vector<FieldCase> cases = field_cases();
  ASSERT_EQ(cases.size(), core::settings_fields().size());  // a new field needs its row here
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.key);
    const core::SettingsField* field = field_named(c.key);
    ASSERT_NE(field, nullptr);

    // The file: read, differs from the defaults, written back with the same value.
    const auto read = core::parse_settings_file(nlohmann::json{{c.key, c.value}}.dump());
    ASSERT_TRUE(read);
    EXPECT_NE(*read, core::Settings::defaults());
    const std::string text = core::settings_file_text(*read);
    EXPECT_EQ(nlohmann::json::parse(text)[c.key], c.value);
    EXPECT_EQ(core::parse_settings_file(text), read);

    // The page's record.
    nlohmann::json shown = nlohmann::json::object();
    core::put_settings_record(shown, *read);
    EXPECT_EQ(shown.contains(c.key), c.page_shows);
    if (c.page_shows) {
      EXPECT_EQ(shown[c.key], c.value);
    }

    // The page's change gives the same record as the file; the value as a page's text
    // reads (a whole number unsigned).
    core::Settings changed = core::Settings::defaults();
    const core::PageTake take = core::take_from_page(*field, nlohmann::json::parse(c.value.dump()), changed);
    EXPECT_EQ(take, c.page_sets ? core::PageTake::kTaken : core::PageTake::kIgnored);
    EXPECT_EQ(changed == *read, c.page_sets);
  }
}

TEST(SettingsFields, WrongTypeRefusesTheFileAndIsIgnoredFromThePage) {
  const nlohmann::json kWrong = {{"a", 1}};  // no field's type
  for (const FieldCase& c : field_cases()) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(core::parse_settings_file(nlohmann::json{{c.key, kWrong}, {"ptt", true}}.dump()), std::nullopt);
    core::Settings s = core::Settings::defaults();
    EXPECT_EQ(core::take_from_page(*field_named(c.key), kWrong, s), core::PageTake::kIgnored);
    EXPECT_EQ(s, core::Settings::defaults());
  }
}

TEST(SettingsFields, UnknownKeyIsSkippedOnReadAndNotWrittenBack) {
  const auto s = core::parse_settings_file(R"({"theme": "dark", "ptt": true})");
  ASSERT_TRUE(s);
  EXPECT_EQ(core::settings_file_text(*s).find("theme"), std::string::npos);
  EXPECT_EQ(field_named("theme"), nullptr);
}

// A volume no float can hold is read as the largest float, which the file keeps as a
// number; read as infinity it would be saved as null and the next start would lose every
// setting with it.
TEST(SettingsFile, VolumeBeyondAFloatSavesAsAReadableFile) {
  for (const char* text : {R"({"daw_volume": 1e300, "ptt": true})", R"({"daw_volume": -1e39, "ptt": true})"}) {
    SCOPED_TRACE(text);
    const auto s = core::parse_settings_file(text);
    ASSERT_TRUE(s);
    EXPECT_TRUE(std::isfinite(s->daw_volume));
    EXPECT_EQ(std::fabs(s->daw_volume), std::numeric_limits<float>::max());
    const auto back = core::parse_settings_file(core::settings_file_text(*s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *s);
  }
}

TEST(SettingsValues, TalkDuckSnapping) {
  const std::pair<uint64_t, uint32_t> kCases[] = {{0, 0},   {3, 0},   {4, 6},    {9, 6},
                                                  {11, 12}, {15, 12}, {18, 18},  {25, 18},
                                                  {60, 18}, {70, 18}, {100, 18}, {UINT64_MAX, 18}};
  for (const auto& [in, want] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(core::snap_talk_duck(in), want);
  }
}

TEST(SettingsValues, ProxyCredentialsRemoved) {
  const std::pair<const char*, const char*> kCases[] = {
      {"http://user:secret@proxy:3128", "http://proxy:3128"},
      {"http://a@b@proxy:3128/path@x", "http://proxy:3128/path@x"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://proxy:3128/x?u=a@b", "http://proxy:3128/x?u=a@b"},
  };
  for (const auto& [in, want] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(core::proxy_without_credentials(in), want);
  }
}

TEST(SettingsValues, Helpers) {
  const std::string id = core::random_alnum(26);
  EXPECT_EQ(id.size(), 26u);
  for (char c : id) EXPECT_TRUE(std::isalnum(uint8_t(c)));
  EXPECT_NE(core::random_alnum(26), id);
  EXPECT_EQ(core::clip_chars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(core::clip_chars("abc", 200), "abc");
}

class SettingsStore : public PrivateHome {
 protected:
  std::string file() const { return dir() + "/settings.json"; }
};

TEST_F(SettingsStore, FirstStartDefaults) {
  const core::Settings s = core::load_settings();
  EXPECT_EQ(s.cid.size(), 26u);
  core::Settings want = core::Settings::defaults();
  want.cid = s.cid;
  EXPECT_EQ(s, want);
  EXPECT_EQ(s.veil, qv_platform::veil::defaults());
}

TEST_F(SettingsStore, StartUpNormalisation) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::pair<const char*, const char*>> env;
    std::string want_proxy;
    uint32_t want_duck;
    bool cid_kept;
  };
  const std::string cid22 = R"("cid": "ABCDEFGHIJKLMNOPQRSTUV")";
  const std::string cid21 = R"("cid": "ABCDEFGHIJKLMNOPQRSTU")";
  const Case kCases[] = {
      {"cid_22_kept", "{" + cid22 + "}", {}, "", 0, true},
      {"cid_21_replaced", "{" + cid21 + "}", {}, "", 0, false},
      {"duck_9", R"({"talk_duck_db": 9})", {}, "", 6, false},
      {"duck_70", R"({"talk_duck_db": 70})", {}, "", 18, false},
      {"env_proxy", "{}", {{"HTTPS_PROXY", "http://p:8080"}}, "http://p:8080", 0, false},
      {"env_proxy_credentials", "{}", {{"HTTPS_PROXY", "http://me:pw@p:8080"}}, "http://p:8080", 0, false},
      {"lower_case_env", "{}", {{"https_proxy", "http://q:1"}}, "http://q:1", 0, false},
      {"https_scheme_blocks_lower",
       "{}",
       {{"HTTPS_PROXY", "https://p:8080"}, {"https_proxy", "http://q:1"}},
       "",
       0,
       false},
      {"stored_proxy_wins",
       R"({"proxy": "http://mine:1"})",
       {{"HTTPS_PROXY", "http://p:8080"}},
       "http://mine:1",
       0,
       false},
      {"broken_file_defaults", R"({"aec": "no"})", {{"HTTPS_PROXY", "http://p:8080"}}, "http://p:8080", 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    spit(file(), c.file);
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    const core::Settings s = core::load_settings();
    for (const auto& [k, v] : c.env) ::unsetenv(k);
    EXPECT_EQ(s.proxy, c.want_proxy);
    EXPECT_EQ(s.talk_duck_db, c.want_duck);
    EXPECT_EQ(core::talk_duck_level.load(), c.want_duck);
    EXPECT_EQ(s.cid.size(), c.cid_kept ? 22u : 26u);
  }
}

TEST_F(SettingsStore, SaveIsAtomicAndPrivate) {
  core::App app;
  app.settings = golden_record();
  core::save_settings(app);
  EXPECT_EQ(slurp(file()), kGolden);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  const auto temp = qv_base::temp_path_for(file());
  EXPECT_FALSE(std::filesystem::exists(temp));

  // A write that cannot finish leaves the old file whole.
  std::filesystem::create_directory(temp);
  app.settings.ptt = false;
  core::save_settings(app);
  EXPECT_EQ(slurp(file()), kGolden);
}

// Records what settings_set pushed into the running session.
struct RecordingKnobs final : core::LiveKnobs {
  std::vector<std::string> calls;
  bool has_daw = true;
  void set_quality(Quality q) override {
    calls.push_back("quality " + std::string(qv_engine::video::quality_name(q)));
  }
  void set_quic_enabled(bool on) override { calls.push_back(std::string("quic ") + (on ? "on" : "off")); }
  void set_low_delay(bool on) override { calls.push_back(std::string("low_delay ") + (on ? "on" : "off")); }
  void set_ptt_mode(bool on) override { calls.push_back(std::string("ptt ") + (on ? "on" : "off")); }
  bool set_daw_play(bool on) override {
    calls.push_back(std::string("daw_play ") + (on ? "on" : "off"));
    return has_daw;
  }
  bool set_daw_gain(float g) override {
    calls.push_back("daw_gain " + std::to_string(g));
    return has_daw;
  }
  void notify_ui() override { calls.push_back("notify_ui"); }
};

class SettingsSet : public SettingsStore {
 protected:
  void SetUp() override {
    SettingsStore::SetUp();
    app.settings = core::Settings::defaults();
    app.settings.cid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    core::talk_duck_level = 0;
  }
  void in_session() {
    knobs = std::make_shared<RecordingKnobs>();
    auto slot = std::make_shared<core::LiveSlot>();
    slot->knobs = knobs;
    app.set_live_slot(slot);
  }
  core::Settings stored() { return *core::parse_settings_file(slurp(file())); }

  core::App app;
  std::shared_ptr<RecordingKnobs> knobs;
};

TEST_F(SettingsSet, KeyRules) {
  struct Case {
    const char* name;
    std::string args;
    std::function<void(core::Settings&)> want;  // the change to the defaults
  };
  const Case kCases[] = {
      {"proxy_trimmed", R"({"proxy": "  http://h:1  "})", [](core::Settings& s) { s.proxy = "http://h:1"; }},
      {"proxy_cleared", R"({"proxy": ""})", [](core::Settings&) {}},
      {"proxy_not_string_ignored", R"({"proxy": 5})", [](core::Settings&) {}},
      {"duck_11", R"({"talk_duck_db": 11})", [](core::Settings& s) { s.talk_duck_db = 12; }},
      {"duck_fraction_ignored", R"({"talk_duck_db": 7.5})", [](core::Settings&) {}},
      {"duck_negative_ignored", R"({"talk_duck_db": -6})", [](core::Settings&) {}},
      {"volume_clamped_high", R"({"daw_volume": 3})", [](core::Settings& s) { s.daw_volume = 2.0f; }},
      {"volume_clamped_low", R"({"daw_volume": -1})", [](core::Settings& s) { s.daw_volume = 0.0f; }},
      {"ptt_key_valid", R"({"ptt_key": "right_ctrl"})", [](core::Settings& s) { s.ptt_key = "right_ctrl"; }},
      {"ptt_key_invalid", R"({"ptt_key": "caps_lock"})", [](core::Settings&) {}},
      {"mic_clipped", R"({"mic": ")" + std::string(250, 'm') + "\"}",
       [](core::Settings& s) { s.mic = std::string(200, 'm'); }},
      {"quality_object", R"({"quality": {"max": null}})", [](core::Settings& s) { s.quality = Quality::kMax; }},
      {"quality_bad", R"({"quality": {"max": 1}})", [](core::Settings&) {}},
      {"cid_and_text_size_ignored", R"({"cid": "x", "text_size": 150})", [](core::Settings&) {}},
      {"not_an_object", "42", [](core::Settings&) {}},
      {"not_json", "{", [](core::Settings&) {}},
      {"booleans", R"({"aec": false, "hide_cameras": true, "ctl_marker": true, "chat_alerts": "no"})",
       [](core::Settings& s) {
         s.aec = false;
         s.hide_cameras = true;
         s.ctl_marker = true;
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(app.settings_mutex);
      app.settings = core::Settings::defaults();
      app.settings.cid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    }
    std::filesystem::remove(file());
    EXPECT_EQ(core::settings_set(app, c.args), std::nullopt);
    core::Settings want = core::Settings::defaults();
    want.cid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    c.want(want);
    EXPECT_EQ(app.settings_copy(), want);
    EXPECT_EQ(stored(), want);  // saved in every case
  }
}

TEST_F(SettingsSet, UnknownKeyChangesNothingAndIsNotStored) {
  ASSERT_EQ(core::settings_set(app, R"({"theme": "dark", "ptt": true})"), std::nullopt);
  core::Settings want = core::Settings::defaults();
  want.cid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  want.ptt = true;
  EXPECT_EQ(app.settings_copy(), want);
  EXPECT_EQ(slurp(file()).find("theme"), std::string::npos);
  EXPECT_EQ(core::settings_get(app).find("theme"), std::string::npos);
}

TEST_F(SettingsSet, BadProxyChangesNothing) {
  in_session();
  const std::string bad[] = {
      "http://u:p@h:1", "http:/", "https://h:1", "ftp://h", "http://" + std::string(193, 'h'), "http://a b"};
  for (const std::string& p : bad) {
    SCOPED_TRACE(p);
    const nlohmann::json args = {
        {"quality", "sharp"}, {"mic", "Other"}, {"talk_duck_db", 18}, {"veil_on", false}, {"proxy", p}};
    EXPECT_EQ(core::settings_set(app, args.dump()), std::string(core::kProxyError));
  }
  // Nothing took effect: not the session, not the stored record, not the file.
  EXPECT_TRUE(knobs->calls.empty());
  EXPECT_EQ(app.settings_copy().quality, Quality::kAuto);
  EXPECT_EQ(core::talk_duck_level.load(), 0u);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(core::settings_set(app, R"({"proxy": ")" + std::string("http://") + std::string(192, 'h') + "\"}"),
            std::nullopt);  // 199 bytes is the longest accepted
}

TEST_F(SettingsSet, PushesIntoTheRunningSession) {
  in_session();
  std::vector<std::string> restarts;
  std::mutex restart_mutex;
  std::condition_variable restarted;
  app.services.restart_voice_audio = [&](core::App&, std::string mic, std::string output) {
    std::lock_guard lock(restart_mutex);
    restarts.push_back(mic + "|" + output);
    restarted.notify_all();
  };
  const nlohmann::json args = {{"mic", "Desk"},     {"quality", "smooth"}, {"fast_path", false},
                               {"talk_duck_db", 6}, {"low_delay", true},   {"daw_audio", false},
                               {"daw_volume", 0.5}, {"ptt", true},         {"window_glass", true}};
  ASSERT_EQ(core::settings_set(app, args.dump()), std::nullopt);
  const std::vector<std::string> want = {"quality smooth", "quic off",          "low_delay on", "daw_play off",
                                         "notify_ui",      "daw_gain 0.500000", "ptt on"};
  EXPECT_EQ(knobs->calls, want);
  EXPECT_EQ(core::talk_duck_level.load(), 6u);
  {
    std::unique_lock lock(restart_mutex);
    ASSERT_TRUE(restarted.wait_for(lock, std::chrono::seconds(20), [&] { return !restarts.empty(); }));
    EXPECT_EQ(restarts, std::vector<std::string>{"Desk|"});
  }

  // The same values again: quality is pushed even when unchanged; ptt only on a change.
  knobs->calls.clear();
  knobs->has_daw = false;
  ASSERT_EQ(core::settings_set(app, R"({"quality": "smooth", "ptt": true, "daw_audio": true})"), std::nullopt);
  EXPECT_EQ(knobs->calls, (std::vector<std::string>{"quality smooth", "daw_play on"}));
}

TEST_F(SettingsSet, VeilChanges) {
  qv_platform::veil::set(std::vector<std::string>{"untouched"});
  ASSERT_EQ(core::settings_set(app, R"({"veil": ["Zoom", 7, " zoom ", "ZOOM", "bad/one"]})"), std::nullopt);
  EXPECT_EQ(app.settings_copy().veil, std::vector<std::string>{"Zoom"});
  EXPECT_EQ(qv_platform::veil::current(), std::vector<std::string>{"Zoom"});

  qv_platform::veil::set(std::vector<std::string>{"untouched"});
  ASSERT_EQ(core::settings_set(app, R"({"veil": ["Zoom"]})"), std::nullopt);  // no change: not pushed
  EXPECT_EQ(qv_platform::veil::current(), std::vector<std::string>{"untouched"});

  ASSERT_EQ(core::settings_set(app, R"({"veil_on": false})"), std::nullopt);
  EXPECT_TRUE(qv_platform::veil::current().empty());
  EXPECT_EQ(app.settings_copy().veil, std::vector<std::string>{"Zoom"});
}

TEST_F(SettingsSet, GetReply) {
  {
    std::lock_guard lock(app.settings_mutex);
    app.settings.daw_volume = 0.7f;
  }
  const auto j = nlohmann::json::parse(core::settings_get(app));
  EXPECT_FALSE(j.contains("cid"));
  EXPECT_EQ(j.size(), 27u);
  EXPECT_EQ(j["ptt_default"], "right_alt");
  EXPECT_EQ(j["veil_defaults"].get<std::vector<std::string>>(), qv_platform::veil::defaults());
  EXPECT_NE(core::settings_get(app).find("\"daw_volume\":0.699999988079071"), std::string::npos);
  EXPECT_EQ(core::settings_get(app).rfind("{\"aec\":true,", 0), 0u);  // keys in byte order
}

}  // namespace
}  // namespace qv_app
