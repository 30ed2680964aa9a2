#pragma once
// Streaming recognition: vt::StreamAsr turns the live voice of one speaker into a draft
// that grows while they talk and into a finished phrase at each cut. The model is a
// streaming transducer in three networks (encoder with caches carried from chunk to
// chunk, decoder, joiner) from a pack's "asr_stream" folder; every chunk of audio is
// encoded once.
//
// Companions: vt::MelStream (log-mel frames of the growing audio), vt::StreamAsr::State
// (what the networks carry from chunk to chunk; copyable, so a cut can run ahead on a
// copy) and vt::PhraseTokens (the tokens of the phrase in progress).
//
// Used by the engine's stream thread only, under its streamMu; no locks of its own. The
// chunk path (`push`, `process`) reuses its buffers and input tensors: after the first
// chunks it allocates nothing of ours (the runtime still makes its output tensors).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/ort/ort.hpp"
#include "vt/mel.hpp"
#include "vt/network.hpp"

namespace vt {

// Frames per chunk for a chunk size in ms: c = 80 * (steps + 1); the first chunk after a
// reset holds 8 * steps + 1 feature frames, every later one 8 * steps + 8. Sizes other
// than 80, 160, 320, 560 and 1120 get the geometry of 320.
struct Geometry {
  int steps = 3, first = 25, later = 32;
};
Geometry geometryFor(int chunkMs);

// Log-mel frames of a growing stream: pre-emphasis carried across pushes, the symmetric
// Hann window, no normalisation. Sample positions count from the last reset; old samples
// are dropped in blocks of more than one second.
class MelStream {
 public:
  void reset();
  void push(const float* samples, size_t count);
  // Frames whose 512-sample span ends inside the audio, assuming `extra` more samples.
  int ready(int64_t extra) const;
  // The 128 log-mel values of frame i (samples before 0, dropped or not yet pushed read 0).
  void frame(int i, float* out);
  // Drops the samples that no frame from f on needs, once they are more than 16,000.
  void dropBefore(int f);
  int64_t dropped() const { return dropped_; }
  size_t buffered() const { return samples_.size(); }

 private:
  std::vector<float> samples_;  // pre-emphasised
  int64_t dropped_ = 0;
  float last_ = 0;
  bool hasLast_ = false;
  std::array<float, kFftSize> frame_{};
  std::array<float, kSpectrumBins> work_{};
};

// The tokens of the phrase in progress, with the replay queue: the tokens a cut decoded
// ahead of the live decoding, dropped when the live decoding yields them again.
class PhraseTokens {
 public:
  void setStartSkip(std::vector<int32_t> ids) { startSkip_ = std::move(ids); }
  void emit(int32_t id);
  const std::vector<int32_t>& current() const { return phrase_; }
  // The finished phrase: the phrase followed by the flushed ids.
  std::vector<int32_t> cut(const std::vector<int32_t>& flushed);
  void reset();

 private:
  std::vector<int32_t> phrase_, replay_, startSkip_;
  size_t replayHead_ = 0;  // replay_[replayHead_] is the oldest entry
  bool atStart_ = true;
};

class StreamAsr {
 public:
  static constexpr int kLeft = 56;                                          // attention cache length
  static constexpr size_t kSub0 = 131, kSub1 = 256 * 68, kSub2 = 256 * 36;  // one time row

  struct State {
    std::vector<float> k, v, conv, sub0, sub1, sub2, dec, h, c;
    std::array<int64_t, 1> valid{0};
    int framesConsumed = 0;
    bool firstChunk = true;
  };

  // Builds everything or raises: the runtime's message, the JSON reader's for
  // "model.json", "model.json left" when "left" is not 56, "tokens.txt" when the token
  // count is not "blank" + 1.
  StreamAsr(const ort::Env& env, const ModelFiles& files, int threads);
  StreamAsr(const StreamAsr&) = delete;
  StreamAsr& operator=(const StreamAsr&) = delete;

  // The prompt id for a language: "ru", "en", anything else "auto".
  int promptFor(const std::string& language) const;
  // A new stream: fresh state, features, phrase and language.
  void reset(int chunkMs, int prompt);
  void push(const float* samples, size_t count);
  // Runs every chunk the buffered audio allows; gives how many ran and, in `ms`, the time
  // they took. Raises on a failed run (the chunk stays consumed).
  int process(double& ms);
  // The text of the phrase so far.
  const std::string& draft() const { return draft_; }
  // Finishes the phrase with the audio heard so far, on a copy of the state; gives its
  // text and, in `ms`, the time taken. Raises on a failed run, changing nothing.
  std::string cut(double& ms);
  // The text of token ids: byte tokens as their bytes, control tokens and the blank left
  // out, word-start symbols as single spaces, trimmed.
  std::string text(const std::vector<int32_t>& ids) const;
  // The same into `out`, reusing its storage.
  void textInto(const std::vector<int32_t>& ids, std::string& out) const;

  const State& state() const { return state_; }
  const Geometry& geometry() const { return geometry_; }

  int chunkMs = 320;
  std::string lang;  // of the last language tag since the reset; empty before any

 private:
  // Tensors over one state's buffers, so that the live state's are made once.
  struct Bound {
    std::optional<ort::Value> k, v, conv, valid, sub0[2], sub1[2], sub2[2], h, c,
        dec;  // [0] first chunk, [1] later
  };
  void initState(State& st, Bound& bound);
  void bind(State& st, Bound& bound);
  void decoderStep(State& st, Bound& bound, int32_t id);
  void runChunk(State& st, Bound& bound, int frames, std::vector<int32_t>& newIds);
  void refreshDraft();

  ort::Session encoder_, decoder_, joiner_;
  std::vector<std::string> tokens_;
  std::vector<int32_t> startSkip_;
  int blank_ = 0, layers_ = 0, heads_ = 0, headDim_ = 0, hidden_ = 0, convLeft_ = 0, joint_ = 0;
  int maxSymbols_ = 10;
  int promptEn_ = 0, promptRu_ = 0, promptAuto_ = 0;
  Geometry geometry_;
  MelStream mel_;
  State state_;
  Bound bound_;
  PhraseTokens phrase_;
  std::string draft_;
  mutable std::string textBytes_;  // scratch of textInto

  // Shared by every run: the chunk's frames, the prompt, the decoder's token, the
  // joiner's encoder row, and the output lists.
  std::vector<float> chunk_;
  std::array<int64_t, 1> prompt_{0}, token_{0};
  std::vector<float> encRow_;
  std::optional<ort::Value> melFirst_, melLater_, promptValue_, tokenValue_, encRowValue_;
  std::vector<ort::Value> encOut_, decOut_, joinOut_;
  std::vector<int32_t> newIds_;
};

}  // namespace vt
