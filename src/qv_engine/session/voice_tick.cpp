// The 20 ms voice step, application data, the own recording request and the picture
// sink slot; and the voice receiver as the roster sees it.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "qv_engine/session/session.hpp"

namespace qv_engine::session {
namespace {

// Header and payload together fill at most 4096 bytes. send_appdata checks the payload against
// this before it chooses the sealed or the plain way.
constexpr size_t kMaxAppDataBytes = 4096 - proto::kHeaderBytes;

}  // namespace

// The session's own voice receiver behind the roster's interface.
class OwnVoiceIn final : public VoiceIn {
 public:
  // Shared ownership keeps the slot alive as long as this object. Each method below takes the
  // slot's mutex, which the audio tick also holds while it mixes, so work under it must stay
  // short.
  explicit OwnVoiceIn(std::shared_ptr<VoiceRxSlot> slot) : slot_(std::move(slot)) {}
  std::vector<std::pair<uint32_t, float>> levels() override {
    std::lock_guard lock(slot_->mutex);
    std::vector<std::pair<uint32_t, float>> out;
    for (const voice::TalkerStats& t : slot_->rx.stats()) out.emplace_back(t.peer, t.level);
    return out;
  }
  void keep_only(const std::vector<uint32_t>& peers) override {
    std::lock_guard lock(slot_->mutex);
    slot_->rx.keep_only(peers);
  }
  void restart(uint32_t peer) override {
    std::lock_guard lock(slot_->mutex);
    slot_->rx.reset_talker(peer);
  }
  void set_volume(uint32_t peer, float volume) override {
    std::lock_guard lock(slot_->mutex);
    slot_->rx.set_volume(peer, volume);
  }
  // Copies the figures under the lock, so the caller can read them while the audio tick goes on.
  std::vector<Talker> talkers() override {
    std::lock_guard lock(slot_->mutex);
    std::vector<Talker> out;
    for (const voice::TalkerStats& t : slot_->rx.stats()) {
      out.push_back({.peer = t.peer,
                     .level = t.level,
                     .target_ms = t.target_ms,
                     .buffer_ms = t.buffer_ms,
                     .sync_floor_ms = t.floor_ms,
                     .jitter_ms = t.jitter_ms,
                     .decoded = t.played,
                     .concealed = t.concealed,
                     .late = t.late,
                     .late_dropped = t.dropped});
    }
    return out;
  }
  // The talker keeps its playout at least this far behind; the tick writes it every time.
  void set_extra_delay(uint32_t peer, std::optional<uint32_t> delay_ms) override {
    std::lock_guard lock(slot_->mutex);
    // A peer without a talker is skipped and nothing is remembered for it.
    if (voice::Jitter* j = slot_->rx.talker(peer)) {
      // No value removes the floor, while 0 sets a floor of 0 ms.
      j->floor = delay_ms ? std::optional<double>(*delay_ms) : std::nullopt;
    }
  }

 private:
  std::shared_ptr<VoiceRxSlot> slot_;
};

std::shared_ptr<VoiceIn> own_voice_in(std::shared_ptr<VoiceRxSlot> slot) {
  return std::make_shared<OwnVoiceIn>(std::move(slot));
}

// Playback comes first: the dub and the voices pulled here are the reference for processing the
// microphone, which changes `mic` in place.
void Session::audio_tick_dub(std::span<float, voice::kBlockSamples> mic, const voice::Block* extra,
                             AudioOut& out) {
  const int64_t t0 = clock_->now_us();
  const uint64_t local = now_us();
  // Pulled before the voices, because the change it returns sets the ducking for the voices mixed
  // into this same block.
  const translate::dub::DubChange change = dub_bus_->pull(out.dub);
  {
    // One lock over both calls, so no other holder can alter the talkers between the ducking and
    // the mix.
    std::lock_guard lock(voice_rx_->mutex);
    translate::dub::apply_duck(voice_rx_->rx, change);
    voice_rx_->rx.pull(t0, local, out.voices);
  }
  // Samples left in the block count too, even when the bus no longer reports playing.
  const bool dubbed =
      dub_bus_->playing() || std::any_of(out.dub.begin(), out.dub.end(), [](float x) { return x != 0.0f; });
  // Kept because note_echo compares the energy before and after processing.
  voice::Block before;
  std::copy(mic.begin(), mic.end(), before.begin());
  // Refreshed by every change of the UI state: no wait on the shared-state lock here.
  const bool live = mic_live_.load(std::memory_order_acquire);
  // Stays 0 without a voice sender, so the stored level decays by 30 % a tick: 1.0, 0.7, 0.49.
  float level = 0;
  {
    std::lock_guard lock(voice_tx_mutex_);
    if (voice_tx_) {
      voice::Block reference;
      // The reference sums what is played, unclamped: 0.2 of voices, 0.1 of dub and 0.05 of
      // `extra` give 0.35.
      for (size_t i = 0; i < voice::kBlockSamples; ++i) {
        reference[i] = out.voices[i] + out.dub[i] + (extra != nullptr ? (*extra)[i] : 0.0f);
      }
      // Runs also while the microphone is not live; `live` is passed in, and there may be no
      // packet to send.
      auto packet = voice_tx_->process(mic, reference, live, local);
      if (packet) send_voice(std::move(*packet));
      level = voice_tx_->level();
    }
  }
  note_echo(before, mic, dubbed);
  if (n_.program) {
    // The viewers hear the user only while the user transmits.
    static constexpr voice::Block kSilence{};
    // The voices go in without the dub or `extra`, and the microphone as processed above.
    n_.program->push_voice(out.voices, live ? std::span<const float>(mic) : std::span<const float>(kSilence));
  }
  {
    std::unique_lock slot(translator_mutex_, std::try_to_lock);
    if (slot.owns_lock() && translator_tx_)
      translator_tx_->send(translate::pipeline::Audio{std::vector<float>(mic.begin(), mic.end()), live});
  }
  // The audio thread alone writes the level; copies of the UI record fold it in.
  mic_level_.store(0.7f * mic_level_.load(std::memory_order_relaxed) + 0.3f * level, std::memory_order_relaxed);
}

void Session::send_appdata(Bytes data) {
  // Oversized data is dropped silently; the caller gets no error.
  if (data.size() > kMaxAppDataBytes) return;
  // With an end-to-end link the data goes out sealed only, never on the plain lane as well.
  if (n_.e2e) {
    send_sealed_appdata(data);
    return;
  }
  Bytes msg;
  msg.reserve(proto::kHeaderBytes + data.size());
  proto::Header{.send_us = now_us(), .kind = uint8_t(proto::Kind::kAppData)}.write(msg);
  msg.insert(msg.end(), data.begin(), data.end());
  sender_.send(net::Lane::kAppData, std::move(msg));
}

void Session::set_rec(bool on) {
  run_owned([this, on] {
    want_rec_.store(on, std::memory_order_relaxed);
    // Turning off clears the shown state at once; turning on only stores the wish and sends the
    // request.
    if (!on) owned().sh.ui.my_rec = false;
    send_control({{"t", "rec"}, {"on", on}});
    if (n_.e2e) send_e2e(n_.e2e->send_rec(on));
    notify_ui();
  });
}

void Session::set_video_sink(std::shared_ptr<VideoSink> sink) {
  run_owned([this, sink = std::move(sink)]() mutable {
    QV_DCHECK_SEQUENCE(sequence_);
    // Dropping the old sink's reference may destroy it here, on the owner's sequence. A null sink
    // empties the slot.
    video_sink_ = std::move(sink);
  });
}

}  // namespace qv_engine::session
