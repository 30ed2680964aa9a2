#include "vt/engine.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <thread>

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "vt/failure.hpp"
#include "vt/load.hpp"
#include "vt/protocol.hpp"

namespace vt {

using nlohmann::json;

namespace {

std::mutex outMu;          // one whole line at a time on standard output
bool outputEnded = false;  // outMu; a write failed, nothing more is written

int64_t nowUs() { return qv_base::SystemClock::instance().now_us(); }
double msSince(int64_t t0Us) { return double(nowUs() - t0Us) / 1000.0; }
int64_t truncMs(double ms) { return int64_t(ms); }
int64_t roundMs(double ms) { return int64_t(std::llround(ms)); }  // half away from zero

json idOf(const json& cmd) { return cmd.contains("id") ? cmd["id"] : json(nullptr); }

// The probability as the "vad" event carries it: rounded to three decimals, half away
// from zero, in single precision, then widened.
double roundP(float p) { return double(std::round(p * 1000.0f) / 1000.0f); }

// Reads "audio" and "reset" and the quick commands on the reading thread.
class Reader {
 public:
  explicit Reader(Engine& e) : e_(e) {}

  // Handles one input line; false when the engine should stop ("quit").
  bool line(std::string_view text, bool too_long);

 private:
  void audio(const json& cmd);
  void reset();
  void queue(const json& cmd, std::string_view text, std::mutex& mu, std::condition_variable& cv,
             std::deque<std::string>& q, const char* full);
  void status();

  Engine& e_;
  std::vector<double> probs_;  // reused for each "vad" event
};

bool Reader::line(std::string_view text, bool too_long) {
  if (too_long) {
    error(nullptr, "bad_request", "line too long");
    return true;
  }
  std::optional<json> parsed = parseLine(text);
  if (!parsed) {
    error(nullptr, "bad_request", "not JSON");
    return true;
  }
  const json& cmd = *parsed;
  if (!cmd.is_object()) return true;  // valid JSON that is no command: dropped silently
  const auto it = cmd.find("cmd");
  const std::string name = it != cmd.end() && it->is_string() ? it->get<std::string>() : std::string();
  if (name == "load" || name == "asr" || name == "mt") {
    queue(cmd, text, e_.jobMu, e_.jobCv, e_.jobs, "queue full");
  } else if (name == "stream_begin" || name == "stream_cut" || name == "stream_end") {
    queue(cmd, text, e_.streamQueueMu, e_.streamCv, e_.streamQueue, "stream queue full");
  } else if (name == "status") {
    status();
  } else if (name == "hello") {
    emit(json{{"event", "ready"}, {"version", kVersion}, {"protocol", kProtocol}, {"threads", e_.threads}});
  } else if (name == "audio") {
    audio(cmd);
  } else if (name == "reset") {
    reset();
  } else if (name == "quit") {
    return false;
  } else {
    error(idOf(cmd), "bad_request", "unknown cmd");
  }
  return true;
}

void Reader::queue(const json& cmd, std::string_view text, std::mutex& mu, std::condition_variable& cv,
                   std::deque<std::string>& q, const char* full) {
  std::lock_guard lock(mu);
  if (q.size() >= kMaxQueued) {
    error(idOf(cmd), "busy", full);
    return;
  }
  q.emplace_back(text);
  cv.notify_one();
}

void Reader::status() {
  size_t waiting = 0;
  {
    std::lock_guard lock(e_.jobMu);
    waiting = e_.jobs.size();
  }
  emit(json{{"event", "status"},
            {"queue", waiting},
            {"asr", e_.hasAsr.load()},
            {"asr_stream", e_.hasStream.load()},
            {"vad", e_.hasVad.load()},
            {"chunk_ms", e_.chooser.choose()},
            {"rtf", e_.chooser.rtfJson()}});
}

void Reader::audio(const json& cmd) {
  const auto it = cmd.find("pcm");
  std::optional<std::vector<int16_t>> samples;
  if (it != cmd.end() && it->is_string()) samples = decodePcm(it->get_ref<const std::string&>());
  if (!samples) {
    error(idOf(cmd), "bad_request", "audio: base64 int16 LE, at most 1 s");
    return;
  }
  uint64_t total = 0;
  {
    std::lock_guard lock(e_.ringMu);
    for (int16_t s : *samples) {
      const float v = float(s) * (1.0f / 32768.0f);
      e_.ring[e_.total % kRingSamples] = v;
      ++e_.total;
      e_.vadPending.push_back(v);
    }
    total = e_.total;
  }
  std::lock_guard lock(e_.vadMu);
  probs_.clear();
  const size_t windows = e_.vadPending.size() / Vad::kWindow;
  try {
    for (size_t w = 0; w < windows && e_.vad; ++w) {
      const float p = e_.vad->push(
          std::span<const float, Vad::kWindow>(e_.vadPending.data() + w * Vad::kWindow, Vad::kWindow));
      probs_.push_back(roundP(p));
    }
  } catch (const std::exception& ex) {
    // A failing speech model must not end the engine: the windows are dropped and the
    // failure is reported to this command.
    e_.vadPending.erase(e_.vadPending.begin(), e_.vadPending.begin() + ptrdiff_t(windows * Vad::kWindow));
    error(idOf(cmd), "model_error", ex.what());
    return;
  }
  e_.vadPending.erase(e_.vadPending.begin(), e_.vadPending.begin() + ptrdiff_t(windows * Vad::kWindow));
  if (!probs_.empty()) {
    emit(json{{"event", "vad"}, {"end", total - e_.vadPending.size()}, {"chunk", Vad::kWindow}, {"p", probs_}});
  }
}

void Reader::reset() {
  std::lock_guard lock(e_.vadMu);
  if (e_.vad) e_.vad->reset();
  e_.vadPending.clear();
}

// Reads standard input line by line. A line longer than the limit is not kept: its bytes
// are skipped up to the next line feed and the line is reported as too long.
class LineReader {
 public:
  // The next line without its line feed; nothing at the end of input.
  std::optional<std::string_view> next(bool& too_long) {
    line_.clear();
    too_long = false;
    for (;;) {
      if (pos_ == len_) {
        if (eof_) {
          if (line_.empty() && !too_long) return std::nullopt;
          return std::string_view(line_);  // a last line without its line feed
        }
        const ssize_t n = ::read(STDIN_FILENO, buf_, sizeof buf_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          eof_ = true;
          continue;
        }
        pos_ = 0;
        len_ = size_t(n);
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const size_t take = nl ? size_t(static_cast<const char*>(nl) - start) : len_ - pos_;
      if (!too_long) {
        if (line_.size() + take > kMaxLineBytes) {
          too_long = true;
          line_.clear();
        } else {
          line_.append(start, take);
        }
      }
      pos_ += take;
      if (nl) {
        ++pos_;
        return std::string_view(line_);
      }
    }
  }

 private:
  char buf_[65536];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  std::string line_;
};

void answerAsr(Engine& e, const json& cmd, const json& id) {
  if (!e.asr) {
    error(id, "not_loaded", "asr");
    return;
  }
  const uint64_t from = cmd.value("from", uint64_t(0));
  const uint64_t to = cmd.value("to", uint64_t(0));
  std::vector<float> samples;
  {
    std::lock_guard lock(e.ringMu);
    if (to <= from || to > e.total || to - from > kMaxAsrSamples) {
      error(id, "bad_request", "range");
      return;
    }
    if (e.total > kRingSamples && from < e.total - kRingSamples) {
      error(id, "too_old", "range left the 30 s buffer");
      return;
    }
    samples.resize(size_t(to - from));
    for (uint64_t i = from; i < to; ++i) samples[size_t(i - from)] = e.ring[i % kRingSamples];
  }
  try {
    const int64_t t0 = nowUs();
    std::string text = e.asr->recognise(samples.data(), samples.size());
    const double ms = msSince(t0);
    emit(json{
        {"event", "asr"}, {"id", id}, {"text", std::move(text)}, {"ms", truncMs(ms)}, {"from", from}, {"to", to}});
  } catch (const std::exception& ex) {
    error(id, "model_error", ex.what());
  }
}

void answerMt(Engine& e, const json& cmd, const json& id) {
  const std::string pair = cmd.value("pair", std::string());
  const std::string text = cmd.value("text", std::string());
  const auto it = e.mt.find(pair);
  if (it == e.mt.end()) {
    error(id, "not_loaded", pair);
    return;
  }
  if (text.empty() || text.size() > kMaxMtTextBytes) {
    error(id, "bad_request", "text: 1..2000 bytes");
    return;
  }
  try {
    const int64_t t0 = nowUs();
    const int beams = cmd.value("beams", 4);
    const int n = cmd.value("n", 1);
    const std::vector<Hyp> hyps = it->second->translate(text, beams, n);
    json list = json::array();
    for (const Hyp& h : hyps) list.push_back(json{{"text", h.text}, {"score", double(h.score)}});
    const double ms = msSince(t0);
    emit(json{{"event", "mt"}, {"id", id}, {"hyps", std::move(list)}, {"ms", truncMs(ms)}});
  } catch (const std::exception& ex) {
    error(id, "model_error", ex.what());
  }
}

void answerStream(Engine& e, const json& cmd) {
  const std::string name = cmd.value("cmd", std::string());
  const json id = idOf(cmd);
  if (!e.stream) {
    error(id, "not_loaded", "asr_stream");
    return;
  }
  if (name == "stream_begin") {
    // Every key is read before anything changes, so a mistyped one changes nothing.
    const uint64_t from = cmd.value("from", uint64_t(0));
    int chunk = cmd.value("chunk_ms", 0);
    const std::string lang = cmd.value("lang", std::string("auto"));
    if (chunk != 80 && chunk != 160 && chunk != 320 && chunk != 560 && chunk != 1120) chunk = e.chooser.choose();
    {
      std::lock_guard lock(e.ringMu);
      const uint64_t low = e.total >= kRingSamples ? e.total - kRingSamples : 0;
      e.streamPos = std::min(std::max(from, low), e.total);
    }
    e.stream->reset(chunk, e.stream->promptFor(lang));
    e.streaming = true;
    emit(json{{"event", "stream"}, {"id", id}, {"state", "begun"}, {"chunk_ms", chunk}, {"from", e.streamPos}});
    streamFeed(e, true);
  } else if (name == "stream_cut") {
    if (!e.streaming) {
      error(id, "bad_request", "no stream");
      return;
    }
    streamFeed(e, false);
    try {
      double ms = 0;
      std::string text = e.stream->cut(ms);
      const int64_t seq = cmd.value("seq", 0);
      emit(json{{"event", "final"},
                {"id", id},
                {"seq", seq},
                {"text", std::move(text)},
                {"ms", roundMs(ms)},
                {"end", e.streamPos},
                {"lang", e.stream->lang}});
    } catch (const std::exception& ex) {
      error(id, "model_error", ex.what());
    }
  } else {  // "stream_end"
    e.streaming = false;
    emit(json{{"event", "stream"}, {"id", id}, {"state", "ended"}});
  }
}

}  // namespace

void emit(const json& event) {
  std::string line = eventLine(event);
  line.push_back('\n');
  std::lock_guard lock(outMu);
  if (outputEnded) return;
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    outputEnded = true;
  }
}

void error(const json& id, const std::string& code, const std::string& message) {
  emit(json{{"event", "error"}, {"id", id}, {"code", code}, {"message", message}});
}

void jobThread(Engine& e) {
  for (;;) {
    std::string text;
    {
      std::unique_lock lock(e.jobMu);
      e.jobCv.wait(lock, [&] { return e.jobStop || !e.jobs.empty(); });
      if (e.jobs.empty()) return;
      text = std::move(e.jobs.front());
      e.jobs.pop_front();
    }
    // Parsed again here (the reader checked it already), so the queue holds only text.
    const std::optional<json> parsed = parseLine(text);
    if (!parsed) continue;
    const json& cmd = *parsed;
    const json id = idOf(cmd);
    try {
      const std::string name = cmd.value("cmd", std::string());
      if (name == "load") {
        handleLoad(e, cmd);
      } else if (name == "asr") {
        answerAsr(e, cmd, id);
      } else {
        answerMt(e, cmd, id);
      }
    } catch (const std::exception& ex) {
      // A key of a type the command cannot use ("from" as text): answered, never fatal.
      error(id, "bad_request", ex.what());
    }
  }
}

void streamFeed(Engine& e, bool partials) {
  if (!e.stream) return;
  std::vector<float>& fresh = e.streamFresh;
  {
    std::lock_guard lock(e.ringMu);
    if (e.streamPos + kRingSamples < e.total) {
      e.streaming = false;
      error(nullptr, "too_old", "stream fell behind the 30 s buffer");
      return;
    }
    fresh.resize(size_t(e.total - e.streamPos));
    for (uint64_t i = e.streamPos; i < e.total; ++i) fresh[size_t(i - e.streamPos)] = e.ring[i % kRingSamples];
    e.streamPos = e.total;
  }
  if (fresh.empty()) return;
  std::string& before = e.streamDraft;
  before.assign(e.stream->draft());
  double ms = 0;
  int chunks = 0;
  try {
    e.stream->push(fresh.data(), fresh.size());
    chunks = e.stream->process(ms);
  } catch (const std::exception& ex) {
    e.streaming = false;
    error(nullptr, "model_error", ex.what());
    return;
  }
  if (chunks <= 0) return;
  const double perChunk = ms / chunks;
  e.chooser.add(e.stream->chunkMs, perChunk);
  if (partials && e.stream->draft() != before) {
    emit(json{{"event", "partial"},
              {"text", e.stream->draft()},
              {"ms", roundMs(perChunk)},
              {"chunk_ms", e.stream->chunkMs},
              {"end", e.streamPos},
              {"lang", e.stream->lang}});
  }
}

void streamThread(Engine& e) {
  for (;;) {
    std::optional<std::string> text;
    {
      std::unique_lock lock(e.streamQueueMu);
      e.streamCv.wait_for(lock, std::chrono::milliseconds(40),
                          [&] { return e.streamStop || !e.streamQueue.empty(); });
      if (e.streamStop) return;
      if (!e.streamQueue.empty()) {
        text = std::move(e.streamQueue.front());
        e.streamQueue.pop_front();
      }
    }
    std::optional<json> cmd;
    if (text) {
      cmd = parseLine(*text);
      if (!cmd) continue;
    }
    std::lock_guard lock(e.streamMu);
    try {
      if (cmd) {
        answerStream(e, *cmd);
      } else if (e.streaming) {
        streamFeed(e, true);
      }
    } catch (const std::exception& ex) {
      // A wrongly typed key or a failing reset: answered, never fatal.
      error(cmd ? idOf(*cmd) : json(nullptr), cmd ? "bad_request" : "model_error", ex.what());
    }
  }
}

int run(int argc, const char* const* argv) {
  // Below the application that starts us, before any thread exists.
  ::setpriority(PRIO_PROCESS, 0, 10);
  // A reader that goes away must not kill us mid-job: a failed write ends the output
  // instead (see emit).
  ::signal(SIGPIPE, SIG_IGN);

  auto e = std::make_unique<Engine>();
  const Args args = parseArgs(argc, argv);
  if (args.pack.empty()) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  e->pack = args.pack;
  e->threads = args.threads;

  // Without the runtime the engine still speaks its protocol; loads then fail with why.
  if (auto loaded = ort::load(ort::default_library_path()); !loaded) {
    e->envError = loaded.error().message;
  } else if (auto env = ort::Env::create("quorvel-vt"); !env) {
    e->envError = env.error().message;
  } else {
    e->env.emplace(std::move(*env));
    (void)e->env->disable_telemetry();  // best effort: nothing depends on it
  }

  qv_base::NamedThread jobs("qv-vt-job", [&](std::stop_token) { jobThread(*e); });
  qv_base::NamedThread streams("qv-vt-stream", [&](std::stop_token) { streamThread(*e); });

  Reader reader(*e);
  LineReader input;
  for (;;) {
    bool too_long = false;
    const auto line = input.next(too_long);
    if (!line) break;
    if (!reader.line(*line, too_long)) break;
  }

  {
    std::lock_guard lock(e->jobMu);
    e->jobs.clear();  // waiting jobs get no answer
    e->jobStop = true;
  }
  e->jobCv.notify_all();
  jobs.stop_and_join();  // the job in hand is finished and answered
  {
    std::lock_guard lock(e->streamQueueMu);
    e->streamStop = true;
  }
  e->streamCv.notify_all();
  streams.stop_and_join();
  e.reset();
  return 0;
}

}  // namespace vt
