// The session's side of live translation: the translator's input slot, the identity and
// members it is told, and the echo measure of dubbed speech in the microphone.

#include "qv_engine/session/session.hpp"

#include <cmath>

namespace qv_engine::session {

namespace {
constexpr int kEchoTicks = 25;
}  // namespace

void Session::attach_translator(std::optional<translate::pipeline::InputSender> tx) {
  if (!tx) {
    {
      std::lock_guard slot(translator_mutex_);
      translator_tx_.reset();
    }
    dub_bus_->clear();
    std::lock_guard lock(voice_rx_->mutex);
    for (const voice::TalkerStats& t : voice_rx_->rx.stats()) {
      if (voice::Jitter* j = voice_rx_->rx.talker(t.peer)) j->gain = j->gain_target = 1.0f;
    }
    return;
  }
  uint32_t me = 0;
  std::vector<uint32_t> ids;
  {
    const auto read = read_locked();
    me = read.sh.ui.me;
    for (const PeerView& p : read.sh.ui.peers) ids.push_back(p.peer);
  }
  std::lock_guard slot(translator_mutex_);
  translator_tx_ = std::move(tx);
  if (me != 0) {
    translator_tx_->send(translate::pipeline::Me{me, my_conn_.load(std::memory_order_relaxed)});
    translator_tx_->send(translate::pipeline::Roster{std::move(ids)});
  }
}

// Identity, roster and caption messages must all arrive: a lost `Me` would silence the
// user's own captions. The slot is held only for a queue push, so waiting on it is short;
// only the audio tick skips a busy slot.
void Session::feed_translator(translate::pipeline::Input in) {
  std::lock_guard slot(translator_mutex_);
  if (translator_tx_) translator_tx_->send(std::move(in));
}

void Session::note_echo(const voice::Block& before, std::span<const float> after, bool dubbed) {
  if (!dubbed) return;
  double b = 0.0, a = 0.0;
  for (float x : before) b += double(x) * x;
  for (float x : after) a += double(x) * x;
  echo_before_ += b / double(before.size());
  echo_after_ += a / double(after.size());
  if (++echo_ticks_ < kEchoTicks) return;
  const float db = (echo_after_ <= 1e-12 || echo_before_ < 1e-8)
                       ? 40.0f
                       : float(10.0 * std::log10(std::max(echo_before_ / echo_after_, 0.000001)));
  echo_before_ = echo_after_ = 0.0;
  echo_ticks_ = 0;
  // Measured on the audio tick, which never waits: a busy slot drops this reading.
  std::unique_lock slot(translator_mutex_, std::try_to_lock);
  if (slot.owns_lock() && translator_tx_) translator_tx_->send(translate::pipeline::EchoLevel{db});
}

}  // namespace qv_engine::session
