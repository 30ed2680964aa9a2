#include "qv_engine/e2e/e2e_link.hpp"
#include "qv_engine/e2e/session_port.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include "qv_e2e/ds.hpp"
#include "qv_e2e/member_fixture.hpp"
#include "qv_engine/proto/proto.hpp"
#include "testkit/ds.hpp"

namespace qv_engine::e2e_link {
namespace {

namespace room = qv_e2e::room;
using qv_e2e::testing::Device;
using qv_e2e::testing::device;
using qv_e2e::testing::seed_of;
using qv_e2e::testing::site_keys;
using qv_e2e::testing::ticket_for;

class FakeApi : public E2eApi {
 public:
  std::optional<E2eGrant> grant() override {
    std::lock_guard lock(mutex);
    return grant_;
  }
  std::optional<std::string> ticket() override {
    std::lock_guard lock(mutex);
    ++tickets;
    return fresh_ticket;
  }
  std::optional<std::string> state() override {
    std::lock_guard lock(mutex);
    ++states;
    return fresh_statement;
  }
  void removed(uint64_t uid, uint64_t epoch) override {
    std::lock_guard lock(mutex);
    removals.emplace_back(uid, epoch);
  }
  void set_grant(std::optional<E2eGrant> g) {
    std::lock_guard lock(mutex);
    grant_ = std::move(g);
  }

  std::mutex mutex;
  std::optional<E2eGrant> grant_;
  std::optional<std::string> fresh_ticket;
  std::optional<std::string> fresh_statement;
  int tickets = 0;
  int states = 0;
  std::vector<std::pair<uint64_t, uint64_t>> removals;
};

class FakePins : public Pins {
 public:
  bool pinned(std::string_view sid) override { return sids.contains(std::string(sid)); }
  void pin(std::string_view sid, uint64_t) override { sids.insert(std::string(sid)); }
  std::set<std::string> sids;
};

constexpr std::string_view kE2eWelcome = R"({"t":"welcome","peer":1,"e2e":{}})";
constexpr std::string_view kPlainWelcome = R"({"t":"welcome","peer":1})";

struct Side {
  Device dev;
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::shared_ptr<FakePins> pins = std::make_shared<FakePins>();
  std::shared_ptr<E2eLink> link;
};

Side make_side(uint64_t uid, uint8_t n, const qv_base::Clock& clock, qv_e2e::signed_::SiteKeys keys = site_keys()) {
  Side s{device(uid, n)};
  LinkConfig c;
  c.sid = "s-1";
  c.app_version = "0.4.12";
  c.api = s.api;
  c.pins = s.pins;
  c.device_id = s.dev.id.did;
  c.device_seed = seed_of(uint8_t(n * 7));
  c.clock = &clock;
  c.poll_thread = false;
  s.link = E2eLink::with_keys(std::move(c), std::move(keys));
  return s;
}

uint8_t kind_of(const Bytes& m) { return m.size() > 2 ? m[2] : 0; }
uint8_t flags_of(const Bytes& m) { return m.size() > 3 ? m[3] : 0; }

// The relay between links: stamps the sender's peer id, hands delivery-service
// messages to the service and everything else to the other links.
class Relay {
 public:
  void add(uint32_t peer, Side* side) { sides_[peer] = side; }
  std::vector<Peer> roster() const {
    std::vector<Peer> r;
    for (const auto& [peer, s] : sides_) r.emplace_back(peer, int64_t(s->dev.id.uid));
    return r;
  }
  void welcome(uint32_t peer, std::string_view json = kE2eWelcome) {
    send(peer, sides_.at(peer)->link->on_welcome(json, roster()));
  }
  void send(uint32_t from, std::vector<Bytes> frames) {
    for (auto& f : frames) queue_.emplace_back(from, std::move(f));
    pump();
  }
  void tick_all() {
    for (auto& [peer, s] : sides_) send(peer, s->link->tick());
  }
  // What each link delivered to its session.
  std::map<uint32_t, std::vector<Bytes>> delivered;
  testkit::DeliveryService ds;

 private:
  void pump() {
    while (!queue_.empty()) {
      auto [from, m] = std::move(queue_.front());
      queue_.pop_front();
      qv_base::store_le<uint32_t>(m.data() + 4, from);
      if (kind_of(m) == uint8_t(proto::Kind::kE2eControl)) {
        for (auto& s : ds.on_message(from, Bytes(m.begin() + 20, m.end()))) {
          for (auto& [peer, side] : sides_) {
            if (s.to && *s.to != peer) continue;
            Bytes out(20, 0);
            out[0] = proto::kMagic;
            out[1] = proto::kVersion;
            out[2] = uint8_t(proto::Kind::kE2eControl);
            qv_base::put_bytes(out, s.bytes);
            take(peer, side->link->on_frame(out));
          }
        }
        continue;
      }
      for (auto& [peer, side] : sides_)
        if (peer != from) take(peer, side->link->on_frame(m));
    }
  }
  void take(uint32_t peer, FrameLists lists) {
    for (auto& d : lists.deliver) delivered[peer].push_back(std::move(d));
    for (auto& f : lists.send) queue_.emplace_back(peer, std::move(f));
  }
  std::map<uint32_t, Side*> sides_;
  std::deque<std::pair<uint32_t, Bytes>> queue_;
};

Bytes voice_frame(std::string_view opus, uint32_t seq = 9) {
  Bytes m;
  proto::Header{.send_us = 1234, .peer = 0, .seq = seq, .kind = uint8_t(proto::Kind::kVoice), .flags = 0}.write(m);
  qv_base::put_bytes(m, opus);
  return m;
}

class LinkTest : public ::testing::Test {
 protected:
  qv_base::FakeClock clock;
};

TEST_F(LinkTest, WelcomeDecisionTable) {
  struct Case {
    const char* name;
    bool grant_e2e;
    bool valid_ticket;
    bool pinned;
    bool statement;
    std::string_view welcome;
    Mode expected;
  };
  const Mode on{Mode::Kind::On}, off{Mode::Kind::Off};
  const Mode relay{Mode::Kind::Refused, Refusal::Relay}, ticket{Mode::Kind::Refused, Refusal::Ticket};
  const Case cases[] = {
      {"encrypted and offered", true, true, false, false, kE2eWelcome, on},
      {"relay without e2e", true, true, false, false, kPlainWelcome, relay},
      {"bad ticket", true, false, false, false, kE2eWelcome, ticket},
      {"bad ticket, no e2e", true, false, false, false, kPlainWelcome, ticket},
      {"nobody marks it", false, true, false, false, kPlainWelcome, off},
      {"nobody marks it, bad ticket", false, false, false, false, kE2eWelcome, off},
      {"pinned", false, true, true, false, kPlainWelcome, relay},
      {"pinned, offered", false, true, true, false, kE2eWelcome, on},
      {"statement", false, true, false, true, kE2eWelcome, on},
      {"not json", true, true, false, false, "{", relay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side s = make_side(11, 1, clock);
    const Device other = device(11, 2);
    E2eGrant g{.ticket = ticket_for(c.valid_ticket ? s.dev : other), .statement = std::nullopt, .e2e = c.grant_e2e};
    if (c.statement) g.statement = qv_e2e::testing::statement_text({11});
    s.api->set_grant(g);
    if (c.pinned) s.pins->sids.insert("s-1");
    const auto frames = s.link->on_welcome(c.welcome, {{1, 11}});
    EXPECT_EQ(s.link->mode(), c.expected);
    if (c.expected == on) {
      ASSERT_EQ(frames.size(), 1u);  // the join request
      EXPECT_EQ(kind_of(frames[0]), uint8_t(proto::Kind::kE2eControl));
      EXPECT_TRUE(s.pins->pinned("s-1"));
      EXPECT_EQ(s.link->view().state, "joining");
    } else {
      EXPECT_TRUE(frames.empty());
    }
    if (c.expected.kind == Mode::Kind::Refused) {
      EXPECT_EQ(s.link->view().state, "refused");
      EXPECT_EQ(s.link->view().refusal, refusal_text(c.expected.reason));
    }
  }
}

TEST_F(LinkTest, NoSiteKeysRefuses) {
  Side s = make_side(11, 1, clock, qv_e2e::signed_::SiteKeys{});
  s.api->set_grant(E2eGrant{.ticket = ticket_for(s.dev), .statement = {}, .e2e = true});
  (void)s.link->on_welcome(kE2eWelcome, {});
  EXPECT_EQ(s.link->mode(), (Mode{Mode::Kind::Refused, Refusal::NoSiteKeys}));
}

TEST_F(LinkTest, NoDowngradeOnceEncrypted) {
  Side s = make_side(11, 1, clock);
  s.api->set_grant(E2eGrant{.ticket = ticket_for(s.dev), .statement = {}, .e2e = true});
  ASSERT_FALSE(s.link->on_welcome(kE2eWelcome, {}).empty());
  ASSERT_EQ(s.link->mode().kind, Mode::Kind::On);
  // The grant no longer marks the session, the relay offers no encryption: still no clear.
  s.api->set_grant(E2eGrant{.ticket = ticket_for(s.dev), .statement = {}, .e2e = false});
  EXPECT_TRUE(s.link->on_welcome(kPlainWelcome, {}).empty());
  EXPECT_EQ(s.link->mode(), (Mode{Mode::Kind::Refused, Refusal::Relay}));
  EXPECT_FALSE(s.link->is_plain());
  EXPECT_FALSE(s.link->protect_voice(voice_frame("x")));
  EXPECT_FALSE(s.link->protect_appdata(Bytes{0, 0, 0, 0, 1}));
  // A later welcome that qualifies turns it on again with a new room.
  EXPECT_FALSE(s.link->on_welcome(kE2eWelcome, {}).empty());
  EXPECT_EQ(s.link->mode().kind, Mode::Kind::On);
}

TEST_F(LinkTest, TicketDeviceAndUserChecks) {
  const auto with_did = [](const Device& d, std::string did, uint64_t uid) {
    auto j = qv_e2e::testing::ticket_json();
    j["uid"] = uid;
    j["dev"] = qv_e2e::testing::fingerprint(d.key.public_key());
    j["did"] = did;
    return qv_e2e::testing::sign_json(qv_e2e::signed_::kTicketLabel, j);
  };
  Side probe = make_side(7, 1, clock);
  const Device& d = probe.dev;
  std::array<uint8_t, 17> seventeen{};
  std::copy(d.id.did.begin(), d.id.did.end(), seventeen.begin());
  std::array<uint8_t, 16> other = d.id.did;
  other[0] ^= 1;
  std::string std_alphabet = qv_e2e::b64::enc(d.id.did);
  for (auto& ch : std_alphabet) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  const std::string refused[] = {
      with_did(d, qv_e2e::b64::enc(std::span(d.id.did).first(15)), 7),
      with_did(d, qv_e2e::b64::enc(seventeen), 7),
      with_did(d, qv_e2e::b64::enc(other), 7),
  };
  for (const auto& t : refused) {
    Side s = make_side(7, 1, clock);
    s.api->set_grant(E2eGrant{.ticket = t, .statement = {}, .e2e = true});
    (void)s.link->on_welcome(kE2eWelcome, {});
    EXPECT_EQ(s.link->mode(), (Mode{Mode::Kind::Refused, Refusal::Ticket}));
  }
  if (std_alphabet != qv_e2e::b64::enc(d.id.did)) {
    Side s = make_side(7, 1, clock);
    s.api->set_grant(E2eGrant{.ticket = with_did(d, std_alphabet, 7), .statement = {}, .e2e = true});
    (void)s.link->on_welcome(kE2eWelcome, {});
    EXPECT_EQ(s.link->mode(), (Mode{Mode::Kind::Refused, Refusal::Ticket}));
  }

  // The first acceptable ticket sets the uid; a ticket for another uid is refused later.
  Side s = make_side(7, 1, clock);
  s.api->set_grant(E2eGrant{.ticket = with_did(d, qv_e2e::b64::enc(d.id.did), 7), .statement = {}, .e2e = true});
  (void)s.link->on_welcome(kE2eWelcome, {});
  EXPECT_EQ(s.link->uid(), 7u);
  EXPECT_EQ(s.link->mode().kind, Mode::Kind::On);
  s.api->set_grant(E2eGrant{.ticket = with_did(d, qv_e2e::b64::enc(d.id.did), 8), .statement = {}, .e2e = true});
  (void)s.link->on_welcome(kE2eWelcome, {});
  EXPECT_EQ(s.link->mode(), (Mode{Mode::Kind::Refused, Refusal::Relay}));  // never back to the clear
  EXPECT_EQ(s.link->uid(), 7u);
}

TEST_F(LinkTest, PlainSessionPassesEverything) {
  Side s = make_side(11, 1, clock);
  (void)s.link->on_welcome(kPlainWelcome, {});
  ASSERT_TRUE(s.link->is_plain());
  EXPECT_TRUE(s.link->on_frame(Bytes(19, 0x4D)).deliver.empty());
  const Bytes screen = [] {
    Bytes m;
    proto::Header{.kind = uint8_t(proto::Kind::kScreen)}.write(m);
    m.push_back(1);
    return m;
  }();
  auto lists = s.link->on_frame(screen);
  ASSERT_EQ(lists.deliver.size(), 1u);
  EXPECT_EQ(lists.deliver[0], screen);
  const Bytes v = voice_frame("opus");
  EXPECT_EQ(s.link->protect_voice(v), v);
  const auto app = s.link->protect_appdata(Bytes{1, 2, 3, 4, 5});
  ASSERT_TRUE(app);
  EXPECT_EQ(kind_of(*app), uint8_t(proto::Kind::kAppData));
  EXPECT_EQ(flags_of(*app), 0);
  EXPECT_EQ(s.link->view().state, "off");
}

// Two links in one encrypted room, a third that never joins.
class TwoLinks : public LinkTest {
 protected:
  void SetUp() override {
    a.emplace(make_side(11, 1, clock));
    b.emplace(make_side(12, 2, clock));
    for (Side* s : {&*a, &*b}) s->api->set_grant(E2eGrant{.ticket = ticket_for(s->dev), .statement = {}, .e2e = true});
    relay.add(1, &*a);
    relay.add(2, &*b);
    relay.welcome(1);
    relay.welcome(2);
    ASSERT_EQ(a->link->view().state, "encrypted");
    ASSERT_EQ(b->link->view().state, "encrypted");
  }
  std::optional<Side> a, b;
  Relay relay;
};

TEST_F(TwoLinks, AgreeAndCarryVoiceAndAppData) {
  const E2eView va = a->link->view(), vb = b->link->view();
  EXPECT_EQ(va.epoch, 1u);
  EXPECT_EQ(vb.epoch, 1u);
  EXPECT_EQ(va.code, vb.code);
  EXPECT_EQ(va.code.size(), 19u);
  ASSERT_EQ(va.members.size(), 2u);
  EXPECT_EQ(va.members[0], (E2eView::Member{11, 1, "0.4.12"}));

  const auto sealed = a->link->protect_voice(voice_frame("opus-bytes"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(flags_of(*sealed) & proto::kFlagSealed, proto::kFlagSealed);
  relay.send(1, {*sealed});
  ASSERT_EQ(relay.delivered[2].size(), 1u);
  const Bytes& got = relay.delivered[2][0];
  const auto h = proto::Header::parse(got);
  EXPECT_EQ(h->peer, 1u);
  EXPECT_EQ(h->seq, 9u);
  EXPECT_EQ(h->flags & proto::kFlagSealed, 0);
  EXPECT_EQ(std::string(got.begin() + 20, got.end()), "opus-bytes");

  const auto app = b->link->protect_appdata(Bytes{0, 0, 0, 5, 'h', 'i'});
  ASSERT_TRUE(app);
  EXPECT_EQ(flags_of(*app), proto::kFlagSealed);
  relay.send(2, {*app});
  ASSERT_EQ(relay.delivered[1].size(), 1u);
  const Bytes& data = relay.delivered[1][0];
  EXPECT_EQ(proto::Header::parse(data)->peer, 2u);
  EXPECT_EQ(Bytes(data.begin() + 20, data.end()), (Bytes{0, 0, 0, 5, 'h', 'i'}));

  // Unprotected voice and other kinds are dropped in an encrypted session.
  EXPECT_TRUE(b->link->on_frame(voice_frame("clear")).deliver.empty());
  Bytes screen;
  proto::Header{.kind = uint8_t(proto::Kind::kScreen)}.write(screen);
  EXPECT_TRUE(b->link->on_frame(screen).deliver.empty());

  // The recording flag reaches the other member's view.
  const auto rec = a->link->send_rec(true);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(flags_of(rec[0]), proto::kFlagSealed);
  relay.send(1, rec);
  EXPECT_EQ(b->link->view().recording, (std::vector<uint64_t>{11}));
}

// The session's port over a link: a lost outgoing message makes the next step tell the
// room the recording flag again, once; nothing is added before a flag was told.
TEST_F(TwoLinks, PortRetellsTheRecordingFlagAfterALostMessage) {
  const auto port = session_port(a->link);
  const size_t idle = port->tick().size();
  port->outgoing_lost(1);
  EXPECT_EQ(port->tick().size(), idle);  // no flag told yet

  relay.send(1, port->send_rec(true));
  relay.send(1, port->tick());
  const size_t plain = port->tick().size();
  port->outgoing_lost(2);
  std::vector<Bytes> again = port->tick();
  ASSERT_EQ(again.size(), plain + 1);
  EXPECT_EQ(flags_of(again.back()), proto::kFlagSealed);
  relay.send(1, again);
  EXPECT_EQ(b->link->view().recording, (std::vector<uint64_t>{11}));
  EXPECT_EQ(port->tick().size(), plain);  // told once

  // The flag told again is the last one: off.
  relay.send(1, port->send_rec(false));
  port->outgoing_lost(1);
  relay.send(1, port->tick());
  EXPECT_TRUE(b->link->view().recording.empty());
}

TEST_F(TwoLinks, ForgedOrReplayedVoiceIsDropped) {
  const auto sealed = a->link->protect_voice(voice_frame("opus"));
  ASSERT_TRUE(sealed);
  Bytes forged = *sealed;
  forged.back() ^= 0x40;
  relay.send(1, {forged});
  EXPECT_TRUE(relay.delivered[2].empty());
  // The header is authenticated too (except the peer id the relay rewrites).
  Bytes reseq = *sealed;
  reseq[8] ^= 1;
  relay.send(1, {reseq});
  EXPECT_TRUE(relay.delivered[2].empty());
  relay.send(1, {*sealed});
  EXPECT_EQ(relay.delivered[2].size(), 1u);
  relay.send(1, {*sealed});  // replayed
  EXPECT_EQ(relay.delivered[2].size(), 1u);
}

TEST_F(TwoLinks, ThirdJoinsIsRemovedAndOutsiderHearsNothing) {
  Side c = make_side(13, 3, clock);
  c.api->set_grant(E2eGrant{.ticket = ticket_for(c.dev), .statement = {}, .e2e = true});
  relay.add(3, &c);
  relay.welcome(3);
  for (Side* s : {&*a, &*b}) s->link->on_peers(relay.roster());
  ASSERT_EQ(c.link->view().state, "encrypted");
  EXPECT_EQ(a->link->view().epoch, 2u);
  EXPECT_EQ(c.link->view().code, a->link->view().code);

  // The service's statement leaves uid 13 out; the room removes it.
  a->api->fresh_statement = qv_e2e::testing::statement_text({11, 12});
  auto poller = E2eLink::make_poller(a->link);
  ASSERT_TRUE(E2eLink::poll_once(a->link, *poller, clock.now_us()));
  EXPECT_EQ(a->api->states, 1);
  relay.tick_all();
  clock.advance_ms(250);
  relay.tick_all();
  EXPECT_EQ(a->link->view().epoch, 3u);
  EXPECT_EQ(b->link->view().epoch, 3u);
  EXPECT_EQ(c.link->view().state, "joining");
  EXPECT_EQ(c.link->view().warning, room::notice_text(room::Notice::Removed));
  // The removal is reported to the service by the poll thread.
  ASSERT_TRUE(E2eLink::poll_once(a->link, *poller, clock.now_us()));
  EXPECT_EQ(a->api->removals, (std::vector<std::pair<uint64_t, uint64_t>>{{13, 3}}));

  const size_t before = relay.delivered[3].size();
  relay.send(1, {*a->link->protect_voice(voice_frame("after"))});
  EXPECT_EQ(relay.delivered[2].size(), 1u);
  EXPECT_EQ(relay.delivered[3].size(), before);
}

TEST_F(LinkTest, PollerFetchesOnlyWhenWanted) {
  Side s = make_side(11, 1, clock);
  auto poller = E2eLink::make_poller(s.link);
  // Unset mode, no grant flag, no pin: nothing is fetched.
  clock.advance_ms(500);
  ASSERT_TRUE(E2eLink::poll_once(s.link, *poller, clock.now_us()));
  EXPECT_EQ(s.api->states, 0);
  s.api->set_grant(E2eGrant{.ticket = {}, .statement = {}, .e2e = true});
  // The statement timer was reset by the last wake-up: the next fetch is 30 s later.
  clock.advance_ms(29'000);
  ASSERT_TRUE(E2eLink::poll_once(s.link, *poller, clock.now_us()));
  EXPECT_EQ(s.api->states, 0);
  clock.advance_ms(1'000);
  ASSERT_TRUE(E2eLink::poll_once(s.link, *poller, clock.now_us()));
  EXPECT_EQ(s.api->states, 1);
  EXPECT_EQ(s.api->tickets, 0);
  clock.advance_ms(600'000 - 30'500);
  ASSERT_TRUE(E2eLink::poll_once(s.link, *poller, clock.now_us()));
  EXPECT_EQ(s.api->tickets, 1);
  EXPECT_EQ(s.api->states, 2);
  std::weak_ptr<E2eLink> weak = s.link;
  s.link.reset();
  EXPECT_FALSE(E2eLink::poll_once(weak, *poller, clock.now_us()));
}

TEST_F(LinkTest, PollThreadEndsWhenTheLinkGoes) {
  auto api = std::make_shared<FakeApi>();
  LinkConfig c;
  c.sid = "s-1";
  c.api = api;
  std::weak_ptr<E2eLink> weak;
  {
    auto link = E2eLink::with_keys(std::move(c), site_keys());
    weak = link;
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace qv_engine::e2e_link
