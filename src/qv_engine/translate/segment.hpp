#pragma once
// translate::segment: the phrase cutters of the user's own speech and the memory of what
// the dubbing has just spoken. The engine reports one speech probability per 512-sample
// window (32 ms at 16 kHz); Segmenter marks ranges for offline recognition, StreamSegmenter
// opens, cuts and closes the engine's recognition stream. Positions are sample positions
// of the engine's 16 kHz stream since the engine started.
//
// Pure computations on their own records, owned by the translator's worker thread.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv_engine::translate::segment {

inline constexpr uint64_t kWindow = 512;
inline constexpr uint64_t kPreRoll = 3072;         // 192 ms before the first speech window
inline constexpr uint64_t kLongest = 111'616;      // 218 windows, 6.976 s
inline constexpr uint64_t kInterimEvery = 16'000;  // one second
inline constexpr float kStart = 0.5f;
inline constexpr float kSpeech = 0.35f;

struct Interim {
  uint32_t seq = 0;
  uint64_t from = 0;
  uint64_t to = 0;
  bool operator==(const Interim&) const = default;
};
struct Final {
  uint32_t seq = 0;
  uint64_t from = 0;
  uint64_t to = 0;
  bool operator==(const Final&) const = default;
};
using Cut = std::variant<Interim, Final>;

// translate::segment::Segmenter: classic mode; runs of speech become ranges to recognise.
struct Segmenter {
  uint64_t start = 0;
  uint64_t last = 0;
  uint32_t seq = 0;
  uint32_t speech = 0;
  uint32_t silence = 0;
  bool interim = false;  // set by the worker before each push
  bool hold = false;     // set by the worker before each push: no new run starts
  bool active = false;

  // Segmenter::push: `end` is the end position of the last window; `probs` oldest first.
  std::vector<Cut> push(uint64_t end, const std::vector<float>& probs);
};

namespace stream {
struct Begin {
  uint32_t seq = 0;
  uint64_t from = 0;
  bool operator==(const Begin&) const = default;
};
struct Resume {
  uint32_t seq = 0;
  bool operator==(const Resume&) const = default;
};
struct Cut {
  bool keep = false;
  uint32_t seq = 0;
  bool operator==(const Cut&) const = default;
};
struct End {
  bool operator==(const End&) const = default;
};
}  // namespace stream
using StreamCut = std::variant<stream::Begin, stream::Resume, stream::Cut, stream::End>;

inline constexpr uint32_t kIdleEnd = 47;  // windows without a phrase before the stream closes

// translate::segment::StreamSegmenter: streaming mode; the stream stays open across the
// pauses between phrases.
struct StreamSegmenter {
  uint64_t start = 0;
  uint32_t seq = 0;
  uint32_t speech = 0;
  uint32_t silence = 0;
  uint32_t idle = 0;
  bool hold = false;          // set by the worker before each push
  bool sentence_end = false;  // set by the worker from ends_sentence
  bool open = false;
  bool active = false;

  std::vector<StreamCut> push(uint64_t end, const std::vector<float>& probs);
  std::vector<StreamCut> flush();

 private:
  void begin_phrase(uint64_t at, std::vector<StreamCut>& out);
  void end_phrase(std::vector<StreamCut>& out);
};

// The words of a text for echo matching: split at every non-alphanumeric character,
// lower-cased, "ё" read as "е".
std::vector<std::string> words(std::string_view text);
// The Dice coefficient of two word multisets; 0 when either is empty.
float similarity(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Whether the text, without trailing white space, ends in ".", "!", "?" or "…".
bool ends_sentence(std::string_view text);

// translate::segment::Echoes: what the dubbing spoke in the last 10 s (at most 32 texts),
// so that the microphone hearing it is not translated again. Instants in microseconds.
class Echoes {
 public:
  void spoke(std::string_view text, int64_t at_us);
  bool is_echo(std::string_view text, int64_t now_us);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    int64_t at_us = 0;
    std::vector<std::string> words;
  };
  std::deque<Entry> entries_;
};

}  // namespace qv_engine::translate::segment
