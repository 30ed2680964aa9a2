// Dubbing: the choice of the next line to speak and its rate, and the speech thread
// "qv-tr-voice" that renders the line's clauses and posts them back one by one as Speech
// messages. Only one line is rendered at a time.

#include "qv_engine/translate/pipeline.hpp"

#include "qv_engine/translate/lag.hpp"

namespace qv_engine::translate::pipeline {

namespace {

constexpr int64_t kSkipLateUs = 4'000'000;
constexpr int64_t kHurryLateUs = 1'500'000;
constexpr float kHurryRate = 1.25f;

void speak(const std::string& text, const std::string& lang, const std::shared_ptr<Voices>& synth,
           const InputSender& tx, uint32_t peer, float rate) {
  const std::vector<std::string> parts = lag::clauses(text);
  if (parts.empty()) {
    tx.send(Speech{text, std::vector<float>{}, peer, false});
    return;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    std::optional<std::vector<float>> pcm = synth->synth(parts[i], lang, rate);
    if (!pcm) {
      tx.send(Speech{text, std::nullopt, peer, false});
      return;
    }
    // Once the translator is gone nobody takes the speech: the rest is not synthesised.
    if (!tx.send(Speech{parts[i], std::move(pcm), peer, i + 1 < parts.size()})) return;
  }
}

}  // namespace

void Worker::next_speech() {
  if (dub_busy) return;
  while (!dub_queue.empty()) {
    const auto [peer_id, seq] = dub_queue.front();
    dub_queue.pop_front();
    if (!voices_ || !voices_->has_voice(options.to_lang) || strained) continue;
    const auto p = peers.find(peer_id);
    if (p == peers.end()) continue;
    const auto l = p->second.incoming.find(seq);
    if (l == p->second.incoming.end()) continue;
    Incoming& line = l->second;
    if (!line.fin || line.spoken || line.skipped || line.check) continue;
    const std::optional<std::string>& text = line.server_text ? line.server_text : line.local_text;
    if (!text) continue;
    const int64_t start = clock_.now_us() + (dub_ ? dub_->queued_us() : 0);
    const int64_t late = std::max<int64_t>(0, start - line.final_at_us);
    if (late > kSkipLateUs) {
      line.skipped = true;
      show_line(peer_id, seq);
      continue;
    }
    const float rate = late > kHurryLateUs ? kHurryRate : 1.0f;
    line.spoken = true;
    dub_busy = true;
    const bool started =
        start_thread("qv-tr-voice", [text = *text, lang = options.to_lang, synth = voices_, tx = tx_, peer_id,
                                     rate]() { speak(text, lang, synth, tx, peer_id, rate); });
    show_line(peer_id, seq);
    if (started) return;
    // Without a thread the line cannot be spoken: it stays marked spoken and the next one
    // is tried.
    dub_busy = false;
  }
}

}  // namespace qv_engine::translate::pipeline
