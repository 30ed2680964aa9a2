#pragma once
// translate::pipeline::Compute: what the translator's worker asks of speech recognition and
// machine translation. The worker owns one object at a time and calls it from its own
// thread only. Booleans say whether the request was handed to the engine; answers come
// back later as engine events carrying the request's id.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qv_engine::translate::pipeline {

class Compute {
 public:
  virtual ~Compute() = default;
  // Compute::ensure: the recogniser (when `asr`) and the pair's models are loaded, or being
  // loaded, before the next request that needs them.
  virtual void ensure(bool asr, const std::optional<std::string>& pair) = 0;
  // Compute::prefer_stream: whether streaming recognition will be used from now on.
  virtual bool prefer_stream(bool want) = 0;
  virtual bool stream_begin(uint64_t from, uint32_t chunk_ms, const std::string& lang) = 0;
  virtual bool stream_cut(uint64_t id, uint32_t seq) = 0;
  virtual bool stream_end() = 0;
  // 16 kHz samples appended to the engine's stream.
  virtual bool audio(std::span<const int16_t> pcm) = 0;
  // Recognises the 16 kHz sample positions from..to of the engine's stream.
  virtual bool asr(uint64_t id, uint64_t from, uint64_t to) = 0;
  virtual bool mt(uint64_t id, const std::string& pair, const std::string& text, uint32_t n) = 0;
};

}  // namespace qv_engine::translate::pipeline
