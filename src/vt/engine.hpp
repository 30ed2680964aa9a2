#pragma once
// The translation engine process: its state record `Engine`, the event writers `emit` and
// `error`, and the three threads.
//
// Threads: the reading thread (`run`, the main thread) reads commands, answers the quick
// ones at once, appends audio to the 30 s ring and runs speech detection inline; the job
// thread (`jobThread`) runs "load", "asr" and "mt" one at a time in arrival order; the
// stream thread (`streamThread`) runs the stream commands and feeds the streaming
// recogniser about every 40 ms. Each member below says which lock guards it. Lock order:
// streamMu before ringMu and before the chooser's own lock; outMu last of all.

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/ort/ort.hpp"
#include "vt/asr.hpp"
#include "vt/chunk_chooser.hpp"
#include "vt/mt.hpp"
#include "vt/stream_asr.hpp"
#include "vt/vad.hpp"

namespace vt {

inline constexpr uint64_t kRingSamples = 480'000;    // 30 s at 16 kHz
inline constexpr uint64_t kMaxAsrSamples = 320'000;  // 20 s
inline constexpr size_t kMaxQueued = 32;
inline constexpr size_t kMaxMtTextBytes = 2'000;

struct Engine {
  std::string pack;  // the "--pack" folder, prefix of every model path
  int threads = 1;   // 1..4
  // The runtime environment; absent when the runtime library could not be loaded, and then
  // every load fails with the reason in `envError`.
  std::optional<ort::Env> env;
  std::string envError;

  std::unique_ptr<Vad> vad;                       // vadMu
  std::mutex vadMu;                               // also serialises each speech-detection step
  std::unique_ptr<Asr> asr;                       // job thread only
  std::map<std::string, std::unique_ptr<Mt>> mt;  // job thread only

  std::vector<float> ring = std::vector<float>(kRingSamples, 0.0f);  // ringMu; sample i at i % kRingSamples
  uint64_t total = 0;                                                // ringMu; samples received so far
  std::mutex ringMu;
  std::vector<float> vadPending;  // reading thread only; fewer than 512 between commands

  std::unique_ptr<StreamAsr> stream;  // stream thread, streamMu
  std::mutex streamQueueMu;
  std::condition_variable streamCv;  // with streamQueueMu
  // The queues hold the command lines as received, parsed again when taken: a parsed tree
  // can be twenty times the size of its line, and 32 of them would hold hundreds of MB.
  std::deque<std::string> streamQueue;  // streamQueueMu; at most kMaxQueued
  std::atomic<bool> streaming{false};   // stream thread; also cleared by a load (under streamMu)
  bool streamStop = false;              // streamQueueMu
  std::mutex streamMu;                  // held by the stream thread for each command and feeding step
  uint64_t streamPos = 0;               // stream thread; written under ringMu
  std::vector<float> streamFresh;       // stream thread; the audio of one feeding step, reused
  std::string streamDraft;              // stream thread; the draft before the step, reused
  ChunkChooser chooser;

  std::mutex jobMu;
  std::condition_variable jobCv;  // with jobMu
  std::atomic<bool> jobStop{false};
  std::deque<std::string> jobs;  // jobMu; at most kMaxQueued waiting, as command lines

  // Which model slots are filled, for "status": set by the load job after each swap, so
  // that "status" never waits for a running job.
  std::atomic<bool> hasVad{false}, hasAsr{false}, hasStream{false};
};

// Writes one event as one line and flushes; lines of different threads never interleave.
// Once a write fails (the reader went away) the output has ended: later events are
// dropped, and the engine goes on until "quit" or the end of its input.
void emit(const nlohmann::json& event);
// {"event":"error","id":id,"code":code,"message":message}
void error(const nlohmann::json& id, const std::string& code, const std::string& message);

void jobThread(Engine& e);
void streamThread(Engine& e);
// Feeds the audio received since the last step to the streaming recogniser (stream thread,
// streamMu held); writes a "partial" only when `partials` and the draft changed.
void streamFeed(Engine& e, bool partials);

// The whole program: start-up, the reading loop on standard input, the orderly end.
// Gives the exit status.
int run(int argc, const char* const* argv);

}  // namespace vt
