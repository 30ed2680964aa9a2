// The remote-control gate alone: who may control, lateness, geometry, rate, scope, held
// keys and buttons, and the local Escape.
#include <gtest/gtest.h>

#include "qv_engine/session/control_fakes.hpp"
#include "qv_engine/session/gate.hpp"

namespace qv_engine::control {
namespace {

using proto::ButtonEvent;
using proto::InputEvent;
using proto::KeyEvent;
using proto::MoveEvent;
using proto::ReleaseAllEvent;
using proto::TextEvent;
using proto::WheelEvent;
using qv_base::Bytes;

constexpr int64_t kStartUs = 10'000'000;
constexpr uint32_t kViewer = 7;

// Encodes the events back to back; a given geometry follows as a tag byte and its 16-bit number,
// low byte first, so 3 goes out as 3 then 0. Without one no tag is written, which the gate must
// also accept.
Bytes payload(const std::vector<InputEvent>& events, std::optional<uint16_t> geometry = std::nullopt) {
  Bytes out;
  proto::encode_input(events, out);
  if (geometry) {
    out.push_back(proto::kGeometryTag);
    out.push_back(uint8_t(*geometry));
    out.push_back(uint8_t(*geometry >> 8));
  }
  return out;
}

// The gate owns the injector, so the test keeps its own share of the log to see what got through.
// `log` has to stay declared before `gate`, whose initializer uses it. Time moves only when a test
// changes `now_us`.
struct GateFixture : ::testing::Test {
  std::shared_ptr<fakes::InjectLog> log = std::make_shared<fakes::InjectLog>();
  ControlGate gate{std::make_unique<fakes::RecordingInjector>(log), kStartUs};
  int64_t now_us = kStartUs;

  // Host, sharing, granted to kViewer and announced by the relay.
  void grant(bool mouse_only = false) {
    // Host and sharing come first because allow() refuses without them. A failed ASSERT here
    // leaves only this helper, not the test that called it.
    gate.set_host(true);
    gate.set_sharing(true);
    ASSERT_TRUE(gate.allow(kViewer, mouse_only));
    gate.relay_holder(kViewer);
  }
  // `offset_us` feeds the lateness check, apart from the arrival time `now_us`; left out, the
  // message carries no send time.
  void input(const std::vector<InputEvent>& events, std::optional<int64_t> offset_us = std::nullopt,
             std::optional<uint16_t> geometry = std::nullopt) {
    const Bytes p = payload(events, geometry);
    gate.on_input_at(kViewer, p, now_us, offset_us);
  }
};

TEST_F(GateFixture, OnlyTheGrantedAndAnnouncedHolderGetsThrough) {
  struct Case {
    const char* name;
    bool host, sharing;
    uint32_t granted, announced, sender;
    bool passes;
  };
  // Each refused row differs from the first in exactly one value, so a failure points to the one
  // condition that was not enforced.
  const Case kCases[] = {
      {"granted_and_announced", true, true, kViewer, kViewer, kViewer, true},
      {"relay_names_another", true, true, kViewer, 9, kViewer, false},
      {"relay_names_nobody", true, true, kViewer, 0, kViewer, false},
      {"someone_else_sends", true, true, kViewer, kViewer, 9, false},
      {"announced_but_never_granted", true, true, 0, kViewer, kViewer, false},
      {"not_host", false, true, kViewer, kViewer, kViewer, false},
      {"not_sharing", true, false, kViewer, kViewer, kViewer, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh gate and log for each row, so that no grant or held input carries over from the row
    // before.
    auto l = std::make_shared<fakes::InjectLog>();
    ControlGate g(std::make_unique<fakes::RecordingInjector>(l), kStartUs);
    g.set_host(c.host);
    g.set_sharing(c.sharing);
    // The grant depends on the local side alone: it succeeds even in the rows where the relay then
    // names someone else. Peer 0 can't be granted.
    EXPECT_EQ(g.allow(c.granted, false), c.host && c.sharing && c.granted != 0);
    g.set_room_holder(c.announced);
    const Bytes p = payload({MoveEvent{1, 2}});
    g.on_input_at(c.sender, p, kStartUs, std::nullopt);
    EXPECT_EQ(g.accepts(c.sender), c.passes);
    EXPECT_EQ(l->size(), c.passes ? 1u : 0u);
  }
}

// Adds one condition at a time, so each refusal has a single cause; peer 0 is refused even once
// host and sharing are both set.
TEST_F(GateFixture, TheGrantNeedsHostAndSharing) {
  EXPECT_FALSE(gate.allow(kViewer, false));
  gate.set_host(true);
  EXPECT_FALSE(gate.allow(kViewer, false));
  gate.set_sharing(true);
  EXPECT_FALSE(gate.allow(0, false));
  EXPECT_TRUE(gate.allow(kViewer, true));
  EXPECT_EQ(gate.holder(), kViewer);
  EXPECT_TRUE(gate.mouse_only());
}

TEST_F(GateFixture, AnotherAnnouncedHolderResetsAndReleasesEverything) {
  grant();
  input({KeyEvent{4, true}, KeyEvent{225, true}, ButtonEvent{10, 20, 0, true}});
  // take() also empties the log, so each later check sees only what was injected since.
  ASSERT_EQ(log->take().size(), 3u);
  gate.relay_holder(kViewer);  // the same holder again changes nothing
  EXPECT_TRUE(log->take().empty());
  gate.relay_holder(9);
  EXPECT_FALSE(gate.holder());
  // The gate makes up these releases itself: keys first, then the button, at kReleaseAt instead of
  // the 10, 20 where it was pressed.
  const std::vector<InputEvent> want = {KeyEvent{4, false}, KeyEvent{225, false},
                                        ButtonEvent{kReleaseAt, kReleaseAt, 0, false}};
  EXPECT_EQ(log->take(), want);
  EXPECT_TRUE(gate.held_keys().empty());
  EXPECT_TRUE(gate.held_buttons().empty());
}

TEST_F(GateFixture, HeldKeysAreCappedAndOnlyHeldOnesAreReleased) {
  grant();
  std::vector<InputEvent> presses;
  // Codes 4 to 19 fill the cap of 16, which leaves 100 as a code that is not held.
  for (uint16_t k = 4; k < 4 + kMaxHeldKeys; ++k) presses.push_back(KeyEvent{k, true});
  input(presses);
  EXPECT_EQ(log->take().size(), kMaxHeldKeys);
  input({KeyEvent{100, true}});  // a 17th code
  EXPECT_TRUE(log->take().empty());
  input({KeyEvent{4, true}});  // one of the 16 again (auto-repeat)
  EXPECT_EQ(log->take().size(), 1u);
  // Key 100 was refused above and button 1 was never pressed, so neither release has a press to
  // end and both are swallowed.
  input({KeyEvent{100, false}, ButtonEvent{0, 0, 1, false}});  // never held
  EXPECT_TRUE(log->take().empty());
  input({KeyEvent{5, false}});
  EXPECT_EQ(log->take(), (std::vector<InputEvent>{KeyEvent{5, false}}));
}

TEST_F(GateFixture, AnOutdatedGeometryDropsPositionsButNotReleasesOrKeys) {
  grant();
  gate.set_geometry(3);
  input({ButtonEvent{1, 1, 0, true}}, std::nullopt, 3);
  ASSERT_EQ(log->take().size(), 1u);
  gate.set_geometry(4);  // the picture changed: the held button is released, keys stay
  EXPECT_EQ(log->take(), (std::vector<InputEvent>{ButtonEvent{kReleaseAt, kReleaseAt, 0, false}}));

  // Tagged 3 while the gate is at 4: the press, the move and the wheel depend on the old picture
  // and are dropped, while the key and the text have no position and pass.
  input({ButtonEvent{1, 1, 1, true}, MoveEvent{5, 5}, WheelEvent{0, 3}, KeyEvent{4, true}, TextEvent{"hi"}},
        std::nullopt, 3);
  const std::vector<InputEvent> want = {KeyEvent{4, true}, TextEvent{"hi"}};
  EXPECT_EQ(log->take(), want);

  input({ButtonEvent{1, 1, 2, true}}, std::nullopt, 4);   // current tag
  input({ButtonEvent{1, 1, 2, false}}, std::nullopt, 3);  // its release with an old tag
  // Both passed. Had the old tag stopped the release, button 2 would have stayed down on the host.
  EXPECT_EQ(log->take().size(), 2u);
  input({MoveEvent{9, 9}});  // no tag at all
  EXPECT_EQ(log->take().size(), 1u);
}

TEST_F(GateFixture, LateMessagesKeepOnlyTheirReleases) {
  grant();
  input({KeyEvent{4, true}, ButtonEvent{0, 0, 0, true}}, 50'000);  // sets the base
  ASSERT_EQ(log->take().size(), 2u);
  // The least offset seen is 50,000, so 1,050,000 still passes and 1,050,001, in the next message,
  // is late.
  input({MoveEvent{1, 1}}, 50'000 + kLateByUs);  // exactly 1 s above: on time
  EXPECT_EQ(log->take().size(), 1u);
  input({MoveEvent{1, 1}, WheelEvent{1, 1}, TextEvent{"x"}, KeyEvent{6, true}, KeyEvent{4, false},
         ButtonEvent{0, 0, 0, false}},
        50'001 + kLateByUs);
  // Only the releases of key 4 and button 0, both held since the first message, get through; they
  // keep their own coordinates, unlike the releases the gate makes up.
  const std::vector<InputEvent> want = {KeyEvent{4, false}, ButtonEvent{0, 0, 0, false}};
  EXPECT_EQ(log->take(), want);
  input({MoveEvent{2, 2}});  // no send time: never late
  EXPECT_EQ(log->take().size(), 1u);
}

TEST_F(GateFixture, TheDelayBaseFollowsTheLastTwoWindows) {
  grant();
  input({MoveEvent{}}, 100'000);
  EXPECT_EQ(log->take().size(), 1u);
  // The path got slower for good: the old least offset still counts for one more window.
  now_us += kDelayWindowUs;
  // 2.9 s above the 100,000 from the window before, so the move is dropped as late.
  input({MoveEvent{}}, 3'000'000);
  EXPECT_TRUE(log->take().empty());
  now_us += kDelayWindowUs;
  // The 100,000 is now out of the last two windows. The same 3,000,000 is the least offset left,
  // so it is no longer late.
  input({MoveEvent{}}, 3'000'000);
  EXPECT_EQ(log->take().size(), 1u);
}

TEST_F(GateFixture, TheRateLimitDropsPressesButNeverReleases) {
  grant();
  // 19 messages of 32 presses and one of 8: 616 presses, of which 600 pass.
  for (int m = 0; m < 20; ++m) {
    std::vector<InputEvent> events;
    // Pressing a held button again still passes and counts towards the limit. The codes cycle
    // through 0, 1 and 2, so just three buttons end up held. `now_us` stands still, which puts all
    // 616 presses in one window.
    for (int i = 0; i < (m < 19 ? 32 : 8); ++i) events.push_back(ButtonEvent{1, 1, uint8_t(i % 3), true});
    input(events);
  }
  EXPECT_EQ(log->take().size(), kMaxEventsPerSecond);
  // A burst past the limit still lets every release through, so nothing stays held.
  input({ButtonEvent{1, 1, 0, false}, KeyEvent{4, true}, ReleaseAllEvent{}});
  const std::vector<InputEvent> want = {ButtonEvent{1, 1, 0, false}, ButtonEvent{kReleaseAt, kReleaseAt, 1, false},
                                        ButtonEvent{kReleaseAt, kReleaseAt, 2, false}};
  EXPECT_EQ(log->take(), want);
  EXPECT_TRUE(gate.held_buttons().empty());
  now_us += 1'000'000;  // the next window
  input({KeyEvent{4, true}});
  EXPECT_EQ(log->take().size(), 1u);
}

TEST_F(GateFixture, MouseOnlyRefusesKeysAndText) {
  grant(true);
  input({KeyEvent{4, true}, TextEvent{"a"}, ButtonEvent{1, 1, 0, true}, WheelEvent{0, -1}, MoveEvent{3, 3}});
  const std::vector<InputEvent> want = {ButtonEvent{1, 1, 0, true}, WheelEvent{0, -1}, MoveEvent{3, 3}};
  EXPECT_EQ(log->take(), want);
}

TEST_F(GateFixture, AMalformedPayloadKeepsTheEventsBeforeTheFault) {
  grant();
  Bytes p = payload({MoveEvent{1, 1}, KeyEvent{4, true}});
  p.push_back(0xEE);  // an unknown record type
  // This move is well formed, yet it comes after the unknown record and must not be injected: two
  // events pass, not three.
  const Bytes rest = payload({MoveEvent{2, 2}});
  p.insert(p.end(), rest.begin(), rest.end());
  gate.on_input_at(kViewer, p, now_us, std::nullopt);
  EXPECT_EQ(log->take().size(), 2u);
}

// The first hold stops at 0.95 s. The second starts at 1.1 s, so 2.05 s is again 0.95 s in, and
// 2.1 s is exactly the second needed. If letting go did not restart the count, the poll at 2.05 s
// would already end control.
TEST_F(GateFixture, HoldingTheLocalEscapeForASecondEndsControl) {
  EXPECT_FALSE(gate.poll_escape(now_us));  // no holder: nothing to end
  grant();
  input({KeyEvent{4, true}});
  log->take();
  log->escape_down = true;
  EXPECT_FALSE(gate.poll_escape(now_us));
  EXPECT_FALSE(gate.poll_escape(now_us + 950'000));
  log->escape_down = false;  // let go: the hold starts again
  EXPECT_FALSE(gate.poll_escape(now_us + 1'000'000));
  log->escape_down = true;
  EXPECT_FALSE(gate.poll_escape(now_us + 1'100'000));
  EXPECT_FALSE(gate.poll_escape(now_us + 2'050'000));
  EXPECT_TRUE(gate.poll_escape(now_us + 2'100'000));
  EXPECT_FALSE(gate.holder());
  EXPECT_EQ(log->take(), (std::vector<InputEvent>{KeyEvent{4, false}}));
}

// Builds its own gate because the hold time is set in the constructor. The limit is inclusive:
// 39,999 us is one short and 40,000 ends control.
TEST(GateEscapeHold, TheHoldTheGateIsGivenEndsControl) {
  auto log = std::make_shared<fakes::InjectLog>();
  ControlGate gate(std::make_unique<fakes::RecordingInjector>(log), kStartUs, /*escape_hold_us=*/40'000);
  gate.set_host(true);
  gate.set_sharing(true);
  ASSERT_TRUE(gate.allow(kViewer, false));
  gate.relay_holder(kViewer);
  log->escape_down = true;
  EXPECT_FALSE(gate.poll_escape(kStartUs));
  EXPECT_FALSE(gate.poll_escape(kStartUs + 39'999));
  EXPECT_TRUE(gate.poll_escape(kStartUs + 40'000));
  EXPECT_FALSE(gate.holder());
}

TEST_F(GateFixture, EscapeHeldByTheControllerNeverEndsControl) {
  grant();
  input({KeyEvent{kEscapeUsage, true}});
  log->escape_down = true;  // the local state shows the injected key as down
  const int asks = log->escape_asks;
  // Polls every 50 ms for 3 s, three times the hold that would otherwise end control.
  for (int64_t t = 0; t <= 3'000'000; t += 50'000) EXPECT_FALSE(gate.poll_escape(now_us + t));
  // Shows that the gate did read the local key during the polls, so control lasted because the
  // controller holds Escape and not because nobody looked.
  EXPECT_GT(log->escape_asks, asks);
  EXPECT_EQ(gate.holder(), kViewer);
}

}  // namespace
}  // namespace qv_engine::control
