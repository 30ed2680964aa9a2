/*
 * Plays the DAW host's sound as it arrives over the relay and reports how late that sound is
 * heard. Relay events come in through on_event, which updates the shared state and queues frames;
 * the loop thread calls step, which moves the queue into the worker, takes its statistics and
 * picks the source and value of the sync delay. A queued frame or leave wakes the thread when it
 * rests. The getters copy what the last step or event left in the state, so they wait for the
 * mutex but do no playout work.
 */
#include "qv_engine/audio/dawlink.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "qv_engine/audio/dawlink_read.hpp"
#include "qv_engine/net/event_pump.hpp"
#include "qv_engine/rt/runtime.hpp"

namespace qv_engine::dawlink {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "qv_engine::dawlink";
constexpr std::string_view kMediaEnd = "/session/media";
constexpr std::string_view kWsEnd = "/session/ws";
constexpr double kLoopMs = 2;
// A link at rest looks again this often, and stays awake this long after its last frame.
constexpr auto kRestWake = std::chrono::milliseconds(250);
constexpr double kAwakeAfterFrameMs = 1000;
constexpr double kStatEveryMs = 1000;
constexpr double kPluginReadEveryMs = 1000;
constexpr double kPluginFreshMs = 3000;
constexpr int32_t kLowDelayMs = 120, kNormalDelayMs = 200;

std::string self_audio_text(bool on) {
  return on ? R"({"on":true,"t":"self_audio"})" : R"({"on":false,"t":"self_audio"})";
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Hands the link's events to the DAW link one at a time until the final close (a push
// wakes the pump; the half-second check is only a safety net).
asio::awaitable<void> link_task(std::shared_ptr<DawLink> owner, net::EventQueue* events) {
  // The lambda may hold owner by reference because the parameter lives in the coroutine frame
  // until the pump ends. That reference also keeps the link alive, and with it the queue that
  // events points into.
  co_await net::pump_events(
      events, [&owner](net::Event e) { owner->on_event(std::move(e)); }, [] { return false; },
      std::chrono::milliseconds(500));
}

}  // namespace

// ---- WsTokens ----

std::string ws_address(std::string url) {
  // The length test comes first, since the subtraction would wrap for an address shorter than the
  // ending. Only an exact ending matches: "/session/media?x=1" stays as it is.
  if (url.size() >= kMediaEnd.size() &&
      url.compare(url.size() - kMediaEnd.size(), kMediaEnd.size(), kMediaEnd) == 0)
    url.replace(url.size() - kMediaEnd.size(), kMediaEnd.size(), kWsEnd);
  return url;
}

// Rewrites the address inside the inner source's callback, so each token handed out carries the
// WebSocket address. An error passes through untouched.
void WsTokens::get(GetDone done) {
  inner_->get([done = std::move(done)](std::expected<net::RelayToken, net::TokenError> got) {
    if (got) got->url = ws_address(std::move(got->url));
    done(std::move(got));
  });
}

// ---- DawLink ----

DawLink::DawLink(net::Sender sender, bool enabled, std::shared_ptr<program::Feed> feed)
    : sender_(std::move(sender)),
      enabled_(std::make_shared<std::atomic<bool>>(enabled)),
      default_feed_(std::move(feed)) {
  // Until an output is attached a placeholder worker clocks itself.
  st_.worker = std::move(daw::player(1024, 48000, 0).worker);
  st_.enabled = enabled;
  // Room for a full queue, so that step can move kMaxQueued frames over without growing the list.
  taken_.reserve(kMaxQueued);
}

DawLink::~DawLink() = default;

std::shared_ptr<DawLink> DawLink::make(net::Sender sender, bool enabled,
                                       std::shared_ptr<program::Feed> program_feed) {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<DawLink>(new DawLink(std::move(sender), enabled, std::move(program_feed)));
}

std::expected<std::shared_ptr<DawLink>, std::string> DawLink::start(runtime::Runtime& rt,
                                                                    std::shared_ptr<net::TokenSource> tokens,
                                                                    const std::string& cid,
                                                                    const std::string& proxy, bool enabled,
                                                                    std::shared_ptr<program::Feed> program_feed,
                                                                    const qv_base::Clock& clock) {
  auto ws = std::make_shared<WsTokens>(std::move(tokens));
  net::Link link = net::start_with(rt, ws, cid + "-m", proxy, "&mode=recv", clock);
  auto self = make(link.sender(), enabled, std::move(program_feed));
  // Taken before the link is moved into self and used after it, so this relies on the queue
  // keeping its address when a Link is moved.
  net::EventQueue* events = &link.events();
  {
    std::lock_guard lock(self->link_mu_);
    self->link_.emplace(std::move(link));
  }
  try {
    DawLink* const raw = self.get();
    // The clock is captured by reference and must outlive the thread. Times handed to step count
    // from the thread's start, so they begin near 0.
    self->thread_ = qv_base::NamedThread("qv-daw", [raw, &clock](std::stop_token stop) {
      const int64_t start_us = clock.now_us();
      while (!stop.stop_requested() && !raw->stop_.load(std::memory_order_acquire)) {
        raw->step(double(clock.now_us() - start_us) / 1000.0);
        if (raw->resting()) {
          std::unique_lock lock(raw->mu_);
          // The predicate is checked under mu_, so a frame queued just before the wait ends it at
          // once. After 250 ms without one the loop takes a step anyway.
          raw->arrived_.wait_for(lock, stop, kRestWake, [raw] {
            return !raw->st_.packets.empty() || raw->stop_.load(std::memory_order_acquire);
          });
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(int64_t(kLoopMs * 1000)));
        }
      }
    });
  } catch (const std::system_error& e) {
    qv_base::log::error(kTarget, "DAW link: thread not started: {}", e.what());
    self->leave();
    // The link's task still takes the closed event and ends by itself.
    asio::co_spawn(rt.io(), link_task(self, events), asio::detached);
    return std::unexpected("daw thread");
  }
  asio::co_spawn(rt.io(), link_task(self, events), asio::detached);
  return self;
}

void DawLink::on_event(net::Event event) {
  std::unique_lock lock(mu_);
  if (auto* w = std::get_if<net::Event::Welcome>(&event.item)) {
    st_.connected = true;
    static const Json kNoWelcome;
    // A welcome without a value is read as JSON null, so the reader gets an object in either case.
    read_welcome(st_, w->value ? *w->value : kNoWelcome);
    // A reconnect forgets what was asked of the relay: ask again.
    if (self_audio_.load()) sender_.send(net::Lane::kControl, text_bytes(self_audio_text(true)));
  } else if (auto* m = std::get_if<net::Event::Message>(&event.item)) {
    static const Json kNoMessage;
    read_message(st_, m->value ? *m->value : kNoMessage);
  } else if (auto* media = std::get_if<net::Event::Media>(&event.item)) {
    Bytes& frame = media->bytes;
    const int64_t me = my_uid_.load();
    // Uid 0 means not set. Without that test an unset user would match a host that is still
    // unknown, whose uid is also 0.
    if (me != 0 && me == st_.host_uid) {
      // The relay echoes the user's own DAW: it is for the program mix, never the playout.
      if (self_audio_.load() && st_.feed) st_.relay.push(frame, *st_.feed);
      return;
    }
    if (frame.size() > kMaxFrameBytes) return;
    // Drops the oldest frames first: with 1501 waiting, one is removed before the new one goes in,
    // so the queue never exceeds kMaxQueued.
    const auto queue = [&](Bytes f) {
      while (st_.packets.size() >= kMaxQueued) st_.packets.pop_front();
      st_.packets.push_back(std::move(f));
    };
    // Lock order is mu_, then guard_mu_. The guard runs with both held, so it must not call back
    // into methods that take either one, such as view or set_guard.
    std::lock_guard guard(guard_mu_);
    if (guard_) {
      for (Bytes& f : (*guard_)(frame, st_.host_uid)) queue(std::move(f));
    } else {
      queue(std::move(frame));
    }
    if (!st_.packets.empty()) arrived_.notify_one();
  } else {
    st_.connected = false;  // down or closed
  }
}

std::optional<std::string> DawLink::step(double now_ms) {
  std::optional<std::string> stat;
  {
    std::lock_guard lock(mu_);
    taken_.clear();
    for (Bytes& b : st_.packets) taken_.push_back(std::move(b));
    st_.packets.clear();
    if (!taken_.empty()) last_frame_ms_ = now_ms;
    // The initial -1e18 makes the first step read at once; later reads are over a second apart. A
    // failed read clears the previous delay, so the source falls back in this same step.
    if (now_ms - last_plugin_read_ms_ > kPluginReadEveryMs) {
      last_plugin_read_ms_ = now_ms;
      const auto delay = plugin_playout(st_.sid);
      st_.plugin = delay ? std::optional(std::pair{*delay, now_ms}) : std::nullopt;
    }
    if (st_.worker) {
      st_.worker->tick(taken_, now_ms);
      // The worker's statistics second runs even while disconnected; only the message is held back
      // until the link is up and a host is known.
      if (now_ms - last_stat_ms_ >= kStatEveryMs) {
        last_stat_ms_ = now_ms;
        std::string msg = st_.worker->every_second(now_ms);
        if (st_.connected && st_.host_peer != 0) stat = std::move(msg);
      }
      st_.view = st_.worker->stats();
    }
    taken_.clear();
    st_.plugin_playing = st_.plugin && now_ms - st_.plugin->second < kPluginFreshMs;
    std::string_view source;
    double value = 0;
    // Sound counts as played by the app only if the worker plays, at least one output is counted
    // and the user has it enabled. The plug-in's own report wins over this below.
    const bool app_plays = st_.view.playing && outputs_->load() > 0 && enabled_->load();
    if (st_.plugin_playing) {
      source = "plugin";
      value = st_.plugin->first;
    } else if (app_plays) {
      source = "app";
      value = st_.view.playout_ms;
    } else {
      source = "voice";
    }
    // Smooths within one source and jumps when the source changes or no positive value exists yet.
    // With 200 ms held and 300 ms measured, the result is 30 + 180 = 210 ms. A switch to "voice"
    // gives 0 at once.
    st_.sync_ms = source == st_.sync_source && st_.sync_ms > 0 ? value * 0.1 + st_.sync_ms * 0.9 : value;
    st_.sync_source = std::string(source);
    st_.enabled = enabled_->load();
    st_.volume = volume_->load();
    // With the last frame at 5000 ms, rest can begin only after 6000 ms, and not while the jitter
    // buffer is active or the plug-in or app is the source.
    resting_ = source == "voice" && now_ms - last_frame_ms_ > kAwakeAfterFrameMs &&
               !(st_.worker && st_.worker->jitter.active);
  }
  if (stat) sender_.send(net::Lane::kControl, text_bytes(*stat));
  return stat;
}

// The player is built before the lock is taken, so the loop thread waits only for the swap. Frames
// still queued go to the new worker; what the old one had buffered goes with it.
Attached DawLink::attach_output(uint32_t device_frames, double device_rate, double device_ms) {
  daw::Player p = daw::player(device_frames, device_rate, device_ms);
  {
    std::lock_guard lock(mu_);
    // A new player starts with the normal targets, so a low-delay choice made earlier has to be
    // applied again.
    if (low_delay_) p.worker->jitter.set_targets(kLowDelayMs, kLowDelayMs, p.worker->jitter.max_target_ms);
    st_.worker = std::move(p.worker);
  }
  outputs_->fetch_add(1);
  return Attached{std::move(p.output), enabled_, volume_, outputs_};
}

// Sets both targets to 120 or 200 ms and keeps the buffer's present ceiling.
void DawLink::retarget(bool low) {
  if (!st_.worker) return;
  const int32_t ms = low ? kLowDelayMs : kNormalDelayMs;
  daw::JitterBuffer& j = st_.worker->jitter;
  j.set_targets(ms, uint32_t(ms), j.max_target_ms);
}

void DawLink::set_low_delay(bool on) {
  std::lock_guard lock(mu_);
  low_delay_ = on;
  retarget(on);
}

void DawLink::set_self_audio(bool on, int64_t my_uid, std::shared_ptr<program::Feed> feed) {
  my_uid_.store(my_uid);
  {
    std::lock_guard lock(mu_);
    // The first feed that is not null stays for the link's life; later ones are ignored.
    if (!st_.feed) st_.feed = std::move(feed);
    if (!on) st_.relay.reset();
  }
  // The exchange lets only a real change through, so repeating the same setting sends nothing. The
  // uid above is stored on each call regardless.
  if (self_audio_.exchange(on) != on) {
    qv_base::log::info(kTarget, "program mix: relay copy of my DAW {}", on ? "requested" : "off");
    send_self_audio(on);
  }
}

void DawLink::send_self_audio(bool on) { sender_.send(net::Lane::kControl, text_bytes(self_audio_text(on))); }

// Enabled and volume are the copies made by the last step, so a change shows up one step later,
// which at rest can take about 250 ms.
DawView DawLink::view() {
  std::lock_guard lock(mu_);
  return DawView{.connected = st_.connected,
                 .host_peer = st_.host_peer,
                 .host_uid = st_.host_uid,
                 .host_name = st_.host_name,
                 .label = st_.label,
                 .enabled = st_.enabled,
                 .volume = st_.volume,
                 .plugin_playing = st_.plugin_playing,
                 .sync_ms = st_.sync_ms,
                 .sync_source = st_.sync_source,
                 .view = st_.view};
}

std::optional<session::DawLink::Ui> DawLink::ui() {
  const DawView v = view();
  Ui u;
  u.view = v;
  u.connected = v.connected;
  u.host_uid = v.host_uid;
  u.plugin_playing = v.plugin_playing;
  u.enabled = v.enabled;
  u.host_name = v.host_name;
  u.label = v.label;
  u.sync_ms = v.sync_ms;
  u.sync_source = v.sync_source;
  u.playout = Playout{.playing = v.view.playing,
                      .codec = v.view.codec,
                      .buffer_ms = v.view.buffer_ms,
                      .target_ms = double(v.view.target_ms),
                      .playout_ms = v.view.playout_ms,
                      .kbps = v.view.kbps,
                      .loss = v.view.loss,
                      .ring_ms = v.view.ring_ms,
                      .device_ms = v.view.device_ms,
                      .gap_peak_ms = v.view.gap_peak_ms,
                      .rebuffers = v.view.rebuffers,
                      .late = v.view.late,
                      .concealed = v.view.concealed};
  return u;
}

std::optional<double> DawLink::sync_ms() {
  std::lock_guard lock(mu_);
  // None means there is no DAW delay to match: either voice is the source or nothing positive has
  // been measured.
  if (st_.sync_source == "voice" || !(st_.sync_ms > 0)) return std::nullopt;
  return st_.sync_ms;
}

void DawLink::set_guard(std::optional<Guard> guard) {
  // Waits for a guard call in progress, so the old guard is no longer running once this returns.
  // An empty value lets frames through unfiltered again.
  std::lock_guard lock(guard_mu_);
  guard_ = std::move(guard);
}

size_t DawLink::queued() {
  std::lock_guard lock(mu_);
  return st_.packets.size();
}

void DawLink::leave() {
  stop_.store(true, std::memory_order_release);
  {
    // The stop flag is set without mu_, so taking it here closes the gap between the thread's
    // check and its wait; otherwise the notification could be missed and the stop delayed until
    // the timeout.
    std::lock_guard lock(mu_);
    arrived_.notify_all();
  }
  std::lock_guard lock(link_mu_);
  // A link built by make has no relay link, and a second call finds left_ set; both end here
  // without effect.
  if (link_ && !left_) {
    left_ = true;
    link_->leave();
  }
}

}  // namespace qv_engine::dawlink
