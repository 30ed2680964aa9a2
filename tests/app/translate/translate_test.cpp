// The application's side of live translation: settings and their file, the state record,
// the mute list, the engine's restart watcher, the translation start with the real engine,
// and the translation commands.

#include "app/translate/translate.hpp"

#include "app/core/app.hpp"
#include "app/call_capture.hpp"
#include "app/translate/commands.hpp"
#include "base/log.hpp"
#include "base/seams.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/translate/dub.hpp"
#include "qv_engine/translate/fixtures.hpp"
#include "qv_engine/translate/wire.hpp"
#include "temp_dir.hpp"
#include "testkit/service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <condition_variable>
#include <fstream>
#include <sstream>

namespace qv_app::translate {
namespace {

using nlohmann::json;
using qv_test::TempDir;

// A file that cannot be opened gives an empty string and no error, so a missing file shows up as a
// failed comparison in the caller.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a fresh state whose settings file lies in its own temporary folder. The hook
// keeps its own copy of the path, but the folder must outlive the state's file access, so the
// TempDir is declared before the state. Hooks not set here stay at their defaults until a test
// fills them.
std::shared_ptr<TrState> state_in(const TempDir& dir) {
  auto st = std::make_shared<TrState>();
  st->hooks.support_dir = [d = dir.path().string()] { return d; };
  return st;
}

TEST(TrSettingsFile, ReadingTakesDefaultsForWhatIsMissingOrWrong) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    TrSettings want;
  };
  TrSettings voice;
  voice.mode = "voice";
  TrSettings gain;
  gain.voice_gain = 7.5f;  // taken as it stands
  // Well-formed JSON with 100 arrays inside each other, to show that depth alone makes the file
  // unacceptable. The string is a named local because the case table keeps only a pointer into it.
  const std::string deep = R"({"mode":"voice","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // One value of the wrong type discards the whole file: "wrong_type" has a good mode "voice" but
  // still expects plain defaults. An unknown key does no such harm, as "mode_only" keeps its mode.
  const Case kCases[] = {
      {"no_file", nullptr, TrSettings{}},
      {"mode_only", R"({"mode":"voice","unknown":1})", voice},
      {"not_an_object", "[1]", TrSettings{}},
      {"wrong_type", R"({"mode":"voice","share_speech":"yes"})", TrSettings{}},
      {"not_json", "{", TrSettings{}},
      {"unchecked_gain", R"({"voice_gain":7.5})", gain},
      {"nested_too_deep", deep.c_str(), TrSettings{}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before load_settings reads it.
    if (c.file) std::ofstream(dir.path() / "translate.json") << c.file;
    auto st = state_in(dir);
    EXPECT_EQ(load_settings(*st), c.want);
    // In the "no_file" case there is nothing to remove, which this call reports by returning false
    // and not by throwing.
    std::filesystem::remove(dir.path() / "translate.json");
    EXPECT_EQ(load_settings(*st), c.want);  // the cache: the file is read once
  }
}

TEST(TrSettingsFile, PatchAppliesOnlyAcceptableValuesAndWritesTheFile) {
  struct Case {
    const char* name;
    core::dispatch::TrPatch patch;
    TrSettings want;
  };
  TrSettings subs;
  subs.mode = "subtitles";
  TrSettings loud;
  loud.voice_gain = 2.0f;
  TrSettings quiet;
  quiet.voice_gain = 0.0f;
  TrSettings all;
  all.quality = "server";
  all.share_speech = false;
  all.my_lang = "ru";
  all.asr = "classic";
  all.to_lang = "en";
  // Fields are judged one by one: the bad language "de" is dropped while the mode beside it is
  // applied. A gain outside the range is pulled to its nearest end, 5.0 to 2.0 and -1.0 to 0.0,
  // but NaN has no nearest end and leaves the default in place.
  Case cases[] = {
      {"mode_misspelt", {.mode = "subtitle"}, TrSettings{}},
      {"bad_language_ignored", {.mode = "subtitles", .to_lang = "de"}, subs},
      {"gain_above", {.voice_gain = 5.0f}, loud},
      {"gain_below", {.voice_gain = -1.0f}, quiet},
      {"gain_nan", {.voice_gain = NAN}, TrSettings{}},
      {"the_rest",
       {.to_lang = "en", .quality = "server", .share_speech = false, .my_lang = "ru", .asr = "classic"},
       all},
      {"bad_quality_asr", {.quality = "best", .asr = "fast"}, TrSettings{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto st = state_in(dir);
    const json view = json::parse(apply_patch(st, c.patch));
    EXPECT_EQ(load_settings(*st), c.want);
    EXPECT_EQ(view["settings"]["mode"], c.want.mode);
    // Null means that no choice was made for this session, which is different from an explicit
    // false.
    EXPECT_EQ(view["session_server"], nullptr);
    // Compares an optional with a value, so a file that does not parse fails here as well as one
    // with wrong contents.
    EXPECT_EQ(parse_settings(read_all(dir.path() / "translate.json")), c.want);
  }
  TempDir dir;
  auto st = state_in(dir);
  (void)apply_patch(st, {.mode = "voice", .voice_gain = 0.8f, .session_server = std::optional<bool>(true)});
  // Pins the exact text, including key order and indentation. The gain must be written as 0.8,
  // although the float 0.8f widened to a double would print as 0.800000011920929. The patch above
  // also sets session_server, which is absent here because that choice is not saved with the
  // settings.
  EXPECT_EQ(read_all(dir.path() / "translate.json"),
            "{\n  \"mode\": \"voice\",\n  \"to_lang\": \"ru\",\n  \"quality\": \"\",\n  \"share_speech\": true,\n"
            "  \"my_lang\": \"en\",\n  \"voice_gain\": 0.8,\n  \"asr\": \"streaming\"\n}");
  struct stat sb {};
  ASSERT_EQ(::stat((dir.path() / "translate.json").c_str(), &sb), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// A gain no float can hold is read as the largest float: saved as infinity it would come
// back as null, and the next start would drop every translation setting.
TEST(TrSettingsFile, GainBeyondAFloatSavesAsAReadableFile) {
  // The largest float is about 3.4e38, so both numbers are valid doubles that overflow when
  // narrowed. One is positive and one negative, hence the absolute value in the check below.
  for (const char* text : {R"({"mode":"voice","voice_gain":1e300})", R"({"mode":"voice","voice_gain":-1e39})"}) {
    SCOPED_TRACE(text);
    const auto s = parse_settings(text);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mode, "voice");
    EXPECT_EQ(std::fabs(s->voice_gain), std::numeric_limits<float>::max());
    // The round trip is the point of the test: what was clamped on reading has to be written as a
    // finite number that parses back to the same settings.
    const auto back = parse_settings(settings_text(*s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *s);
  }
}

TEST(TrSettingsFile, EngineConfig) {
  // These fields are set directly, past the checks of apply_patch, so engine_config has to cope
  // with bad values by itself: the language "xx" becomes "ru", the gain 3.0 becomes 2.0 and the
  // recogniser "fast" counts as not classic.
  TrSettings s;
  s.mode = "voice";
  s.to_lang = "xx";
  s.my_lang = "ru";
  s.quality = "server";
  s.voice_gain = 3.0f;
  s.asr = "fast";
  pipeline::Options o = engine_config(s, std::nullopt);
  EXPECT_EQ(o.mode, pipeline::kModeVoice);
  EXPECT_EQ(o.to_lang, "ru");
  EXPECT_EQ(o.my_lang, "ru");
  EXPECT_TRUE(o.server);
  EXPECT_EQ(o.voice_gain, 2.0f);
  EXPECT_FALSE(o.classic_asr);
  // The second argument is the choice for this session. With none given the saved quality "server"
  // decides, as above; an explicit false overrides it.
  EXPECT_FALSE(engine_config(s, false).server);
  // Modes are matched by exact case, so "Voice" is unknown and turns translation off instead of
  // being read as "voice".
  s.mode = "Voice";
  s.asr = "classic";
  o = engine_config(s, true);
  EXPECT_EQ(o.mode, pipeline::kModeOff);
  EXPECT_TRUE(o.classic_asr);
  EXPECT_TRUE(o.server);
}

// Has a voice for one language and not the other, so the view's two voice flags must differ.
// Synthesis may return nothing because the view reports just which voices exist.
struct Voices2 final : pipeline::Voices {
  bool has_voice(const std::string& lang) override { return lang == "ru"; }
  std::optional<std::vector<float>> synth(const std::string&, const std::string&, float) override {
    return std::nullopt;
  }
};

TEST(TrStateView, DefaultsAndPack) {
  TempDir dir;
  auto st = state_in(dir);
  st->hooks.voices = std::make_shared<Voices2>();
  const json v = json::parse(state_view(*st));
  // Parsing and dumping again sorts the keys alphabetically, so this comparison fixes the full set
  // of fields and values but not the order in which state_view writes them.
  EXPECT_EQ(v.dump(),
            R"({"engine":false,"muted":[],"pack":{"configured":false,"downloading":false,"installed":null,)"
            R"("progress_mb":0},"running":false,"session_server":null,"settings":{"asr":"streaming",)"
            R"("mode":"off","my_lang":"en","quality":"","share_speech":true,"to_lang":"ru","voice_gain":1.0},)"
            R"("voices":{"en":false,"ru":true}})");

  InstalledPack pack;
  pack.version = 3;
  // This is 1,000,001 bytes, just past one million, and the status below reports it as 1 in "mb".
  pack.bytes = 999'999 + 2;
  for (const char* n : {"encoder.int8.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"})
    pack.files.push_back({std::string("asr/nemotron-streaming/") + n, "aa"});
  int checks = 0;
  // Counts the checks, to tell a view that reports what is already known from a status request
  // that verifies the pack.
  st->hooks.verify_pack = [&] {
    ++checks;
    return std::optional<InstalledPack>(pack);
  };
  EXPECT_EQ(json::parse(state_view(*st))["pack"]["installed"], nullptr);  // the view runs no check
  // This call runs the check and the one on the next line reuses its result, so two status
  // requests leave the count at 1.
  ASSERT_TRUE(translate::translate_get_status(*st));
  const json got = json::parse(*translate::translate_get_status(*st));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(got["pack"]["installed"], json({{"version", 3}, {"mb", 1}, {"streaming", false}}));

  {
    // Puts in values that a patch would have refused. The dereference relies on the settings
    // having been loaded by the calls above, and the inner scope frees the mutex before state_view
    // needs the settings again.
    std::lock_guard lock(st->settings_mutex);
    st->settings->asr = "Classic";
    st->settings->voice_gain = INFINITY;
  }
  const json odd = json::parse(state_view(*st));
  // "Classic" in the wrong case is shown as the default "streaming". JSON has no infinity, so the
  // infinite gain comes out as null.
  EXPECT_EQ(odd["settings"]["asr"], "streaming");
  EXPECT_EQ(odd["settings"]["voice_gain"], nullptr);

  // Peer 7 is muted twice and released once. The list holds each peer at most once and does not
  // count requests, so a single release is enough and 9 alone remains.
  mute_peer(*st, 7, true);
  mute_peer(*st, 7, true);
  mute_peer(*st, 9, true);
  mute_peer(*st, 7, false);
  EXPECT_EQ(json::parse(state_view(*st))["muted"], json({9}));
}

TEST(TrStateView, APackNotThereIsLookedForAgainAndAFailedOneIsNot) {
  TempDir dir;
  auto st = state_in(dir);
  int checks = 0;
  bool present = false;
  std::optional<InstalledPack> installed;
  st->hooks.verify_pack = [&] {
    ++checks;
    return installed;
  };
  // Captured by reference, like the verify hook's result, so changing the two locals later plays
  // the part of an installation finishing while the program runs.
  st->hooks.pack_present = [&] { return present; };
  EXPECT_FALSE(check_pack(*st));
  EXPECT_FALSE(check_pack(*st));
  EXPECT_EQ(checks, 2);  // nothing there yet: each check looks again

  // Installed later in the run: found.
  installed = InstalledPack{dir.path(), 2, {}, 0};
  present = true;
  ASSERT_TRUE(check_pack(*st));
  EXPECT_EQ(check_pack(*st)->version, 2u);
  // Two more calls were made but the count rose by one, from 2 to 3: a pack that passed its check
  // is remembered.
  EXPECT_EQ(checks, 3);

  // A pack that is there but fails its check is checked once.
  auto again = state_in(dir);
  // A separate state is needed here because the first one already holds a good pack and would not
  // check again.
  int failed_checks = 0;
  again->hooks.verify_pack = [&] {
    ++failed_checks;
    return std::optional<InstalledPack>();
  };
  // Present but not verified is what makes a failure final for this state. With the pack absent,
  // as in the first part, the same empty result would be looked for again.
  again->hooks.pack_present = [] { return true; };
  EXPECT_FALSE(check_pack(*again));
  EXPECT_FALSE(check_pack(*again));
  EXPECT_EQ(failed_checks, 1);
}

// A running translator record whose control channel the test reads.
struct FakeRunning {
  // Puts a record without a translator object into the state and keeps the receiving end, so
  // whatever the code sends to a running translator lands in this test. The members' default
  // initializers run before this body, so session is already set when it is stored.
  explicit FakeRunning(TrState& st) {
    auto [tx, r] = qv_engine::translate::channel::make_channel<pipeline::Input>();
    rx = std::move(r);
    std::lock_guard lock(st.running_mutex);
    st.running = Running{nullptr, tx, session, "sid-1", std::nullopt};
  }
  template <class T>
  std::optional<T> next() {
    // Skips and discards messages of other types until a T arrives, so a test has to ask in the
    // order of sending: asking for ServerAccess first would throw away a SetOptions queued before
    // it. The 60 seconds apply to each wait, and a timeout or a closed channel gives nullopt.
    for (;;) {
      std::optional<pipeline::Input> in;
      if (rx.recv_for(std::chrono::seconds(60), in) != qv_engine::translate::channel::RecvStatus::kValue)
        return std::nullopt;
      if (auto* v = std::get_if<T>(&*in)) return std::move(*v);
    }
  }
  std::shared_ptr<int> session = std::make_shared<int>(1);
  pipeline::InputReceiver rx;
};

TEST(TrSettingsFile, PatchTellsTheRunningTranslatorAndAsksConsentOnChange) {
  TempDir dir;
  auto st = state_in(dir);
  std::atomic<int> consents{0};
  st->hooks.token = [] { return std::optional<std::string>("tok"); };
  st->hooks.consent = [&](const std::string&, const std::string& sid,
                          bool wish) -> std::expected<std::pair<std::string, bool>, std::string> {
    ++consents;
    EXPECT_EQ(sid, "sid-1");
    // The service's yes is returned whatever the wish is, so a later "not allowed" must come from
    // the caller combining the answer with the wish.
    return std::make_pair(std::string(wish ? "ok" : "declined"), true);
  };
  FakeRunning run(*st);
  (void)apply_patch(st, {.quality = "server"});
  // A patch first sends the new options and then, when consent had to be asked, the outcome as a
  // ServerAccess message. The test reads them in that order.
  auto opts = run.next<pipeline::SetOptions>();
  ASSERT_TRUE(opts);
  EXPECT_TRUE(opts->options.server);
  auto access = run.next<pipeline::ServerAccess>();
  ASSERT_TRUE(access);
  EXPECT_EQ(access->note, "ok");
  EXPECT_TRUE(access->allowed);
  // Read after the ServerAccess message has arrived. That message carries the hook's answer, so
  // the hook has counted itself by now.
  EXPECT_EQ(consents, 1);

  // The same quality again: no consent step; the per-session choice is one.
  const json view =
      json::parse(apply_patch(st, {.quality = "server", .session_server = std::optional<bool>(false)}));
  EXPECT_EQ(view["session_server"], false);
  opts = run.next<pipeline::SetOptions>();
  ASSERT_TRUE(opts);
  // The session's choice of false wins over the saved quality "server", which stays as it was.
  EXPECT_FALSE(opts->options.server);
  access = run.next<pipeline::ServerAccess>();
  ASSERT_TRUE(access);
  EXPECT_FALSE(access->allowed);  // not wished for
  EXPECT_EQ(consents, 2);
  (void)apply_patch(st, {.quality = "server"});
  // Repeating the saved quality still sends the options, but it changes nothing that needs
  // consent, so the count stays at 2.
  ASSERT_TRUE(run.next<pipeline::SetOptions>());
  EXPECT_EQ(consents, 2);

  // Without a connection: the note, and no server translation.
  st->hooks.consent = [](const std::string&, const std::string&,
                         bool) -> std::expected<std::pair<std::string, bool>, std::string> {
    return std::unexpected(std::string("net"));
  };
  (void)apply_patch(st, {.session_server = std::optional<bool>()});
  // The patch above carries an empty inner optional, which is not the same as leaving the field
  // out: it clears the session's choice. That is a change, so consent is asked again, and the
  // failing hook turns it into a refusal with a fixed note.
  access = run.next<pipeline::ServerAccess>();
  ASSERT_TRUE(access);
  EXPECT_EQ(access->note, kNoServerNote);
  EXPECT_FALSE(access->allowed);

  mute_peer(*st, 4, true);
  // next() passes over the options message still queued from the previous patch.
  const auto mute = run.next<pipeline::Mute>();
  ASSERT_TRUE(mute);
  EXPECT_EQ(mute->peer, 4u);
  stop_translator(*st);
  // Stopping also empties the mute list, so peer 4 is not carried into the next session.
  EXPECT_EQ(json::parse(state_view(*st))["muted"], json::array());
}

TEST(RestartRuleTest, SpacingAndLimit) {
  struct Case {
    const char* name;
    int64_t up_us;
    int64_t wait_us;
  };
  // The wait is what is left of 30 seconds after the engine's uptime, and not less than zero: 20 s
  // up leaves 10 s, 0 s up leaves the full 30 s, and from 30 s on the restart is immediate.
  const Case kCases[] = {
      {"crash_after_20s", 20'000'000, 10'000'000},
      {"crash_after_5min", 300'000'000, 0},
      {"crash_at_once", 0, 30'000'000},
      {"crash_at_30s", 30'000'000, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starting at 1,000 and not at 0 shows that uptime is measured from the start time and not
    // taken from the raw clock.
    RestartRule rule(1'000);
    EXPECT_EQ(rule.on_stop(1'000 + c.up_us), c.wait_us);
  }
  RestartRule rule(0);
  for (int i = 1; i <= 3; ++i) {
    // This tests whether a restart is granted, not how long it waits. The stops are 100 s apart,
    // so the wait is 0, but an optional holding 0 still counts as true.
    EXPECT_TRUE(rule.on_stop(int64_t(i) * 100'000'000));
    rule.started(int64_t(i) * 100'000'000);
    EXPECT_EQ(rule.restarts(), i);
  }
  // Three restarts have been used, so the fourth stop gets no value at all, however long the
  // engine was up.
  EXPECT_FALSE(rule.on_stop(1'000'000'000));
}

TEST(EngineWatch, RestartsThreeTimesThirtySecondsApartThenReportsTheFailure) {
  TempDir dir;
  // An "engine" that says it is ready and leaves at once.
  const auto exe = dir.path() / "engine.sh";
  std::ofstream(exe) << "#!/bin/sh\necho '{\"event\":\"ready\",\"version\":\"x\"}'\n";
  ::chmod(exe.c_str(), 0755);
  qv_base::FakeClock clock;
  auto st = state_in(dir);
  st->hooks.clock = &clock;
  std::vector<int64_t> sleeps;
  // Stands in for real waiting: it records the time asked for and moves the fake clock by the same
  // amount, so 90 seconds of spacing pass at once and the restart rule still sees them.
  st->hooks.sleep_us = [&](int64_t us) {
    sleeps.push_back(us);
    clock.advance_us(us);
  };
  st->hooks.engine_exe = [exe] { return std::optional<std::filesystem::path>(exe); };
  // A pack that is already checked lets the watcher restart the engine without calling the verify
  // hook, which this test leaves unset.
  st->pack = InstalledPack{dir.path(), 1, {}, 0};
  st->pack_checked = true;
  std::vector<std::string> logged;
  std::mutex log_mu;
  auto old = qv_base::log::set_sink([&](qv_base::log::Level, std::string_view target, std::string_view m) {
    // The sink may be called from threads other than the test's, hence the mutex. The target
    // filter keeps unrelated log lines out of the exact comparison below.
    std::lock_guard lock(log_mu);
    if (target == kLogTarget) logged.emplace_back(m);
  });

  auto [ev_tx, ev_rx] = qv_engine::translate::channel::make_channel<engine::Event>();
  auto [tx, rx] = qv_engine::translate::channel::make_channel<pipeline::Input>();
  // Plays the first engine's end by hand: its last event, then the closed channel. The three
  // engines after it are real processes running the script.
  ev_tx.send(engine::Exited{});
  ev_tx.reset();
  // Runs on the test's own thread and returns once the watcher gives up, so the results below can
  // be read without waiting.
  engine_watch_thread(st, std::move(ev_rx), tx, [] { return true; });
  // The sink holds references to logged and log_mu, so the former sink has to be back before these
  // locals go out of scope.
  qv_base::log::set_sink(std::move(old));

  // Started after the stop was queued, the watcher sees an uptime of 0: 30 s each time.
  EXPECT_EQ(sleeps, (std::vector<int64_t>{30'000'000, 30'000'000, 30'000'000}));
  std::vector<std::string> kinds;
  std::optional<pipeline::Input> in;
  // A zero timeout drains what is queued. The sender tx is still open, so the loop ends with a
  // timeout and not with a closed channel.
  while (rx.recv_for(std::chrono::milliseconds(0), in) == qv_engine::translate::channel::RecvStatus::kValue) {
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, pipeline::EngineEvent>)
            kinds.push_back(std::holds_alternative<engine::Exited>(v.event) ? "exited" : "event");
          else if constexpr (std::is_same_v<T, pipeline::SetCompute>) kinds.push_back("compute");
          else if constexpr (std::is_same_v<T, pipeline::EngineFailed>) kinds.push_back("failed " + v.code);
          else kinds.push_back("other");
        },
        *in);
    in.reset();
  }
  // The queued stop gives the first "exited". Each of the three restarts then adds "compute", the
  // script's ready line as "event", and another "exited". The fourth stop exceeds the limit and
  // ends the list with the failure code "stopped".
  EXPECT_EQ(kinds, (std::vector<std::string>{"exited", "compute", "event", "exited", "compute", "event", "exited",
                                             "compute", "event", "exited", "failed stopped"}));
  EXPECT_EQ(logged, (std::vector<std::string>{"translate engine restarted (1)", "translate engine restarted (2)",
                                              "translate engine restarted (3)",
                                              "translate engine stopped 3 times: not restarted again in this "
                                              "session"}));
}

TEST(EngineWatch, EndsWhenTheTranslatorIsNoLongerCurrent) {
  TempDir dir;
  qv_base::FakeClock clock;
  auto st = state_in(dir);
  st->hooks.clock = &clock;
  // This hook does not move the clock; the test needs only the number of waits.
  int sleeps = 0;
  st->hooks.sleep_us = [&](int64_t) { ++sleeps; };
  auto [ev_tx, ev_rx] = qv_engine::translate::channel::make_channel<engine::Event>();
  auto [tx, rx] = qv_engine::translate::channel::make_channel<pipeline::Input>();
  ev_tx.reset();  // the channel closes: the engine has stopped
  engine_watch_thread(st, std::move(ev_rx), tx, [] { return false; });
  // The one wait shows the order of work: the watcher sits out the restart delay first and then
  // asks whether its translator is still current. A session left during the delay therefore gets
  // no new engine.
  EXPECT_EQ(sleeps, 1);
  std::optional<pipeline::Input> in;
  // A timeout, as opposed to a received value, shows that nothing was sent to the translator,
  // neither a restart nor a failure.
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(0), in), qv_engine::translate::channel::RecvStatus::kTimeout);
}

TEST(EngineWatch, APackErrorEndsTheWatchWithoutARestart) {
  TempDir dir;
  qv_base::FakeClock clock;
  auto st = state_in(dir);
  st->hooks.clock = &clock;
  int sleeps = 0;
  st->hooks.sleep_us = [&](int64_t) { ++sleeps; };
  st->pack = InstalledPack{dir.path(), 1, {}, 0};
  st->pack_checked = true;
  // Gives the watcher a program it could start, so the absence of a restart is its own decision
  // and not the result of having no engine.
  st->hooks.engine_exe = [] { return std::optional<std::filesystem::path>("/bin/false"); };
  auto [ev_tx, ev_rx] = qv_engine::translate::channel::make_channel<engine::Event>();
  auto [tx, rx] = qv_engine::translate::channel::make_channel<pipeline::Input>();
  // The error is queued ahead of the end, as an engine would report it. The watcher has to stop at
  // the error, so the Exited behind it must not be forwarded.
  ev_tx.send(engine::read_error(std::nullopt, "model_missing", "asr/whisper-base.onnx"));
  ev_tx.send(engine::Exited{});
  ev_tx.reset();
  engine_watch_thread(st, std::move(ev_rx), tx, [] { return true; });
  EXPECT_EQ(sleeps, 0);
  // Only the error reaches the translator: no end, no new engine, no failure.
  std::vector<std::string> seen;
  std::optional<pipeline::Input> in;
  while (rx.recv_for(std::chrono::milliseconds(0), in) == qv_engine::translate::channel::RecvStatus::kValue) {
    // Both lookups give null when the type differs, so an unexpected message appears in the list
    // as "other" and breaks the comparison instead of being skipped.
    const auto* ev = std::get_if<pipeline::EngineEvent>(&*in);
    const auto* err = ev ? std::get_if<engine::Error>(&ev->event) : nullptr;
    seen.push_back(err ? err->code : "other");
    in.reset();
  }
  EXPECT_EQ(seen, std::vector<std::string>{"model_missing"});
}

// A damaged pack reported by a running engine: the page is told "pack_error" and nothing
// after it, not "restarting" and "ready" between restarts.
TEST(TranslationStart, ABrokenPackEndsAsAPackErrorAtOnce) {
  TempDir dir;
  const auto exe = dir.path() / "engine.sh";
  // The script reports ready, then a checksum error, and then stays alive in cat until its input
  // is closed. The error thus comes from an engine that is still running, and not from one that
  // has crashed.
  std::ofstream(exe) << "#!/bin/sh\n"
                        "echo '{\"event\":\"ready\",\"version\":\"x\"}'\n"
                        "echo '{\"event\":\"error\",\"code\":\"model_checksum\",\"message\":\"mt/en-ru.onnx\"}'\n"
                        "exec cat >/dev/null\n";
  ::chmod(exe.c_str(), 0755);
  auto st = state_in(dir);
  qv_base::FakeClock clock;
  st->hooks.clock = &clock;
  std::atomic<int> sleeps{0};
  st->hooks.sleep_us = [&](int64_t us) {
    ++sleeps;
    clock.advance_us(us);
  };
  st->hooks.verify_pack = [&] { return std::optional<InstalledPack>(InstalledPack{dir.path(), 1, {}, 0}); };
  st->hooks.engine_exe = [exe] { return std::optional<std::filesystem::path>(exe); };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> engine_states;
  bool watch_ended = false;
  st->hooks.emit = [&](std::string_view e, std::string_view j) {
    if (e != "tr_status") return;
    std::lock_guard lock(mu);
    const std::string state = json::parse(j)["engine"].get<std::string>();
    // The same state may be published several times in a row, so repeats are folded together and
    // the list holds only changes of state.
    if (engine_states.empty() || engine_states.back() != state) engine_states.push_back(state);
    cv.notify_all();
  };
  // The watcher's log line is the sign that it has finished with the error. It is waited for
  // together with the page's state, because either of the two may come first.
  auto old = qv_base::log::set_sink([&](qv_base::log::Level, std::string_view target, std::string_view m) {
    if (target != kLogTarget || m.find("language-pack error") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    watch_ended = true;
    cv.notify_all();
  });
  auto session = std::make_shared<int>(1);
  start_translator(st, session, "sid-3");
  {
    // The emit hook and the log sink take the same mutex. Waiting on the condition variable
    // releases it, so they can run while the test waits.
    std::unique_lock lock(mu);
    // Safety cap only: the engine's end follows its error at once.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] {
      return watch_ended && !engine_states.empty() && engine_states.back() == "pack_error";
    }));
    // A restart would have added further states between or after these two, so the exact list also
    // proves that none was shown.
    EXPECT_EQ(engine_states, (std::vector<std::string>{"ready", "pack_error"}));
  }
  EXPECT_EQ(sleeps.load(), 0);
  // Stop comes before the sink is put back and before the locals go, because the hooks and the
  // sink refer to mu, cv and the lists on this stack.
  stop_translator(*st);
  qv_base::log::set_sink(std::move(old));
}

TEST(TranslationStart, StartsTheRealEngineAndPublishesItsStatus) {
  TempDir dir;
  auto st = state_in(dir);
  // Lays out a test pack on disk and returns its file list, which the verify hook hands on as the
  // installed pack. The engine program itself is the real one.
  const auto files = translate_test::lay_out_pack(dir.path() / "pack");
  st->hooks.verify_pack = [&] {
    return std::optional<InstalledPack>(InstalledPack{dir.path() / "pack", 1, files, 0});
  };
  st->hooks.engine_exe = [] { return std::optional<std::filesystem::path>(translate_test::engine_exe()); };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;
  st->hooks.emit = [&](std::string_view e, std::string_view j) {
    {
      std::lock_guard lock(mu);
      // Both arguments are views, so they are copied into strings here; the test reads them later
      // on another thread.
      events.emplace_back(e, j);
    }
    cv.notify_all();
  };
  auto session = std::make_shared<int>(1);
  mute_peer(*st, 5, true);  // emptied by the start
  start_translator(st, session, "sid-1");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !events.empty(); }));
    EXPECT_EQ(events[0].first, "tr_status");
    // In the event "engine" is a word for the engine's state, while in the state view further down
    // the field of the same name is a plain true or false.
    EXPECT_EQ(json::parse(events[0].second)["engine"], "ready");
  }
  const json view = json::parse(state_view(*st));
  EXPECT_TRUE(view["running"]);
  EXPECT_EQ(view["muted"], json::array());
  EXPECT_TRUE(view["engine"]);
  stop_translator(*st);
  EXPECT_FALSE(json::parse(state_view(*st))["running"]);
}

TEST(TranslationStart, WithoutAPackTheTranslatorRunsWithoutAnEngine) {
  TempDir dir;
  auto st = state_in(dir);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> statuses;
  st->hooks.emit = [&](std::string_view e, std::string_view j) {
    if (e != "tr_status") return;
    {
      std::lock_guard lock(mu);
      statuses.emplace_back(j);
    }
    cv.notify_all();
  };
  // No verify hook is set, so there is no pack to find. The translator must start all the same and
  // say "no_pack" in its first status.
  start_on_join(st, std::make_shared<int>(1), "sid-2");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !statuses.empty(); }));
    EXPECT_EQ(json::parse(statuses[0])["engine"], "no_pack");
  }
  // The start thread stores the record right after the translator's first status.
  for (int i = 0; i < 60'000 && !json::parse(state_view(*st))["running"].get<bool>(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(json::parse(state_view(*st))["running"]);
  stop_translator(*st);
}

TEST(TranslationCommands, RoomNeedsASignedInAccount) {
  TempDir dir;
  auto st = state_in(dir);
  int asked = 0;
  st->hooks.room_state = [&](const std::string&, const std::string&) -> std::expected<std::string, std::string> {
    ++asked;
    return std::string(R"({"allowed":true})");
  };
  st->hooks.token = [] { return std::optional<std::string>(); };
  EXPECT_EQ(translate::translate_room_access(*st, "sid"), std::unexpected(core::CommandError::signed_out()));
  // The hook was not reached: without a token the command answers signed_out before anything is
  // asked of the service.
  EXPECT_EQ(asked, 0);
  st->hooks.token = [] { return std::optional<std::string>("tok"); };
  EXPECT_EQ(translate::translate_room_access(*st, "sid"), std::string(R"({"allowed":true})"));
}

TEST(TranslationCommands, RoomAndConsentAskTheService) {
  testkit::Service svc;
  svc.route_here();
  svc.add_token("tok");
  svc.set_me(R"({"uid":7,"handle":"ada"})");
  const std::string sid = "tksession-000000000001";
  svc.add_session(R"({"sid":")" + sid + R"(","title":"T","role":"owner"})");
  // The account has uid 7 and is not in the list of [3] yet. The consent step below adds it, which
  // makes the change visible as [3,7].
  svc.set_translate(sid, R"({"server_uids":[3],"stranger":false,"allowed":true,"reason":"Fine"})");
  auto app = std::make_shared<core::App>(
      core::AppServices{.api = qv_engine::signin::Api::with_base(testkit::Service::base_url()).value()});
  // The program's own hooks find the sign-in in the app, so no token hook is set here as the other
  // tests do.
  app->token = core::DeviceToken{"tok", "Ada", "ada"};
  auto st = translate::program_translation(app);
  const auto room = translate::translate_room_access(*st, sid);
  ASSERT_TRUE(room) << room.error().text;
  EXPECT_EQ(json::parse(*room),
            json::parse(R"({"allowed":true,"reason":"Fine","server_uids":[3],"stranger":false})"));
  // The consent step tells the service the wish and reads back whether it is allowed.
  const auto consent = st->hooks.consent("tok", sid, true);
  ASSERT_TRUE(consent) << consent.error();
  // The pair is the service's reason, used as the note, and whether translation on the server is
  // allowed.
  EXPECT_EQ(*consent, (std::pair<std::string, bool>{"Fine", true}));
  EXPECT_EQ(json::parse(*translate::translate_room_access(*st, sid))["server_uids"], json::parse("[3,7]"));
  EXPECT_FALSE(translate::translate_room_access(*st, "tksession-000000000009"));
  qv_base::seams::reset();
}

TEST(TranslationCommands, ThroughTheDispatcherTable) {
  TempDir dir;
  auto st = state_in(dir);
  qv_test::ManualRunner runner;
  core::dispatch::Dispatcher d(runner, nullptr);
  translate::add_translation_commands(d, st);
  auto call = [&](const std::string& name, const std::string& args) {
    auto r = std::make_shared<qv_test::Replies>();
    auto c = qv_test::make_call(name, args, r);
    EXPECT_TRUE(d.invoke_handler(c));
    // The handler leaves its work with the manual runner, so the reply exists only after the tasks
    // have been run here. only() then takes that single reply: success first, text second.
    runner.run_tasks();
    return r->only();
  };
  struct Case {
    const char* name;
    const char* command;
    const char* args;
    bool ok;
  };
  // The cases share one state and run in order, so their effects add up and are checked after the
  // loop. "set" succeeds although its language "de" is not accepted: a wrong JSON type fails the
  // command, an unacceptable value is merely ignored.
  const Case kCases[] = {
      {"get", "translate_get", "{}", true},
      {"set", "translate_set", R"({"patch":{"mode":"subtitles","to_lang":"de"}})", true},
      {"set_without_patch", "translate_set", "{}", false},
      {"set_bad_type", "translate_set", R"({"patch":{"mode":3}})", false},
      {"mute", "translate_mute", R"({"peer":7,"muted":true})", true},
      {"mute_bad_peer", "translate_mute", R"({"peer":"x","muted":true})", false},
      {"room_signed_out", "translate_room", R"({"sid":"abc"})", false},
      {"room_without_sid", "translate_room", "{}", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.command, c.args).first, c.ok);
  }
  const auto got = call("translate_get", "{}");
  ASSERT_TRUE(got.first);
  const json v = json::parse(got.second);
  EXPECT_EQ(v["settings"]["mode"], "subtitles");
  // Still the default: "de" was dropped, while the mode from the same patch was kept. The failed
  // calls after it changed neither.
  EXPECT_EQ(v["settings"]["to_lang"], "ru");
  EXPECT_EQ(v["muted"], json({7}));
  EXPECT_NE(call("translate_room", R"({"sid":"abc"})").second.find("signed_out"), std::string::npos);
}

TEST(CpuGuardThread, ReportsStrainAndReliefOnceASecond) {
  TempDir dir;
  qv_base::FakeClock clock;
  auto st = state_in(dir);
  st->hooks.clock = &clock;
  // Late callbacks: one at each of the first three seconds, then none.
  const std::vector<uint64_t> counts = {0, 1, 2, 3};
  size_t second = 0;
  // The total of late callbacks by second: 0, 1, 2, 3. The index stops at the last entry, so the
  // total stays at 3 from then on and no new late callback is seen.
  st->hooks.late_callbacks = [&] { return counts[std::min(second, counts.size() - 1)]; };
  st->hooks.sleep_us = [&](int64_t us) {
    clock.advance_us(us);
    ++second;
  };
  auto [tx, rx] = qv_engine::translate::channel::make_channel<pipeline::Input>();
  // The sleep hook counts the seconds, and this condition ends the loop once the count passes 40.
  // That leaves room for the third late callback at second 3 and for more than 30 quiet seconds
  // after it.
  cpu_guard_thread(st, tx, [&] { return second <= 40; });
  std::vector<std::pair<size_t, bool>> verdicts;
  std::optional<pipeline::Input> in;
  while (rx.recv_for(std::chrono::milliseconds(0), in) == qv_engine::translate::channel::RecvStatus::kValue) {
    // Pairs each verdict with its position. std::get throws on another kind of message, so the
    // test also fails if something other than a strain verdict was sent.
    verdicts.emplace_back(verdicts.size(), std::get<pipeline::Strained>(*in).on);
    in.reset();
  }
  // Strained at the third late callback; relieved once more than 30 s passed without one.
  EXPECT_EQ(verdicts, (std::vector<std::pair<size_t, bool>>{{0, true}, {1, false}}));
}

// A session's side as the translator start sees it: the dubbing bus, the caption channel
// and the translator slot.
struct FakeLink {
  // Guards sent, attached and tx, which the link's callbacks fill while the test reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<bool> attached;  // true: a sender, false: none
  std::optional<pipeline::InputSender> tx;
  std::shared_ptr<qv_engine::translate::dub::DubBus> bus = std::make_shared<qv_engine::translate::dub::DubBus>();
  // The callbacks hold a pointer to this object, so it must outlive the translator that was given
  // the link. The tests stop the translator before the object goes out of scope.
  SessionLink link() {
    SessionLink l;
    l.dub = bus;
    l.send = [this](std::vector<uint8_t> b) {
      {
        std::lock_guard lock(mu);
        sent.push_back(std::move(b));
      }
      cv.notify_all();
    };
    // Called with a sender when a translator starts and with none when it stops. Storing the empty
    // one drops the old sender, and the flags keep the order of the calls.
    l.attach = [this](std::optional<pipeline::InputSender> s) {
      std::lock_guard lock(mu);
      attached.push_back(s.has_value());
      tx = std::move(s);
    };
    return l;
  }
};

TEST(TranslationStart, TheSessionFeedsTheTranslatorAndCarriesItsCaptions) {
  TempDir dir;
  auto st = state_in(dir);
  st->hooks.emit = [](std::string_view, std::string_view) {};
  FakeLink fake;
  std::shared_ptr<void> linked_to;
  st->hooks.link = [&](const std::shared_ptr<void>& s) -> std::optional<SessionLink> {
    linked_to = s;
    return fake.link();
  };
  auto session = std::make_shared<int>(1);
  start_translator(st, session, "sid-3");
  // The link is asked for with the very session object given to the start; the two pointers
  // compare by address although their types differ.
  EXPECT_EQ(linked_to, session);
  {
    std::lock_guard lock(fake.mu);
    // Checked without waiting, so the session must have its sender by the time start_translator
    // returns.
    ASSERT_EQ(fake.attached, std::vector<bool>{true});
    // The session tells the translator who this member is and who else is here; the
    // translator announces itself to the room through the session.
    fake.tx->send(pipeline::Me{1, 1});
    fake.tx->send(pipeline::Roster{{1, 2}});
  }
  {
    std::unique_lock lock(fake.mu);
    ASSERT_TRUE(fake.cv.wait_for(lock, std::chrono::seconds(60), [&] { return fake.sent.size() >= 3; }));
    // The JSON text starts after the first 72 bytes of the message. Looking at the first message
    // sent also shows that the greeting goes out before anything else.
    const auto hello =
        qv_engine::translate::wire::from_json(std::string(fake.sent[0].begin() + 72, fake.sent[0].end()));
    ASSERT_TRUE(hello.has_value());
    EXPECT_TRUE(std::holds_alternative<qv_engine::translate::wire::Hello>(*hello));
  }
  // Puts sound on the bus so that the check after the stop has something to find cleared.
  fake.bus->push(2, std::vector<float>(100, 0.1f), 1.0f);
  stop_translator(*st);
  // Locked after the stop and not before it: stopping calls the attach callback, which takes this
  // same mutex and would block.
  std::lock_guard lock(fake.mu);
  EXPECT_EQ(fake.attached, (std::vector<bool>{true, false}));
  EXPECT_FALSE(fake.bus->playing());  // the translator's end clears its dubbing
}

TEST(TranslationStart, ASessionLeftWhileItsTranslatorStartsKeepsNone) {
  TempDir dir;
  auto st = state_in(dir);
  st->hooks.emit = [](std::string_view, std::string_view) {};
  FakeLink fake;
  st->hooks.link = [&](const std::shared_ptr<void>&) -> std::optional<SessionLink> { return fake.link(); };
  // The user leaves while the start is under way (the leave's stop runs in between).
  st->hooks.brain = [&](const std::string&) -> std::shared_ptr<qv_engine::translate::server::Brain> {
    // The brain hook runs inside start_translator, so this stop falls after the caller has read
    // the stop count and before the translator is stored.
    stop_translator(*st);
    return nullptr;
  };
  auto session = std::make_shared<int>(1);
  // The count is read before the start begins. The stop in the hook moves it on, so the start
  // finds a different number at its end and gives up its translator.
  start_translator(st, session, "sid-5", stop_count(*st));
  {
    std::lock_guard lock(st->running_mutex);
    EXPECT_FALSE(st->running.has_value()) << "a translator runs for a session that was left";
  }
  {
    std::lock_guard lock(fake.mu);
    EXPECT_TRUE(fake.attached.empty()) << "the left session was handed a translator";
  }

  // A start asked for after that stop runs as usual.
  st->hooks.brain = nullptr;
  // The count is read afresh and now includes the earlier stop, so nothing has changed by the time
  // this start finishes and its translator is kept.
  start_translator(st, session, "sid-5", stop_count(*st));
  {
    std::lock_guard lock(st->running_mutex);
    EXPECT_TRUE(st->running.has_value());
  }
  stop_translator(*st);
  std::lock_guard lock(fake.mu);
  // One attach and one release over both starts: they belong to the second, because the first
  // handed the session nothing.
  EXPECT_EQ(fake.attached, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace qv_app::translate
