#include "qv_e2e/room.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "qv_e2e/ds.hpp"
#include "qv_e2e/member_fixture.hpp"
#include "temp_dir.hpp"
#include "testkit/ds.hpp"

namespace qv_e2e::testing {
namespace {

using qv_base::ByteView;
using qv_test::TempDir;
using room::Outs;
using room::Room;
namespace out = room::out;

constexpr uint8_t kVoice = 2;

// In-process rooms, one per device, and the delivery service between them. Messages a
// room sends to the service or to the other members are carried at once, in order.
class Net {
 public:
  struct Node {
    uint64_t uid = 0;
    std::optional<Room> room;
    std::vector<out::App> apps;
    std::vector<out::Notice> notices;
    std::vector<out::Removed> removed;
    std::vector<out::Frame> released;
    std::vector<Bytes> sent_ds;
    bool connected = true;  // false: hears nothing, sends nothing
  };

  Node& add(uint32_t peer, uint64_t uid, TicketOptions t = {}, bool door = false) {
    const Device d = device(uid, uint8_t(peer));
    room::Config c{.sid = t.sid,
                   .site_keys = site_keys(),
                   .app_version = "qv-test",
                   .device_id = d.id.did,
                   .uid = uid,
                   .room_cap = 8,
                   .door = door};
    auto r = Room::make(std::move(c), DeviceKey::from_seed(seed_of(uint8_t(peer * 7))), ticket_for(d, t));
    EXPECT_TRUE(r) << (r ? "" : std::string(r.error().text));
    Node& n = nodes_[peer];
    n.uid = uid;
    n.room.emplace(std::move(*r));
    return n;
  }
  Node& at(uint32_t peer) { return nodes_.at(peer); }
  Room& room(uint32_t peer) { return *nodes_.at(peer).room; }

  void run(uint32_t from, Outs outs) {
    queue_.push_back({from, std::move(outs)});
    while (!queue_.empty()) {
      auto [peer, batch] = std::move(queue_.front());
      queue_.pop_front();
      for (auto& o : batch) carry(peer, std::move(o));
    }
  }

  void resume(uint32_t peer) { run(peer, room(peer).resume(std::nullopt, false, now_us)); }
  void tick_all() {
    for (auto& [peer, n] : nodes_) run(peer, n.room->tick(now_us));
  }
  // Everyone present, as the relay would list them.
  void present_all() {
    std::vector<uint64_t> uids;
    for (auto& [peer, n] : nodes_)
      if (n.connected) uids.push_back(n.uid);
    for (auto& [peer, n] : nodes_)
      if (n.connected) n.room->set_present(uids, now_us);
  }

  // A voice frame from `peer` as the relay carries it.
  Bytes seal(uint32_t peer, std::string_view text, ByteView aad = {}) {
    Bytes frame;
    EXPECT_TRUE(room(peer).seal(kVoice, aad, qv_base::as_bytes(text), frame));
    return frame;
  }
  std::expected<std::string, E2eError> open(uint32_t peer, std::optional<uint64_t> sender, const Bytes& frame,
                                            ByteView aad = {}) {
    Bytes plain;
    auto r = room(peer).open(kVoice, sender, aad, frame, now_us, plain);
    if (!r) return std::unexpected(r.error());
    return std::string(qv_base::as_text(*r));
  }

  testkit::DeliveryService ds;
  int64_t now_us = 5'000'000;

 private:
  void carry(uint32_t from, room::Out o) {
    Node& n = nodes_.at(from);
    if (auto* d = std::get_if<out::Ds>(&o)) {
      n.sent_ds.push_back(d->bytes);
      if (!n.connected) return;
      for (auto& s : ds.on_message(from, d->bytes)) {
        for (auto& [peer, to] : nodes_) {
          if ((s.to && *s.to != peer) || !to.connected) continue;
          queue_.push_back({peer, to.room->on_ds(s.bytes, now_us)});
        }
      }
    } else if (auto* p = std::get_if<out::Peers>(&o)) {
      if (!n.connected) return;
      for (auto& [peer, to] : nodes_)
        if (peer != from && to.connected) queue_.push_back({peer, to.room->on_app(p->bytes, now_us)});
    } else if (auto* a = std::get_if<out::App>(&o)) {
      n.apps.push_back(std::move(*a));
    } else if (auto* no = std::get_if<out::Notice>(&o)) {
      n.notices.push_back(std::move(*no));
    } else if (auto* r = std::get_if<out::Removed>(&o)) {
      n.removed.push_back(*r);
    } else if (auto* f = std::get_if<out::Frame>(&o)) {
      n.released.push_back(std::move(*f));
    }
  }

  std::map<uint32_t, Node> nodes_;
  std::deque<std::pair<uint32_t, Outs>> queue_;
};

bool has_notice(const Net::Node& n, room::Notice code) {
  return std::any_of(n.notices.begin(), n.notices.end(), [&](const out::Notice& x) { return x.code == code; });
}

// Two rooms: peer 1 (uid 11) creates the group, peer 2 (uid 12) joins; both at epoch 1.
class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net.add(1, 11);
    net.add(2, 12);
    net.resume(1);
    ASSERT_TRUE(net.room(1).in_group());
    net.resume(2);
    ASSERT_TRUE(net.room(2).in_group());
    net.present_all();
  }
  void join_third() {
    net.add(3, 13);
    net.resume(3);
    ASSERT_TRUE(net.room(3).in_group());
    net.present_all();
  }
  Net net;
};

TEST_F(RoomTest, TwoMembersAgreeOnEpochAndCode) {
  for (uint32_t p : {1u, 2u}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(net.room(p).state(), "encrypted");
    EXPECT_EQ(net.room(p).epoch(), 1u);
  }
  const auto a = net.room(1).status(net.now_us);
  const auto b = net.room(2).status(net.now_us);
  ASSERT_TRUE(a.code);
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.code->size(), 19u);
  EXPECT_TRUE(a.previous_code);  // the creator's epoch 0 code, kept for 10 s
  ASSERT_EQ(a.members.size(), 2u);
  EXPECT_EQ(a.members[0].uid, 11u);
  EXPECT_EQ(a.members[1].uid, 12u);
  EXPECT_EQ(a.members, b.members);
  EXPECT_EQ(net.ds.epoch(), 1u);
  // The joiner's confirmed commit sends the new group info to the service.
  EXPECT_EQ(room::DsKind(net.at(2).sent_ds.back()[0]), room::kGroupInfo);

  net.now_us += 10'000'001;
  net.tick_all();
  EXPECT_FALSE(net.room(1).status(net.now_us).previous_code);
}

TEST_F(RoomTest, VoiceAndAppDataSealedAndOpenedEndToEnd) {
  const Bytes f = net.seal(1, "hello");
  EXPECT_EQ(net.open(2, 11, f), "hello");
  // The relay sees no plaintext.
  const std::string_view text = "hello";
  EXPECT_EQ(std::search(f.begin(), f.end(), text.begin(), text.end()), f.end());

  // The manifests catch up and the stream stays verified.
  net.now_us += 300'000;
  net.tick_all();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(net.open(2, 11, net.seal(1, "more")), "more");
  net.now_us += 300'000;
  net.tick_all();
  const auto st = net.room(2).status(net.now_us);
  EXPECT_TRUE(st.forged.empty());
  EXPECT_TRUE(st.unverified.empty());

  const Bytes data{0, 0, 0, 7, 'a', 'p', 'p'};
  auto p = net.room(2).seal_appdata(data);
  ASSERT_TRUE(p);
  EXPECT_EQ(Bytes(p->bytes.begin(), p->bytes.begin() + 4), (Bytes{0, 0, 0, 7}));  // the prefix in clear
  net.run(2, {std::move(*p)});
  ASSERT_EQ(net.at(1).apps.size(), 1u);
  EXPECT_EQ(net.at(1).apps[0].uid, 12u);
  EXPECT_EQ(net.at(1).apps[0].data, data);  // whole, its prefix included

  EXPECT_FALSE(net.room(2).seal_appdata(Bytes{1, 2, 3}));
  auto four = net.room(2).seal_appdata(Bytes{1, 2, 3, 4});
  ASSERT_TRUE(four);
  net.run(2, {std::move(*four)});
  ASSERT_EQ(net.at(1).apps.size(), 2u);
  EXPECT_EQ(net.at(1).apps[1].data, (Bytes{1, 2, 3, 4}));
  // Too big for one peer message: not sent.
  EXPECT_FALSE(net.room(2).seal_appdata(Bytes(5000, 1)));
}

TEST_F(RoomTest, RelayForgingOrReplayingIsCaught) {
  const Bytes f = net.seal(1, "voice");
  Bytes forged = f;
  forged.back() ^= 1;
  auto r = net.open(2, 11, forged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, E2eError::Kind::BadSignature);

  EXPECT_EQ(net.open(2, 11, f), "voice");
  r = net.open(2, 11, f);  // replayed
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, E2eError::Kind::Replayed);

  // The relay names another sender for a frame: refused before any key is used.
  r = net.open(2, 12, net.seal(1, "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "frame names another member's leaf");

  // Our own frames, echoed back, are refused.
  r = net.open(1, 11, net.seal(1, "own"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "unknown or own leaf");

  // A commit the service replays from an earlier epoch changes nothing.
  const uint64_t before = *net.room(2).epoch();
  auto old = ds::encode(room::kDsCommit, 0, Bytes{1, 2, 3});
  net.run(2, net.room(2).on_ds(*old, net.now_us));
  EXPECT_EQ(net.room(2).epoch(), before);
  EXPECT_EQ(net.room(2).state(), "encrypted");
}

TEST_F(RoomTest, ThirdMemberJoinsAndIsRemovedByStatement) {
  join_third();
  for (uint32_t p : {1u, 2u, 3u}) EXPECT_EQ(net.room(p).epoch(), 2u) << p;
  EXPECT_EQ(net.room(1).status(net.now_us).code, net.room(3).status(net.now_us).code);
  EXPECT_EQ(net.open(3, 11, net.seal(1, "to all")), "to all");
  EXPECT_EQ(net.open(2, 11, net.seal(1, "to all 2")), "to all 2");

  // The service's statement leaves uid 13 out: the lowest remaining leaf removes it.
  const std::string st = statement_text({11, 12}, 2000);
  for (uint32_t p : {1u, 2u, 3u}) net.run(p, net.room(p).on_statement(st, net.now_us));
  net.now_us += 199'000;
  net.tick_all();
  EXPECT_EQ(net.room(3).epoch(), 2u);
  net.now_us += 1'000;
  net.tick_all();
  EXPECT_EQ(net.room(1).epoch(), 3u);
  EXPECT_EQ(net.room(2).epoch(), 3u);
  EXPECT_FALSE(net.room(3).in_group());
  EXPECT_TRUE(has_notice(net.at(3), room::Notice::Removed));
  ASSERT_EQ(net.at(1).removed.size(), 1u);
  EXPECT_EQ(net.at(1).removed[0].uid, 13u);
  EXPECT_EQ(net.at(1).removed[0].epoch, 3u);
  EXPECT_TRUE(net.at(2).removed.empty());

  // The removed member hears nothing of the new epoch.
  const Bytes f = net.seal(1, "after");
  EXPECT_EQ(net.open(2, 11, f), "after");
  EXPECT_FALSE(net.open(3, 11, f));
  const size_t apps = net.at(3).apps.size();
  auto p = net.room(1).seal_appdata(Bytes{0, 0, 0, 0, 's'});
  ASSERT_TRUE(p);
  EXPECT_TRUE(net.room(3).on_app(p->bytes, net.now_us).empty());
  EXPECT_EQ(net.at(3).apps.size(), apps);
}

// A device that vanishes from the relay's list is removed once it has been gone 20 s, by
// the lowest leaf that stays, whether the vanished one held the lowest leaf (the group's
// creator) or another.
TEST_F(RoomTest, AnAbsentMemberIsRemovedByTheLowestLeafThatStays) {
  struct Case {
    const char* name;
    uint32_t gone;  // the peer whose device vanishes
    uint32_t remover;
  };
  const Case kCases[] = {{"the creator at leaf 0", 1, 2}, {"the member at leaf 2", 3, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Net n;
    n.add(1, 11);
    n.add(2, 12);
    n.add(3, 13);
    for (uint32_t p : {1u, 2u, 3u}) {
      n.resume(p);
      ASSERT_TRUE(n.room(p).in_group());
    }
    n.present_all();
    const uint64_t before = n.room(2).epoch().value_or(0);
    const uint64_t gone_uid = n.at(c.gone).uid;
    n.at(c.gone).connected = false;
    n.present_all();  // the relay lists the others only
    // The relay's list comes again every second; the absence counts from the last sight.
    for (int s = 0; s < 19; ++s) {
      n.now_us += 1'000'000;
      n.present_all();
      n.tick_all();
    }
    for (uint32_t p : {1u, 2u, 3u}) EXPECT_EQ(n.room(p).epoch(), before) << p;
    for (int s = 0; s < 4; ++s) {
      n.now_us += 1'000'000;
      n.present_all();
      n.tick_all();
    }
    for (uint32_t p : {1u, 2u, 3u}) {
      if (p == c.gone) continue;
      SCOPED_TRACE(p);
      EXPECT_EQ(n.room(p).epoch(), before + 1);
      const room::Status st = n.room(p).status(n.now_us);
      std::vector<uint64_t> uids;
      for (const auto& m : st.members) uids.push_back(m.uid);
      EXPECT_EQ(std::count(uids.begin(), uids.end(), gone_uid), 0) << "still listed";
      EXPECT_EQ(uids.size(), 2u);
    }
    EXPECT_EQ(n.room(1 + (c.gone % 3)).status(n.now_us).code,
              n.room(1 + ((c.gone + 1) % 3)).status(n.now_us).code);
    ASSERT_EQ(n.at(c.remover).removed.size(), 1u);
    EXPECT_EQ(n.at(c.remover).removed[0].uid, gone_uid);
  }
}

TEST_F(RoomTest, NonMemberHearsNothing) {
  Net::Node& d = net.add(4, 14);
  d.connected = false;  // the service never lets it in
  net.resume(4);
  EXPECT_FALSE(net.room(4).in_group());
  EXPECT_FALSE(net.open(4, 11, net.seal(1, "secret")));
  Bytes plain;
  EXPECT_FALSE(net.room(4).seal(kVoice, {}, qv_base::as_bytes("x"), plain));
  auto p = net.room(1).seal_appdata(Bytes{0, 0, 0, 0, 's'});
  ASSERT_TRUE(p);
  EXPECT_TRUE(net.room(4).on_app(p->bytes, net.now_us).empty());
  EXPECT_EQ(net.room(4).status(net.now_us).epoch, 0u);
  EXPECT_TRUE(net.room(4).status(net.now_us).members.empty());
}

TEST_F(RoomTest, FrameOfTheNextEpochIsHeldThenReleased) {
  // Peer 3 joins; peer 1 hears the commit at once, peer 2 only later.
  net.at(2).connected = false;
  join_third();
  ASSERT_EQ(net.room(1).epoch(), 2u);
  ASSERT_EQ(net.room(2).epoch(), 1u);
  const Bytes f = net.seal(1, "early");
  auto r = net.open(2, 11, f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, E2eError::Kind::NoGroup);
  // The commit arrives (the log catches peer 2 up) within 500 ms: the frame is released.
  net.at(2).connected = true;
  net.now_us += 400'000;
  net.run(2, net.room(2).resume(2, false, net.now_us));
  ASSERT_EQ(net.room(2).epoch(), 2u);
  ASSERT_EQ(net.at(2).released.size(), 1u);
  EXPECT_EQ(net.at(2).released[0].uid, 11u);
  EXPECT_EQ(net.at(2).released[0].frame, f);
  EXPECT_EQ(net.open(2, net.at(2).released[0].uid, f), "early");
}

TEST_F(RoomTest, HeldFramesExpireAfterHalfASecond) {
  net.at(2).connected = false;
  join_third();
  const Bytes f = net.seal(1, "early");
  ASSERT_FALSE(net.open(2, 11, f));
  net.at(2).connected = true;
  net.now_us += 501'000;
  net.run(2, net.room(2).resume(2, false, net.now_us));
  ASSERT_EQ(net.room(2).epoch(), 2u);
  EXPECT_TRUE(net.at(2).released.empty());
}

TEST_F(RoomTest, FailedEpochChecksRejoinThenStop) {
  // An epoch check with a wrong roster hash.
  const auto bad_check = [&] {
    Bytes inner{room::kEpochCheck};
    qv_base::put_be<uint64_t>(inner, *net.room(1).epoch());
    inner.resize(41, 0xEE);
    auto p = net.room(1).send_app(0, inner);
    EXPECT_TRUE(p);
    return p->bytes;
  };
  // Wrong sizes or another epoch are ignored.
  for (size_t size : {40u, 42u}) {
    Bytes inner{room::kEpochCheck};
    qv_base::put_be<uint64_t>(inner, *net.room(1).epoch());
    inner.resize(size, 0xEE);
    EXPECT_TRUE(net.room(2).on_app(net.room(1).send_app(0, inner)->bytes, net.now_us).empty());
  }
  Outs outs = net.room(2).on_app(bad_check(), net.now_us);
  ASSERT_FALSE(outs.empty());
  EXPECT_EQ(std::get<out::Notice>(outs[0]).code, room::Notice::Resync);
  EXPECT_EQ(net.room(2).state(), "joining");
  const int64_t first_us = net.now_us;
  net.run(2, std::move(outs));  // the join request; the service lets it in again
  ASSERT_EQ(net.room(2).state(), "encrypted");
  EXPECT_EQ(net.room(2).epoch(), 2u);
  EXPECT_EQ(net.room(1).epoch(), 2u);
  EXPECT_EQ(net.room(1).status(net.now_us).members.size(), 2u);  // the old leaf was replaced

  net.now_us = first_us + 599'000'000;
  outs = net.room(2).on_app(bad_check(), net.now_us);
  net.run(2, std::move(outs));
  EXPECT_EQ(net.room(2).state(), "stopped");
  EXPECT_TRUE(has_notice(net.at(2), room::Notice::Stopped));
  net.now_us += 10'000'000;
  EXPECT_TRUE(net.room(2).tick(net.now_us).empty());
}

TEST_F(RoomTest, ResumeFollowsTheServiceEpoch) {
  Room& r = net.room(2);
  Outs o = r.resume(1, true, net.now_us);  // a vote: only the digest
  ASSERT_EQ(o.size(), 1u);
  auto m = ds::decode(std::get<out::Ds>(o[0]).bytes);
  EXPECT_EQ(m->kind, room::kDigest);
  EXPECT_EQ(m->payload.size(), 32u);
  o = r.resume(3, false, net.now_us);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(ds::decode(std::get<out::Ds>(o[0]).bytes)->kind, room::kLogRequest);
  EXPECT_TRUE(r.resume(1, false, net.now_us).empty());
  o = r.resume(0, false, net.now_us);  // we are ahead of the service: start over
  EXPECT_FALSE(r.in_group());
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(ds::decode(std::get<out::Ds>(o[0]).bytes)->kind, room::kJoinRequest);
}

TEST_F(RoomTest, ServiceMessagesByKind) {
  Room& r = net.room(2);
  const auto send = [&](uint8_t kind, uint64_t epoch, Bytes payload = {}) {
    return r.on_ds(*ds::encode(kind, epoch, payload), net.now_us);
  };
  EXPECT_TRUE(send(room::kJoinAnswer, 0).empty());  // a group exists: ignored
  EXPECT_EQ(r.epoch(), 1u);
  Outs o = send(room::kDigestRequest, 7);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(ds::decode(std::get<out::Ds>(o[0]).bytes)->epoch, 1u);  // our epoch, not 7
  EXPECT_TRUE(send(room::kGroupInfoRequest, 0).empty());
  EXPECT_EQ(send(room::kGroupInfoRequest, 1).size(), 1u);
  EXPECT_TRUE(send(room::kRollback, 1).empty());
  EXPECT_TRUE(r.in_group());
  for (uint8_t k = 1; k <= 7; ++k) EXPECT_TRUE(send(k, 1).empty());
  EXPECT_TRUE(r.on_ds(Bytes{200, 0}, net.now_us).empty());  // does not decode
  o = send(room::kRollback, 0);
  EXPECT_FALSE(r.in_group());
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(ds::decode(std::get<out::Ds>(o[0]).bytes)->kind, room::kJoinRequest);
}

TEST_F(RoomTest, GroupInfoThatCannotBeJoined) {
  Room& r = net.room(2);
  (void)r.on_ds(*ds::encode(room::kReset, 0, {}), net.now_us);
  ASSERT_FALSE(r.in_group());
  Outs o = r.on_ds(*ds::encode(room::kJoinAnswer, 4, Bytes{1, 2, 3}), net.now_us);
  ASSERT_EQ(o.size(), 2u);
  auto m = ds::decode(std::get<out::Ds>(o[0]).bytes);
  EXPECT_EQ(m->kind, room::kJoinFailed);
  EXPECT_EQ(m->epoch, 4u);
  EXPECT_EQ(std::get<out::Notice>(o[1]).code, room::Notice::InvalidKey);
  EXPECT_EQ(std::get<out::Notice>(o[1]).detail, "group info");
}

#ifdef QV_TEST_SEAMS
// A fault inside either handler of peer input is contained: one warning in the log,
// the notice, a fresh join request after dropping the group, and the count back at 0.
TEST_F(RoomTest, FaultWhileHandlingThePeerIsContained) {
  struct Case {
    const char* name;
    std::function<Outs(Room&)> feed;
  };
  const Case kCases[] = {
      {"ds", [&](Room& r) { return r.on_ds(*ds::encode(room::kDsCommit, 1, Bytes{1}), net.now_us); }},
      {"app",
       [&](Room& r) {
         return r.on_app(Bytes{0, 0, 0, 1, 9, 9, 9}, net.now_us);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!net.room(2).in_group()) net.resume(2);
    ASSERT_TRUE(net.room(2).in_group());
    std::vector<std::string> logged;
    auto old_sink =
        qv_base::log::set_sink([&](qv_base::log::Level level, std::string_view target, std::string_view m) {
          if (level == qv_base::log::Level::kWarn) logged.push_back(std::string(target) + " " + std::string(m));
        });
    Room& r = net.room(2);
    r.fault_next_for_testing = true;
    Outs o = c.feed(r);
    qv_base::log::set_sink(old_sink);
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(std::get<out::Notice>(o[0]).code, room::Notice::Ignored);
    EXPECT_EQ(ds::decode(std::get<out::Ds>(o[1]).bytes)->kind, room::kJoinRequest);
    EXPECT_EQ(r.state(), "joining");
    EXPECT_EQ(room::peer_input_depth(), 0);
    EXPECT_EQ(logged, std::vector<std::string>{"QuorvelSession e2e: contained a panic on peer input"});
  }
}
#endif

TEST(Room, RejoinBacksOff) {
  Net net;
  net.add(1, 11);
  net.at(1).connected = false;
  net.resume(1);
  ASSERT_EQ(net.at(1).sent_ds.size(), 1u);
  // Waits of 0.5 s, 1 s, 2 s and 2 s, each plus up to 699 ms.
  for (int64_t wait_ms : {500, 1000, 2000, 2000}) {
    const size_t sent = net.at(1).sent_ds.size();
    const int64_t t0 = net.now_us;
    net.now_us = t0 + (wait_ms - 1) * 1000;
    net.tick_all();
    EXPECT_EQ(net.at(1).sent_ds.size(), sent) << wait_ms;
    net.now_us = t0 + (wait_ms + 699) * 1000;
    net.tick_all();
    EXPECT_EQ(net.at(1).sent_ds.size(), sent + 1) << wait_ms;
  }
}

TEST(Room, TicketForAnotherDeviceIsRefused) {
  const Device a = device(11, 1);
  room::Config c{
      .sid = "s-1", .site_keys = site_keys(), .app_version = "qv-test", .device_id = a.id.did, .uid = 11};
  auto r = Room::make(std::move(c), DeviceKey::from_seed(seed_of(99)), ticket_for(a));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, E2eError::Kind::Rejected);
}

// ---- crash breadcrumb ----

// The commit peer 3 sends to join while peer 2 hears nothing: peer 2 is left at epoch 1.
Bytes join_unheard(Net& net) {
  net.at(2).connected = false;
  net.add(3, 13);
  net.resume(3);
  EXPECT_TRUE(net.room(3).in_group());
  for (const Bytes& m : net.at(3).sent_ds) {
    auto d = ds::decode(m);
    if (d && d->kind == room::kCommit) return Bytes(d->payload.begin(), d->payload.end());
  }
  ADD_FAILURE() << "no commit";
  return {};
}

// A member whose own join still waits for the service hears another member's commit: it
// passes it over quietly (no complaint, no notice) and keeps waiting for its own.
TEST_F(RoomTest, CommitWhileTheOwnJoinWaitsIsPassedOver) {
  Net::Node& waiting = net.add(4, 14);
  waiting.connected = false;  // its messages are carried by hand below
  for (auto& o : net.room(4).resume(std::nullopt, false, net.now_us)) {
    const auto* d = std::get_if<out::Ds>(&o);
    if (!d) continue;
    for (auto& answer : net.ds.on_message(4, d->bytes)) {
      if (answer.to && *answer.to != 4) continue;
      net.room(4).on_ds(answer.bytes, net.now_us);  // its join commit never reaches the service
    }
  }
  ASSERT_FALSE(net.room(4).in_group());
  ASSERT_TRUE(net.room(4).member().joining());  // its own commit is out, unconfirmed
  const std::string state = net.room(4).state();

  // Peer 5 joins the room in the meantime.
  net.add(5, 15);
  net.resume(5);
  ASSERT_TRUE(net.room(5).in_group());
  std::optional<Bytes> commit;
  for (const Bytes& m : net.at(5).sent_ds)
    if (auto d = ds::decode(m); d && d->kind == room::kCommit)
      commit = Bytes(d->payload.begin(), d->payload.end());
  ASSERT_TRUE(commit);

  const Outs outs = net.room(4).on_ds(*ds::encode(room::kDsCommit, *net.room(5).epoch() - 1, *commit), net.now_us);
  EXPECT_TRUE(outs.empty());
  EXPECT_EQ(net.room(4).state(), state);
  EXPECT_FALSE(net.room(4).in_group());
  EXPECT_TRUE(net.room(4).member().joining());  // still waiting for its own
}

TEST_F(RoomTest, LeftOverBreadcrumbRefusesTheCommitThatCrashedUs) {
  struct Case {
    const char* name;
    std::string crumb_sid;
    bool refused;
  };
  for (const Case& c : {Case{"same_session", "s-1", true}, Case{"other_session", "s-2", false}}) {
    SCOPED_TRACE(c.name);
    Net net;
    net.add(1, 11);
    net.add(2, 12);
    net.resume(1);
    net.resume(2);
    ASSERT_EQ(net.room(2).epoch(), 1u);
    const Bytes commit = join_unheard(net);
    TempDir dir;
    guard::Breadcrumb(dir.path("e2e-breadcrumb.json")).enter(c.crumb_sid, 1, 0, commit);
    net.room(2).set_breadcrumb(dir.path("e2e-breadcrumb.json"));
    EXPECT_FALSE(std::filesystem::exists(dir.path("e2e-breadcrumb.json")));

    const auto outs = net.room(2).on_ds(*ds::encode(room::kDsCommit, 1, commit), net.now_us);
    if (c.refused) {
      ASSERT_EQ(outs.size(), 1u);
      const auto* d = std::get_if<out::Ds>(&outs[0]);
      ASSERT_TRUE(d);
      const auto m = ds::decode(d->bytes);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->kind, room::kComplaint);
      EXPECT_EQ(m->epoch, 1u);
      EXPECT_EQ(qv_base::as_text(m->payload), "crashed us before");
      EXPECT_EQ(net.room(2).epoch(), 1u);
    } else {
      EXPECT_EQ(net.room(2).epoch(), 2u);
    }
    // Processing that returns leaves no breadcrumb behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path("e2e-breadcrumb.json")));
  }
}

// ---- evidence (door rooms) ----

TEST(Room, DoorRoomKeepsEvidenceAboutTheNamedMember) {
  Net net;
  net.add(1, 11, {}, true);
  net.add(2, 12);
  net.resume(1);
  net.resume(2);
  net.present_all();
  ASSERT_TRUE(net.room(1).keeps_evidence());
  EXPECT_FALSE(net.room(2).keeps_evidence());
  EXPECT_FALSE(net.room(2).evidence_bundle(11));
  EXPECT_FALSE(net.room(1).evidence_bundle(11));  // ourselves
  EXPECT_FALSE(net.room(1).evidence_bundle(99));  // nobody
  auto empty = net.room(1).evidence_bundle(12);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->frames.empty());

  const Bytes aad{1, 2, 3};
  for (int i = 0; i < 3; ++i) {
    const auto got = net.open(1, 12, net.seal(2, "evidence", aad), aad);
    ASSERT_TRUE(got) << kind_name(got.error().kind) << " " << got.error().text;
    EXPECT_EQ(*got, "evidence");
  }
  net.now_us += 300'000;
  net.tick_all();  // peer 2's manifest reaches peer 1
  const auto b = net.room(1).evidence_bundle(12);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->frames.size(), 3u);
  EXPECT_EQ(b->frames[0].meta, b64::enc(aad));
  EXPECT_EQ(b->manifests.size(), 1u);
  EXPECT_EQ(b->slots.size(), 1u);
  EXPECT_EQ(b->key.size(), 43u);
  EXPECT_FALSE(b->ticket.empty());

  net.now_us += 42'000'001;
  net.tick_all();
  const auto later = net.room(1).evidence_bundle(12);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->frames.empty());
  EXPECT_TRUE(later->slots.empty());
}

// ---- the DAW plug-in's streams ----

TEST_F(RoomTest, ExternalFramesAndInstances) {
  const auto keys = net.room(1).daw_keys();
  ASSERT_TRUE(keys);
  ASSERT_FALSE(keys->secrets.empty());
  EXPECT_EQ(keys->secrets[0].first, 1u);

  // A frame from a leaf nobody holds, or our own, is forged without asking the verifier.
  const auto own_leaf = *net.room(1).member().own_leaf();
  const uint32_t own_kid = schedule::Kid::make(1, uint8_t(own_leaf), 1, 5).value;
  EXPECT_EQ(net.room(1).check_external(own_kid, 0, {}, net.now_us).first, 2);
  EXPECT_EQ(net.room(1).check_external(schedule::Kid::make(1, 77, 1, 5).value, 0, {}, net.now_us).first, 2);

  // Instances run out at 4095 for the epoch.
  Room& r = net.room(2);
  std::optional<uint16_t> last;
  for (int i = 0; i < 4095; ++i) {
    auto n = r.take_instance();
    if (!n) break;
    last = n;
  }
  EXPECT_EQ(last, 4095);
  EXPECT_FALSE(r.take_instance());
}

}  // namespace
}  // namespace qv_e2e::testing
