#pragma once
// net (send lanes): every outgoing message of one relay link passes through a
// net::Sender, which keeps one queue per lane behind one mutex, applies the lane's cap,
// and wakes the link's two writers. The writers (the WebSocket stream writer and the
// QUIC datagram writer) drain the queues through net::Queues::pop_next, which decides
// what goes next, which writer may take it, what is too old to be worth sending, and
// when queued screen video has fallen so far behind its pacing that it is thrown away.
//
// Ownership: a Sender is a cheap handle; copies share the queues, the stream writer's
// wake-up, the pacing rate, the datagram path and the counters. The clock given at
// construction must outlive every copy.
//
// Threads: send() and every query from any thread. Each operation takes the queue mutex
// once, for a few hundred nanoseconds, and never waits or sends while holding it; the
// wake-ups are notified after it is released. pace_bps and video_discarded are atomics.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.hpp"
#include "base/clock.hpp"

namespace qv_engine::net {

using qv_base::Bytes;

// The outgoing lanes, in the order callers name them.
enum class Lane : uint8_t {
  kControl = 0,  // JSON control text
  kInput = 1,    // remote input, kind 3
  kVoice = 2,    // kind 1
  kScreen = 3,   // screen fragments and their parity, kinds 2 and 13; paced
  kCamera = 4,   // kind 4
  kSound = 5,    // shared sound and program audio, kinds 5 and 7
  kPointer = 6,  // kind 9; only the newest is kept
  kAppData = 7,  // app data and end-to-end messages, kinds 10 and 11
  kRefine = 8,   // refinement tiles, kind 12
};
inline constexpr size_t kLaneCount = 9;

// Traffic classes that the writers count bytes by; class 2 is charged to the pacing budget.
inline constexpr uint8_t kClassOther = 0;
inline constexpr uint8_t kClassVoice = 1;
inline constexpr uint8_t kClassVideo = 2;
inline constexpr uint8_t kClassSound = 3;
uint8_t lane_class(Lane lane);

// A message of at most this many bytes goes as a QUIC datagram while that path is up;
// a longer one always takes the WebSocket stream.
inline constexpr size_t kMaxDatagramBytes = 1150;

// A wake-up signal for a writer. A notify while nobody waits is remembered for the next
// wait (one permit, not a count). Any thread may notify; one thread waits. The work a
// notify announces is handed over under a lock that the waiter takes after it wakes.
class Wakeup {
 public:
  Wakeup() = default;
  // `on_notify` runs on the notifying thread when it stores a new permit (not when one
  // is still pending); an asynchronous writer uses it to schedule itself. It must not
  // block.
  explicit Wakeup(std::function<void()> on_notify) : on_notify_(std::move(on_notify)) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify();
  // Consumes a pending permit without waiting; true when there was one.
  bool take() { return permit_.exchange(false, std::memory_order_acq_rel); }
  // Waits up to `timeout` for a permit and consumes it; true when one came.
  bool wait_for(std::chrono::microseconds timeout);

 private:
  std::atomic<bool> permit_{false};
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  const std::function<void()> on_notify_;
};

struct PathStart;  // link.hpp

// What the lanes use of the link's QUIC path: whether datagrams carry media now, and
// the datagram writer's wake-up. The QUIC controller (quic::QuicCtl) is one: it sets `up`
// while its path carries media. A plain DatagramPath stays down, and the stream takes
// everything.
struct DatagramPath {
  DatagramPath() = default;
  explicit DatagramPath(std::function<void()> on_wake) : out_wake(std::move(on_wake)) {}
  virtual ~DatagramPath() = default;
  DatagramPath(const DatagramPath&) = delete;
  DatagramPath& operator=(const DatagramPath&) = delete;

  std::atomic<bool> up{false};
  Wakeup out_wake;

  // The relay link tells its path about each WebSocket connection, from the link task,
  // one connection at a time; a plain path ignores it. None of these may block.
  // DatagramPath::connection_open: right after the WebSocket handshake; whether the
  // token source named a QUIC endpoint for this connection.
  virtual void connection_open(bool has_endpoint) { (void)has_endpoint; }
  // DatagramPath::start: at the relay's first welcome of a connection with an endpoint.
  virtual void start(const PathStart& start) { (void)start; }
  // DatagramPath::stop: when that connection ends, however it ends.
  virtual void stop() {}
};

// The two link counters that the lanes keep. The link's statistics record extends this
// one, so the lanes and the link count in the same place. Only ever grow.
struct LaneCounters {
  std::atomic<uint64_t> voice_drops{0};    // voice dropped for overflow or age
  std::atomic<uint64_t> video_flushes{0};  // times all queued screen video was thrown away
  // End-to-end control messages (kind 11) that a full lane 7 let go; the session tells the
  // end-to-end link, which repairs its state.
  std::atomic<uint64_t> e2e_drops{0};
};

// One queued message. Moving it moves the buffer; nothing copies message bytes.
struct Queued {
  Bytes bytes;
  std::chrono::nanoseconds due{0};  // lane 3: when, after queueing, the pacing rate lets it go
  int64_t queued_at_us = 0;         // monotonic, from the sender's clock
  bool is_text = false;             // lane 0: a WebSocket text frame
  uint8_t traffic_class = kClassOther;
};

// The lanes' queues. Shared by the sender and both writers; all state behind one mutex.
class Queues {
 public:
  Queues(const qv_base::Clock& clock, std::shared_ptr<DatagramPath> path, std::shared_ptr<LaneCounters> counters);
  ~Queues();
  Queues(const Queues&) = delete;
  Queues& operator=(const Queues&) = delete;

  // Queues::pop_next: the next message for the calling writer, or nothing. The stream
  // writer passes datagram_writer false, the datagram writer true. While media is not
  // allowed (the writer's pacing budget is spent) lanes 3, 4 and 8 are not served.
  // Stale voice, sound, pointer, camera and refine messages at a head are discarded here;
  // screen video past its due time plus 250 ms empties lane 3 and returns nothing.
  std::optional<Queued> pop_next(bool datagram_writer, bool media_allowed);

 private:
  friend class Sender;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct VideoBacklog {
  uint64_t bytes = 0;       // queued on lane 3
  int64_t head_age_us = 0;  // age of lane 3's head; 0 when empty
};

class Sender {
 public:
  // A sender with its own queues, stream wake-up and pacing rate. `path` and `counters`
  // belong to the link (the QUIC controller and the link statistics).
  explicit Sender(const qv_base::Clock& clock,
                  std::shared_ptr<DatagramPath> path = std::make_shared<DatagramPath>(),
                  std::shared_ptr<LaneCounters> counters = std::make_shared<LaneCounters>(),
                  std::function<void()> on_stream_wake = {});

  // Sender::send: queues the message on the lane (full lanes drop as their rule says)
  // and then wakes both writers. Never fails; waits only for the queue mutex.
  void send(Lane lane, Bytes message) const;

  // Sender::backlog_age: age of the oldest head among lanes 0, 1, 6, 7, 2, 5, 3, 4
  // (refine tiles are not looked at); 0 when they are all empty.
  std::chrono::microseconds backlog_age() const;
  // Sender::video_backlog: bytes on lane 3 and the age of its head.
  VideoBacklog video_backlog() const;
  // Sender::video_backlog_excess: how long lane 3's head has waited beyond its due
  // time; 0 when it is not yet due or the lane is empty.
  std::chrono::microseconds video_backlog_excess() const;
  // Sender::refine_queued: bytes queued on lane 8.
  uint64_t refine_queued() const;
  // Sender::has_video: lane 3 or lane 8 holds something.
  bool has_video() const;
  // Sender::clear_media: empties every lane but lane 7 (queued text and input are lost
  // with them) and sets video_discarded when lane 3 held anything. The link calls it
  // after each connection ends.
  void clear_media() const;
  // Sender::hold_media: while on, send drops every message but lane 0's control text,
  // and turning it on empties lanes 1 to 8, so nothing queued before leaves either.
  void hold_media(bool on) const;
  bool media_held() const;

  // The pacing rate in bits per second, 0 = no pacing; written by the session tick.
  std::atomic<uint64_t>& pace_bps() const { return shared_->pace_bps; }
  // Set when queued screen video was thrown away; the session tick takes and clears it.
  std::atomic<bool>& video_discarded() const;
  bool take_video_discarded() const { return video_discarded().exchange(false); }

  Queues& queues() const { return shared_->queues; }
  Wakeup& stream_wake() const { return shared_->stream_wake; }
  DatagramPath& datagram_path() const { return *shared_->path; }
  LaneCounters& counters() const { return *shared_->counters; }

 private:
  struct Shared {
    Shared(const qv_base::Clock& clock, std::shared_ptr<DatagramPath> p, std::shared_ptr<LaneCounters> c,
           std::function<void()> on_stream_wake)
        : path(p), counters(c), queues(clock, p, c), stream_wake(std::move(on_stream_wake)) {}
    std::shared_ptr<DatagramPath> path;
    std::shared_ptr<LaneCounters> counters;
    Queues queues;
    Wakeup stream_wake;
    std::atomic<uint64_t> pace_bps{0};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace qv_engine::net
