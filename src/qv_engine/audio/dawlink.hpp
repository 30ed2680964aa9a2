#pragma once
// dawlink: the member's second, receive-only relay link for the sound of the session's
// DAW host. The host's DAW plug-in sends its audio frames to the relay; every member who
// wants to hear them opens this link ("&mode=recv", always over the WebSocket endpoint),
// queues the frames that arrive and plays them through a `daw::DawWorker` on its own
// "qv-daw" thread. When the member is the DAW host, the relay's echo of the member's own
// DAW sound feeds the program mix instead (on request, with "self_audio").
//
// Ownership: `DawLink::start` returns a shared link; the session and the link task (on the
// runtime) each hold a reference. The "qv-daw" thread is the link's own: `leave` ends it
// within one loop, and the destructor joins it, so the thread never drops the last
// reference (the relay link must go on the side that owns the runtime, not after it).
//
// Threads: every public method from any thread. All state sits behind one mutex (the
// guard's own mutex nests inside it); the thread holds it for one loop step and never
// while sending or sleeping. The playback callback touches only its `daw::DawOutput` and
// the atomic cells, never the mutex.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "qv_engine/audio/daw_playout.hpp"
#include "qv_engine/audio/program.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/session/ports/neighbours.hpp"

namespace qv_engine::runtime {
class Runtime;
}

namespace qv_engine::dawlink {

using qv_base::Bytes;
using qv_base::ByteView;

inline constexpr size_t kMaxFrameBytes = 16384;
inline constexpr size_t kMaxQueued = 1501;
inline constexpr size_t kRosterEntries = 64;
inline constexpr size_t kNameChars = 64;
inline constexpr size_t kLabelChars = 48;

// The session's token source with the relay address moved from the media endpoint to the
// WebSocket one, and never a QUIC endpoint.
class WsTokens final : public net::TokenSource {
 public:
  explicit WsTokens(std::shared_ptr<net::TokenSource> inner) : inner_(std::move(inner)) {}
  void get(GetDone done) override;
  uint64_t generation() const override { return inner_->generation(); }
  std::pair<std::string, uint64_t> relay_info() const override { return inner_->relay_info(); }
  bool moved(uint64_t epoch, const std::string& relay, const std::string& ws_url) override {
    return inner_->moved(epoch, relay, ws_url);
  }
  void refresh() override { inner_->refresh(); }

 private:
  std::shared_ptr<net::TokenSource> inner_;
};
// "…/session/media" becomes "…/session/ws"; any other address is unchanged.
std::string ws_address(std::string url);

// Given one received frame and the DAW host's uid, the frames to play (none: refused).
using Guard = std::function<std::vector<Bytes>(ByteView frame, int64_t host_uid)>;

using DawView = session::DawView;

struct State {
  std::string sid;
  bool connected = false;
  uint32_t host_peer = 0;
  int64_t host_uid = 0;
  std::string host_name, label;
  std::map<uint32_t, int64_t> peers;
  std::deque<Bytes> packets;
  std::unique_ptr<daw::DawWorker> worker;
  daw::PlayoutStats view;
  std::optional<std::pair<double, double>> plugin;  // (delay ms, read at ms)
  bool plugin_playing = false;
  double sync_ms = 0;
  std::string sync_source = "voice";
  bool enabled = true;
  float volume = 1.0f;
  program::RelayCopy relay;
  std::shared_ptr<program::Feed> feed;
};

// What the playback callback gets: the output and the link's shared cells.
struct Attached {
  std::unique_ptr<daw::DawOutput> output;
  std::shared_ptr<std::atomic<bool>> enabled;
  std::shared_ptr<std::atomic<float>> volume;
  std::shared_ptr<std::atomic<uint32_t>> outputs;
};

class DawLink final : public session::DawLink, public std::enable_shared_from_this<DawLink> {
 public:
  // Opens the link (client id `cid` + "-m") and starts its task and the "qv-daw" thread.
  // `program_feed` is where the relay copy of the user's own DAW goes (may be null).
  // Fails with "daw thread" when the thread cannot be started; nothing is left running.
  [[nodiscard]] static std::expected<std::shared_ptr<DawLink>, std::string> start(
      runtime::Runtime& rt, std::shared_ptr<net::TokenSource> tokens, const std::string& cid,
      const std::string& proxy, bool enabled, std::shared_ptr<program::Feed> program_feed = nullptr,
      const qv_base::Clock& clock = qv_base::SystemClock::instance());
  // A link over `sender` with no relay link, task or thread: tests feed it events and
  // loop steps themselves.
  static std::shared_ptr<DawLink> make(net::Sender sender, bool enabled,
                                       std::shared_ptr<program::Feed> program_feed = nullptr);
  ~DawLink() override;

  // Makes a player for the playback device and puts its worker in place of the current one.
  Attached attach_output(uint32_t device_frames, double device_rate, double device_ms);
  void set_low_delay(bool on);
  void set_self_audio(bool on, int64_t my_uid, std::shared_ptr<program::Feed> feed);
  DawView view();
  void set_guard(std::optional<Guard> guard);

  // One event of the relay link, under the state mutex.
  void on_event(net::Event event);
  // One loop of the "qv-daw" thread at `now_ms` (monotonic, from the thread's start):
  // everything but the sleep. Returns the statistics message it sent, if any.
  std::optional<std::string> step(double now_ms);
  // After a step: nothing is playing, arriving or waiting to be read, so the thread may
  // sleep until a frame arrives (or a few times a second for the plug-in's file and the
  // statistics) instead of every 2 ms.
  bool resting() const { return resting_; }
  // The relay link's events are handled by the task until it ends; for tests.
  size_t queued();
  bool self_audio_on() const { return self_audio_.load(); }
  void set_volume(float v) { volume_->store(v); }
  void set_enabled(bool on) { enabled_->store(on); }

  // session::DawLink
  std::optional<Ui> ui() override;
  std::optional<double> sync_ms() override;
  bool asks_self_audio() override { return self_audio_.load(); }
  void set_self_audio(bool on, int64_t my_uid) override { set_self_audio(on, my_uid, default_feed_); }
  void leave() override;

 private:
  DawLink(net::Sender sender, bool enabled, std::shared_ptr<program::Feed> feed);
  void send_self_audio(bool on);
  void retarget(bool low);  // under mu_

  net::Sender sender_;
  std::mutex link_mu_;
  std::optional<net::Link> link_;  // guarded by link_mu_; its leave() called once
  bool left_ = false;              // guarded by link_mu_
  std::atomic<bool> stop_{false};
  std::shared_ptr<std::atomic<bool>> enabled_;
  std::shared_ptr<std::atomic<float>> volume_ = std::make_shared<std::atomic<float>>(1.0f);
  std::shared_ptr<std::atomic<uint32_t>> outputs_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::mutex guard_mu_;
  std::optional<Guard> guard_;  // guarded by guard_mu_
  bool low_delay_ = false;      // guarded by mu_
  std::atomic<bool> self_audio_{false};
  std::atomic<int64_t> my_uid_{0};
  std::shared_ptr<program::Feed> default_feed_;

  std::mutex mu_;
  State st_;                             // guarded by mu_
  std::condition_variable_any arrived_;  // a frame was queued, or the link left
  // The thread's own, touched only by step().
  std::vector<Bytes> taken_;
  double last_plugin_read_ms_ = -1e18, last_stat_ms_ = 0;
  double last_frame_ms_ = -1e18;
  bool resting_ = false;
  // Last, so that it is joined before anything it touches goes.
  qv_base::NamedThread thread_;
};

}  // namespace qv_engine::dawlink
