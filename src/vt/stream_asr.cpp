#include "vt/stream_asr.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "base/clock.hpp"
#include "vt/asr.hpp"
#include "vt/failure.hpp"
#include "vt/spm.hpp"

namespace vt {
namespace {

constexpr const char* kEncoderIn[] = {"mel",    "k_cache", "v_cache", "conv_cache", "valid",
                                      "sub_c0", "sub_c1",  "sub_c2",  "prompt"};
constexpr const char* kEncoderOut[] = {"enc",        "k_cache_out", "v_cache_out", "conv_cache_out",
                                       "sub_c0_out", "sub_c1_out",  "sub_c2_out"};
constexpr const char* kDecoderIn[] = {"token", "h", "c"};
constexpr const char* kDecoderOut[] = {"dec", "h_out", "c_out"};
constexpr const char* kJoinerIn[] = {"enc", "dec"};
constexpr const char* kJoinerOut[] = {"logits"};

// The float nearest ln(2^-24): a silent frame's value in every mel bin.
constexpr float kSilence = -16.63553237915039f;

// The symmetric Hann window of 400 points in the middle of the 512-sample frame.
const std::array<float, kFftSize>& symmetricWindow() {
  static const std::array<float, kFftSize> w = [] {
    std::array<float, kFftSize> out{};
    for (int n = 0; n < kWindowSamples; ++n)
      out[size_t(56 + n)] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / 399.0));
    return out;
  }();
  return w;
}

// Copies `n` floats of an output into `to`; raises when the output is shorter.
void take(const ort::Value& from, float* to, size_t n, const char* name) {
  const std::span<const float> f = ok(from.floats());
  if (f.size() < n) throw Failure(std::string("asr_stream: the network gave too few values in ") + name);
  std::copy(f.begin(), f.begin() + ptrdiff_t(n), to);
}

int intKey(const nlohmann::json& j, const char* key) { return j.at(key).get<int>(); }

bool isByteToken(const std::string& t) {
  return t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' && std::isxdigit(uint8_t(t[3])) &&
         std::isxdigit(uint8_t(t[4]));
}

int hexDigit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

int64_t nowUs() { return qv_base::SystemClock::instance().now_us(); }
double msSince(int64_t t0Us) { return double(nowUs() - t0Us) / 1000.0; }

}  // namespace

Geometry geometryFor(int chunkMs) {
  int steps = 3;
  switch (chunkMs) {
    case 80: steps = 0; break;
    case 160: steps = 1; break;
    case 320: steps = 3; break;
    case 560: steps = 6; break;
    case 1120: steps = 13; break;
    default: break;
  }
  return Geometry{steps, 8 * steps + 1, 8 * steps + 8};
}

// --- rolling features -------------------------------------------------------------------

void MelStream::reset() {
  samples_.clear();
  dropped_ = 0;
  last_ = 0;
  hasLast_ = false;
}

void MelStream::push(const float* samples, size_t count) {
  const float coef = -0.97f;
  for (size_t i = 0; i < count; ++i) {
    const float x = samples[i];
    if (hasLast_) {
      volatile float product = last_ * coef;  // rounded to float before the sum
      samples_.push_back(x + product);
    } else {
      samples_.push_back(x);
    }
    last_ = x;
    hasLast_ = true;
  }
}

int MelStream::ready(int64_t extra) const {
  const int64_t total = dropped_ + int64_t(samples_.size()) + extra;
  if (total < 256) return 0;
  return int((total - 256) / kHopSamples + 1);
}

void MelStream::frame(int i, float* out) {
  const std::array<float, kFftSize>& w = symmetricWindow();
  const int64_t base = int64_t(kHopSamples) * i - kFftSize / 2;
  const int64_t buffered = int64_t(samples_.size());
  for (int j = 0; j < kFftSize; ++j) {
    const int64_t pos = base + j;
    const int64_t at = pos - dropped_;
    const float x = pos < 0 || at < 0 || at >= buffered ? 0.0f : samples_[size_t(at)];
    frame_[size_t(j)] = x * w[size_t(j)];
  }
  detail::logMelFrame(frame_.data(), work_, out);
}

void MelStream::dropBefore(int f) {
  // Signed: right after a reset this is negative (the first frames reach before sample 0).
  const int64_t b = int64_t(kHopSamples) * f - dropped_ - kFftSize / 2;
  if (b <= 16'000) return;
  const int64_t n = std::min<int64_t>(b, int64_t(samples_.size()));
  samples_.erase(samples_.begin(), samples_.begin() + ptrdiff_t(n));
  dropped_ += n;
}

// --- phrase tokens ----------------------------------------------------------------------

void PhraseTokens::emit(int32_t id) {
  if (replayHead_ < replay_.size()) {
    if (id == replay_[replayHead_]) {
      ++replayHead_;
      return;
    }
    replay_.clear();
    replayHead_ = 0;
  }
  if (atStart_ && std::find(startSkip_.begin(), startSkip_.end(), id) != startSkip_.end()) return;
  atStart_ = false;
  phrase_.push_back(id);
}

std::vector<int32_t> PhraseTokens::cut(const std::vector<int32_t>& flushed) {
  std::vector<int32_t> out = phrase_;
  out.insert(out.end(), flushed.begin(), flushed.end());
  phrase_.clear();
  replay_ = flushed;
  replayHead_ = 0;
  atStart_ = true;
  return out;
}

void PhraseTokens::reset() {
  phrase_.clear();
  replay_.clear();
  replayHead_ = 0;
  atStart_ = true;
}

// --- the recogniser ---------------------------------------------------------------------

StreamAsr::StreamAsr(const ort::Env& env, const ModelFiles& files, int threads)
    : encoder_(openNetwork(env, fileBytes(files, "encoder.int8.onnx"), threads)),
      decoder_(openNetwork(env, fileBytes(files, "decoder.onnx"), 1)),
      joiner_(openNetwork(env, fileBytes(files, "joiner.onnx"), 1)) {
  const std::vector<uint8_t>& settings = fileBytes(files, "model.json");
  const nlohmann::json j = nlohmann::json::parse(settings.begin(), settings.end());
  blank_ = intKey(j, "blank");
  layers_ = intKey(j, "layers");
  heads_ = intKey(j, "heads");
  headDim_ = intKey(j, "head_dim");
  hidden_ = intKey(j, "hidden");
  convLeft_ = intKey(j, "conv_left");
  joint_ = intKey(j, "joint");
  maxSymbols_ = j.contains("max_symbols") ? intKey(j, "max_symbols") : 10;
  const nlohmann::json& prompts = j.at("prompts");
  promptEn_ = intKey(prompts, "en");
  promptRu_ = intKey(prompts, "ru");
  promptAuto_ = intKey(prompts, "auto");
  if (intKey(j, "left") != kLeft) throw Failure("model.json left");
  // Sizes that could make no tensor are refused here rather than at the first chunk.
  if (layers_ <= 0 || heads_ <= 0 || headDim_ <= 0 || hidden_ <= 0 || convLeft_ <= 0 || joint_ <= 0 ||
      layers_ > 1024 || heads_ > 1024 || headDim_ > 4096 || hidden_ > 65536 || convLeft_ > 1024 || joint_ > 65536)
    throw Failure("model.json sizes");

  tokens_ = readTokens(fileBytes(files, "tokens.txt"));
  if (blank_ < 0 || tokens_.size() != size_t(blank_) + 1) throw Failure("tokens.txt");
  for (size_t i = 0; i < tokens_.size(); ++i) {
    const std::string& t = tokens_[i];
    if (t == "." || t == "," || t == "?" || t == "!" || t == kMark) startSkip_.push_back(int32_t(i));
  }
  phrase_.setStartSkip(startSkip_);

  encRow_.assign(size_t(joint_), 0.0f);
  const int64_t rowShape[] = {1, joint_};
  const int64_t oneShape[] = {1};
  const int64_t tokenShape[] = {1, 1};
  encRowValue_.emplace(ok(ort::Value::wrap(std::span<float>(encRow_), rowShape)));
  promptValue_.emplace(ok(ort::Value::wrap(std::span<int64_t>(prompt_), oneShape)));
  tokenValue_.emplace(ok(ort::Value::wrap(std::span<int64_t>(token_), tokenShape)));
  encOut_.reserve(std::size(kEncoderOut));
  decOut_.reserve(std::size(kDecoderOut));
  joinOut_.reserve(std::size(kJoinerOut));

  const size_t attention = size_t(layers_) * size_t(heads_) * kLeft * size_t(headDim_);
  state_.k.assign(attention, 0.0f);
  state_.v.assign(attention, 0.0f);
  state_.conv.assign(size_t(layers_) * size_t(hidden_) * size_t(convLeft_), 0.0f);
  state_.sub0.assign(2 * kSub0, 0.0f);
  state_.sub1.assign(2 * kSub1, 0.0f);
  state_.sub2.assign(2 * kSub2, 0.0f);
  state_.dec.assign(size_t(joint_), 0.0f);
  state_.h.assign(2 * size_t(joint_), 0.0f);
  state_.c.assign(2 * size_t(joint_), 0.0f);
  bind(state_, bound_);
  reset(320, promptEn_);
}

void StreamAsr::bind(State& st, Bound& b) {
  const int64_t attention[] = {layers_, 1, heads_, kLeft, headDim_};
  const int64_t conv[] = {layers_, 1, hidden_, convLeft_};
  const int64_t state[] = {2, 1, joint_};
  const int64_t dec[] = {1, joint_};
  b.k.emplace(ok(ort::Value::wrap(std::span<float>(st.k), attention)));
  b.v.emplace(ok(ort::Value::wrap(std::span<float>(st.v), attention)));
  b.conv.emplace(ok(ort::Value::wrap(std::span<float>(st.conv), conv)));
  b.valid.emplace(ok(ort::Value::wrap(std::span<int64_t>(st.valid), std::span<const int64_t>())));  // a scalar
  for (int64_t rows : {2, 1}) {
    const size_t i = rows == 2 ? 0 : 1;
    const int64_t s0[] = {1, 1, rows, 131}, s1[] = {1, 256, rows, 68}, s2[] = {1, 256, rows, 36};
    b.sub0[i].emplace(ok(ort::Value::wrap(std::span<float>(st.sub0.data(), size_t(rows) * kSub0), s0)));
    b.sub1[i].emplace(ok(ort::Value::wrap(std::span<float>(st.sub1.data(), size_t(rows) * kSub1), s1)));
    b.sub2[i].emplace(ok(ort::Value::wrap(std::span<float>(st.sub2.data(), size_t(rows) * kSub2), s2)));
  }
  b.h.emplace(ok(ort::Value::wrap(std::span<float>(st.h), state)));
  b.c.emplace(ok(ort::Value::wrap(std::span<float>(st.c), state)));
  b.dec.emplace(ok(ort::Value::wrap(std::span<float>(st.dec), dec)));
}

int StreamAsr::promptFor(const std::string& language) const {
  if (language == "ru") return promptRu_;
  if (language == "en") return promptEn_;
  return promptAuto_;
}

void StreamAsr::initState(State& st, Bound& b) {
  for (std::vector<float>* buf : {&st.k, &st.v, &st.conv, &st.sub0, &st.sub1, &st.sub2, &st.dec, &st.h, &st.c})
    std::fill(buf->begin(), buf->end(), 0.0f);
  st.valid[0] = 0;
  st.framesConsumed = 0;
  st.firstChunk = true;
  decoderStep(st, b, blank_);
}

void StreamAsr::reset(int chunk, int prompt) {
  chunkMs = chunk;
  prompt_[0] = prompt;
  geometry_ = geometryFor(chunk);
  chunk_.assign(size_t(geometry_.later) * kMelBins, 0.0f);
  const int64_t first[] = {1, geometry_.first, kMelBins}, later[] = {1, geometry_.later, kMelBins};
  melFirst_.emplace(
      ok(ort::Value::wrap(std::span<float>(chunk_.data(), size_t(geometry_.first) * kMelBins), first)));
  melLater_.emplace(ok(ort::Value::wrap(std::span<float>(chunk_), later)));
  newIds_.reserve(size_t(std::max(maxSymbols_, 1)) * 64);
  mel_.reset();
  phrase_.reset();
  draft_.clear();
  lang.clear();
  initState(state_, bound_);
}

void StreamAsr::push(const float* samples, size_t count) { mel_.push(samples, count); }

void StreamAsr::decoderStep(State& st, Bound& b, int32_t id) {
  token_[0] = id;
  const ort::Value* in[] = {&*tokenValue_, &*b.h, &*b.c};
  ok(decoder_.run_into(kDecoderIn, in, kDecoderOut, decOut_));
  take(decOut_[0], st.dec.data(), st.dec.size(), "dec");
  take(decOut_[1], st.h.data(), st.h.size(), "h_out");
  take(decOut_[2], st.c.data(), st.c.size(), "c_out");
}

void StreamAsr::runChunk(State& st, Bound& b, int frames, std::vector<int32_t>& newIds) {
  const size_t row = st.firstChunk ? 0 : 1;
  if (frames != (st.firstChunk ? geometry_.first : geometry_.later)) throw Failure("asr_stream: chunk size");
  const ort::Value& mel = st.firstChunk ? *melFirst_ : *melLater_;
  const ort::Value* in[] = {&mel,          &*b.k,         &*b.v,         &*b.conv,      &*b.valid,
                            &*b.sub0[row], &*b.sub1[row], &*b.sub2[row], &*promptValue_};
  ok(encoder_.run_into(kEncoderIn, in, kEncoderOut, encOut_));
  take(encOut_[1], st.k.data(), st.k.size(), "k_cache_out");
  take(encOut_[2], st.v.data(), st.v.size(), "v_cache_out");
  take(encOut_[3], st.conv.data(), st.conv.size(), "conv_cache_out");
  take(encOut_[4], st.sub0.data(), kSub0, "sub_c0_out");
  take(encOut_[5], st.sub1.data(), kSub1, "sub_c1_out");
  take(encOut_[6], st.sub2.data(), kSub2, "sub_c2_out");
  st.firstChunk = false;

  // "enc" is [1, E, joint]: E from its size, so that no shape list is made per chunk.
  const std::span<const float> enc = ok(encOut_[0].floats());
  if (enc.size() % size_t(joint_) != 0)
    throw Failure("asr_stream: the encoder's output does not fit its joint width");
  const size_t e = enc.size() / size_t(joint_);
  st.valid[0] = std::min<int64_t>(st.valid[0] + int64_t(e), kLeft);

  const ort::Value* joinIn[] = {&*encRowValue_, &*b.dec};
  for (size_t t = 0; t < e; ++t) {
    std::copy_n(enc.data() + t * size_t(joint_), size_t(joint_), encRow_.data());
    for (int sym = 0; sym < maxSymbols_; ++sym) {
      ok(joiner_.run_into(kJoinerIn, joinIn, kJoinerOut, joinOut_));
      const std::span<const float> logits = ok(joinOut_[0].floats());
      if (logits.empty()) throw Failure("asr_stream: the joiner gave no scores");
      const int32_t k = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
      if (k == blank_) break;
      newIds.push_back(k);
      decoderStep(st, b, k);
    }
  }
}

int StreamAsr::process(double& ms) {
  ms = 0;
  int chunks = 0;
  for (;;) {
    const int n = state_.firstChunk ? geometry_.first : geometry_.later;
    if (mel_.ready(0) < state_.framesConsumed + n) return chunks;
    const int64_t t0 = nowUs();
    for (int k = 0; k < n; ++k) mel_.frame(state_.framesConsumed + k, &chunk_[size_t(k) * kMelBins]);
    state_.framesConsumed += n;
    newIds_.clear();
    runChunk(state_, bound_, n, newIds_);
    bool changed = false;
    for (int32_t id : newIds_) {
      if (id >= 0 && size_t(id) < tokens_.size()) {
        const std::string& t = tokens_[size_t(id)];
        if (t.size() == 7 && t[0] == '<' && t[3] == '-' && t[6] == '>') lang.assign(t, 1, 2);
      }
      phrase_.emit(id);
      changed = true;
    }
    if (changed) refreshDraft();
    mel_.dropBefore(state_.framesConsumed);
    ms += msSince(t0);
    ++chunks;
  }
}

void StreamAsr::refreshDraft() { textInto(phrase_.current(), draft_); }

std::string StreamAsr::cut(double& ms) {
  const int64_t t0 = nowUs();
  State copy = state_;
  Bound bound;
  bind(copy, bound);
  const int d = mel_.ready(256);
  int e = copy.framesConsumed;
  std::vector<int32_t> flushed;
  auto runFrom = [&](int from) {
    const int f = copy.firstChunk ? geometry_.first : geometry_.later;
    std::fill(chunk_.begin(), chunk_.begin() + ptrdiff_t(size_t(f) * kMelBins), kSilence);
    for (int k = 0; k < f && from + k < d; ++k) mel_.frame(from + k, &chunk_[size_t(k) * kMelBins]);
    runChunk(copy, bound, f, flushed);
    return f;
  };
  if (e < d) e += runFrom(e);
  runFrom(e);
  const std::vector<int32_t> phrase = phrase_.cut(flushed);
  refreshDraft();
  ms = msSince(t0);
  return text(phrase);
}

std::string StreamAsr::text(const std::vector<int32_t>& ids) const {
  std::string out;
  textInto(ids, out);
  return out;
}

void StreamAsr::textInto(const std::vector<int32_t>& ids, std::string& out) const {
  std::string& bytes = textBytes_;
  bytes.clear();
  for (int32_t id : ids) {
    if (id < 0 || size_t(id) >= tokens_.size() || id == blank_) continue;
    const std::string& t = tokens_[size_t(id)];
    if (isByteToken(t)) {
      bytes.push_back(char(hexDigit(t[3]) * 16 + hexDigit(t[4])));
    } else if (t.size() >= 2 && t.front() == '<' && t.back() == '>') {
      continue;  // a control token, language tags among them
    } else {
      bytes += t;
    }
  }
  out.clear();
  for (size_t i = 0; i < bytes.size();) {
    if (bytes.compare(i, kMark.size(), kMark) == 0) {
      if (out.empty() || out.back() != ' ') out.push_back(' ');
      i += kMark.size();
    } else {
      out.push_back(bytes[i++]);
    }
  }
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) {
    out.clear();
    return;
  }
  out.erase(out.find_last_not_of(' ') + 1);
  out.erase(0, first);
}

}  // namespace vt
