/*
 * Drives a Sender through its lanes from the producer side with send() and from the writer side
 * with pop_next(), whose first argument picks the datagram or the stream writer. Messages carry
 * their number in their first bytes, so a test reads delivery order, drops and refusals from the
 * ids that come out. Time comes from a fake clock that the tests advance by hand, which makes age
 * and pacing limits exact to the microsecond. Most tests run on one thread; the last one puts
 * producers and both writers on real threads.
 */
#include "qv_engine/net/net.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace qv_engine::net {
namespace {

using qv_base::FakeClock;

// A message of `len` bytes whose first four bytes number it.
Bytes msg(uint32_t id, size_t len = 40) {
  // Lengths under 4 are raised to 4 so the number always fits: msg(3, 1) is a 4-byte message. The
  // low byte goes first, matching the little-endian load in id_of.
  Bytes b(std::max<size_t>(len, 4), 0xAB);
  for (int i = 0; i < 4; ++i) b[size_t(i)] = uint8_t(id >> (8 * i));
  return b;
}
uint32_t id_of(const Queued& q) { return qv_base::load_le<uint32_t>(q.bytes.data()); }

// Builds a fresh sender for a test, or for each table row, so no state leaks between cases.
// Members are initialised in declaration order, so clock, path and counters must stay above
// sender, which is built from them. The path and counters are shared with the sender, which lets a
// test flip the path or read the counts directly.
struct Lanes {
  FakeClock clock;
  std::shared_ptr<DatagramPath> path = std::make_shared<DatagramPath>();
  std::shared_ptr<LaneCounters> counters = std::make_shared<LaneCounters>();
  Sender sender{clock, path, counters};

  // With media false the writer may not take screen, camera or refine messages, though they stay
  // queued.
  std::optional<Queued> stream(bool media = true) { return sender.queues().pop_next(false, media); }
  std::optional<Queued> datagram(bool media = true) { return sender.queues().pop_next(true, media); }
  std::vector<uint32_t> drain_stream() {
    std::vector<uint32_t> ids;
    while (auto q = stream()) ids.push_back(id_of(*q));
    return ids;
  }
};

TEST(SenderCaps, VoiceOverflowDropsOldestAndCounts) {
  Lanes l;
  // One more than the 50 that voice holds: message 1 is pushed out and 2 to 51 remain.
  for (uint32_t i = 1; i <= 51; ++i) l.sender.send(Lane::kVoice, msg(i));
  EXPECT_EQ(l.counters->voice_drops.load(), 1u);
  const auto ids = l.drain_stream();
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.front(), 2u);
  EXPECT_EQ(ids.back(), 51u);
}

TEST(SenderCaps, CameraYieldsToCountAndScreenBacklog) {
  Lanes l;
  for (uint32_t i = 1; i <= 66; ++i) l.sender.send(Lane::kCamera, msg(i));
  EXPECT_EQ(l.drain_stream().size(), 65u);  // the 65th is taken, the 66th is not

  // A single screen message over 64 KiB (65536 + 1 bytes) is enough to turn camera away, although
  // the camera lane itself is empty by now.
  l.sender.send(Lane::kScreen, msg(100, 65537));
  l.sender.send(Lane::kCamera, msg(101));
  EXPECT_EQ(l.drain_stream(), std::vector<uint32_t>{100});  // the camera message never queued
}

TEST(SenderCaps, PointerKeepsOnlyTheNewest) {
  Lanes l;
  l.sender.send(Lane::kPointer, msg(1));
  l.sender.send(Lane::kPointer, msg(2));
  EXPECT_EQ(l.drain_stream(), std::vector<uint32_t>{2});
}

TEST(SenderCaps, RefineByteBudget) {
  Lanes l;
  // The budget is 196608 bytes (192 * 1024). A message above it is refused even when the lane is
  // empty.
  l.sender.send(Lane::kRefine, msg(1, 200000));
  EXPECT_EQ(l.sender.refine_queued(), 0u);
  l.sender.send(Lane::kRefine, msg(2, 196608));
  EXPECT_EQ(l.sender.refine_queued(), 196608u);
  // The budget is now exactly full, so this small message is refused. Unlike the lanes that drop
  // their oldest, refine keeps what it already has.
  l.sender.send(Lane::kRefine, msg(3, 1));
  EXPECT_EQ(l.drain_stream(), std::vector<uint32_t>{2});
  EXPECT_EQ(l.sender.refine_queued(), 0u);
}

TEST(SenderCaps, BoundedLanesDropOldest) {
  struct Case {
    const char* name;
    Lane lane;
    uint32_t cap;
  };
  const Case kCases[] = {
      {"input", Lane::kInput, 256},
      {"sound", Lane::kSound, 50},
      {"app_data", Lane::kAppData, 64},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Lanes l;
    // Ids start at 0, so the front id equals the number dropped: input gets 0 to 258 with a cap of
    // 256, loses 0, 1 and 2, and starts at 3.
    for (uint32_t i = 0; i < c.cap + 3; ++i) l.sender.send(c.lane, msg(i));
    const auto ids = l.drain_stream();
    ASSERT_EQ(ids.size(), c.cap);
    EXPECT_EQ(ids.front(), 3u);
    // Overflow on these lanes must not show up in the voice count.
    EXPECT_EQ(l.counters->voice_drops.load(), 0u);
  }
}

TEST(SenderOrder, StreamWriterServesControlFirstAndMediaOnlyWhenAllowed) {
  Lanes l;
  // Sent in an order unlike the expected one, so the result shows lane priority and not arrival
  // order.
  l.sender.send(Lane::kScreen, msg(30));
  l.sender.send(Lane::kCamera, msg(40));
  l.sender.send(Lane::kRefine, msg(80));
  l.sender.send(Lane::kSound, msg(50));
  l.sender.send(Lane::kVoice, msg(20));
  l.sender.send(Lane::kPointer, msg(60));
  l.sender.send(Lane::kAppData, msg(70));
  l.sender.send(Lane::kInput, msg(10));
  l.sender.send(Lane::kControl, msg(0));

  auto first = l.stream();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_text);
  std::vector<uint32_t> ids{id_of(*first)};
  while (auto q = l.stream(/*media=*/false)) ids.push_back(id_of(*q));
  // App data and pointer go ahead of voice and sound. Screen, camera and refine are held back by
  // media=false, which is why has_video() is still true afterwards.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 10, 70, 60, 20, 50}));
  EXPECT_TRUE(l.sender.has_video());

  // Refinement tiles wait for the screen lane to empty.
  auto screen = l.stream();
  ASSERT_TRUE(screen);
  EXPECT_EQ(id_of(*screen), 30u);
  EXPECT_EQ(screen->traffic_class, kClassVideo);
  EXPECT_EQ(l.drain_stream(), (std::vector<uint32_t>{40, 80}));
  EXPECT_FALSE(l.sender.has_video());
}

TEST(SenderAges, LimitsAreInclusive) {
  struct Case {
    const char* name;
    Lane lane;
    int64_t limit_ms;
    bool counts_voice;
  };
  const Case kCases[] = {
      {"voice", Lane::kVoice, 300, true},    {"sound", Lane::kSound, 800, false},
      {"camera", Lane::kCamera, 200, false}, {"pointer", Lane::kPointer, 150, false},
      {"refine", Lane::kRefine, 600, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Lanes l;
    l.sender.send(c.lane, msg(1));
    l.clock.advance_ms(c.limit_ms);
    auto q = l.stream();
    ASSERT_TRUE(q);  // exactly at the limit still goes
    l.sender.send(c.lane, msg(2));
    // One microsecond past the limit, counted from the second send: for voice, an age of 300,001
    // us. The expired message is discarded during the pop, and for voice it adds to the same
    // counter as an overflow.
    l.clock.advance_us(c.limit_ms * 1000 + 1);
    EXPECT_FALSE(l.stream());
    EXPECT_EQ(l.counters->voice_drops.load(), c.counts_voice ? 1u : 0u);
    // A refine message gives its bytes back to the budget whether it was sent or expired.
    EXPECT_EQ(l.sender.refine_queued(), 0u);
  }
}

TEST(SenderAges, ControlInputAndAppDataNeverExpire) {
  Lanes l;
  l.sender.send(Lane::kControl, msg(1));
  l.sender.send(Lane::kInput, msg(2));
  l.sender.send(Lane::kAppData, msg(3));
  l.clock.advance_ms(60'000);
  // The age is that of the oldest waiting message, and falls to zero once the lanes are empty.
  EXPECT_EQ(l.sender.backlog_age(), std::chrono::seconds(60));
  EXPECT_EQ(l.drain_stream(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(l.sender.backlog_age().count(), 0);
}

TEST(SenderAges, BacklogAgeLooksAtEveryLaneButRefine) {
  Lanes l;
  l.sender.send(Lane::kRefine, msg(1));
  l.clock.advance_ms(100);
  EXPECT_EQ(l.sender.backlog_age().count(), 0);
  l.sender.send(Lane::kPointer, msg(2));
  l.clock.advance_ms(40);
  l.sender.send(Lane::kScreen, msg(3));
  l.clock.advance_ms(10);
  // The pointer message was queued at 100 ms and it is now 150 ms, so the age is 50 ms; counting
  // refine would give 150 ms. The screen message came at 140 ms, hence a head age of 10,000 us.
  EXPECT_EQ(l.sender.backlog_age(), std::chrono::milliseconds(50));
  EXPECT_EQ(l.sender.video_backlog().head_age_us, 10'000);
  EXPECT_EQ(l.sender.video_backlog().bytes, 40u);
}

TEST(SenderPacing, LateVideoIsFlushedAsAWhole) {
  Lanes l;
  // The pace is in bits per second: the 250,000 bytes of message 1 take 250,000 * 8 / 1,000,000 =
  // 2 s, which is the due time of the message behind it.
  l.sender.pace_bps().store(1'000'000);
  l.sender.send(Lane::kScreen, msg(1, 250'000));  // due at once
  l.sender.send(Lane::kScreen, msg(2, 1000));     // due 2 s after queueing
  l.sender.send(Lane::kScreen, msg(3, 1000));
  ASSERT_EQ(id_of(*l.stream()), 1u);

  l.clock.advance_ms(1500);
  // The excess is how far the head is past its due time, and never goes below zero. Message 2 is
  // due at 2 s, so 1.5 s gives 0 and 2.25 s gives 250 ms.
  EXPECT_EQ(l.sender.video_backlog_excess().count(), 0);
  l.clock.advance_ms(750);
  EXPECT_EQ(l.sender.video_backlog_excess(), std::chrono::milliseconds(250));
  auto on_time = l.stream();  // 2.25 s exactly: still sent
  ASSERT_TRUE(on_time);
  EXPECT_EQ(id_of(*on_time), 2u);

  l.clock.advance_us(1);  // message 3 is due at 2.001 s: not yet late
  ASSERT_TRUE(l.stream());
  EXPECT_FALSE(l.sender.take_video_discarded());

  l.sender.send(Lane::kScreen, msg(4, 1000));
  // Message 4 enters an empty lane and is due at once; message 5 is due 8 ms later.
  l.sender.send(Lane::kScreen, msg(5, 1000));
  l.clock.advance_us(250'001);
  // Message 4 is 250.001 ms late, just over the 250 ms allowed. Message 5 is only 242.001 ms late,
  // yet it goes too, and the two count as one flush.
  EXPECT_FALSE(l.stream());
  EXPECT_EQ(l.counters->video_flushes.load(), 1u);
  EXPECT_TRUE(l.sender.take_video_discarded());
  // Reading the flag clears it, so each discard is reported once.
  EXPECT_FALSE(l.sender.take_video_discarded());
  EXPECT_EQ(l.sender.video_backlog().bytes, 0u);
  EXPECT_FALSE(l.sender.has_video());
}

TEST(SenderPacing, DueGrowsWithQueuedBytes) {
  Lanes l;
  l.sender.pace_bps().store(8'000'000);  // 1 byte per microsecond
  l.sender.send(Lane::kScreen, msg(1, 1000));
  l.sender.send(Lane::kScreen, msg(2, 1000));
  EXPECT_EQ(l.stream()->due.count(), 0);
  // The due time comes from the 1000 bytes that were ahead when message 2 was queued, and stays 1
  // ms although message 1 has since left.
  EXPECT_EQ(l.stream()->due, std::chrono::milliseconds(1));
  EXPECT_EQ(l.sender.video_backlog().bytes, 0u);
}

TEST(SenderDatagram, The1150ByteRule) {
  struct Case {
    const char* name;
    bool up;
    size_t len;
    bool to_datagram;
    bool to_stream;
  };
  const Case kCases[] = {
      {"up_1150_datagram", true, 1150, true, false},
      {"up_1151_stream", true, 1151, false, true},
      {"down_stream_only", false, 100, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (Lane lane : {Lane::kVoice, Lane::kScreen, Lane::kCamera, Lane::kSound, Lane::kPointer, Lane::kRefine}) {
      Lanes l;
      l.path->up = c.up;
      l.sender.send(lane, msg(7, c.len));
      // The order of the two pops matters little here: a writer that may not take the message
      // leaves it queued for the other.
      EXPECT_EQ(bool(l.datagram()), c.to_datagram);
      EXPECT_EQ(bool(l.stream()), c.to_stream);
    }
  }
}

TEST(SenderDatagram, DatagramWriterNeverTakesControlText) {
  Lanes l;
  l.path->up = true;
  l.sender.send(Lane::kControl, msg(1));
  l.sender.send(Lane::kInput, msg(2));
  l.sender.send(Lane::kAppData, msg(3));
  // All three are small enough and the path is up, so it is the lane that keeps them off the
  // datagram writer.
  EXPECT_FALSE(l.datagram());
  EXPECT_EQ(l.drain_stream(), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(SenderDatagram, IneligibleVoiceHeadBlocksOnlyItsWriter) {
  Lanes l;
  l.path->up = true;
  l.sender.send(Lane::kVoice, msg(1, 2000));
  l.sender.send(Lane::kVoice, msg(2, 100));
  // Message 2 would fit a datagram but waits behind message 1, which keeps the lane in order. It
  // becomes available as soon as the stream writer takes the head.
  EXPECT_FALSE(l.datagram());  // the head is the stream's
  EXPECT_EQ(id_of(*l.stream()), 1u);
  EXPECT_EQ(id_of(*l.datagram()), 2u);
}

TEST(SenderClear, ClearMediaKeepsAppData) {
  Lanes l;
  l.sender.send(Lane::kAppData, msg(7));
  for (Lane lane : {Lane::kControl, Lane::kInput, Lane::kVoice, Lane::kScreen, Lane::kCamera, Lane::kSound,
                    Lane::kPointer, Lane::kRefine})
    l.sender.send(lane, msg(1));
  // Control and input are cleared along with the media lanes; app data alone survives. The
  // discarded flag is set because a screen message was waiting.
  l.sender.clear_media();
  EXPECT_FALSE(l.sender.has_video());
  EXPECT_TRUE(l.sender.take_video_discarded());
  EXPECT_EQ(l.sender.refine_queued(), 0u);
  EXPECT_EQ(l.drain_stream(), std::vector<uint32_t>{7});

  l.sender.clear_media();  // nothing on lane 3: the flag stays clear
  EXPECT_FALSE(l.sender.take_video_discarded());
}

TEST(SenderClear, HeldMediaNeitherQueuesNorStaysQueued) {
  Lanes l;
  const Lane kMedia[] = {Lane::kInput, Lane::kVoice,   Lane::kScreen,  Lane::kCamera,
                         Lane::kSound, Lane::kPointer, Lane::kAppData, Lane::kRefine};
  for (Lane lane : kMedia) l.sender.send(lane, msg(1));
  l.sender.send(Lane::kControl, msg(2));
  // This differs from clear_media() on two lanes: control survives and app data does not.
  l.sender.hold_media(true);  // what was queued goes too, control text apart
  EXPECT_TRUE(l.sender.media_held());
  for (Lane lane : kMedia) l.sender.send(lane, msg(3));
  l.sender.send(Lane::kControl, msg(4));
  EXPECT_FALSE(l.sender.has_video());
  EXPECT_EQ(l.drain_stream(), (std::vector<uint32_t>{2, 4}));

  // Messages sent during the hold were dropped, not parked, so releasing it brings none of them
  // back.
  l.sender.hold_media(false);
  l.sender.send(Lane::kVoice, msg(5));
  EXPECT_EQ(l.drain_stream(), std::vector<uint32_t>{5});
}

TEST(SenderWake, SendWakesBothWritersAndPermitsAreRemembered) {
  Lanes l;
  EXPECT_FALSE(l.sender.stream_wake().take());
  l.sender.send(Lane::kVoice, msg(1));
  // A wake sent before anyone waits is kept as a permit, so even a zero wait succeeds. Taking the
  // permit uses it up, and the later wait times out.
  EXPECT_TRUE(l.sender.stream_wake().wait_for(std::chrono::microseconds(0)));
  EXPECT_TRUE(l.path->out_wake.take());
  EXPECT_FALSE(l.path->out_wake.take());
  EXPECT_FALSE(l.sender.stream_wake().wait_for(std::chrono::microseconds(100)));
}

// Lanes 0, 1 and 7 are only ever taken by the stream writer: they wake it alone. Every
// other lane may go by datagram and wakes the datagram writer; the stream writer too
// unless the message is the datagram writer's alone (path up, message that fits). Once
// the path goes down such a message is the stream's.
TEST(SenderWake, EachMessageWakesTheWritersThatMayTakeIt) {
  const struct {
    Lane lane;
    bool up;
    size_t len;
    bool stream_woken, datagram_woken;
  } kCases[] = {
      {Lane::kControl, true, 100, true, false},  {Lane::kInput, true, 100, true, false},
      {Lane::kAppData, true, 100, true, false},  {Lane::kAppData, true, 2000, true, false},
      {Lane::kVoice, true, 100, false, true},    {Lane::kScreen, true, 1150, false, true},
      {Lane::kCamera, true, 100, false, true},   {Lane::kSound, true, 100, false, true},
      {Lane::kPointer, true, 100, false, true},  {Lane::kRefine, true, 100, false, true},
      {Lane::kScreen, true, 1151, true, true},   {Lane::kVoice, true, 2000, true, true},
      {Lane::kVoice, false, 100, true, true},    {Lane::kScreen, false, 1000, true, true},
      {Lane::kControl, false, 100, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << int(c.lane) << (c.up ? " up " : " down ") << c.len);
    Lanes l;
    l.path->up = c.up;
    l.sender.send(c.lane, msg(1, c.len));
    EXPECT_EQ(l.sender.stream_wake().take(), c.stream_woken);
    EXPECT_EQ(l.path->out_wake.take(), c.datagram_woken);
    // Which writer may take a message is decided at the pop, not fixed at send, so one queued for
    // the datagram writer can still leave by stream.
    l.path->up = false;
    EXPECT_TRUE(l.stream()) << "a path that went down leaves every message to the stream";
  }
}

TEST(SenderWake, HookRunsOnNotify) {
  FakeClock clock;
  int woken = 0;
  Sender sender(clock, std::make_shared<DatagramPath>(), std::make_shared<LaneCounters>(), [&] { ++woken; });
  sender.send(Lane::kControl, msg(1));
  // The hook has to run before send() returns, since the plain int is read straight afterwards.
  EXPECT_EQ(woken, 1);
}

// Four producers and the two writers on their own threads: every message arrives once,
// each at the writer its size selects.
TEST(SenderThreads, ProducersAndTwoWritersLoseNothing) {
  Lanes l;
  l.path->up = true;
  constexpr uint32_t kPerProducer = 2000;
  // A head that belongs to the other writer blocks its lane for this one, so each writer
  // runs until the two together have everything (or a safety cap passes).
  std::atomic<uint32_t> total{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<uint32_t> got_stream, got_datagram;
  auto writer = [&](bool datagram, std::vector<uint32_t>& got) {
    Wakeup& wake = datagram ? l.path->out_wake : l.sender.stream_wake();
    while (total.load() < 4 * kPerProducer && std::chrono::steady_clock::now() < give_up) {
      if (auto q = l.sender.queues().pop_next(datagram, true)) {
        // Control text is exempt from the size check: a 200-byte control message would fit a
        // datagram but still goes by stream.
        if (!q->is_text) {
          EXPECT_EQ(q->bytes.size() <= kMaxDatagramBytes, datagram);
        }
        got.push_back(id_of(*q));
        total.fetch_add(1);
        continue;
      }
      // The wait is kept short so a writer rechecks the shared total, and a head the other writer
      // has just removed, even if no new wake arrives.
      wake.wait_for(std::chrono::milliseconds(1));
    }
  };
  std::thread ws([&] { writer(false, got_stream); });
  std::thread dg([&] { writer(true, got_datagram); });
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (uint32_t i = 0; i < kPerProducer; ++i) {
        const uint32_t id = p * kPerProducer + i;
        // Screen messages mix 200 and 1200 bytes, so the lane head keeps changing hands between
        // the writers. The fake clock is never advanced here, so nothing expires or becomes late.
        l.sender.send(i % 2 ? Lane::kControl : Lane::kScreen, msg(id, i % 3 ? 200 : 1200));
      }
    });
  }
  for (auto& t : producers) t.join();
  // The result vectors have no lock: each belongs to one writer until these joins, and is read
  // only after them.
  ws.join();
  dg.join();
  std::set<uint32_t> all(got_stream.begin(), got_stream.end());
  all.insert(got_datagram.begin(), got_datagram.end());
  // The set counts distinct ids and the sum below counts deliveries. Both being 8000 rules out a
  // lost message hidden by a duplicate.
  EXPECT_EQ(all.size(), 4 * kPerProducer);
  EXPECT_EQ(got_stream.size() + got_datagram.size(), 4 * kPerProducer);
}

}  // namespace
}  // namespace qv_engine::net
