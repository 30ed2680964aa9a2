/*
 * Turns facts about the session into a decision on sending, and runs the worker that carries it
 * out. A changed fact leads to a new decision and view under the lock. The worker copies that
 * decision at the start of a step, switches the feeds to suit it, runs the core and hands a
 * finished packet to the sink. What a step finds out, such as a deaf capture or an arriving relay
 * copy, goes back into the facts and shapes the next step. The functions at the end stand apart:
 * they recognise DAW applications and pick one to capture.
 */
#include "qv_engine/audio/program_control.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "qv_engine/audio/sound_send.hpp"

namespace qv_engine::program {

namespace {
constexpr std::string_view kTarget = "qv_engine::program";
constexpr int64_t kStepUs = 20'000;
// A report of playing counts for less than 2 s, so it has to be repeated while the transport runs;
// a reporter that falls silent stops counting by itself.
constexpr int64_t kTransportFreshUs = 2'000'000;
// Once the last relay push is this old, a decision that relies on the relay goes back to waiting.
constexpr int64_t kRelayFresh = 500'000;  // us
}  // namespace

// The first matching test wins, so their order is the priority. For example, a connected host with
// 3 watchers, sender kMe and a deaf kCapturing passes the local branch by and ends in relay():
// nothing is sent until relay_arriving turns true.
Decision status_note(const Facts& f) {
  const auto off = [](std::string_view note, bool capture = false) {
    return Decision{.note = note, .want_capture = capture};
  };
  const bool capturing_like = f.daw_local == CaptureState::kCapturing || f.daw_local == CaptureState::kCovered;
  // Both answers keep want_relay set; just the source and the sending wait for the copy. Without
  // it in the waiting answer the copy would not be asked for.
  const auto relay = [&] {
    if (f.relay_arriving) {
      return Decision{.note = capturing_like
                                  ? "DAW (relay copy - the local capture hears nothing, ASIO?), voices and sounds"
                                  : "DAW (relay copy - it can't be captured here), voices and sounds",
                      .source = DawSource::kRelay,
                      .sending = true,
                      .want_capture = true,
                      .want_relay = true};
    }
    return Decision{.note = "waiting for the relay copy of your DAW - viewers get the room mix",
                    .want_capture = true,
                    .want_relay = true};
  };
  if (!f.connected) return off("not connected");
  if (!f.host) return off("not the host");
  if (f.unwatchable) return off("this room can't be watched");
  if (f.watchers == 0) return off("nobody is watching");
  // There is no DAW to hear, so the mix is sent without a source and no capture is requested.
  if (f.daw_sender == DawSender::kNobody)
    return Decision{.note = "voices and sounds (no DAW audio in the session)", .sending = true};
  if (f.daw_sender == DawSender::kOther)
    return off("the DAW audio comes from another account - viewers get the room mix");
  if (capturing_like && !f.deaf) {
    return Decision{.note = f.daw_local == CaptureState::kCapturing
                                ? "DAW, voices and sounds"
                                : "DAW (in your shared sound), voices and sounds",
                    .source = DawSource::kLocal,
                    .sending = true,
                    .want_capture = true};
  }
  if (capturing_like && f.daw_sender == DawSender::kMe) return relay();
  // The capture is deaf and the sender is not known to be this user, so no relay is requested.
  // Capture stays wanted, which keeps the worker stepping although nothing is sent.
  if (capturing_like) return off("the DAW's sound can't be captured (ASIO?) - viewers get the room mix", true);
  if (f.daw_sender == DawSender::kMe && f.daw_local == CaptureState::kUnavailable) return relay();
  if (f.daw_local == CaptureState::kUnavailable) return off("no DAW app found - viewers get the room mix", true);
  return off("starting", true);
}

std::shared_ptr<Program> Program::make(Sink sink, MediaClock clock, const qv_base::Clock& mono) {
  // The constructor is private, out of reach of std::make_shared, hence the plain new.
  return std::shared_ptr<Program>(new Program(std::move(sink), std::move(clock), mono));
}

std::expected<std::shared_ptr<Program>, std::string> Program::start(Sink sink, MediaClock clock,
                                                                    const qv_base::Clock& mono) {
  auto p = make(std::move(sink), std::move(clock), mono);
  // The thread gets a raw pointer on purpose. A shared_ptr held by the running thread would keep
  // the program alive, and the destructor that stops the thread would not run.
  try {
    // The program owns its worker and joins it when it goes, so the body may use it freely.
    p->worker_ = qv_base::NamedThread("qv-program", [self = p.get()](std::stop_token stop) { self->run(stop); });
  } catch (const std::system_error& e) {
    qv_base::log::error(kTarget, "program mix: thread not started: {}", e.what());
    return std::unexpected("program thread");
  }
  return p;
}

Program::~Program() { worker_.stop_and_join(); }

// Does not join. The flag makes the next step switch the feeds off and return kGone, also for a
// Worker driven without the thread; the stop request ends the loop in run().
void Program::stop() {
  stop_.store(true);
  worker_.request_stop();
}

void Program::run(std::stop_token stop) {
  Worker w;
  w.start_us = mono_.now_us();
  while (!stop.stop_requested()) {
    const Worker::Step s = w.step(*this, mono_.now_us());
    if (s == Worker::Step::kGone) return;
    // An idle worker looks for a new decision every 50 ms. It leaves n and start_us alone, because
    // step() restarts the grid when the mix becomes active.
    if (s == Worker::Step::kIdle) {
      pause_(stop, std::chrono::milliseconds(50));
      continue;
    }
    const musicsend::Pace pace = musicsend::pace_step(w.start_us, w.n, mono_.now_us());
    // pace_step gives n + 1 unless it abandoned steps after a stall. skip() must run before n is
    // overwritten, since it counts the lost steps from the old value.
    if (pace.steps != w.n + 1) w.skip(pace.steps);
    w.n = pace.steps;
    if (pace.sleep_us > 0) pause_(stop, std::chrono::microseconds(pace.sleep_us));
  }
  // Reached when the stop request ends the loop; on kGone the step has already switched the feeds
  // off.
  feeds_.set_all_active(false);
}

// The comparison has to come before the assignments, or a change would never be logged. Notes are
// string literals, so decision_ can keep a view of one, while view_ takes its own copy.
void Program::recompute() {
  const Decision d = status_note(facts_);
  if (!(d == decision_) || view_.note != d.note) {
    if (qv_base::log::enabled(qv_base::log::Level::kInfo)) {
      qv_base::log::info(kTarget, "program mix: {} ({}), watchers {}", d.sending ? "on" : "off", d.note,
                         facts_.watchers);
    }
  }
  decision_ = d;
  view_.sending = d.sending;
  view_.daw_source = d.source;
  view_.relay_wanted = d.want_relay;
  view_.watchers = facts_.watchers;
  view_.daw_sender = facts_.daw_sender;
  view_.daw_local = facts_.daw_local;
  view_.deaf = facts_.deaf;
  view_.relay_arriving = facts_.relay_arriving;
  view_.note = std::string(d.note);
}

void Program::update_facts(bool connected, bool host, uint32_t watchers, bool unwatchable, DawSender daw_sender) {
  std::lock_guard lock(mu_);
  facts_.connected = connected;
  facts_.host = host;
  facts_.watchers = watchers;
  facts_.unwatchable = unwatchable;
  facts_.daw_sender = daw_sender;
  recompute();
}

void Program::set_daw_local(CaptureState state) {
  std::lock_guard lock(mu_);
  // A repeated report must not reach the reset of deaf below: it would switch the decision back to
  // the local capture until the worker's next step restored the flag.
  if (facts_.daw_local == state) return;
  facts_.daw_local = state;
  facts_.deaf = false;
  recompute();
}

void Program::note_transport(bool playing) {
  std::lock_guard lock(mu_);
  // Stamped from the clock that run() also passes to step(), so the two times can be subtracted.
  transport_ = {playing, mono_.now_us()};
}

void Program::push_voice(std::span<const float> voices, std::span<const float> mic) {
  // The worker switches all feeds together; an idle mix takes nothing.
  if (!feeds_.voices->active()) return;
  feeds_.voices->push_mono(voices);
  feeds_.mic->push_mono(mic);
}

bool Program::want_relay() {
  std::lock_guard lock(mu_);
  return decision_.want_relay;
}

bool Program::want_capture() {
  std::lock_guard lock(mu_);
  return decision_.want_capture;
}

ProgramView Program::view_record() {
  std::lock_guard lock(mu_);
  return view_;
}

// Moves the numbering past steps that were never run, so the stall shows as a gap. With n = 10 and
// steps = 25, step 10 has just run and 11 to 24 are lost: seq grows by 14 and position by 14
// frames' worth.
void Program::Worker::skip(uint64_t steps) {
  if (core.framer && steps > n + 1) {
    const uint64_t lost = steps - (n + 1);
    core.framer->seq += uint32_t(lost);
    core.framer->position += lost * daw::kFrames;
  }
}

Program::Worker::Step Program::Worker::step(const std::weak_ptr<Program>& weak, int64_t now_us) {
  // Holding the shared_ptr keeps the program from being destroyed in the middle of the step.
  const std::shared_ptr<Program> p = weak.lock();
  if (!p) return Step::kGone;
  return step(*p, now_us);
}

Program::Worker::Step Program::Worker::step(Program& program, int64_t now_us) {
  Program* const p = &program;
  Feeds& feeds = p->feeds_;
  if (p->stop_.load()) {
    feeds.set_all_active(false);
    return Step::kGone;
  }
  bool playing = false, capturing = false;
  Decision d;
  {
    // Everything the step needs is copied here at once; a fact that changes later in the step
    // counts from the next one.
    std::lock_guard lock(p->mu_);
    if (p->transport_) {
      const auto [on, at] = *p->transport_;
      playing = on && (now_us - at < kTransportFreshUs);
    }
    d = p->decision_;
    capturing = p->facts_.daw_local == CaptureState::kCapturing;
  }
  const bool active = d.sending || d.want_capture;
  // Turning on or off starts afresh: the framer and the silence counters are dropped, and the
  // pacing grid begins at this step, so idle time is not taken for a stall.
  if (active != prev_active_) {
    feeds.set_all_active(active);
    core.framer.reset();
    core.quiet_ms = core.loud_ms = 0;
    core.deaf = false;
    start_us = now_us;
    n = 0;
    prev_active_ = active;
  }
  // Quiet time gathered under an earlier capture must not count against a new one.
  if (capturing != prev_capturing_) {
    core.quiet_ms = core.loud_ms = 0;
    core.deaf = false;
    prev_capturing_ = capturing;
  }
  // These two narrow what set_all_active opened and so must follow it. The relay feed opens as
  // soon as a copy is wanted, before the decision allows sending.
  feeds.daw_local->set_active(capturing && active);
  feeds.daw_relay->set_active(d.want_relay && active);
  if (!active) return Step::kIdle;

  std::optional<Bytes> packet =
      core.step_from(feeds, d.sending, d.source, capturing, playing, p->clock_ ? p->clock_() : uint64_t(now_us));
  const auto since = feeds.daw_relay->since_push();
  const bool arriving = d.want_relay && since && *since < std::chrono::microseconds(kRelayFresh);
  {
    std::lock_guard lock(p->mu_);
    // Recomputing on a change alone avoids needless work at 50 steps a second. The new decision
    // applies from the next step, as this one works on its copy.
    if (core.deaf != p->facts_.deaf || arriving != p->facts_.relay_arriving) {
      p->facts_.deaf = core.deaf;
      p->facts_.relay_arriving = arriving;
      p->recompute();
    }
    if (packet) {
      window_.emplace_back(now_us, packet->size());
      p->view_.frames += 1;
    }
    while (!window_.empty() && now_us - window_.front().first > 2'000'000) window_.pop_front();
    size_t bytes = 0;
    for (const auto& [at, len] : window_) bytes += len;
    // Bytes over a 2 s window times 8, divided by 2 and by 1000, is bytes / 250: 64000 bytes give
    // 256 kbit/s. The divisor is tied to the window length above, and the figure reads low until
    // the window has filled.
    p->view_.kbps = uint32_t(bytes / 250);
    // Shown as a positive reduction: a gain of 0.5 gives about 6 dB. The floor keeps log10 away
    // from zero and caps the value at 120 dB.
    p->view_.limit_db = float(-20.0 * std::log10(std::max(double(core.gain), 0.000001)));
  }
  // The lock is released by now, so a sink that calls back into the program does not deadlock.
  if (packet && p->sink_) p->sink_(std::move(*packet));
  return Step::kRan;
}

// ---- Picking the DAW application ----

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// Tries the identifier's prefix, then the file name, then the display name, and returns a
// lower-case name or nothing. Both inputs are trimmed and lower-cased first, so the tables must
// stay lower-case.
std::optional<std::string> daw_app_name(std::string_view id_in, std::string_view name_in) {
  const std::string id = qv_base::ascii_lower(qv_base::trim_white_space(id_in));
  const std::string name = qv_base::ascii_lower(qv_base::trim_white_space(name_in));
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"com.image-line.flstudio", "fl studio"}, {"com.ableton.live", "ableton live"},
      {"com.apple.logic", "logic pro"},         {"com.apple.garageband", "garageband"},
      {"com.cockos.reaper", "reaper"},          {"com.bitwig.", "bitwig studio"},
      {"com.presonus.studioone", "studio one"}, {"com.steinberg.cubase", "cubase"},
      {"com.steinberg.nuendo", "nuendo"},       {"com.avid.protools", "pro tools"},
      {"com.reasonstudios.", "reason"},         {"com.propellerheads.reason", "reason"},
  };
  for (const auto& [p, n] : kPrefixes)
    if (starts_with(id, p)) return std::string(n);
  // Either slash may separate the path: "c:\daw\fl64.exe" leaves "fl64.exe". An identifier without
  // one is taken whole.
  const size_t cut = id.find_last_of("/\\");
  const std::string_view file =
      cut == std::string::npos ? std::string_view(id) : std::string_view(id).substr(cut + 1);
  static constexpr std::pair<std::string_view, std::string_view> kFiles[] = {
      {"fl64.exe", "fl studio"},        {"fl.exe", "fl studio"},
      {"reaper.exe", "reaper"},         {"bitwig studio.exe", "bitwig studio"},
      {"studio one.exe", "studio one"}, {"protools.exe", "pro tools"},
      {"reason.exe", "reason"},
  };
  for (const auto& [f, n] : kFiles)
    if (file == f) return std::string(n);
  // Catches names with a version or edition in them, such as "ableton live 11 suite.exe", which
  // the exact table misses.
  if (file.ends_with(".exe")) {
    for (std::string_view s : {"ableton live", "cubase", "nuendo", "fl studio"})
      if (starts_with(file, s)) return std::string(s);
  }
  // Compared whole, because as a prefix "live" would match unrelated applications.
  if (name == "live") return "ableton live";
  for (std::string_view s : {"fl studio", "ableton live", "logic pro", "garageband", "reaper", "bitwig studio",
                             "studio one", "cubase", "nuendo", "pro tools"})
    if (starts_with(name, s)) return std::string(s);
  return std::nullopt;
}

// Returns an index into apps, not into the filtered list, and nothing when no entry is a known
// DAW.
std::optional<size_t> pick_daw_app(const std::vector<RunningApp>& apps, std::string_view preferred_in) {
  const std::string preferred = qv_base::ascii_lower(qv_base::trim_white_space(preferred_in));
  std::vector<std::pair<size_t, std::string>> kept;
  for (size_t i = 0; i < apps.size(); ++i)
    if (auto n = daw_app_name(apps[i].id, apps[i].name)) kept.emplace_back(i, std::move(*n));
  if (kept.empty()) return std::nullopt;
  if (!preferred.empty()) {
    // Matching works both ways: "ableton" is found in "ableton live", and "fl studio 21" contains
    // "fl studio". The earliest match in the list wins.
    for (const auto& [i, n] : kept)
      if (n.find(preferred) != std::string::npos || preferred.find(n) != std::string::npos) return i;
  }
  return kept.front().first;
}

}  // namespace qv_engine::program
