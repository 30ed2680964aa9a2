/*
 * Carries the page's recording commands from the dispatcher to the recorder and shapes their JSON
 * replies. A start reserves the live slot under its mutex, asks the room, polls until the session
 * reports this member as recording, creates the files and only then stores the recording in the
 * slot. Two scope guards undo the reservation and the room request when a step fails. Stop and
 * status reach the recording through that same slot, and they hold its mutex only while they take
 * or copy the pointer.
 */
#include "app/record/commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "app/record/recording.hpp"
#include "base/commit_gate.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "qv_engine/session/session.hpp"
#include "support/json/write.hpp"

namespace qv_app::record {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kTooLate = core::dispatch::kTooLateText;
constexpr std::string_view kNoConfirm =
    "The server did not confirm that everyone was told, so nothing was recorded. The session server may "
    "need an update (media6).";

// Runs `fn` when the scope ends unless dismissed.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F fn) : fn_(std::move(fn)) {}
  ~OnExit() {
    if (armed_) fn_();
  }
  // A copy would run `fn_` a second time when it went out of scope.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  void dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

class SessionRec final : public RecSession {
 public:
  explicit SessionRec(std::shared_ptr<qv_engine::session::Session> s) : s_(std::move(s)) {}
  qv_engine::session::UiState state() override { return s_->state(); }
  void set_rec(bool on) override { s_->set_rec(on); }
  void want_keyframe() override { s_->want_keyframe(); }
  void request_keyframe() override { s_->request_keyframe(); }
  void set_record_video(bool on) override {
    if (!on) {
      s_->set_record_video(std::nullopt);
      return;
    }
    // The lambda captures nothing, so the session may keep it without tying it to this wrapper.
    // Sizes are clamped before narrowing to 16 bits: a width of 70000 becomes 65535, where a bare
    // cast would give 4464.
    s_->set_record_video([](qv_base::ByteView unit, bool key, uint32_t width, uint32_t height) {
      record::recorder::push_video(unit, key, uint16_t(std::min<uint32_t>(width, UINT16_MAX)),
                                   uint16_t(std::min<uint32_t>(height, UINT16_MAX)));
    });
  }

 private:
  std::shared_ptr<qv_engine::session::Session> s_;
};

bool may_record(const qv_engine::session::UiState& s) {
  return s.my_role == "owner" || s.my_role == "cohost" || s.i_am_host;
}

}  // namespace

Result rec_start(RecContext& ctx, bool picture, bool stems, const std::optional<std::string>& stamp,
                 std::optional<bool> reels_opt) {
  core::App& app = *ctx.app;
  const bool reels = reels_opt.value_or(false);
  std::shared_ptr<RecSession> session = ctx.session ? ctx.session() : nullptr;
  // The recording belongs to the session joined now: a leave meanwhile ends it.
  const std::shared_ptr<core::LiveSlot> slot = app.live_slot();
  if (!session || !slot) return std::unexpected(core::CommandError::not_in_session());

  // The place is held for this start until it stores its recording or gives up.
  {
    // Both fields are tested and the flag set under one lock; of two overlapping starts, the
    // second finds `recording_starting` set and is turned away.
    std::lock_guard lock(slot->recording_mutex);
    if (slot->recording || slot->recording_starting) return std::unexpected(std::string("Already recording"));
    slot->recording_starting = true;
  }
  OnExit release([&slot] {
    std::lock_guard lock(slot->recording_mutex);
    slot->recording_starting = false;
  });

  const qv_engine::session::UiState first = session->state();
  if (!may_record(first)) return std::unexpected(std::string("Only the owner, co-hosts and the host can record."));
  const bool host = first.i_am_host;

  // From here on every way out but success tells the room that nothing is recorded.
  session->set_rec(true);
  // Declared after `release`, so it is destroyed first: a failed start takes back its room request
  // before the slot is free for another start, whose own request it could otherwise cancel.
  OnExit withdraw([&session] { session->set_rec(false); });
  // With the default 5,000,000 us limit and exact 100,000 us pauses, the look at 5,000,000 still
  // passes, as the test is strictly greater, and the one at 5,100,000 gives up. A clock that steps
  // back counts as no time passed.
  const int64_t t0 = ctx.clock->now_us();
  for (;;) {
    const qv_engine::session::UiState s = session->state();
    // Looked at before the note and the time limit, so a confirmation wins even when it is seen
    // late or together with a note.
    if (s.my_rec) break;
    if (!s.rec_note.empty()) return std::unexpected(s.rec_note);
    const int64_t passed = std::max<int64_t>(ctx.clock->now_us() - t0, 0);
    if (passed > ctx.confirm_wait_us) return std::unexpected(std::string(kNoConfirm));
    // The page was told the start is not answering: the room hears that nothing records.
    if (qv_base::commit_expired()) return std::unexpected(std::string(kTooLate));
    ctx.sleep_us(kRecPollUs);
  }
  // Comes before any file or folder is made: a start refused here has only the reservation and the
  // room request to undo, and the guards do both.
  if (!qv_base::claim_commit()) return std::unexpected(std::string(kTooLate));

  const std::string title = slot->joined.title;
  // A rate of 0, or one outside 8000 to 192000, makes the recorder use 48000. `want_key` is called
  // later on the writer thread, so it holds copies of the session getter and `host` instead of
  // references to this call's locals, and looks the session up anew each time.
  const record::recorder::Options options{.title = title,
                                          .stamp = stamp.value_or(""),
                                          .rate_hz = ctx.output_rate ? ctx.output_rate() : 0,
                                          .picture = picture,
                                          .stems = stems,
                                          .reels = reels,
                                          .want_key = [current = ctx.session, host] {
                                            if (auto s = current ? current() : nullptr) {
                                              if (host) s->want_keyframe();
                                              else s->request_keyframe();
                                            }
                                          }};
  auto made = record::recorder::start(options, *ctx.clock);
  if (!made) return std::unexpected("Could not create the recording files: " + made.error().message());
  std::shared_ptr<record::recorder::Recording> recording = std::move(*made);
  const std::string dir = qv_base::to_valid_utf8(recording->dir());

  // Received screen units reach the recorder through the picture sink's taps as soon as
  // the recorder's tap is in place, this member's own through the session's recording
  // tap; the movie should begin with a key frame.
  if (picture || reels) {
    session->set_record_video(true);
    if (host) session->want_keyframe();
    else session->request_keyframe();
  }
  bool stored = false;
  {
    // Ending the reservation and storing the recording share one lock, so no other start can find
    // the slot free in between.
    std::lock_guard lock(slot->recording_mutex);
    slot->recording_starting = false;
    if (!slot->left.load(std::memory_order_acquire)) {
      slot->recording = recording;
      slot->rec_announced_us.reset();
      stored = true;
    }
  }
  // The flag is already cleared above; clearing it again later could drop the reservation of a
  // newer start.
  release.dismiss();
  if (!stored) {
    // The session was left while the room confirmed: nobody would ever stop this one.
    (void)record::recorder::stop(*recording);
    return std::unexpected(core::CommandError::not_in_session());
  }
  withdraw.dismiss();
  qv_base::log::info(core::kTarget, "recording started (picture {}, stems {}, reels {})", picture, stems, reels);
  Json reply = Json::object();
  reply["dir"] = dir;
  reply["reels_dir"] = reels ? qv_base::to_valid_utf8(record::recorder::movies_dir()) : std::string();
  return qv_json::dump(reply);
}

Result rec_stop(RecContext& ctx) {
  core::App& app = *ctx.app;
  if (!qv_base::claim_commit()) return std::unexpected(std::string(kTooLate));
  // The recording leaves the slot before the room hears that it ended, so the state hook
  // cannot take the room's answer for a lost confirmation and ask again.
  std::shared_ptr<record::recorder::Recording> recording;
  // The exchange gives the recording to one caller only: a second stop finds null and answers "Not
  // recording". The lock ends with this block, before the recorder's thread is joined, which can
  // take a while.
  if (const std::shared_ptr<core::LiveSlot> slot = app.live_slot()) {
    std::lock_guard lock(slot->recording_mutex);
    recording = std::exchange(slot->recording, nullptr);
  }
  // Runs even when the slot held no recording, so the room is told in that case too.
  if (std::shared_ptr<RecSession> session = ctx.session ? ctx.session() : nullptr) {
    session->set_record_video(false);
    session->set_rec(false);
  }
  if (!recording) return std::unexpected(std::string("Not recording"));
  const std::string error = recording->status().error;
  const std::string dir = qv_base::to_valid_utf8(recording->dir());
  const std::vector<std::string> files = record::recorder::stop(*recording);
  Json reply = Json::object();
  reply["dir"] = dir;
  reply["files"] = Json::array();
  for (const std::string& f : files) reply["files"].push_back(qv_base::to_valid_utf8(f));
  reply["error"] = error;
  return qv_json::dump(reply);
}

std::string rec_status_text(const std::optional<record::recorder::RecStatus>& status) {
  if (!status) return qv_json::dump(Json{{"on", false}});
  const record::recorder::RecStatus& s = *status;
  return qv_json::dump(Json{{"on", s.on},
                            {"secs", s.secs},
                            {"bytes", s.bytes},
                            {"dir", qv_base::to_valid_utf8(s.dir)},
                            {"error", qv_base::to_valid_utf8(s.error)},
                            {"dropped", s.dropped},
                            {"paused", s.paused}});
}

// The copied pointer keeps the recording alive after the lock is dropped, even if a stop empties
// the slot meanwhile.
std::string rec_status(core::App& app) {
  std::shared_ptr<record::recorder::Recording> recording;
  if (const std::shared_ptr<core::LiveSlot> slot = app.live_slot()) {
    std::lock_guard lock(slot->recording_mutex);
    recording = slot->recording;
  }
  if (!recording) return rec_status_text(std::nullopt);
  return rec_status_text(recording->status());
}

void add_recording_commands(core::dispatch::Dispatcher& d, std::shared_ptr<RecContext> ctx) {
  using core::dispatch::Args;
  using core::dispatch::Env;
  d.set_body("rec_start", [ctx](Env&, const Args& a) -> Result {
    // Arguments go by position: picture, stems, stamp, reels. The last two may be absent; the
    // stamp then comes from the clock in UTC, and reels counts as off.
    return rec_start(*ctx, a.flag(0), a.flag(1), a.text_opt(2), a.flag_opt(3));
  });
  d.set_body("rec_stop", [ctx](Env&, const Args&) -> Result { return rec_stop(*ctx); });
  d.set_body("rec_status", [ctx](Env&, const Args&) -> Result { return rec_status(*ctx->app); });
}

std::shared_ptr<RecContext> program_rec_context(std::shared_ptr<core::App> app,
                                                std::function<uint32_t()> output_rate) {
  auto ctx = std::make_shared<RecContext>();
  ctx->app = app;
  // The recorder's key frame callback holds a copy of this getter for as long as its thread runs.
  // A strong pointer there would let a recording, itself kept in the App's slot, keep the App
  // alive.
  std::weak_ptr<core::App> weak = app;
  ctx->session = [weak]() -> std::shared_ptr<RecSession> {
    auto a = weak.lock();
    if (!a) return nullptr;
    auto s = a->current_session();
    if (!s) return nullptr;
    // Each call makes a new wrapper with its own share of the session, so a caller can finish its
    // work on it after the App has moved on.
    return std::make_shared<SessionRec>(*s);
  };
  ctx->output_rate = std::move(output_rate);
  ctx->sleep_us = [](int64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); };
  return ctx;
}

}  // namespace qv_app::record
