#pragma once
// quic: the optional QUIC media path beside a relay link's WebSocket. While the path is
// up, the link's binary messages of at most 1150 bytes travel as QUIC datagrams to the
// relay's QUIC endpoint (the send lanes decide, net::Queues::pop_next) and the relay's
// datagrams arrive as net::Event::Media; everything else, and everything while the path
// is down, stays on the WebSocket. The path is an addition, never a requirement: when it
// fails or is switched off, media falls back to the WebSocket at once.
//
// quic::QuicCtl is the controller: one per relay link, made by the link's owner and handed
// to net::start_with as the link's datagram path. It lives as long as the link. At each
// relay welcome of a connection whose token source names a QUIC endpoint, the link starts
// the controller task on the runtime; the task tries the path, keeps it (the datagram
// loop: paced sender, receiver, watchdog) and retries it with back-off; it ends when the
// endpoint refuses the link for good or when the link stops it at the end of that
// connection.
//
// Threads: every public member from any thread. Each mutex guards one field and is held
// only for a short copy or update; none is held while another is taken. The task runs on
// one strand of the runtime and never blocks it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "qv_engine/net/net.hpp"

namespace qv_engine::quic {

using qv_base::Bytes;

// A loss figure nobody has measured yet.
inline constexpr uint32_t kUnknownLoss = 0xFFFFFFFF;
// The smallest datagram the path must carry: the send lanes' limit.
inline constexpr size_t kMinDatagramBytes = net::kMaxDatagramBytes;

// The time limits of the path. Tests shorten or lengthen them; the product uses these.
struct Limits {
  std::chrono::milliseconds dns{3000};
  std::chrono::milliseconds handshake{2500};
  std::chrono::milliseconds hello{3000};
  std::chrono::milliseconds silence{2500};  // no datagram for longer ends the path
  std::chrono::milliseconds watchdog_tick{250};
  std::chrono::milliseconds pacing_wait_max{500};  // the longest single wait for the video budget
  std::chrono::milliseconds clock_poll{250};       // waits re-read the link's clock this often
  // The waits before the next attempt (see retry_wait): after 1, 2, and 3 or more
  // unavailable attempts in a row, and after an established path was lost.
  std::array<std::chrono::milliseconds, 3> unavailable_waits{
      std::chrono::milliseconds(15000), std::chrono::milliseconds(30000), std::chrono::milliseconds(60000)};
  std::chrono::milliseconds lost_wait{2000};
};

// quic::Outcome: how one attempt ended.
struct Outcome {
  enum class Kind {
    kUnavailable,  // the path cannot be made now; try again later with back-off
    kRefused,      // refused for good; give up for this relay connection
    kLost,         // an established path ended; try again soon
    kSwitchedOff,  // the established path was closed because the switch went off
  };
  Kind kind = Kind::kUnavailable;
  std::string text;
};

// The controller's wait after an attempt, by outcome and the count of failures in a row
// (after it was updated), from `limits`: 15 s, 30 s, then 60 s for Unavailable and 2 s
// after a lost path in the product; none otherwise.
std::chrono::milliseconds retry_wait(Outcome::Kind kind, uint32_t failures, const Limits& limits = {});

// One loss sample of this side's datagrams from the transport's totals and the totals at
// the last sample (the marks). With more than 24 sent since then: the loss in per mille
// (at most 1000), and the marks move to the totals; otherwise nothing changes.
struct LossMarks {
  uint64_t sent = 0;
  uint64_t lost = 0;
};
std::optional<uint32_t> loss_sample(uint64_t sent, uint64_t lost, LossMarks& marks);

// The hello line the client writes: {"cid":...,"token":...,"v":1} and a line feed.
std::string hello_line(const std::string& cid, const std::string& token);
// The relay's answer to the hello: nothing when it accepts the path, else the code (0 for
// an answer without an integer "code"). An error text when the answer is not JSON.
struct HelloAnswer {
  bool ok = false;
  uint64_t code = 0;
};
[[nodiscard]] std::expected<HelloAnswer, std::string> parse_hello_answer(std::string_view line);

class QuicCtl final : public net::DatagramPath {
 public:
  // QuicCtl::default: the switch from QV_TRANSPORT (off only for exactly "wss"), state
  // "off", the loss figures unknown, everything else empty or zero.
  QuicCtl();
  explicit QuicCtl(Limits limits);
  ~QuicCtl() override;

  // QuicCtl::state: what the path is doing, for the connection details.
  std::string state() const;

  // The user's switch. set_enabled stores it and wakes a controller that waits (this is
  // what session::Session::set_quic_enabled calls). The established path notices the
  // switch going off within a quarter of a second.
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  void set_enabled(bool on);

  // QuicCtl::sample_own_loss: refreshes rtt_ms and own_loss from the live connection;
  // nothing without one. The session tick calls it every half second.
  void sample_own_loss();

  // QuicCtl::feedback: queues a ready-made feedback packet for the datagram sender, ahead
  // of media; dropped while the path is down or when 128 packets already wait.
  void feedback(Bytes packet);

  // When the controller's next attempt is due on the link's clock; 0 when it is not
  // waiting for one.
  int64_t retry_at_us() const;
  // Makes the controller's waits re-read the link's clock now (for a clock that jumps:
  // a test's fake clock). Starts nothing early.
  void recheck_clock_for_test();

  // Figures for the session tick and the connection details.
  std::atomic<uint64_t> rtt_ms{0};
  std::atomic<uint32_t> own_loss{kUnknownLoss};
  std::atomic<uint32_t> loss_to_you{kUnknownLoss};
  std::atomic<uint32_t> worst_listener{kUnknownLoss};
  std::atomic<uint32_t> your_uplink{kUnknownLoss};
  std::atomic<uint64_t> paths_lost{0};
  std::atomic<uint64_t> nacks_sent{0};
  std::atomic<uint64_t> nacks_received{0};
  std::atomic<uint64_t> resent{0};
  std::atomic<uint64_t> keyframe_asks{0};

  // net::DatagramPath: the relay link's calls.
  void connection_open(bool has_endpoint) override;
  void start(const net::PathStart& start) override;
  void stop() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> enabled_{true};
};

}  // namespace qv_engine::quic
