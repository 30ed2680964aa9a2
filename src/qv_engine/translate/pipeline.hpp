#pragma once
// translate::pipeline: the running live translation of one session. A Translator owns the
// thread "qv-translate" and on it one Worker, the record of every piece of translation
// state. Nothing else touches that state: every change arrives as one Input on the
// translator's unbounded queue and the thread handles them one at a time, in order.
// What the worker gives back leaves through the application's Outlet, called on the
// translator's thread only.
//
// Producers on any thread hold copies of the queue's sending side (Translator::sender);
// a send fails only once the thread has ended, and producers ignore that.
//
// The phrase cutters (segment), the caption wire (wire), server translation (server), the
// speech synthesiser (tts) and the dubbing bus (dub) live in modules of their own; the
// worker's handlers for them are split over intake.cpp (what the other members send),
// speech.cpp (the user's recognised speech) and voice.cpp (dubbing).

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "qv_engine/translate/channel.hpp"
#include "qv_engine/translate/compute.hpp"
#include "qv_engine/translate/engine.hpp"
#include "qv_engine/translate/lazy.hpp"
#include "qv_engine/translate/agree.hpp"
#include "qv_engine/translate/segment.hpp"
#include "qv_engine/translate/server.hpp"
#include "qv_engine/translate/tts.hpp"
#include "qv_engine/translate/wire.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace qv_engine::translate::pipeline {

enum Mode : uint8_t { kModeOff = 0, kModeSubtitles = 1, kModeVoice = 2 };

// translate::pipeline::Options: the user's translation options, replaced whole.
struct Options {
  std::string to_lang = "ru";  // "en" or "ru": captions and dubbed speech are in it
  std::string my_lang = "en";  // "en" or "ru": what the user speaks
  float voice_gain = 1.0f;     // 0..2
  bool server = false;
  bool share_speech = true;
  bool classic_asr = false;
  uint8_t mode = kModeOff;
  bool operator==(const Options&) const = default;
};

// TrLine: one caption line for the pages.
struct TrLine {
  uint32_t peer = 0;
  uint32_t seq = 0;
  std::string orig;
  std::string orig_lang;
  std::string text;
  std::string lang;
  bool fin = false;
  std::string via;
  bool check = false;
  bool spoken = false;
  bool skipped = false;
  // The JSON object with its keys in the order above.
  std::string to_json() const;
};

// TrStatus: the translator's status for the pages.
struct TrStatus {
  std::string engine = "no_pack";  // "no_pack", "ready", "restarting", "error", "pack_error"
  bool voice = false;
  bool strained = false;
  bool server_on = false;
  std::vector<uint32_t> server_peers;   // ascending
  std::vector<uint32_t> capable_peers;  // ascending
  std::string note;
  std::string asr;  // "streaming", "classic", or empty before the first utterance
  bool asr_fallback = false;
  bool operator==(const TrStatus&) const = default;
  std::string to_json() const;
};

// translate::pipeline::Outlet: the application's receiver of the translator's output; every
// call comes from the translator's thread.
class Outlet {
 public:
  virtual ~Outlet() = default;
  virtual void line(const TrLine& line) = 0;
  virtual void status(const TrStatus& status) = 0;
  // One sealed caption message for the other members.
  virtual void send(std::vector<uint8_t> bytes) = 0;
};

// The system's speech synthesiser as the worker sees it.
using Voices = tts::Synth;

// The dubbing bus as the worker sees it; shared with the session's audio tick, so it
// guards itself.
class DubSink {
 public:
  virtual ~DubSink() = default;
  virtual void clear() = 0;
  virtual void set_muted(uint32_t peer, bool muted) = 0;
  virtual bool playing() const = 0;
  virtual void push(uint32_t peer, std::vector<float> pcm, float gain) = 0;
  // The dubbed audio still waiting to be played.
  virtual int64_t queued_us() const = 0;
};

// Input variants, in order.
struct Audio {
  std::vector<float> pcm;  // 960 samples: 20 ms of 48 kHz mono
  bool live = false;
};
struct EngineEvent {
  engine::Event event;
};
struct AppData {
  uint32_t from = 0;
  std::vector<uint8_t> bytes;
};
struct Me {
  uint32_t peer = 0;
  uint32_t conn = 0;
};
struct Roster {
  std::vector<uint32_t> peers;
};
struct SetOptions {
  Options options;
};
struct ServerAccess {
  std::string note;
  bool allowed = false;
};
struct Mute {
  uint32_t peer = 0;
  bool muted = false;
};
struct Strained {
  bool on = false;
};
struct EchoLevel {
  float db = 0.0f;
};
struct ServerResult {
  std::string text;
  std::optional<std::vector<std::pair<std::string, std::string>>> result;
  uint32_t seq = 0;
};
struct Speech {
  std::string text;
  std::optional<std::vector<float>> pcm;
  uint32_t key = 0;
  bool more = false;
};
struct SetCompute {
  std::unique_ptr<Compute> compute;
};
struct EngineFailed {
  std::string code;
};
struct Stop {};

using Input = std::variant<Audio, EngineEvent, AppData, Me, Roster, SetOptions, ServerAccess, Mute, Strained,
                           EchoLevel, ServerResult, Speech, SetCompute, EngineFailed, Stop>;
using InputSender = channel::Sender<Input>;
using InputReceiver = channel::Receiver<Input>;

// translate::pipeline::Incoming: one caption line of a peer, by the peer's line number.
struct Incoming {
  std::string orig;
  std::string orig_lang;
  std::string via = "device";
  std::string src;
  std::optional<std::string> local_text;
  std::optional<std::string> server_text;
  int64_t final_at_us = 0;
  std::optional<int64_t> local_at_us;
  bool fin = false;
  bool check = false;
  bool spoken = false;
  bool skipped = false;
  bool retry_pending = false;
  agree::LocalAgreement agree;  // the drafts' agreed words
};

// translate::pipeline::Peer: one other member.
struct Peer {
  std::vector<std::string> wants;
  std::deque<uint32_t> order;
  std::map<uint32_t, Incoming> incoming;
  uint32_t latest = 0;
  bool capable = false;
  bool server = false;
};

// translate::pipeline::Job: what an engine job id stands for.
struct Phrase {
  uint32_t seq = 0;
  bool fin = false;
};
struct Streamed {
  uint32_t seq = 0;
  bool keep = false;
};
struct Translate {
  std::string src;
  uint32_t peer = 0;
  uint32_t seq = 0;
  bool fin = false;
  bool retry = false;
};
using Job = std::variant<Phrase, Streamed, Translate>;

inline constexpr size_t kMaxJobs = 256;
inline constexpr size_t kAudioBatch = 1600;  // 100 ms at 16 kHz
inline constexpr int64_t kWaitMs = 100;

// translate::pipeline::Worker: the translator's state and its handling of each input. Owned
// by the translator's thread; tests drive one directly with a scripted backend.
class Worker {
 public:
  Worker(Options options, std::unique_ptr<Outlet> outlet, std::unique_ptr<Compute> compute,
         std::shared_ptr<Voices> voices, std::shared_ptr<DubSink> dub, std::string version,
         const qv_base::Clock& clock, InputSender tx);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Worker::handle: one input message (never Stop).
  void handle(Input input);
  // Worker::dub_check: after every wait of the loop, admits the final lines that are ready.
  void dub_check();
  // Publishes the status (on every call, changed or not).
  void publish_status();
  // Registers a job and gives its id; the oldest is evicted beyond kMaxJobs.
  uint64_t register_job(Job job);

  // Streaming cuts as the phrase cutter gives them, acted on while a backend is present.
  void stream_begin(uint64_t from);
  void stream_cut(uint32_t seq, bool keep);
  void stream_end();

  // Worker::on_asr: one recognised phrase of the user's own speech (speech.cpp).
  void on_asr(uint32_t seq, bool fin, std::string text);
  // Worker::next_speech: starts dubbing the next line of dub_queue (voice.cpp).
  void next_speech();

  // The state; read by tests, written only through the handlers on the worker's thread.
  Options options;
  std::string version;
  engine::Down3 down;
  std::vector<int16_t> pcm16;
  std::string server_note;
  std::deque<std::pair<uint32_t, uint32_t>> dub_queue;
  TrStatus status;
  std::map<uint32_t, Peer> peers;
  std::set<uint32_t> muted;
  std::map<uint64_t, Job> jobs;
  std::unique_ptr<Compute> compute;
  uint64_t total_samples = 0;
  uint64_t next_job = 1;
  float echo_level = 30.0f;
  bool streaming = false;
  bool stream_failed = false;
  bool audio_on = false;
  bool server_ok = false;
  bool dub_busy = false;
  bool strained = false;
  // The phrase cutters; their `seq` numbers only grow.
  segment::StreamSegmenter stream_seg;
  segment::Segmenter seg;
  segment::Echoes echoes;
  // This member's signing key for the connection, and the keys the others announced.
  std::optional<wire::ConnKey> key;
  wire::Keyring keyring;
  std::optional<int64_t> last_announce_us;
  // The last caption text sent per phrase (at most 64), and the user's last final phrases.
  std::map<uint32_t, std::string> last_sent;
  std::deque<std::string> context;
  // The service's translation, when the application provides it.
  std::shared_ptr<server::Brain> brain;
  // Starts a thread with a name running `body` (a service request, a spoken line); false
  // when none could be started. By default the worker's own threads, joined when it goes;
  // the translator may hand them to an owner that outlives it. Tests replace it to run the
  // body in place.
  std::function<bool(const char* name, std::function<void()> body)> start_thread;

 private:
  void on_audio(Audio& a);
  void on_engine(engine::Event& ev);
  void on_error(engine::Error& e);
  void on_mt(engine::Mt& mt);
  void on_options(Options next);
  void on_server_access(ServerAccess& s);
  void on_speech(Speech& s);
  void on_set_compute(std::unique_ptr<Compute> c);
  void drop_compute(const char* engine_state);
  void stop_stream();
  void flush();
  void reset_cutters();
  void on_vad(engine::Vad& v);
  void on_stream_cuts(const std::vector<segment::StreamCut>& cuts);
  void show_line(uint32_t peer, uint32_t seq);
  void admit_dub(uint32_t peer, uint32_t seq);
  std::optional<Job> take_job(uint64_t id);
  bool dub_audible() const;

  // intake.cpp
  void on_me(const Me& m);
  void on_roster(const Roster& r);
  void on_appdata(const AppData& a);
  void on_caption(uint32_t from, wire::Caption& c);
  void on_caption_tr(uint32_t from, const wire::CaptionTr& c);
  void announce();
  void send_msg(const wire::Msg& msg, uint32_t recipient);
  wire::Want want_msg() const;
  wire::TrServer tr_srv_msg() const;
  void remove_peer_lines(Peer& p);
  bool numbers_agree(const std::string& src, const std::string& text) const;

  // speech.cpp
  void on_server_result(ServerResult& r);

  std::unique_ptr<Outlet> outlet_;
  std::shared_ptr<Voices> voices_;
  std::shared_ptr<DubSink> dub_;
  const qv_base::Clock& clock_;
  InputSender tx_;
  qv_base::ThreadGroup helpers_;  // start_thread's threads unless it was replaced
};

// Starts a named thread for work that holds only what it was given (a service request, a
// spoken line) and posts its outcome to the translator's queue; false when none started.
using Launch = std::function<bool(std::string name, std::function<void()> body)>;

// translate::pipeline::Translator: the handle. Dropping it sends Stop and waits for the
// thread; a fault that ended the thread is discarded. The requests and spoken lines run on
// `launch`'s threads when given (an owner that outlives the translator, so dropping it
// never waits out a request), else on the worker's own, joined with it.
class Translator {
 public:
  static Translator start(Options options, std::unique_ptr<Outlet> outlet, std::unique_ptr<Compute> compute,
                          std::shared_ptr<Voices> voices, std::shared_ptr<DubSink> dub, std::string version,
                          const qv_base::Clock& clock = qv_base::SystemClock::instance(),
                          std::shared_ptr<server::Brain> brain = nullptr, Launch launch = {});
  Translator(Translator&&) noexcept = default;
  Translator& operator=(Translator&&) noexcept;
  ~Translator();

  // A copy of the queue's sending side.
  InputSender sender() const { return tx_; }

 private:
  Translator() = default;
  void stop();
  InputSender tx_;
  std::thread thread_;
};

}  // namespace qv_engine::translate::pipeline
