/*
 * Checks how a signed update list is fetched, judged and turned into the answer shown to the user,
 * and how the watcher and the start-up check act on it. Tests publish a list on the fixture's
 * service and then compare the fetch result, which carries an error code, with the answer built
 * from it. Files in the support folder carry state from one call to the next: the highest version
 * seen, the plug-in version announced, and a marker that setup was offered. Waiting is passed in
 * as a function, so the timed parts run without delay.
 */
#include "app/update/update.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/core/app.hpp"
#include "base/seams.hpp"
#include "qv_update/install.hpp"
#include "app/update_fixture.hpp"

namespace qv_app::testing {
namespace {

using nlohmann::json;

// Records events so that tests can read what was announced. The lock covers only the adding; tests
// read the list after the watching call has returned.
struct EmitHandle final : core::ShellHandle {
  bool emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event, payload);
    return true;
  }
  bool set_zoom(std::string_view, double) override { return true; }
  bool apply_window_glass(bool) override { return false; }
  void exit(int) override {}
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

class UpdateCheck : public UpdateFixture {};

// Matches by the start of the path, so a single prefix covers the list, its signature and anything
// else below that folder.
size_t requests_to(const testkit::Service& s, const std::string& prefix) {
  size_t n = 0;
  for (const auto& r : s.requests())
    if (r.path.starts_with(prefix)) ++n;
  return n;
}

TEST_F(UpdateCheck, WithoutKeyNothingIsFetchedAndNothingAnnounced) {
  env_.key.reset();
  const json r = update::check_updates(env_);
  // A build without a key answers as if nothing were published, not with an error. The reason
  // shows only in the code of the fetch below.
  EXPECT_EQ(r.dump(), R"({"current":"0.4.12","none_published":true,"status":"up_to_date"})");
  EXPECT_EQ(requests_to(service_, "/session/updates"), 0u);
  const auto f = update::fetch_update_list(env_);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code, update::FetchError::Code::kNotSetUp);
  EXPECT_EQ(f.error().text, update::kNoKeyText);
  EmitHandle h;
  update::watch_once(env_, h);
  EXPECT_TRUE(h.events.empty());
}

TEST_F(UpdateCheck, UnpublishedListIsNothingToCheck) {
  // A 404 for the list means that nothing has been published yet and counts as up to date, unlike
  // the 500 tried further down, which is an error.
  service_.set("GET", "/session/updates/manifest.json", testkit::Reply{.status = 404, .body = "{}"});
  EXPECT_EQ(update::check_updates(env_).dump(),
            R"({"current":"0.4.12","none_published":true,"status":"up_to_date"})");
  const auto f = update::fetch_update_list(env_);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code, update::FetchError::Code::kNonePublished);
  EXPECT_EQ(f.error().text, update::kNoneText);
}

TEST_F(UpdateCheck, NewerSignedListIsOfferedAndAnnounced) {
  publish(list("0.5.0", "deb bytes"));
  const json r = update::check_updates(env_);
  // The keys come out in alphabetical order because this JSON type sorts them, so the whole text
  // can be compared.
  EXPECT_EQ(r.dump(), R"({"current":"0.4.12","notes":"Faster start.","plugin":null,"revoked":false,)"
                      R"("status":"available","version":"0.5.0"})");
  EmitHandle h;
  update::watch_once(env_, h);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].first, "update-available");
  // The event carries the same answer as a check by hand, so a receiver can treat both alike.
  EXPECT_EQ(json::parse(h.events[0].second), r);
}

TEST_F(UpdateCheck, RefusalsAreFailuresAndExpiryIsStale) {
  // Another key's signature.
  const std::string text = list("0.5.0").dump();
  serve("/session/updates/manifest.json", text);
  // Signs the very bytes that are served, but with a different key, so the key alone is what
  // causes the refusal.
  serve("/session/updates/manifest.json.sig", qv_update::testing::sign(TestKey::make(true), text));
  EXPECT_EQ(update::check_updates(env_).dump(),
            R"({"message":"Could not check for updates right now - try again later.","status":"error"})");

  auto expired = list("0.5.0");
  expired["expires"] = "2030-01-01T00:00:00Z";
  // The date is changed before the list is signed, so the signature holds and expiry is the only
  // reason left. The answer then adds "stale" to tell this case from an ordinary failure.
  publish(expired);
  const json r = update::check_updates(env_);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["stale"], true);
  EXPECT_EQ(r["message"], update::stale_text("quorvel.test"));
  const auto stale = update::fetch_update_list(env_);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, update::FetchError::Code::kStale);
  EmitHandle h;
  update::watch_once(env_, h);
  // The background check stays silent on failures; only a check by hand reports them.
  EXPECT_TRUE(h.events.empty());

  // The list itself is still served here. A signature that cannot be loaded is enough to make the
  // check fail.
  service_.set("GET", "/session/updates/manifest.json.sig", testkit::Reply{.status = 500, .body = "{}"});
  EXPECT_EQ(update::check_updates(env_)["status"], "error");
}

// The answer follows the error's code alone: a text that merely carries the words of
// another case (or is worded differently) never changes it.
TEST_F(UpdateCheck, FailureAnswerFollowsTheCodeNotTheText) {
  using Code = update::FetchError::Code;
  // There are three possible answers. A stale list has its own, a missing key and an unpublished
  // list share "up to date", and service errors and refusals share the general failure.
  const std::string failed =
      R"({"message":"Could not check for updates right now - try again later.","status":"error"})";
  const std::string none = R"({"current":"0.4.12","none_published":true,"status":"up_to_date"})";
  const std::string stale =
      json{{"message", update::stale_text("quorvel.test")}, {"stale", true}, {"status", "error"}}.dump();
  struct Case {
    const char* name;
    update::FetchError error;
    // Refers to one of the three strings above, which must outlive the table.
    const std::string& want;
  };
  // Each code is paired with wording that fits another case or is in another language. An answer
  // chosen by searching the text would fail here.
  const Case kCases[] = {
      {"stale",
       {Code::kStale,
        "the update list expired on 2030-01-01T00:00:00Z - could not verify that you have the latest version"},
       stale},
      {"stale, other words", {Code::kStale, "die Liste ist abgelaufen"}, stale},
      {"not set up", {Code::kNotSetUp, std::string(update::kNoKeyText)}, none},
      {"not set up, other words", {Code::kNotSetUp, "kein Schluessel"}, none},
      {"none published", {Code::kNonePublished, "nothing here"}, none},
      {"service naming staleness",
       {Code::kService, "unexpected answer: could not verify that you have the latest version"},
       failed},
      {"service naming set-up", {Code::kService, "network: updates are not set up in this build"}, failed},
      {"service with the none text", {Code::kService, std::string(update::kNoneText)}, failed},
      {"refused naming staleness",
       {Code::kRefused, "update manifest invalid: could not verify that you have the latest version"},
       failed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update::check_error_answer(c.error, env_).dump(), c.want);
  }
}

TEST_F(UpdateCheck, RememberedHigherVersionIsTheFloor) {
  // The extra parentheses are needed because the macro would otherwise split its argument at the
  // comma inside the braces. The list's 0.5.0 is newer than the running 0.4.12 but below the
  // remembered 0.6.0, so it is refused.
  ASSERT_TRUE((qv_update::install::Memory{"0.6.0", {}}.save(fs::path(dir()) / "update-memory.json")));
  publish(list("0.5.0"));
  const auto f = update::fetch_update_list(env_);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code, update::FetchError::Code::kRefused);
  EXPECT_NE(f.error().text.find("not newer"), std::string::npos) << f.error().text;
}

TEST_F(UpdateCheck, SameVersionPluginRevokedAndOutsideTheInstalledPlace) {
  auto l = list("0.4.12", "deb");
  l["plugin"] = {{"version", "1.3.0"}};
  publish(l);
  // A newer plug-in than any copy in sight: only the plug-in is offered.
  json r = update::check_updates(env_);
  EXPECT_EQ(r["status"], "available");
  // The app's version equals the running 0.4.12, so "version" is null and the update consists of
  // the plug-in alone.
  EXPECT_TRUE(r["version"].is_null());
  EXPECT_EQ(r["plugin"], "1.3.0");
  // The check also writes the announced plug-in version to this file, where the plug-in status
  // reply finds it later.
  EXPECT_EQ(slurp(dir() + "/manifest-plugin.txt"), "1.3.0");

  // A DAW reporting 1.3.0 within the last 10 s counts as having it; 10 s ago does not.
  seen_ = {{"seen_ms", 9999}, {"ver", "1.3.0"}};
  EXPECT_TRUE(update::check_updates(env_)["plugin"].is_null());
  seen_ = {{"seen_ms", 10000}, {"ver", "1.3.0"}};
  EXPECT_EQ(update::check_updates(env_)["plugin"], "1.3.0");

  // Nothing newer, running from the installed place: up to date.
  make_bundle(env_.places.system_vst3 / "QuorvelSession.vst3", "1.3.0");
  r = update::check_updates(env_);
  EXPECT_EQ(r["status"], "up_to_date");
  EXPECT_TRUE(r["version"].is_null());
  EXPECT_TRUE(r["plugin"].is_null());

  // Another copy is offered the installer of the same version, until it was set up once.
  installed_place_ = false;
  r = update::check_updates(env_);
  EXPECT_EQ(r["status"], "available");
  EXPECT_EQ(r["version"], "0.4.12");
  // The version is part of the marker's name, so it silences the offer for 0.4.12 only.
  spit(dir() + "/setup-offered-0.4.12", "1");
  EXPECT_EQ(update::check_updates(env_)["status"], "up_to_date");

  // A list that withdraws the running version says so.
  auto newer = list("0.5.0");
  newer["revoked"] = {"0.4.0", "0.4.12"};
  publish(newer);
  r = update::check_updates(env_);
  EXPECT_EQ(r["status"], "available");
  EXPECT_EQ(r["revoked"], true);
  // The list is searched for the exact running version: 0.4.11 is withdrawn, while 0.4.12 runs and
  // is unaffected.
  newer["revoked"] = {"0.4.11"};
  publish(newer);
  EXPECT_EQ(update::check_updates(env_)["revoked"], false);
}

TEST_F(UpdateCheck, InstallerChoiceWantsTheDebianPackage) {
  qv_update::manifest::Manifest m;
  // The checksum is 64 characters, the length of a SHA-256 in hex. Its value plays no part, since
  // only the file name is judged.
  m.app.linux_pkg = qv_update::manifest::FileRef{"QuorvelSession-0.5.0.deb", std::string(64, 'a'), 3};
  ASSERT_TRUE(update::installer_name_ok(m));
  EXPECT_EQ(update::installer_name_ok(m)->file, "QuorvelSession-0.5.0.deb");
  // The same field with another ending is refused, so being listed for Linux is not enough.
  m.app.linux_pkg->file = "QuorvelSession-0.5.0.pkg";
  EXPECT_FALSE(update::installer_name_ok(m));
  m.app.linux_pkg.reset();
  // With the Linux entry empty, the Mac one must not be taken in its place.
  m.app.mac = qv_update::manifest::FileRef{"QuorvelSession-0.5.0.pkg", std::string(64, 'a'), 3};
  EXPECT_FALSE(update::installer_name_ok(m));
}

TEST_F(UpdateCheck, WatcherWaitsThirtySecondsThenEveryFourHours) {
  publish(list("0.5.0"));
  EmitHandle h;
  // The handle lives on the stack, so the shared pointer gets a deleter that does nothing; the
  // default one would delete a local variable.
  auto handle = std::shared_ptr<core::ShellHandle>(&h, [](core::ShellHandle*) {});
  std::vector<int64_t> waits;
  update::update_check_thread({}, env_, handle, [&](std::stop_token, int64_t s) {
    waits.push_back(s);
    // Returning false ends the loop. The third wait does so, which leaves two checks: 30 s, check,
    // 14,400 s, check, 14,400 s, stop. Four hours are 4 × 3600 = 14,400 seconds.
    return waits.size() < 3;
  });
  EXPECT_EQ(waits, (std::vector<int64_t>{30, 14'400, 14'400}));
  EXPECT_EQ(h.events.size(), 2u);  // announced again on every round
}

TEST_F(UpdateCheck, StartUpRaisesTheMemoryAndConfirmsOnlyAfterAnUpdate) {
  const fs::path memory = fs::path(dir()) / "update-memory.json";
  std::vector<int64_t> waits;
  const update::Sleeper sleep = [&](std::stop_token, int64_t s) {
    waits.push_back(s);
    return true;
  };
  update::pending_update_check(env_, false, sleep);
  EXPECT_EQ(waits, std::vector<int64_t>{8});
  // No memory was saved before, so the running version becomes the remembered one. From then on a
  // list below 0.4.12 falls under the floor.
  EXPECT_EQ((qv_update::install::Memory::load(memory)), (qv_update::install::Memory{"0.4.12", {}}));

  // A higher memory is left alone, its bad list too.
  ASSERT_TRUE((qv_update::install::Memory{"0.9.0", {"0.8.0"}}.save(memory)));
  update::pending_update_check(env_, false, sleep);
  EXPECT_EQ((qv_update::install::Memory::load(memory)), (qv_update::install::Memory{"0.9.0", {"0.8.0"}}));

  qv_update::install::Pending p;
  p.layout.state = fs::path(dir()) / "update-pending.json";
  // The update waiting for confirmation is to the version now running, so only the flag passed
  // below differs between the two calls.
  p.new_version = "0.4.12";
  p.old_version = "0.4.11";
  p.phase = qv_update::install::Phase::kSwapped;
  ASSERT_TRUE(qv_update::install::write_pending(p));
  update::pending_update_check(env_, false, sleep);
  // An ordinary start leaves the phase as it was, even though the versions match.
  EXPECT_EQ(qv_update::install::read_pending(p.layout.state)->phase, qv_update::install::Phase::kSwapped);
  update::pending_update_check(env_, true, sleep);
  EXPECT_EQ(qv_update::install::read_pending(p.layout.state)->phase, qv_update::install::Phase::kConfirmed);
}

}  // namespace
}  // namespace qv_app::testing
