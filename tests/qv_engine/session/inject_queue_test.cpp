// The input queue between the remote-control gate and the platform: the gate's callers
// return while the platform is stuck, events keep their order, releases survive a full
// queue, teardown performs what is queued, and the local Escape is read on the queue's
// thread only while someone asks.
#include "qv_engine/session/inject_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qv_engine/session/gate.hpp"

namespace qv_engine::control {
namespace {

using proto::ButtonEvent;
using proto::InputEvent;
using proto::KeyEvent;
using proto::MoveEvent;
using proto::TextEvent;
using proto::WheelEvent;
using qv_base::Bytes;

constexpr int64_t kStartUs = 10'000'000;
constexpr uint32_t kViewer = 7;
constexpr auto kCap = std::chrono::seconds(10);  // a safety cap on waits for a state

// The platform as the test holds it: every inject waits while the test keeps it stuck.
struct Platform {
  std::mutex mutex;
  std::condition_variable changed;
  bool stuck = false;                 // guarded by mutex
  size_t entered = 0;                 // inject calls begun; guarded by mutex
  std::vector<InputEvent> performed;  // guarded by mutex
  std::atomic<bool> escape_down{false};
  std::atomic<uint64_t> escape_asks{0};
  std::atomic<std::thread::id> inject_thread{};
  std::chrono::milliseconds inject_takes{0};  // a slow platform; set before use
  std::vector<size_t> escape_read_after;      // events performed at each Escape read; guarded by mutex

  void set_stuck(bool on) {
    {
      std::lock_guard lock(mutex);
      stuck = on;
    }
    changed.notify_all();
  }
  // Waits (capped) until `pred` holds with the lock held; says whether it did.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kCap, [&] { return pred(); });
  }
  std::vector<InputEvent> copy() {
    std::lock_guard lock(mutex);
    return performed;
  }
};

class StuckInjector final : public Injector {
 public:
  explicit StuckInjector(std::shared_ptr<Platform> p) : p_(std::move(p)) {}
  void inject(const InputEvent& event) override {
    p_->inject_thread.store(std::this_thread::get_id());
    std::unique_lock lock(p_->mutex);
    ++p_->entered;
    p_->changed.notify_all();
    p_->changed.wait(lock, [&] { return !p_->stuck; });
    lock.unlock();
    std::this_thread::sleep_for(p_->inject_takes);
    lock.lock();
    p_->performed.push_back(event);
    p_->changed.notify_all();
  }
  bool local_escape_down() override {
    ++p_->escape_asks;
    std::lock_guard lock(p_->mutex);
    p_->escape_read_after.push_back(p_->performed.size());
    return p_->escape_down.load();
  }

 private:
  std::shared_ptr<Platform> p_;
};

Bytes payload(const std::vector<InputEvent>& events) {
  Bytes out;
  proto::encode_input(events, out);
  return out;
}

// Asks until the answer is `want` (each ask keeps the queue reading the platform).
bool escape_becomes(QueuedInjector& q, bool want) {
  const auto until = std::chrono::steady_clock::now() + kCap;
  while (std::chrono::steady_clock::now() < until) {
    if (q.local_escape_down() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(InjectQueue, GateCallersReturnWhileThePlatformIsStuckAndOrderIsKept) {
  auto platform = std::make_shared<Platform>();
  platform->set_stuck(true);
  ControlGate gate(std::make_unique<QueuedInjector>(std::make_unique<StuckInjector>(platform)), kStartUs);
  gate.set_host(true);
  gate.set_sharing(true);
  ASSERT_TRUE(gate.allow(kViewer, false));
  gate.relay_holder(kViewer);

  const std::vector<InputEvent> sent = {
      KeyEvent{4, true},
      MoveEvent{100, 200},
      ButtonEvent{100, 200, 0, true},
      TextEvent{"a text longer than any short string buffer"},
      WheelEvent{0, -3},
      KeyEvent{4, false},
      KeyEvent{5, true},
      TextEvent{"second"},
  };
  const Bytes p = payload(sent);
  gate.on_input_at(kViewer, p, kStartUs, std::nullopt);
  // The first event is inside the platform, which does not return.
  ASSERT_TRUE(platform->wait([&] { return platform->entered == 1; }));
  EXPECT_TRUE(platform->copy().empty());

  // Everything the session does under its lock still returns.
  EXPECT_FALSE(gate.poll_escape(kStartUs));
  gate.on_input_at(kViewer, payload({MoveEvent{1, 2}}), kStartUs, std::nullopt);
  gate.reset();  // releases key 5 and button 0
  EXPECT_TRUE(gate.held_keys().empty());
  EXPECT_TRUE(gate.held_buttons().empty());
  EXPECT_TRUE(platform->copy().empty());

  std::vector<InputEvent> want = sent;
  want.push_back(MoveEvent{1, 2});
  want.push_back(KeyEvent{5, false});
  want.push_back(ButtonEvent{kReleaseAt, kReleaseAt, 0, false});
  platform->set_stuck(false);
  ASSERT_TRUE(platform->wait([&] { return platform->performed.size() >= want.size(); }));
  EXPECT_EQ(platform->copy(), want);
  EXPECT_NE(platform->inject_thread.load(), std::this_thread::get_id());
}

TEST(InjectQueue, ReleasesSurviveAFullQueueAndPressesAreDropped) {
  auto platform = std::make_shared<Platform>();
  platform->set_stuck(true);
  QueuedInjector q(std::make_unique<StuckInjector>(platform));

  q.inject(KeyEvent{4, true});
  ASSERT_TRUE(platform->wait([&] { return platform->entered == 1; }));  // the ring is empty again

  // Far more moves than the queue holds: the ones that find no room are dropped.
  std::vector<InputEvent> moves;
  for (size_t i = 0; i < kInjectQueueSlots; ++i) moves.push_back(MoveEvent{uint16_t(i), uint16_t(i)});
  for (const InputEvent& e : moves) q.inject(e);
  const uint64_t moves_dropped = q.dropped();
  EXPECT_GT(moves_dropped, 0u);
  const size_t moves_taken = moves.size() - size_t(moves_dropped);

  // More releases than there are slots: every one is performed, in the order sent
  // (the ones beyond the queue are kept by key, lowest first, as sent here).
  std::vector<InputEvent> releases = {KeyEvent{4, false}, ButtonEvent{9, 9, 1, false}};
  for (uint16_t usage = 10; usage < 10 + kInjectQueueSlots; ++usage) releases.push_back(KeyEvent{usage, false});
  for (const InputEvent& e : releases) q.inject(e);
  // A press or move while releases wait behind the full queue would overtake them.
  q.inject(KeyEvent{6, true});
  q.inject(MoveEvent{7, 7});
  EXPECT_EQ(q.dropped(), moves_dropped + 2);

  std::vector<InputEvent> want = {KeyEvent{4, true}};
  want.insert(want.end(), moves.begin(), moves.begin() + std::ptrdiff_t(moves_taken));
  want.insert(want.end(), releases.begin(), releases.end());
  platform->set_stuck(false);
  ASSERT_TRUE(platform->wait([&] { return platform->performed.size() >= want.size(); }));
  EXPECT_EQ(platform->copy(), want);

  // With the queue drained, presses are taken again.
  q.inject(KeyEvent{6, true});
  ASSERT_TRUE(platform->wait([&] { return platform->performed.size() == want.size() + 1; }));
  EXPECT_EQ(platform->copy().back(), InputEvent(KeyEvent{6, true}));
  EXPECT_EQ(q.dropped(), moves_dropped + 2);
}

TEST(InjectQueue, RepeatedReleasesOfOneKeyBeyondTheQueueArePerformedOnce) {
  auto platform = std::make_shared<Platform>();
  platform->set_stuck(true);
  QueuedInjector q(std::make_unique<StuckInjector>(platform));
  q.inject(KeyEvent{4, true});
  ASSERT_TRUE(platform->wait([&] { return platform->entered == 1; }));
  for (size_t i = 0; i < kInjectQueueSlots; ++i) q.inject(KeyEvent{uint16_t(100 + i % 8), false});
  // Beyond the queue: a release of a key and a button, each twice.
  for (int i = 0; i < 2; ++i) {
    q.inject(KeyEvent{3, false});
    q.inject(ButtonEvent{1, 2, 2, false});
  }
  q.inject(proto::ReleaseAllEvent{});
  platform->set_stuck(false);
  const size_t want = 1 + kInjectQueueSlots + 3;
  ASSERT_TRUE(platform->wait([&] { return platform->performed.size() >= want; }));
  const auto got = platform->copy();
  ASSERT_EQ(got.size(), want);
  EXPECT_EQ(got[want - 3], InputEvent(KeyEvent{3, false}));
  EXPECT_EQ(got[want - 2], InputEvent(ButtonEvent{1, 2, 2, false}));
  EXPECT_EQ(got[want - 1], InputEvent(proto::ReleaseAllEvent{}));
  EXPECT_EQ(q.dropped(), 0u);
}

TEST(InjectQueue, TeardownPerformsWhatIsQueued) {
  auto platform = std::make_shared<Platform>();
  platform->set_stuck(true);
  auto q = std::make_unique<QueuedInjector>(std::make_unique<StuckInjector>(platform));
  const std::vector<InputEvent> sent = {KeyEvent{4, true}, KeyEvent{5, true}, TextEvent{"x"}, KeyEvent{5, false},
                                        KeyEvent{4, false}};
  for (const InputEvent& e : sent) q->inject(e);
  ASSERT_TRUE(platform->wait([&] { return platform->entered == 1; }));

  std::atomic<bool> tearing_down{false};
  std::thread owner([&] {
    tearing_down = true;
    q.reset();
  });
  while (!tearing_down) std::this_thread::yield();
  platform->set_stuck(false);
  owner.join();
  EXPECT_EQ(platform->copy(), sent);
}

TEST(InjectQueue, EscapeIsReadOnTheQueueThreadWhileSomeoneAsks) {
  auto platform = std::make_shared<Platform>();
  QueuedInjector q(std::make_unique<StuckInjector>(platform));
  EXPECT_FALSE(q.escape_watching());
  EXPECT_EQ(platform->escape_asks.load(), 0u);

  platform->escape_down = true;
  ASSERT_TRUE(escape_becomes(q, true));
  EXPECT_TRUE(q.escape_watching());
  platform->escape_down = false;
  ASSERT_TRUE(escape_becomes(q, false));

  // Nobody asks: the queue stops reading, and its answer is false until it reads again.
  platform->escape_down = true;
  const auto until = std::chrono::steady_clock::now() + kCap;
  while (q.escape_watching() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kEscapeRefreshMs));
  }
  ASSERT_FALSE(q.escape_watching());
  // Asking again starts the reading again.
  ASSERT_TRUE(escape_becomes(q, true));
  EXPECT_TRUE(q.escape_watching());
}

TEST(InjectQueue, AFloodOfEventsDoesNotHoldUpTheEscapeReads) {
  // Each event takes the platform at least 2 ms, so the queue below takes at least
  // 600 ms to drain: many Escape reads fall due meanwhile, and each goes before the next event.
  auto platform = std::make_shared<Platform>();
  platform->inject_takes = std::chrono::milliseconds(2);
  platform->set_stuck(true);
  QueuedInjector q(std::make_unique<StuckInjector>(platform));
  constexpr size_t kEvents = 300;
  for (size_t i = 0; i < kEvents; ++i) q.inject(MoveEvent{uint16_t(i), 0});
  ASSERT_TRUE(platform->wait([&] { return platform->entered == 1; }));
  EXPECT_FALSE(q.local_escape_down());  // nothing read yet: the thread is inside the platform
  platform->set_stuck(false);
  ASSERT_TRUE(platform->wait([&] { return platform->performed.size() == kEvents; }));
  std::lock_guard lock(platform->mutex);
  const auto mid_drain = std::count_if(platform->escape_read_after.begin(), platform->escape_read_after.end(),
                                       [](size_t n) { return n > 1 && n < kEvents; });
  EXPECT_GE(mid_drain, 2) << platform->escape_read_after.size() << " reads";
}

TEST(InjectQueue, EscapeAnswersWhileThePlatformIsStuckInAnEvent) {
  auto platform = std::make_shared<Platform>();
  QueuedInjector q(std::make_unique<StuckInjector>(platform));
  platform->escape_down = true;
  ASSERT_TRUE(escape_becomes(q, true));
  platform->set_stuck(true);
  q.inject(KeyEvent{4, true});
  ASSERT_TRUE(platform->wait([&] { return platform->entered == 1; }));
  // The last value read, at once; the platform is not asked meanwhile.
  const uint64_t asks = platform->escape_asks.load();
  EXPECT_TRUE(q.local_escape_down());
  EXPECT_EQ(platform->escape_asks.load(), asks);
  platform->set_stuck(false);
  ASSERT_TRUE(platform->wait([&] { return platform->performed.size() == 1; }));
}

}  // namespace
}  // namespace qv_engine::control
