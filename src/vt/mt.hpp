#pragma once
// vt::Mt: the translator of one language pair, from a pack's "mt" folder: an encoder and
// a decoder network, the source SentencePiece model, the shared vocabulary and "mt.json".
// `translate` searches the decoder's output with a beam search and gives a short list of
// distinct hypotheses with length-normalised scores.
//
// Read-only after construction; used by the engine's job thread only, one call at a time.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/ort/ort.hpp"
#include "vt/network.hpp"
#include "vt/spm.hpp"

namespace vt {

struct Hyp {
  std::string text;
  float score = 0;  // the log-probability divided by the tokens scored; higher is better
};

class Mt {
 public:
  static constexpr int kMaxBeams = 8;

  // Raises "source.spm", "vocab size", the JSON reader's message for a bad "mt.json", or
  // the runtime's message for a network that cannot be opened.
  Mt(const ort::Env& env, const ModelFiles& files, int threads);

  // The source ids of a text: its pieces mapped through the vocabulary ("unk" for a piece
  // not in it), cut to max_len - 1 when max_len is positive, then the end id.
  std::vector<int64_t> sourceIds(const std::string& text) const;
  // The text of ids: their pieces joined (end, padding, unknown and out-of-range ids
  // skipped), word-start symbols made spaces, whitespace folded.
  std::string decodeIds(const std::vector<int64_t>& ids) const;
  // Up to min(beams, n) distinct hypotheses, best first; `bestIds` (may be null) receives
  // the token ids of the first. Network failures and networks of the wrong shapes raise.
  std::vector<Hyp> translate(const std::string& text, int beams, int n, std::vector<int64_t>* bestIds = nullptr);

 private:
  ort::Session encoder_, decoder_;
  Spm spm_;
  std::vector<std::string> vocab_;
  std::unordered_map<std::string, int64_t> ids_;
  int64_t eos_ = 0, pad_ = 0, unk_ = 0, start_ = 0;
  int32_t maxLen_ = 128;
};

}  // namespace vt
