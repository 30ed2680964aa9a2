// Shared sounds, the DAW transport and back-to-back hand-overs: the session's side (the
// audio work itself belongs to the sound sender, the mixer and the gains).
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"
#include "qv_engine/audio/sound_send.hpp"
#include "qv_engine/session/read.hpp"
#include "qv_engine/session/session.hpp"

namespace qv_engine::session {
namespace {

constexpr double kMinLeadMs = 250;  // a hand-over never starts sooner
constexpr double kMaxFadeMs = 120'000;
constexpr double kNowPlanBpm = 125;
// From this age on a DAW transport reading no longer sets the bar.
constexpr int64_t kTransportFreshUs = 2'000'000;

// Any count outside the five, 0 and 3 included, reads as 4 bars.
uint32_t fade_bars_of(uint32_t bars) {
  return bars == 1 || bars == 2 || bars == 4 || bars == 8 || bars == 16 ? bars : 4;
}

// JSON has no NaN or infinity, so such a value goes out as null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// A time-signature part: 1..32, 0 reads as 1, absent as 4.
uint32_t signature_part(const Json& m, std::string_view key) {
  const auto v = read::opt_u64(m, key);
  if (!v) return 4;
  // The limit is applied in 64 bits, before the narrowing, so a huge value gives 32 and can't wrap
  // to a small one.
  return *v == 0 ? 1 : uint32_t(std::min<uint64_t>(*v, 32));
}

}  // namespace

std::string clean_sound_label(std::string_view text) { return musicsend::clean_sound_label(text); }

std::optional<double> number_at(const Json& message, std::string_view key) { return read::number(message, key); }

// Tries three sources in order: the next bar of a fresh, playing transport, the next beat of the
// shared sound, then a fixed lead at an assumed tempo. The text in the result names the one used.
B2bPlan plan_b2b(uint32_t bars, const std::optional<std::pair<TransportView, int64_t>>& sent,
                 const std::optional<SoundTempo>& sound, int64_t now_us) {
  const double fade_bars = fade_bars_of(bars);
  if (sent) {
    const auto& [t, at_us] = *sent;
    // A reading stamped later than now counts as just taken.
    const int64_t elapsed_us = now_us > at_us ? now_us - at_us : 0;
    const double bpm = t.bpm;
    // Carries the position forward from the reading: one second at 120 BPM adds 2 quarter notes.
    const double pos = t.ppq + double(elapsed_us) / 1e6 / 60 * bpm;
    if (elapsed_us < kTransportFreshUs && t.playing && bpm >= 20 && bpm <= 999 && std::isfinite(pos)) {
      const double num = t.num >= 1 && t.num <= 32 ? t.num : 4;
      const double den = t.den >= 1 && t.den <= 32 ? t.den : 4;
      // Quarter notes per bar: 6/8 gives 4 * 6 / 8 = 3.
      const double qpb = 4 * num / den;
      const double beat_ms = 60'000 / bpm;
      double r = std::fmod(pos, qpb);
      // fmod keeps the sign, so a position before zero needs this: -1 in 4/4 gives -1, then 3, one
      // quarter before the bar line.
      if (r < 0) r += qpb;
      // Time to the next bar line, then whole bars more until the lead is long enough. At 120 BPM
      // in 4/4, position 7.75 leaves 0.25 quarters, 125 ms, which becomes 2125 ms.
      double in_ms = (qpb - r) * beat_ms;
      while (in_ms < kMinLeadMs) in_ms += qpb * beat_ms;
      // The cap matters for long, slow fades: 16 bars of 4/4 at 20 BPM would take 192 s and are
      // cut to 120 s.
      const double fade_ms = std::min(fade_bars * qpb * 60'000 / std::clamp(bpm, 20.0, 999.0), kMaxFadeMs);
      return {in_ms, fade_ms, "bar"};
    }
  }
  if (sound && sound->bpm >= 40 && sound->bpm <= 300 && std::isfinite(sound->since_beat_ms) &&
      sound->since_beat_ms >= 0) {
    const double beat_ms = 60'000 / sound->bpm;
    // At 120 BPM and 1300 ms since a beat, 200 ms remain; that is under the lead, so one more beat
    // makes it 700 ms. The fade below counts 4 beats to a bar, as a sound carries no time
    // signature here.
    double in_ms = beat_ms - std::fmod(sound->since_beat_ms, beat_ms);
    while (in_ms < kMinLeadMs) in_ms += beat_ms;
    const double fade_ms = std::min(fade_bars * 4 * 60'000 / std::clamp(sound->bpm, 20.0, 999.0), kMaxFadeMs);
    return {in_ms, fade_ms, "beat"};
  }
  // With 4 bars this fades over 16 beats of 480 ms, 7680 ms.
  return {kMinLeadMs, std::min(fade_bars * 4 * 60'000 / kNowPlanBpm, kMaxFadeMs), "now"};
}

// A refusal by the policy leaves a sound already shared untouched; a failure after that check
// leaves none shared.
std::expected<void, std::string> Session::start_sound(SoundStart start) {
  bool allowed = false;
  {
    const auto read = read_locked();
    const UiState& ui = read.sh.ui;
    if (ui.sound_policy == "everyone") {
      allowed = true;
    } else if (ui.sound_policy == "host") {
      allowed = ui.i_am_host;
    } else {
      // Any policy text other than the two above lands here, so an unknown one admits everyone but
      // listeners.
      allowed = ui.my_role != "listener";
    }
  }
  if (!allowed) return std::unexpected("Sharing sound isn't allowed for you in this session");
  // The old sender is stopped before start() makes the new one, so the two don't overlap.
  stop_sound();
  if (!start) return std::unexpected("no sound to share");
  auto sender = start();
  if (!sender) return std::unexpected(sender.error());
  {
    std::lock_guard lock(sound_slot_mutex_);
    sound_slot_ = std::move(*sender);
  }
  notify_ui();
  return {};
}

void Session::stop_sound() {
  end_own_sound();
  notify_ui();
}

// The exchange empties the slot under the lock, so a sender is taken out and stopped once; with an
// empty slot nothing happens.
void Session::end_own_sound() {
  std::lock_guard lock(sound_slot_mutex_);
  if (auto sender = std::exchange(sound_slot_, nullptr)) sender->stop();
}

void Session::set_b2b_cue(bool on) {
  if (n_.gains) n_.gains->set_cue(on);
}

// The returned share keeps the sender alive even if the slot is emptied meanwhile.
std::shared_ptr<SoundSend> Session::my_sound() const {
  std::lock_guard lock(sound_slot_mutex_);
  return sound_slot_;
}

void Session::stop_peer_sound(uint32_t peer) {
  run_owned([this, peer] { send_control({{"t", "sound_stop"}, {"peer", peer}}); });
}

void Session::set_sound_policy(std::string_view who) {
  run_owned([this, who = std::string(who)] { send_control({{"t", "sound_policy"}, {"who", who}}); });
}

void Session::set_sound_volume(uint32_t peer, bool muted, float volume) {
  run_owned([this, peer, muted, volume] {
    if (n_.mixer) n_.mixer->set_volume(peer, muted, volume);
    notify_ui();
  });
}

void Session::set_volume(uint32_t peer, float volume) {
  // NaN is tested first because clamp would hand it back unchanged; it becomes silence.
  const float v = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 2.0f);
  run_owned([this, peer, v] {
    if (n_.voice_in) n_.voice_in->set_volume(peer, v);
    owned().sh.volumes[peer] = v;
    notify_ui();
  });
}

void Session::send_transport(const TransportView& t) {
  {
    std::lock_guard lock(daw_transport_mutex_);
    // Stamped with this session's clock on the calling thread, before the message is handed to the
    // owner, so b2b_plan can age the reading.
    daw_transport_ = std::pair{t, clock_->now_us()};
  }
  run_owned([this, t] {
    if (n_.program) n_.program->note_transport(t.playing);
    send_control({{"t", "transport"},
                  {"bpm", finite_or_null(t.bpm)},
                  {"ppq", finite_or_null(t.ppq)},
                  {"playing", t.playing},
                  {"loop", t.looping},
                  {"num", t.num},
                  {"den", t.den}});
  });
}

B2bPlan Session::b2b_plan(uint32_t bars) const {
  std::optional<std::pair<TransportView, int64_t>> sent;
  {
    std::lock_guard lock(daw_transport_mutex_);
    sent = daw_transport_;
  }
  std::optional<SoundTempo> tempo;
  if (auto sound = my_sound()) tempo = sound->tempo();
  return plan_b2b(bars, sent, tempo, clock_->now_us());
}

std::string Session::b2b_hand(uint32_t bars) {
  // Planned at the call, so the lead counts from here and the caller gets the kind of plan without
  // waiting for the send.
  const B2bPlan plan = b2b_plan(bars);
  run_owned([this, plan] {
    send_control({{"t", "b2b_hand"}, {"in_ms", std::round(plan.in_ms)}, {"fade_ms", std::round(plan.fade_ms)}});
  });
  return plan.at;
}

void Session::b2b_start(uint32_t peer) {
  run_owned([this, peer] { send_control({{"t", "b2b_start"}, {"with", peer}}); });
}

void Session::b2b_stop() {
  run_owned([this] { send_control({{"t", "b2b_stop"}}); });
}

// True means the message type belongs here, even when its content is dropped; false leaves it to
// the caller.
bool Session::on_sound_control(std::string_view t, const Json& m) {
  if (t == "sound") {
    const uint32_t peer = read::u32(m, "peer");
    // This session's own announcement is skipped, so its sound isn't added to its own mixer as a
    // source.
    if (peer == 0 || !n_.mixer || peer == read_locked().sh.ui.me) return true;
    if (read::boolean(m, "on")) {
      (void)n_.mixer->announce_src(peer, read::str(m, "name"), read::str(m, "label"));  // a full mixer ignores it
    } else {
      n_.mixer->remove_src(peer);
    }
  } else if (t == "sound_stopped") {
    {
      std::lock_guard lock(sound_slot_mutex_);
      // Empties the slot as end_own_sound does; the note below then tells the user why the sound
      // ended.
      if (auto sender = std::exchange(sound_slot_, nullptr)) sender->stop();
    }
    const Json* by_field = read::field(m, "by");
    const std::string by = by_field != nullptr && by_field->is_string()
                               ? qv_base::first_chars(by_field->get_ref<const std::string&>(), 64)
                               : std::string("The host");
    owned().sh.ui.sound_note = fmt::format("{} stopped your shared sound.", by);
  } else if (t == "sound_policy") {
    owned().sh.ui.sound_policy = qv_base::first_chars(read::str(m, "who", "musicians"), 16);
  } else if (t == "transport") {
    const auto bpm = number_at(m, "bpm");
    const auto ppq = number_at(m, "ppq");
    // The negated range also drops NaN. A dropped message leaves the previous transport in place.
    if (!bpm || !ppq || !(*bpm >= 1 && *bpm <= 999) || !std::isfinite(*ppq)) return true;
    owned().sh.ui.transport = TransportView{.bpm = *bpm,
                                            .ppq = *ppq,
                                            .playing = read::boolean(m, "playing"),
                                            .looping = read::boolean(m, "loop"),
                                            .num = signature_part(m, "num"),
                                            .den = signature_part(m, "den"),
                                            .at_ms = clock_ms()};
  } else if (t == "b2b") {
    if (n_.gains) {
      // One time serves both calls, so the view shows the gains at the moment the message was
      // applied.
      const int64_t now = clock_->now_us();
      n_.gains->apply(m, now);
      auto view = n_.gains->view(now);
      owned().sh.ui.b2b = std::move(view);
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace qv_engine::session
