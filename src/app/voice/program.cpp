/*
 * Brings a DAW's sound into the session's program mix and plays a linked DAW's sound on the voice
 * output. attach_live_audio builds the mixer, the program and the DAW link; LiveAudio::bind must
 * follow once the session exists, since it supplies the sender for the program's packets and
 * registers the session for the later lookups. start_capture then runs DawCaptureLoop on its own
 * thread, which captures the DAW locally while the mix wants it and the user's shared sound
 * doesn't carry it. The registries and the loop hold the session weakly, so they don't keep it
 * alive.
 */
#include "app/voice/program.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "app/core/app.hpp"
#include "app/core/plugin_seen.hpp"
#include "app/voice/sound_share.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "qv_engine/audio/b2b.hpp"
#include "qv_engine/audio/dawlink.hpp"
#include "qv_engine/audio/sound_mix.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_platform/app_audio.hpp"

namespace qv_app::voice::program {
namespace {

constexpr std::string_view kTarget = "QuorvelSession::program";
constexpr int64_t kRoundMs = 500;
constexpr int64_t kRetryMs = 5000;
constexpr int64_t kCheckMs = 5000;

using qv_engine::session::Session;

class PulseDawCapture final : public DawCapture {
 public:
  explicit PulseDawCapture(std::unique_ptr<qv_platform::app_audio::AudioCapture> c) : c_(std::move(c)) {}
  void stop() override { c_->stop(); }

 private:
  std::unique_ptr<qv_platform::app_audio::AudioCapture> c_;
};

// The sound server's applications; capturing needs no permission beyond reaching the
// server, so the permission is granted (without a server the list is empty).
class LinuxDawPlatform final : public DawPlatform {
 public:
  bool permission() override { return true; }
  std::vector<CaptureApp> apps() override {
    std::vector<CaptureApp> out;
    for (auto& a : qv_platform::app_audio::list_audio_apps())
      out.push_back(CaptureApp{.id = std::move(a.id), .name = std::move(a.name)});
    return out;
  }
  std::expected<std::unique_ptr<DawCapture>, std::string> start(const CaptureApp& app, BlockSink sink) override {
    auto c = qv_platform::app_audio::start_audio_capture(qv_platform::app_audio::AudioTarget{.app = app.id},
                                                         std::move(sink));
    if (!c) return std::unexpected(c.error());
    return std::make_unique<PulseDawCapture>(std::move(*c));
  }
};

// Which sessions have which DAW link, so that the voice output can find the one of its
// session. Entries of ended sessions are dropped when the next is added.
std::mutex g_links_mu;
std::vector<std::pair<std::weak_ptr<Session>, std::weak_ptr<qv_engine::dawlink::DawLink>>> g_links;

// The same for what the user's own shared sound feeds.
std::mutex g_own_mu;
std::vector<std::pair<std::weak_ptr<Session>, OwnSoundParts>> g_own;  // guarded by g_own_mu

class DawOutputSource final : public audio::OutputSource {
 public:
  explicit DawOutputSource(qv_engine::dawlink::Attached a) : a_(std::move(a)) {}
  bool enabled() const override { return a_.enabled->load(std::memory_order_relaxed); }
  float volume() const override { return a_.volume->load(std::memory_order_relaxed); }
  // Calls the output at volume 0 as well; the answer tells only whether the volume was above 0,
  // not whether samples were added.
  bool render_add(std::span<float> mix, uint16_t channels, float volume) override {
    a_.output->render_add(mix, channels, volume);
    return volume > 0.0f;
  }

 private:
  qv_engine::dawlink::Attached a_;
};

}  // namespace

std::unique_ptr<DawPlatform> linux_daw_platform() { return std::make_unique<LinuxDawPlatform>(); }

// Whether the user's shared sound already contains this app. In "computer" mode that is everything
// but the exclude list, so with x excluded x gives false and y true; in other modes only the two
// named apps match.
bool my_sound_live(bool sharing, const std::optional<qv_app::core::dispatch::SoundSpec>& choice,
                   std::string_view app_id) {
  if (!sharing || !choice) return false;
  if (choice->mode == "computer")
    return std::find(choice->exclude.begin(), choice->exclude.end(), app_id) == choice->exclude.end();
  return app_id == choice->app || app_id == choice->app2;
}

void feed_daw(qv_engine::program::Feed& feed, std::span<const float> samples) { feed.push_stereo(samples); }

// Hands the stop to another thread so that the caller needn't wait for it. Shared ownership lets
// the copyable thread body hold the capture and still leaves it here for the fallback if launch
// refuses.
void daw_stop_thread(std::unique_ptr<DawCapture> capture, const ThreadLauncher& launch) {
  if (!capture) return;
  std::shared_ptr<DawCapture> held(std::move(capture));
  if (!launch || !launch("qv-program-daw-stop", [held](std::stop_token) { held->stop(); }))
    held->stop();  // no thread to spare: stop it here
}

// ---- The capture loop ----

DawCaptureLoop::~DawCaptureLoop() { end_capture(); }

// Only a change is passed on, so rounds that find the same state don't notify the page.
void DawCaptureLoop::set(CaptureState s) {
  if (s == last_) return;
  last_ = s;
  p_.program->set_daw_local(s);
  if (p_.notify_ui) p_.notify_ui();
}

// The move leaves running_ null, so a second call, as from the destructor, does nothing and round
// sees that no capture runs.
void DawCaptureLoop::end_capture() { daw_stop_thread(std::move(running_), p_.launch); }

// One step of the loop; false only when the session is over, which ends the thread. Without a
// capture it tries to start one, otherwise it tests whether the running one is still needed.
bool DawCaptureLoop::round(int64_t now_ms) {
  if (!p_.session_current()) {
    end_capture();
    return false;
  }
  if (!p_.program->want_capture()) {
    if (running_) {
      qv_base::log::info(kTarget, "program mix: DAW capture stopped");
      end_capture();
    }
    // Forgotten so that a mix wanted again starts at the next round instead of waiting out the
    // retry time.
    last_attempt_ms_.reset();
    set(CaptureState::kIdle);
    return true;
  }
  if (!running_) {
    // After an attempt at 10000 ms the rounds up to 14999 return here and one at 15000 tries
    // again. The time is noted before the outcome is known, so it spaces failures and the covered
    // state alike.
    if (last_attempt_ms_ && now_ms - *last_attempt_ms_ < kRetryMs) return true;
    last_attempt_ms_ = now_ms;
    // Only from idle: a retry after a failure keeps showing the earlier state rather than
    // flickering to starting each time.
    if (last_ == CaptureState::kIdle) set(CaptureState::kStarting);
    if (!p_.platform->permission()) {
      if (last_ != CaptureState::kUnavailable)
        qv_base::log::info(kTarget,
                           "program mix: no Screen Recording permission, the DAW's sound can't be captured");
      set(CaptureState::kUnavailable);
      return true;
    }
    const std::vector<CaptureApp> apps = p_.platform->apps();
    std::vector<qv_engine::program::RunningApp> running;
    running.reserve(apps.size());
    for (const CaptureApp& a : apps) running.push_back({a.id, a.name});
    const auto picked = qv_engine::program::pick_daw_app(running, p_.plugin_daw ? p_.plugin_daw() : std::string());
    if (!picked) {
      if (last_ != CaptureState::kUnavailable) qv_base::log::info(kTarget, "program mix: no DAW app found");
      set(CaptureState::kUnavailable);
      return true;
    }
    const CaptureApp& app = apps[*picked];
    // Asked before the capture is opened, so the DAW doesn't enter the mix by both routes.
    if (p_.sound_carries(app.id)) {
      set(CaptureState::kCovered);
      return true;
    }
    // The sink captures the feed and not the loop, so a block that arrives while the capture is
    // being stopped on another thread doesn't touch a loop that may be gone.
    auto started = p_.platform->start(
        app, [feed = p_.program->feeds().daw_local](std::span<const float> block) { feed_daw(*feed, block); });
    if (!started) {
      qv_base::log::warn(kTarget, "program mix: DAW capture failed: {}", started.error());
      set(CaptureState::kUnavailable);
      return true;
    }
    qv_base::log::info(kTarget, "program mix: capturing the DAW app '{}'", app.name);
    running_ = std::move(*started);
    running_app_ = app;
    last_check_ms_ = now_ms;
    set(CaptureState::kCapturing);
    return true;
  }
  // Asked at each round while capturing, whereas the app list is read only every kCheckMs. Once
  // covered, the start path above asks again at the retry pace, so the own capture can return
  // about 5 s after sharing ends.
  if (p_.sound_carries(running_app_.id)) {
    qv_base::log::info(kTarget, "program mix: the shared sound carries the DAW; own capture stopped");
    end_capture();
    set(CaptureState::kCovered);
  } else if (now_ms - last_check_ms_ >= kCheckMs) {
    last_check_ms_ = now_ms;
    const std::vector<CaptureApp> apps = p_.platform->apps();
    const bool there =
        std::any_of(apps.begin(), apps.end(), [&](const CaptureApp& a) { return a.id == running_app_.id; });
    if (!there) {
      qv_base::log::info(kTarget, "program mix: the DAW app is gone; looking again");
      end_capture();
      // Cleared so that the next round looks for a DAW at once instead of waiting out the retry
      // time.
      last_attempt_ms_.reset();
      set(CaptureState::kUnavailable);
    }
  }
  return true;
}

void start_daw_thread(CapturePorts ports) {
  // Copied first because ports, with its launch, is moved into the thread's body within the same
  // expression.
  const ThreadLauncher launch = ports.launch;
  const bool started = launch && launch("qv-program-daw", [ports = std::move(ports)](std::stop_token stop) {
                         DawCaptureLoop loop(ports);
                         const qv_base::Clock& clock = qv_base::SystemClock::instance();
                         do {
                           // Waits before the round, so the first one comes 500 ms after the
                           // start. A stop returns from here, and the loop's destructor then ends
                           // a running capture.
                           if (!qv_base::sleep_unless_stopped(stop, std::chrono::milliseconds(kRoundMs))) return;
                         } while (loop.round(clock.now_ms()));
                       });
  if (!started) qv_base::log::warn(kTarget, "program mix: DAW capture thread not started");
}

// ---- The join's hook ----

struct LiveAudio::Slot {
  std::mutex mu;
  std::optional<qv_engine::net::Sender> sender;  // guarded by mu
};

// The program sends through a slot that bind fills later, and packets made before that are
// dropped. A program or link that fails to start is logged and left null while the rest goes on:
// without a program the mixer and the link get a null feed.
LiveAudio attach_live_audio(qv_engine::session::Neighbours& n, qv_engine::runtime::Runtime& rt,
                            std::shared_ptr<qv_engine::net::TokenSource> tokens, const AudioSettings& settings) {
  LiveAudio live;
  live.slot = std::make_shared<LiveAudio::Slot>();
  const qv_base::Clock& clock = qv_base::SystemClock::instance();
  auto mixer = std::make_shared<qv_engine::musicsend::SoundMixer>(
      clock, [c = &clock] { return double(std::max<int64_t>(c->now_us(), 0) / 1000); });
  n.mixer = mixer;
  live.gains = std::make_shared<qv_engine::b2b::Gains>();
  n.gains = live.gains;
  auto program = qv_engine::program::Program::start(
      [slot = live.slot](qv_base::Bytes packet) {
        // Copying the handle under the lock: the lane's own send never runs under it.
        std::optional<qv_engine::net::Sender> sender;
        {
          std::lock_guard lock(slot->mu);
          sender = slot->sender;
        }
        if (sender) sender->send(qv_engine::net::Lane::kSound, std::move(packet));
      },
      [c = &clock] { return uint64_t(std::max<int64_t>(c->now_us(), 0)); }, clock);
  if (program) {
    live.program = *program;
    n.program = live.program;
  } else {
    qv_base::log::error(kTarget, "program mix not started: {}", program.error());
  }
  // The members' shared sounds reach the viewers too, each at its hand-over gain.
  mixer->attach(live.program ? live.program->feeds().sounds : nullptr, live.gains);
  auto daw =
      qv_engine::dawlink::DawLink::start(rt, std::move(tokens), settings.cid, settings.proxy, settings.daw_audio,
                                         live.program ? live.program->feeds().daw_relay : nullptr, clock);
  if (daw) {
    live.daw = *daw;
    live.daw->set_low_delay(settings.low_delay);
    // NaN is tested first because std::clamp would hand it through; 2.5 becomes 2.0 and -1 becomes
    // 0.
    live.daw->set_volume(std::isnan(settings.daw_volume) ? 0.0f : std::clamp(settings.daw_volume, 0.0f, 2.0f));
    n.daw_link = live.daw;
  } else {
    qv_base::log::error(kTarget, "DAW link not started: {}", daw.error());
  }
  return live;
}

// Call it once for each session: the lookups return the first entry that matches. The locks are
// taken one after the other, not nested.
void LiveAudio::bind(const std::shared_ptr<Session>& session) {
  {
    std::lock_guard lock(slot->mu);
    slot->sender = session->sender();
  }
  if (daw) {
    std::lock_guard lock(g_links_mu);
    std::erase_if(g_links, [](const auto& e) { return e.first.expired(); });
    g_links.emplace_back(session, daw);
  }
  {
    std::lock_guard lock(g_own_mu);
    std::erase_if(g_own, [](const auto& e) { return e.first.expired(); });
    g_own.emplace_back(session,
                       OwnSoundParts{.feed = program ? program->feeds().own_sound : nullptr, .gains = gains});
  }
}

// Needs platform to be set when there is a program, because the loop calls through it unchecked.
// Without a program there is no mix to feed and no thread starts.
void LiveAudio::start_capture(const std::shared_ptr<Session>& session, std::string sid,
                              std::function<bool(const std::string&)> current_sid,
                              std::function<bool(std::string_view)> sound_carries, ThreadLauncher launch) {
  if (!program) return;
  const std::weak_ptr<Session> weak = session;
  CapturePorts ports;
  // True while the session lives, isn't stopped and is still the joined one; a later join with
  // another id ends this loop.
  ports.session_current = [weak, sid, current_sid = std::move(current_sid)] {
    const auto s = weak.lock();
    return s && s->state().status != "stopped" && current_sid(sid);
  };
  ports.program = program;
  ports.notify_ui = [weak] {
    if (const auto s = weak.lock()) s->notify_ui();
  };
  ports.plugin_daw = [] {
    const nlohmann::json seen = core::applink::plugin_seen();
    const auto d = seen.find("daw");
    return d != seen.end() && d->is_string() ? d->get<std::string>() : std::string();
  };
  // The loop holds the platform's owner, so its pointer stays valid as long as the loop.
  ports.sound_carries = [carries = std::move(sound_carries), hold = platform](std::string_view id) {
    return carries(id);
  };
  ports.platform = platform.get();
  ports.launch = std::move(launch);
  start_daw_thread(std::move(ports));
}

void start_capture_for_app(LiveAudio& live, const std::shared_ptr<Session>& session, const std::string& sid,
                           std::shared_ptr<core::App> app, std::shared_ptr<voice::SoundShare> sound) {
  const std::weak_ptr<Session> weak = session;
  live.start_capture(
      session, sid,
      [app](const std::string& s) {
        const std::shared_ptr<core::LiveSlot> slot = app->live_slot();
        return slot && slot->joined.id == s;
      },
      [weak, sound](std::string_view id) {
        const auto s = weak.lock();
        const bool sharing = s && s->my_sound() != nullptr;
        std::optional<core::dispatch::SoundSpec> choice;
        {
          std::lock_guard lock(sound->spec_mutex);
          choice = sound->spec;
        }
        return my_sound_live(sharing, choice, id);
      },
      // The loop holds the App only through the launcher's target: its threads are the
      // App's, joined before it goes.
      [owner = app.get()](std::string name, std::function<void(std::stop_token)> body) {
        return owner->background.launch_stoppable(std::move(name), std::move(body));
      });
}

namespace {

std::shared_ptr<qv_engine::dawlink::DawLink> daw_link_of(const Session& session) {
  std::lock_guard lock(g_links_mu);
  // An entry whose session has ended locks to null and can't match, so a new session at a reused
  // address doesn't get the old link.
  for (const auto& [s, d] : g_links)
    if (const auto held = s.lock(); held.get() == &session) return d.lock();
  return nullptr;
}

}  // namespace

// False means that this session has no live link, so nothing was changed.
bool set_daw_play(const Session& session, bool on) {
  const auto daw = daw_link_of(session);
  if (!daw) return false;
  daw->set_enabled(on);
  return true;
}

bool set_daw_gain(const Session& session, float gain) {
  const auto daw = daw_link_of(session);
  if (!daw) return false;
  daw->set_volume(std::isnan(gain) ? 0.0f : std::clamp(gain, 0.0f, 2.0f));
  return true;
}

// Null when the session has no live link or the rate is 0; otherwise the source owns its
// attachment to the link.
std::unique_ptr<audio::OutputSource> daw_output(const Session& session, uint32_t rate_hz) {
  const std::shared_ptr<qv_engine::dawlink::DawLink> daw = daw_link_of(session);
  if (!daw || rate_hz == 0) return nullptr;
  return std::make_unique<DawOutputSource>(daw->attach_output(8192, double(rate_hz), 10));
}

// Answers a copy made under the lock. An unknown session gets empty parts; a known one can still
// have a null feed, when its program didn't start.
OwnSoundParts own_sound_parts(const Session& session) {
  std::lock_guard lock(g_own_mu);
  for (const auto& [ws, parts] : g_own)
    if (auto s = ws.lock(); s && s.get() == &session) return parts;
  return {};
}

}  // namespace qv_app::voice::program
