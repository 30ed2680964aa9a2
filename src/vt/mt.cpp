#include "vt/mt.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "vt/failure.hpp"

namespace vt {
namespace {

constexpr const char* kEncoderIn[] = {"input_ids", "attention_mask"};
constexpr const char* kEncoderOut[] = {"hidden"};
constexpr const char* kDecoderIn[] = {"input_ids", "hidden", "attention_mask"};
constexpr const char* kDecoderOut[] = {"logprobs"};

// A hypothesis under search: its ids (start id first) and summed log-probability.
struct Beam {
  std::vector<int64_t> tokens;
  float score = 0;
};

// One proposed extension of a beam.
struct Cand {
  float score = 0;
  size_t beam = 0;
  int64_t token = 0;
};

// A whole-number key of "mt.json": a fraction is cut toward zero; a missing key or another
// type raises the reader's own error.
int64_t intKey(const nlohmann::json& j, const char* key) { return j.at(key).get<int64_t>(); }

// A score divided by the tokens it sums: every token after the start id.
float normalised(const Beam& b) { return b.score / float(b.tokens.size() - 1); }

}  // namespace

Mt::Mt(const ort::Env& env, const ModelFiles& files, int threads)
    : encoder_(openNetwork(env, fileBytes(files, "encoder.int8.onnx"), threads)),
      decoder_(openNetwork(env, fileBytes(files, "decoder.int8.onnx"), threads)) {
  const std::vector<uint8_t>& spm = fileBytes(files, "source.spm");
  if (!spm_.loadBytes(spm.data(), spm.size())) throw Failure("source.spm");
  vocab_ = readLines(fileBytes(files, "vocab.txt"));
  for (size_t i = 0; i < vocab_.size(); ++i) ids_.emplace(vocab_[i], int64_t(i));  // the first line wins
  const std::vector<uint8_t>& settings = fileBytes(files, "mt.json");
  const nlohmann::json j = nlohmann::json::parse(settings.begin(), settings.end());
  eos_ = intKey(j, "eos");
  pad_ = intKey(j, "pad");
  unk_ = intKey(j, "unk");
  start_ = intKey(j, "start");
  maxLen_ = j.contains("max_len") ? int32_t(intKey(j, "max_len")) : 128;
  if (intKey(j, "vocab") != int64_t(vocab_.size())) throw Failure("vocab size");
}

std::vector<int64_t> Mt::sourceIds(const std::string& text) const {
  std::vector<int64_t> ids;
  for (const std::string& piece : spm_.encode(text)) {
    const auto it = ids_.find(piece);
    ids.push_back(it == ids_.end() ? unk_ : it->second);
  }
  if (maxLen_ > 0 && ids.size() > size_t(maxLen_ - 1)) ids.resize(size_t(maxLen_ - 1));
  ids.push_back(eos_);
  return ids;
}

std::string Mt::decodeIds(const std::vector<int64_t>& ids) const {
  std::string joined;
  for (int64_t id : ids) {
    if (id == eos_ || id == pad_ || id == unk_ || id < 0 || id >= int64_t(vocab_.size())) continue;
    joined += vocab_[size_t(id)];
  }
  std::string spaced;
  for (size_t i = 0; i < joined.size();) {
    if (joined.compare(i, kMark.size(), kMark) == 0) {
      spaced.push_back(' ');
      i += kMark.size();
    } else {
      spaced.push_back(joined[i++]);
    }
  }
  return normaliseSpaces(spaced);
}

std::vector<Hyp> Mt::translate(const std::string& text, int beams, int n, std::vector<int64_t>* bestIds) {
  const size_t k = size_t(std::clamp(beams, 1, kMaxBeams));
  const size_t m = size_t(std::max(1, std::min(int(k), n)));

  std::vector<int64_t> source = sourceIds(text);
  const int64_t len = int64_t(source.size());
  std::vector<int64_t> mask(source.size(), 1);
  const int64_t srcShape[] = {1, len};
  const ort::Value srcValue = ok(ort::Value::wrap(std::span<int64_t>(source), srcShape));
  const ort::Value maskValue = ok(ort::Value::wrap(std::span<int64_t>(mask), srcShape));
  const ort::Value* encIn[] = {&srcValue, &maskValue};
  std::vector<ort::Value> encoded = ok(encoder_.run(kEncoderIn, encIn, kEncoderOut));
  const std::vector<int64_t> hiddenShape = ok(encoded[0].shape());
  const std::span<const float> hidden = ok(encoded[0].floats());
  if (hiddenShape.size() != 3 || hiddenShape[0] != 1 || hiddenShape[1] != len || hiddenShape[2] <= 0 ||
      hidden.size() < size_t(len * hiddenShape[2]))
    throw Failure("mt: the encoder's output does not fit this translator");
  const size_t width = size_t(len * hiddenShape[2]);  // one beam's copy of the encoder output

  const int64_t steps = std::min<int64_t>(5 * len / 2 + 10, maxLen_);
  std::vector<Beam> live{Beam{{start_}, 0.0f}}, next;
  std::vector<Beam> finished;
  // The decoder's inputs, grown to the widest beam count once and reused.
  std::vector<int64_t> ids, beamMask(k * size_t(len), 1);
  std::vector<float> repeated;
  repeated.reserve(k * width);
  std::vector<Cand> cands;
  std::vector<std::pair<float, int64_t>> best;
  std::vector<ort::Value> out;
  for (int64_t step = 0; step < steps && !live.empty(); ++step) {
    const size_t b = live.size(), s = live[0].tokens.size();
    ids.clear();
    for (const Beam& beam : live) ids.insert(ids.end(), beam.tokens.begin(), beam.tokens.end());
    repeated.clear();
    for (size_t i = 0; i < b; ++i)
      repeated.insert(repeated.end(), hidden.begin(), hidden.begin() + ptrdiff_t(width));
    const int64_t idShape[] = {int64_t(b), int64_t(s)};
    const int64_t hShape[] = {int64_t(b), len, hiddenShape[2]};
    const int64_t mShape[] = {int64_t(b), len};
    const ort::Value idValue = ok(ort::Value::wrap(std::span<int64_t>(ids), idShape));
    const ort::Value hValue = ok(ort::Value::wrap(std::span<float>(repeated), hShape));
    const ort::Value mValue = ok(ort::Value::wrap(std::span<int64_t>(beamMask.data(), b * size_t(len)), mShape));
    const ort::Value* decIn[] = {&idValue, &hValue, &mValue};
    ok(decoder_.run_into(kDecoderIn, decIn, kDecoderOut, out));
    const std::vector<int64_t> lpShape = ok(out[0].shape());
    const std::span<const float> logprobs = ok(out[0].floats());
    if (lpShape.size() != 2 || lpShape[0] != int64_t(b) || lpShape[1] <= 0 ||
        logprobs.size() < b * size_t(lpShape[1]))
      throw Failure("mt: the decoder's output does not fit this translator");
    const size_t v = size_t(lpShape[1]);

    cands.clear();
    for (size_t bi = 0; bi < b; ++bi) {
      const float* row = logprobs.data() + bi * v;
      best.clear();
      for (size_t id = 0; id < v; ++id) {
        if (int64_t(id) == pad_) continue;
        if (best.size() < k) {
          best.emplace_back(row[id], int64_t(id));
          continue;
        }
        auto weakest = std::min_element(best.begin(), best.end(),
                                        [](const auto& a, const auto& c) { return a.first < c.first; });
        if (row[id] > weakest->first) *weakest = {row[id], int64_t(id)};
      }
      for (const auto& [lp, id] : best) cands.push_back(Cand{live[bi].score + lp, bi, id});
    }
    std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& c) { return a.score > c.score; });
    next.clear();
    for (const Cand& c : cands) {
      if (next.size() >= k) break;
      Beam extended{live[c.beam].tokens, c.score};
      extended.tokens.push_back(c.token);
      (c.token == eos_ ? finished : next).push_back(std::move(extended));
    }
    live.swap(next);
    if (finished.size() >= k) {
      float worst = normalised(finished[0]);
      for (const Beam& f : finished) worst = std::min(worst, normalised(f));
      const bool hope = std::any_of(live.begin(), live.end(),
                                    [&](const Beam& l) { return l.score / float(l.tokens.size()) > worst; });
      if (!hope) break;
    }
  }
  // A beam that never took a step (a max_len of 0 or less allows none) has scored nothing:
  // it is no translation, and its score would be 0 / 0.
  for (Beam& l : live)
    if (l.tokens.size() > 1) finished.push_back(std::move(l));
  std::stable_sort(finished.begin(), finished.end(),
                   [](const Beam& a, const Beam& c) { return normalised(a) > normalised(c); });

  std::vector<Hyp> hyps;
  for (const Beam& f : finished) {
    if (hyps.size() >= m) break;
    std::string t = decodeIds(f.tokens);
    if (t.empty() || std::any_of(hyps.begin(), hyps.end(), [&](const Hyp& h) { return h.text == t; })) continue;
    if (hyps.empty() && bestIds) *bestIds = f.tokens;
    hyps.push_back(Hyp{std::move(t), normalised(f)});
  }
  return hyps;
}

}  // namespace vt
