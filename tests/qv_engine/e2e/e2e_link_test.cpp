/*
 * Exercises E2eLink, the piece that decides whether a session is encrypted and then seals, opens
 * and reports its traffic. A Side bundles one link with a test device, a scripted service and an
 * in-memory pin store, and the Relay carries frames between sides in one thread until no link has
 * anything left to send. Links made by make_side run on a fake clock with no poll thread, so a
 * test advances time and calls tick or poll_once itself, in that order. A grant has to be set
 * before the welcome that reads it. Later parts cover the plug-in's watchers, the evidence bundle
 * and a file-backed pin store.
 */
#include "qv_engine/e2e/e2e_link.hpp"
#include "qv_engine/e2e/session_port.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <nlohmann/json.hpp>
#include <map>
#include <set>

#include "base/b64.hpp"
#include "qv_e2e/b64.hpp"
#include "qv_e2e/ds.hpp"
#include "qv_e2e/manifest.hpp"
#include "qv_e2e/member_fixture.hpp"
#include "qv_e2e/bundle.hpp"
#include "qv_engine/proto/proto.hpp"
#include "testkit/ds.hpp"
#include "qv_engine/e2e/file_pins.hpp"
#include "qv_engine/e2e/watch_fixture.hpp"
#include "temp_dir.hpp"
#include "thread_names.hpp"
#include "testkit/watch_client.hpp"

namespace qv_engine::e2e_link {
namespace {

namespace room = qv_e2e::room;
using qv_e2e::testing::Device;
using qv_e2e::testing::device;
using qv_e2e::testing::open_with_slot_key;
using qv_e2e::testing::seed_of;
using qv_e2e::testing::site_keys;
using qv_e2e::testing::ticket_for;
using qv_e2e::testing::vouched_for;
using Json = nlohmann::json;

// Answers from fields the test fills in and counts what the link asks for. The lock is there
// because a link with its own poll thread calls these methods from that thread; tests that drive
// poll_once by hand read and write the fields directly.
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
  // Kept in call order as (uid, epoch) pairs, so a test can compare the whole list and would
  // notice a removal reported twice.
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

// Has no lock, so it suits links that are driven from the test's own thread. The second argument
// of pin is ignored.
class FakePins : public Pins {
 public:
  bool pinned(std::string_view sid) override { return sids.contains(std::string(sid)); }
  void pin(std::string_view sid, uint64_t) override { sids.insert(std::string(sid)); }
  std::set<std::string> sids;
};

// The two texts differ in the "e2e" member alone. An empty object is enough to count as the relay
// offering encryption.
constexpr std::string_view kE2eWelcome = R"({"t":"welcome","peer":1,"e2e":{}})";
constexpr std::string_view kPlainWelcome = R"({"t":"welcome","peer":1})";

// The api and pins are shared with the link's config, so a test can change the service's answers
// or plant a pin after the link has been built.
struct Side {
  Device dev;
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::shared_ptr<FakePins> pins = std::make_shared<FakePins>();
  std::shared_ptr<E2eLink> link;
};

// Builds a link for device n of user uid. The clock is passed by address, so it has to outlive the
// link; the fixture's member does. Passing empty site keys or door = true gives the variants some
// tests need.
Side make_side(uint64_t uid, uint8_t n, const qv_base::Clock& clock, qv_e2e::signed_::SiteKeys keys = site_keys(),
               bool door = false) {
  // Fills in the device and leaves api and pins to their default initializers; link stays null
  // until the config is complete.
  Side s{device(uid, n)};
  LinkConfig c;
  c.door = door;
  c.sid = "s-1";
  c.app_version = "0.4.12";
  c.api = s.api;
  c.pins = s.pins;
  c.device_id = s.dev.id.did;
  c.device_seed = seed_of(uint8_t(n * 7));
  c.clock = &clock;
  // With no thread of its own the link fetches nothing by itself, so counts of service calls
  // depend on poll_once calls and the fake clock, not on scheduling.
  c.poll_thread = false;
  s.link = E2eLink::with_keys(std::move(c), std::move(keys));
  return s;
}

// The kind is byte 2 of the header and the flags are byte 3. A message too short to hold the byte
// reads as 0 instead of running past the end.
uint8_t kind_of(const Bytes& m) { return m.size() > 2 ? m[2] : 0; }
uint8_t flags_of(const Bytes& m) { return m.size() > 3 ? m[3] : 0; }

// The relay between links: stamps the sender's peer id, hands delivery-service
// messages to the service and everything else to the other links.
class Relay {
 public:
  // Keeps the pointer, so the side has to stay alive for as long as frames are pumped. Adding the
  // same peer id again replaces the earlier side.
  void add(uint32_t peer, Side* side) { sides_[peer] = side; }
  // The map orders the list by peer id. It has whoever was added so far, so a side welcomed early
  // gets a shorter roster than one welcomed later.
  std::vector<Peer> roster() const {
    std::vector<Peer> r;
    for (const auto& [peer, s] : sides_) r.emplace_back(peer, int64_t(s->dev.id.uid));
    return r;
  }
  // Pumps whatever the link answers, so the whole join exchange has run by the time this returns
  // and the test can look at the state at once.
  void welcome(uint32_t peer, std::string_view json = kE2eWelcome) {
    send(peer, sides_.at(peer)->link->on_welcome(Json::parse(json), roster()));
  }
  void send(uint32_t from, std::vector<Bytes> frames) {
    for (auto& f : frames) queue_.emplace_back(from, std::move(f));
    pump();
  }
  // Sides tick in order of peer id, and the frames of one side are fully delivered before the next
  // one ticks. A later side therefore already acts on what an earlier one sent in the same round.
  void tick_all() {
    for (auto& [peer, s] : sides_) send(peer, s->link->tick());
  }
  // What each link delivered to its session.
  std::map<uint32_t, std::vector<Bytes>> delivered;
  // Holds the room's delivery state for the whole test, so joins and changes build on each other
  // across calls.
  testkit::DeliveryService ds;

 private:
  // First in, first out. The take calls append answers to the same queue, so the loop also carries
  // replies to replies and ends when no link produces more.
  void pump() {
    while (!queue_.empty()) {
      // The message is moved out before pop_front destroys the element, and it is a separate value
      // while take adds to the queue.
      auto [from, m] = std::move(queue_.front());
      queue_.pop_front();
      // Overwrites bytes 4 to 7 with the true sender, whatever the link wrote there. The message
      // must hold at least those eight bytes.
      qv_base::store_le<uint32_t>(m.data() + 4, from);
      if (kind_of(m) == uint8_t(proto::Kind::kE2eControl)) {
        // The service gets the body without the 20-byte header. What it sends back is a bare body
        // too, so a fresh control header is put in front below.
        for (auto& s : ds.on_message(from, Bytes(m.begin() + 20, m.end()))) {
          for (auto& [peer, side] : sides_) {
            // A message without an addressee goes to every side, the sender included, because a
            // member has to see its own change come back from the service.
            if (s.to && *s.to != peer) continue;
            // The remaining header bytes stay zero, so a message from the service carries peer id
            // 0 and not that of the side that caused it.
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
      // Voice, app data and the rest are not echoed to their sender.
      for (auto& [peer, side] : sides_)
        if (peer != from) take(peer, side->link->on_frame(m));
    }
  }
  // Splits a link's result: cleartext for its session is recorded under the receiving peer, and
  // frames to send go back on the queue as coming from that peer.
  void take(uint32_t peer, FrameLists lists) {
    for (auto& d : lists.deliver) delivered[peer].push_back(std::move(d));
    for (auto& f : lists.send) queue_.emplace_back(peer, std::move(f));
  }
  std::map<uint32_t, Side*> sides_;
  std::deque<std::pair<uint32_t, Bytes>> queue_;
};

// Builds a cleartext voice message, header first. The peer id is left at 0 since the relay stamps
// it, which is how a test can tell that the stamp arrived.
Bytes voice_frame(std::string_view opus, uint32_t seq = 9) {
  Bytes m;
  proto::Header{.send_us = 1234, .peer = 0, .seq = seq, .kind = uint8_t(proto::Kind::kVoice), .flags = 0}.write(m);
  qv_base::put_bytes(m, opus);
  return m;
}

class LinkTest : public ::testing::Test {
 protected:
  // Declared in the base fixture, so it is destroyed after the links that hold its address.
  qv_base::FakeClock clock;
};

// A session counts as marked for encryption if the grant says so, if its id is pinned or if the
// statement names the user. Unmarked sessions stay in the clear even with a bad ticket and a relay
// that offers encryption. For marked ones a bad ticket is reported ahead of a relay that lacks the
// offer, as the fourth row shows.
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
    // Same user, different device: the bad ticket is well formed and fails on the device it names,
    // not on its uid.
    const Device other = device(11, 2);
    E2eGrant g{
        .ticket = ticket_for(c.valid_ticket ? s.dev : other), .statement = std::nullopt, .e2e = c.grant_e2e};
    if (c.statement) g.statement = qv_e2e::testing::statement_text({11});
    s.api->set_grant(g);
    if (c.pinned) s.pins->sids.insert("s-1");
    // With exceptions off, the broken text "{" becomes a discarded value that the link has to take
    // as a welcome without an offer.
    const auto frames = s.link->on_welcome(Json::parse(c.welcome, nullptr, false), {{1, 11}});
    EXPECT_EQ(s.link->mode(), c.expected);
    if (c.expected == on) {
      ASSERT_EQ(frames.size(), 1u);  // the join request
      EXPECT_EQ(kind_of(frames[0]), uint8_t(proto::Kind::kE2eControl));
      // Turning encryption on also pins the session, so a later grant that no longer marks it
      // cannot bring it back to the clear.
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

// The ticket and the offer are both fine here. With no key to check the ticket against, the link
// refuses with a reason of its own and does not fall back to the clear.
TEST_F(LinkTest, NoSiteKeysRefuses) {
  Side s = make_side(11, 1, clock, qv_e2e::signed_::SiteKeys{});
  s.api->set_grant(E2eGrant{.ticket = ticket_for(s.dev), .statement = {}, .e2e = true});
  (void)s.link->on_welcome(Json::parse(kE2eWelcome), {});
  EXPECT_EQ(s.link->mode(), (Mode{Mode::Kind::Refused, Refusal::NoSiteKeys}));
}

// Once a link has been encrypted it may move between On and Refused but not to Off, whatever the
// service and the relay say afterwards.
TEST_F(LinkTest, NoDowngradeOnceEncrypted) {
  Side s = make_side(11, 1, clock);
  s.api->set_grant(E2eGrant{.ticket = ticket_for(s.dev), .statement = {}, .e2e = true});
  ASSERT_FALSE(s.link->on_welcome(Json::parse(kE2eWelcome), {}).empty());
  ASSERT_EQ(s.link->mode().kind, Mode::Kind::On);
  // The grant no longer marks the session, the relay offers no encryption: still no clear.
  s.api->set_grant(E2eGrant{.ticket = ticket_for(s.dev), .statement = {}, .e2e = false});
  EXPECT_TRUE(s.link->on_welcome(Json::parse(kPlainWelcome), {}).empty());
  EXPECT_EQ(s.link->mode(), (Mode{Mode::Kind::Refused, Refusal::Relay}));
  EXPECT_FALSE(s.link->is_plain());
  // In the refused state the protect calls return nothing at all, so the caller has no frame it
  // could send in the clear by mistake.
  EXPECT_FALSE(s.link->protect_voice(voice_frame("x")));
  EXPECT_FALSE(s.link->protect_appdata(Bytes{0, 0, 0, 0, 1}));
  // A later welcome that qualifies turns it on again with a new room.
  EXPECT_FALSE(s.link->on_welcome(Json::parse(kE2eWelcome), {}).empty());
  EXPECT_EQ(s.link->mode().kind, Mode::Kind::On);
}

TEST_F(LinkTest, TicketDeviceAndUserChecks) {
  // Signs a ticket in which the uid and the device id text vary while the key fingerprint stays
  // that of the device. The signature is good each time, so a refusal comes from the field under
  // test.
  const auto with_did = [](const Device& d, std::string did, uint64_t uid) {
    auto j = qv_e2e::testing::ticket_json();
    j["uid"] = uid;
    j["dev"] = qv_e2e::testing::fingerprint(d.key.public_key());
    j["did"] = did;
    return qv_e2e::testing::sign_json(qv_e2e::signed_::kTicketLabel, j);
  };
  Side probe = make_side(7, 1, clock);
  const Device& d = probe.dev;
  // The 16 bytes of the device id followed by a zero. With the 15-byte prefix and the copy with
  // one flipped bit, the cases cover too long, too short and right length but wrong value.
  std::array<uint8_t, 17> seventeen{};
  std::copy(d.id.did.begin(), d.id.did.end(), seventeen.begin());
  std::array<uint8_t, 16> other = d.id.did;
  other[0] ^= 1;
  // The same bytes written with '+' and '/' where the link expects '-' and '_'. A lenient decoder
  // would accept this text as the same device id.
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
    // Takes a new link per ticket, since a link remembers state from earlier welcomes. It has the
    // uid and number of probe, so tickets made for d fit it.
    Side s = make_side(7, 1, clock);
    s.api->set_grant(E2eGrant{.ticket = t, .statement = {}, .e2e = true});
    (void)s.link->on_welcome(Json::parse(kE2eWelcome), {});
    EXPECT_EQ(s.link->mode(), (Mode{Mode::Kind::Refused, Refusal::Ticket}));
  }
  // An id whose encoding has neither '-' nor '_' reads the same in both alphabets, and its ticket
  // would rightly be accepted, so the case is skipped then.
  if (std_alphabet != qv_e2e::b64::enc(d.id.did)) {
    Side s = make_side(7, 1, clock);
    s.api->set_grant(E2eGrant{.ticket = with_did(d, std_alphabet, 7), .statement = {}, .e2e = true});
    (void)s.link->on_welcome(Json::parse(kE2eWelcome), {});
    EXPECT_EQ(s.link->mode(), (Mode{Mode::Kind::Refused, Refusal::Ticket}));
  }

  // The first acceptable ticket sets the uid; a ticket for another uid is refused later.
  Side s = make_side(7, 1, clock);
  s.api->set_grant(E2eGrant{.ticket = with_did(d, qv_e2e::b64::enc(d.id.did), 7), .statement = {}, .e2e = true});
  (void)s.link->on_welcome(Json::parse(kE2eWelcome), {});
  EXPECT_EQ(s.link->uid(), 7u);
  EXPECT_EQ(s.link->mode().kind, Mode::Kind::On);
  s.api->set_grant(E2eGrant{.ticket = with_did(d, qv_e2e::b64::enc(d.id.did), 8), .statement = {}, .e2e = true});
  (void)s.link->on_welcome(Json::parse(kE2eWelcome), {});
  // A fresh link reports Refusal::Ticket for a ticket it cannot accept; this one was encrypted
  // before and ends up with the relay reason instead.
  EXPECT_EQ(s.link->mode(), (Mode{Mode::Kind::Refused, Refusal::Relay}));  // never back to the clear
  EXPECT_EQ(s.link->uid(), 7u);
}

// No grant is set at all, so nothing marks the session and the plain welcome leaves it in the
// clear.
TEST_F(LinkTest, PlainSessionPassesEverything) {
  Side s = make_side(11, 1, clock);
  (void)s.link->on_welcome(Json::parse(kPlainWelcome), {});
  ASSERT_TRUE(s.link->is_plain());
  // One byte short of the 20-byte header. Passing everything still means whole messages, so this
  // one is not delivered.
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
  // Takes a bare body and returns a complete message with its header, unlike protect_voice, which
  // is given the header by the caller.
  const auto app = s.link->protect_appdata(Bytes{1, 2, 3, 4, 5});
  ASSERT_TRUE(app);
  EXPECT_EQ(kind_of(*app), uint8_t(proto::Kind::kAppData));
  EXPECT_EQ(flags_of(*app), 0);
  EXPECT_EQ(s.link->view().state, "off");
}

// Two links in one encrypted room, a third that never joins.
class TwoLinks : public LinkTest {
 protected:
  void SetUp() override { start(false); }
  // Kept apart from SetUp so that a derived fixture can make the first side a door. The order
  // matters: grants come before the welcomes that read them, and side a is welcomed first, which
  // gives it leaf 0 and b leaf 1 in epoch 1. Tests below write those numbers out.
  void start(bool door_a) {
    a.emplace(make_side(11, 1, clock, site_keys(), door_a));
    b.emplace(make_side(12, 2, clock));
    for (Side* s : {&*a, &*b})
      s->api->set_grant(E2eGrant{.ticket = ticket_for(s->dev), .statement = {}, .e2e = true});
    relay.add(1, &*a);
    relay.add(2, &*b);
    relay.welcome(1);
    relay.welcome(2);
    ASSERT_EQ(a->link->view().state, "encrypted");
    ASSERT_EQ(b->link->view().state, "encrypted");
  }
  // The relay holds the addresses of the values inside these optionals, so they must not be reset
  // while frames are still being pumped.
  std::optional<Side> a, b;
  Relay relay;
};

TEST_F(TwoLinks, AgreeAndCarryVoiceAndAppData) {
  const E2eView va = a->link->view(), vb = b->link->view();
  EXPECT_EQ(va.epoch, 1u);
  EXPECT_EQ(vb.epoch, 1u);
  // Both members compute the code on their own, so equal text shows that they agree on the room
  // they are in.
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
  // The sender wrote 0 and the relay stamped 1, yet the frame opened. The seal therefore cannot
  // cover the peer id, while the sequence number comes through unchanged.
  EXPECT_EQ(h->peer, 1u);
  EXPECT_EQ(h->seq, 9u);
  // Opening clears the sealed flag, so the session sees an ordinary voice message.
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
  // A retold flag shows up as one extra message in a tick, so the test compares against the number
  // a tick returns without it.
  const size_t idle = port->tick().size();
  port->outgoing_lost(1);
  EXPECT_EQ(port->tick().size(), idle);  // no flag told yet

  relay.send(1, port->send_rec(true));
  relay.send(1, port->tick());
  const size_t plain = port->tick().size();
  // Two messages were lost, but the next tick adds a single retelling: the count grows by one, not
  // by two.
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
  // The list was already empty after the flag was turned off. If the retelling carried the earlier
  // value, uid 11 would be back in it.
  EXPECT_TRUE(b->link->view().recording.empty());
}

TEST_F(TwoLinks, ForgedOrReplayedVoiceIsDropped) {
  const auto sealed = a->link->protect_voice(voice_frame("opus"));
  ASSERT_TRUE(sealed);
  Bytes forged = *sealed;
  // Flips one bit in the last byte, which is enough for authentication to fail.
  forged.back() ^= 0x40;
  relay.send(1, {forged});
  EXPECT_TRUE(relay.delivered[2].empty());
  // The header is authenticated too (except the peer id the relay rewrites).
  Bytes reseq = *sealed;
  // Byte 8 is the first one after the peer id at bytes 4 to 7, so it lies in the part the seal
  // does cover.
  reseq[8] ^= 1;
  relay.send(1, {reseq});
  EXPECT_TRUE(relay.delivered[2].empty());
  // The two failed attempts must not mark this frame as seen. The replay record may advance on
  // frames that authenticate, or a forged copy could block the real one.
  relay.send(1, {*sealed});
  EXPECT_EQ(relay.delivered[2].size(), 1u);
  relay.send(1, {*sealed});  // replayed
  EXPECT_EQ(relay.delivered[2].size(), 1u);
}

TEST_F(TwoLinks, ThirdJoinsIsRemovedAndOutsiderHearsNothing) {
  Side c = make_side(13, 3, clock);
  c.api->set_grant(E2eGrant{.ticket = ticket_for(c.dev), .statement = {}, .e2e = true});
  // The side is local to the test and the relay keeps its address, so nothing may be pumped after
  // the test body ends.
  relay.add(3, &c);
  relay.welcome(3);
  // The relay told a and b nothing about the new peer when it was added, so they get the longer
  // roster here.
  for (Side* s : {&*a, &*b}) s->link->on_peers(relay.roster());
  ASSERT_EQ(c.link->view().state, "encrypted");
  EXPECT_EQ(a->link->view().epoch, 2u);
  EXPECT_EQ(c.link->view().code, a->link->view().code);

  // The service's statement leaves uid 13 out; the room removes it.
  a->api->fresh_statement = qv_e2e::testing::statement_text({11, 12});
  auto poller = E2eLink::make_poller(a->link);
  // Runs one round of the poll loop on this thread at the fake clock's time and returns true as
  // long as the link exists. The fetched statement is acted on in the ticks that follow.
  ASSERT_TRUE(E2eLink::poll_once(a->link, *poller, clock.now_us()));
  EXPECT_EQ(a->api->states, 1);
  relay.tick_all();
  // The removal takes more than one round, so the sides tick before and after the time step. Both
  // remaining members then stand in epoch 3.
  clock.advance_ms(250);
  relay.tick_all();
  EXPECT_EQ(a->link->view().epoch, 3u);
  EXPECT_EQ(b->link->view().epoch, 3u);
  // The removed side is back to joining with a warning and is not refused; its mode and the state
  // of its membership are separate things.
  EXPECT_EQ(c.link->view().state, "joining");
  EXPECT_EQ(c.link->view().warning, room::notice_text(room::Notice::Removed));
  // The removal is reported to the service by the poll thread.
  ASSERT_TRUE(E2eLink::poll_once(a->link, *poller, clock.now_us()));
  // The epoch reported is the one the removal led to: the room was at 2 and moved to 3.
  EXPECT_EQ(a->api->removals, (std::vector<std::pair<uint64_t, uint64_t>>{{13, 3}}));

  // Compares with the count taken just before, so frames the third side received while it was a
  // member do not matter.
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
  // Brings the clock to 600,000 ms after the poller was made: 500 + 29,000 + 1,000 + 569,500. That
  // is when the first ticket is fetched, and the statement, last fetched at 30,500 ms, is due
  // again as well.
  clock.advance_ms(600'000 - 30'500);
  ASSERT_TRUE(E2eLink::poll_once(s.link, *poller, clock.now_us()));
  EXPECT_EQ(s.api->tickets, 1);
  EXPECT_EQ(s.api->states, 2);
  std::weak_ptr<E2eLink> weak = s.link;
  s.link.reset();
  // False tells the poll loop to end. The poller holds a weak pointer, so polling does not keep a
  // link alive.
  EXPECT_FALSE(E2eLink::poll_once(weak, *poller, clock.now_us()));
}

TEST_F(LinkTest, PollThreadEndsWhenTheLinkGoes) {
  auto api = std::make_shared<FakeApi>();
  // Neither poll_thread nor launch is set, so the link starts a real thread of its own and is
  // responsible for ending it.
  LinkConfig c;
  c.sid = "s-1";
  c.api = api;
  std::weak_ptr<E2eLink> weak;
  {
    auto link = E2eLink::with_keys(std::move(c), site_keys());
    weak = link;
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(qv_test::threads_named("qv-e2e-poll"), 0u);  // the link joined its own thread
}

// A service that holds the statement request until the test releases it.
class StuckApi : public E2eApi {
 public:
  // The flag makes the poller want the statement; without a marked session it would not call
  // state() and the thread would not get stuck.
  std::optional<E2eGrant> grant() override { return E2eGrant{.e2e = true}; }
  std::optional<std::string> ticket() override { return std::nullopt; }
  std::optional<std::string> state() override {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets release() and wait_entered() take it. The condition
    // is checked first, so a release that came earlier is not missed.
    cv.wait(lock, [&] { return released; });
    return std::nullopt;
  }
  void removed(uint64_t, uint64_t) override {}
  bool wait_entered() {
    std::unique_lock lock(mutex);
    // Returns false when the time is up, so a poll that does not start fails the test instead of
    // hanging it.
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; });  // a safety cap
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, released = false;
};

// With an owner named in the config, a poll stuck in the service does not hold the link's
// end; the owner's join (the application's, at its end) waits for the call and the
// thread then ends without touching the link.
TEST_F(LinkTest, PollThreadOnItsOwnerLetsTheLinkGoWhileTheServiceHangs) {
  auto api = std::make_shared<StuckApi>();
  // Declared outside the link's scope because the thread has to have an owner that lasts longer
  // than the link.
  qv_base::ThreadGroup owner;
  LinkConfig c;
  c.sid = "s-1";
  c.api = api;
  c.launch = [&owner](std::string name, std::function<void(std::stop_token)> body) {
    return owner.launch_stoppable(std::move(name), std::move(body));
  };
  std::weak_ptr<E2eLink> weak;
  {
    auto link = E2eLink::with_keys(std::move(c), site_keys());
    weak = link;
    // The link may go only after the poll is inside the service call; otherwise the test would not
    // cover the case it is for.
    ASSERT_TRUE(api->wait_entered());
  }  // the link goes while its poll waits for the service
  EXPECT_TRUE(weak.expired());
  // The link is gone and its thread still runs, which shows that the link's end did not wait for
  // it.
  EXPECT_EQ(qv_test::threads_named("qv-e2e-poll"), 1u);
  // Must come before join_all, which would otherwise wait for a call that nobody lets return.
  api->release();
  owner.join_all();
  EXPECT_EQ(qv_test::threads_named("qv-e2e-poll"), 0u);
}

// ---- the DAW plug-in's watchers ----

using e2e_watch::LineReceiver;
using Json = nlohmann::json;

// Every line waiting on a watcher's queue.
std::vector<Json> take_lines(LineReceiver& rx) {
  // Waits for nothing, so it returns what earlier ticks have queued. Call it after the tick whose
  // lines are wanted.
  std::vector<Json> out;
  std::string text;
  while (rx.pop(std::chrono::milliseconds(0), text) == LineReceiver::Got::kLine) out.push_back(Json::parse(text));
  return out;
}

// A DAW audio frame header: magic 'Q', version (2: sealed), then 22 bytes.
Bytes daw_header(uint8_t version) {
  Bytes h(24, 0);
  h[0] = 'Q';
  h[1] = version;
  h[5] = 7;
  return h;
}

TEST_F(TwoLinks, WatcherRegistrationLimits) {
  // The session id is compared exactly, upper and lower case included.
  EXPECT_FALSE(a->link->watch_register(true, "S-1"));
  EXPECT_FALSE(a->link->watch_register(true, "s-2"));
  std::vector<std::pair<uint64_t, LineReceiver>> regs;
  // Senders and players alternate and share the one limit. Ids count up from 1.
  for (size_t i = 0; i < kMaxWatchers; ++i) {
    auto r = a->link->watch_register(i % 2 == 0, "s-1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, i + 1);
    regs.push_back(std::move(*r));
  }
  EXPECT_FALSE(a->link->watch_register(false, "s-1"));
  a->link->watch_unregister(3);
  auto again = a->link->watch_register(false, "s-1");
  ASSERT_TRUE(again);
  // Unregistering watcher 3 frees its place but not its number, so a late line or unregister meant
  // for the old watcher cannot hit the new one.
  EXPECT_EQ(again->first, kMaxWatchers + 1);
  // A watcher whose endpoint went is let go at the next tick.
  regs.pop_back();
  EXPECT_EQ(a->link->watcher_count(), kMaxWatchers);
  a->link->tick();
  EXPECT_EQ(a->link->watcher_count(), kMaxWatchers - 1);
}

TEST_F(TwoLinks, KeysUpdatesFollowEpochsAndInstances) {
  auto sender = a->link->watch_register(true, "s-1");
  auto player = a->link->watch_register(false, "s-1");
  auto other = b->link->watch_register(false, "s-1");
  ASSERT_TRUE(sender && player && other);
  relay.tick_all();
  auto s1 = take_lines(sender->second);
  auto p1 = take_lines(player->second);
  auto o1 = take_lines(other->second);
  ASSERT_EQ(s1.size(), 1u);
  ASSERT_EQ(p1.size(), 1u);
  ASSERT_EQ(o1.size(), 1u);
  const Json& k = s1[0];
  EXPECT_EQ(k["t"], "keys");
  EXPECT_EQ(k["required"], true);
  EXPECT_EQ(k["sid"], "s-1");
  EXPECT_EQ(k["epoch"], 1);
  EXPECT_EQ(k["daw"].get<std::string>().size(), 64u);
  EXPECT_EQ(k["daw"], o1[0]["daw"]);  // both members derive the same class secret
  // Maps each uid, as text, to the list of its leaves, so a user with several devices can have
  // several.
  EXPECT_EQ(k["leaves"], (Json{{"11", {0}}, {"12", {1}}}));
  EXPECT_EQ(k["leaf"], 0);
  EXPECT_EQ(o1[0]["leaf"], 1);
  // An instance number is given to a watcher that sends. A player gets null and may not send.
  EXPECT_TRUE(k["inst"].is_number());
  EXPECT_EQ(k["send"], true);
  EXPECT_TRUE(p1[0]["inst"].is_null());
  EXPECT_EQ(p1[0]["send"], false);
  // Keys sorted as the writer emits them.
  EXPECT_EQ(k.dump().substr(0, 8), "{\"daw\":\"");

  // No change, no update.
  clock.advance_ms(50);
  relay.tick_all();
  EXPECT_TRUE(take_lines(sender->second).empty());

  // A new epoch: a new instance number, and the previous epoch's key as "prev".
  Side c = make_side(13, 3, clock);
  c.api->set_grant(E2eGrant{.ticket = ticket_for(c.dev), .statement = {}, .e2e = true});
  relay.add(3, &c);
  relay.welcome(3);
  relay.tick_all();
  auto s2 = take_lines(sender->second);
  ASSERT_FALSE(s2.empty());
  // Several updates may have been queued while the third side joined; the last one describes the
  // state that holds now.
  const Json& k2 = s2.back();
  EXPECT_EQ(k2["epoch"], 2);
  EXPECT_EQ(k2["prev"]["epoch"], 1);
  // The previous key is the very one announced for epoch 1, which lets a plug-in still open audio
  // that was sealed just before the change.
  EXPECT_EQ(k2["prev"]["daw"], k["daw"]);
  EXPECT_NE(k2["daw"], k["daw"]);
  EXPECT_EQ(k2["leaves"].size(), 3u);
  EXPECT_TRUE(k2["inst"].is_number());
  EXPECT_EQ(k2["send"], true);
}

TEST_F(TwoLinks, InstancesRunOut) {
  // Only one watcher exists at a time, yet each takes a new number: numbers are not handed back on
  // unregister. Reuse within an epoch would let two senders seal under the same key and counter.
  for (int i = 0; i < 4095; ++i) {  // instances 1 to 4095
    auto w = a->link->watch_register(true, "s-1");
    ASSERT_TRUE(w);
    a->link->tick();
    const auto lines = take_lines(w->second);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(lines[0]["inst"].is_number()) << i;
    a->link->watch_unregister(w->first);
  }
  // Registration itself still succeeds with all 4095 numbers used. The watcher learns from the
  // null number that it cannot send, and could still play.
  auto w = a->link->watch_register(true, "s-1");
  a->link->tick();
  const auto lines = take_lines(w->second);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0]["inst"].is_null());
  EXPECT_EQ(lines[0]["send"], false);
}

// The sending plug-in seals DAW audio itself and reports it; our manifest lists it, and
// the other member opens and verifies it, through its DAW filter and its own plug-in.
TEST_F(TwoLinks, PlugInFramesAreListedOpenedAndJudged) {
  auto sender = a->link->watch_register(true, "s-1");
  auto player = b->link->watch_register(false, "s-1");
  relay.tick_all();
  const Json keys = take_lines(sender->second).at(0);
  take_lines(player->second);
  const auto inst = keys["inst"].get<uint16_t>();
  const std::string daw = keys["daw"];
  const Bytes header = daw_header(2);
  const Bytes pcm(64, 0x33);
  // Seals as the plug-in would, for epoch 1, leaf 0 and the instance number it was given, with
  // counter 0.
  const auto good = testkit::WatchClient::seal_daw(daw, 1, 0, inst, 0, header, pcm);
  // Sealed with the right key but under an instance number this watcher was not given, so our link
  // does not list it even though the watcher reports it.
  const auto stray = testkit::WatchClient::seal_daw(daw, 1, 0, uint16_t(inst + 100), 0, header, pcm);
  ASSERT_TRUE(good && stray);
  // A report is the stream's KID, the frame's counter and the hash in hex.
  const auto report = [](const testkit::WatchClient::SealedDaw& s, uint64_t ctr) {
    return Json::array({s.kid, ctr, qv_base::hex(s.hash)});
  };
  a->link->watch_line(sender->first, Json{{"t", "tx"}, {"f", {report(*good, 0), report(*stray, 0)}}}.dump());
  clock.advance_ms(300);
  relay.tick_all();  // our manifest, listing the good frame only

  const auto played = b->link->daw_filter(good->message, 11);
  ASSERT_EQ(played.size(), 1u);
  // The opened frame is the original header with the version back at 1, followed by the cleartext
  // audio, so a receiver sees the same form as in a plain session.
  Bytes want = daw_header(1);
  qv_base::put_bytes(want, pcm);
  EXPECT_EQ(played[0], want);
  EXPECT_EQ(b->link->view().daw_ok, 1u);

  // The playing plug-in reports what it opened; both streams are tracked, a class-2 KID
  // is not.
  const uint32_t voice_kid = qv_e2e::schedule::Kid::make(1, 0, 2, 1).value;
  b->link->watch_line(
      player->first,
      Json{{"t", "rx"},
           {"f", {report(*good, 0), report(*stray, 0), Json::array({voice_kid, 0, qv_base::hex(good->hash)})}}}
          .dump());
  clock.advance_ms(250);
  relay.tick_all();
  auto v = take_lines(player->second);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["t"], "verdict");
  // The stray stream is still "ok" because it has not gone unlisted for long enough. The class-2
  // KID has no entry at all.
  EXPECT_EQ(v[0]["v"], (Json::array({Json::array({good->kid, "ok"}), Json::array({stray->kid, "ok"})})));

  // The good stream stays listed; the stray one is never listed and goes unverified.
  const auto good1 = testkit::WatchClient::seal_daw(daw, 1, 0, inst, 1, header, pcm);
  a->link->watch_line(sender->first, Json{{"t", "tx"}, {"f", {report(*good1, 1)}}}.dump());
  // Long enough for the stray frame's listing to be overdue. The good stream gets a new frame that
  // is both sent and listed, so it keeps its verdict.
  clock.advance_ms(2500);
  relay.tick_all();
  b->link->watch_line(player->first, Json{{"t", "rx"}, {"f", {report(*good1, 1)}}}.dump());
  clock.advance_ms(500);
  relay.tick_all();
  v = take_lines(player->second);
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back()["v"],
            (Json::array({Json::array({good->kid, "ok"}), Json::array({stray->kid, "unverified"})})));
}

// The DAW link may not know whose DAW audio it carries: with no sender named yet the frame
// is opened without a sender, and a sender named once is kept for the frames after it.
TEST_F(TwoLinks, DawAudioOfAnUnnamedSender) {
  auto sender = a->link->watch_register(true, "s-1");
  relay.tick_all();
  const Json keys = take_lines(sender->second).at(0);
  const auto inst = keys["inst"].get<uint16_t>();
  const std::string daw = keys["daw"];
  const Bytes header = daw_header(2);
  const Bytes pcm(64, 0x21);
  const auto first = testkit::WatchClient::seal_daw(daw, 1, 0, inst, 0, header, pcm);
  const auto second = testkit::WatchClient::seal_daw(daw, 1, 0, inst, 1, header, pcm);
  const auto third = testkit::WatchClient::seal_daw(daw, 1, 0, inst, 2, header, pcm);
  ASSERT_TRUE(first && second && third);
  // Both 0 and -1 stand for a sender that is not known.
  EXPECT_EQ(b->link->daw_filter(first->message, 0).size(), 1u);
  EXPECT_EQ(b->link->daw_filter(second->message, -1).size(), 1u);
  // Named as somebody else's, the frame does not open; that name then stands for later
  // unnamed frames too.
  EXPECT_TRUE(b->link->daw_filter(third->message, 12).empty());
  const auto fourth = testkit::WatchClient::seal_daw(daw, 1, 0, inst, 3, header, pcm);
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(b->link->daw_filter(fourth->message, 0).empty());
  EXPECT_EQ(b->link->view().daw_ok, 2u);
}

TEST_F(TwoLinks, FrameReportLimits) {
  auto player = b->link->watch_register(false, "s-1");
  relay.tick_all();
  take_lines(player->second);
  const auto kid = [](uint16_t inst) { return qv_e2e::schedule::Kid::make(1, 0, 1, inst).value; };
  const std::string hash(32, 'a');
  // 300 reports: the first 256 are class 2 and ignored, so nothing is tracked.
  Json f = Json::array();
  // The cap of 256 counts reports as they stand in the message, before the class is looked at.
  // These use it up, so the 44 trackable ones behind them are cut off.
  for (int i = 0; i < 256; ++i) f.push_back(Json::array({qv_e2e::schedule::Kid::make(1, 0, 2, 1).value, i, hash}));
  for (uint16_t i = 0; i < 44; ++i) f.push_back(Json::array({kid(uint16_t(i + 1)), 0, hash}));
  b->link->watch_line(player->first, Json{{"t", "rx"}, {"f", f}}.dump());
  clock.advance_ms(300);
  relay.tick_all();
  EXPECT_TRUE(take_lines(player->second).empty());

  // 70 distinct streams: the first 64 are tracked. Malformed reports are skipped.
  f = Json::array({Json::array({kid(100), 0}), Json::array({kid(100), 0, "zz"}), Json::array({-1, 0, hash}), "x"});
  for (uint16_t i = 0; i < 70; ++i) f.push_back(Json::array({kid(uint16_t(i + 1)), 0, hash}));
  b->link->watch_line(player->first, Json{{"t", "rx"}, {"f", f}}.dump());
  // Neither broken text nor an unknown type costs the watcher its registration: its verdicts still
  // arrive below.
  b->link->watch_line(player->first, "not json");
  b->link->watch_line(player->first, R"({"t":"other","f":[]})");
  clock.advance_ms(300);
  relay.tick_all();
  const auto v = take_lines(player->second);
  ASSERT_EQ(v.size(), 1u);
  ASSERT_EQ(v[0]["v"].size(), 64u);
  // Streams keep the order in which they were first reported, so instances 1 to 64 are in and 65
  // to 70 are left out.
  EXPECT_EQ(v[0]["v"][0][0], kid(1));
  EXPECT_EQ(v[0]["v"][63][0], kid(64));
}

TEST_F(TwoLinks, DawFilterDropsWhatIsNotSealedDawAudio) {
  // Three reasons to drop a frame: too short with 16 bytes after the header, long enough but
  // marked as cleartext, and marked as sealed but impossible to open. All three add to the same
  // counter.
  Bytes forty = daw_header(2);
  forty.resize(40, 1);
  Bytes plain_version = daw_header(1);
  plain_version.resize(64, 1);
  EXPECT_TRUE(b->link->daw_filter(forty, 11).empty());
  EXPECT_TRUE(b->link->daw_filter(plain_version, 11).empty());
  Bytes junk = daw_header(2);
  junk.resize(80, 9);
  EXPECT_TRUE(b->link->daw_filter(junk, 11).empty());
  EXPECT_EQ(b->link->view().daw_dropped, 3u);
  EXPECT_EQ(b->link->view().daw_ok, 0u);
}

TEST_F(LinkTest, PlainSessionPassesDawAudioAndClearsThePluginNote) {
  Side s = make_side(11, 1, clock);
  s.api->set_grant(E2eGrant{.ticket = ticket_for(s.dev), .statement = {}, .e2e = false});
  s.link->on_welcome(Json::parse(kPlainWelcome), {{1, 11}});
  ASSERT_TRUE(s.link->is_plain());
  Bytes forty = daw_header(1);
  forty.resize(40, 1);
  // The same 40-byte length is dropped in an encrypted session; in the clear the filter looks at
  // nothing and hands the frame on unchanged.
  EXPECT_EQ(s.link->daw_filter(forty, 0), std::vector<Bytes>{forty});
  s.link->note_plugin("0.4.6", true);
  // An old plug-in is no problem when nothing needs sealing, so the version that earns a note in
  // an encrypted session gets none here.
  EXPECT_EQ(s.link->view().plugin_note, "");
  EXPECT_FALSE(s.link->report_bundle(12));
}

// Versions before 0.4.7 and those that cannot be read get a note, and the send flag picks its
// wording. An empty version is called older, and a long one is cut to 16 characters. One link
// serves all cases, so each call must replace the last note or clear it.
TEST_F(TwoLinks, PluginNote) {
  struct Case {
    const char* version;
    bool send;
    std::string note;
  };
  const std::string tail = " encrypted DAW audio. Update the plugin (More > Update); until then nothing is ";
  const Case kCases[] = {
      {"0.4.6", true, "The Quorvel plugin in your DAW (0.4.6) can't send" + tail + "sent from it."},
      {"", false, "The Quorvel plugin in your DAW (an older version) can't play" + tail + "played from it."},
      {"dev-build-with-a-long-name", false,
       "The Quorvel plugin in your DAW (dev-build-with-a) can't play" + tail + "played from it."},
      {"0.4.7", true, ""},
      {"1.0", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.version);
    a->link->note_plugin(c.version, c.send);
    EXPECT_EQ(a->link->view().plugin_note, c.note);
  }
}

// The first two parts must be numbers that fit in 32 bits; a third that is missing or unreadable
// counts as 0 and a fourth is ignored. Outer spaces and a leading '+' are accepted, a '-' is not.
// 4294967295 is the largest part allowed, and one more is refused.
TEST(VersionTuple, Cases) {
  using V = std::optional<std::array<uint32_t, 3>>;
  const std::pair<const char*, V> kCases[] = {
      {"0.4.7", V({0, 4, 7})},
      {" 1.2 ", V({1, 2, 0})},
      {"0.4.x", V({0, 4, 0})},
      {"+1.+2.+3.9", V({1, 2, 3})},
      {"dev", std::nullopt},
      {"1", std::nullopt},
      {"1..2", std::nullopt},
      {"+.1", std::nullopt},
      {"-1.2", std::nullopt},
      {"4294967296.0", std::nullopt},
      {"4294967295.0", V({4294967295u, 0, 0})},
  };
  for (const auto& [text, want] : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(version_tuple(text), want);
  }
}

// ---- the evidence bundle ----

class DoorLinks : public TwoLinks {
 protected:
  // Only side a becomes a door, which lets one test compare a link that keeps evidence with one
  // that does not.
  void SetUp() override { start(true); }
};

// Dereferences the result without a check, so it is meant for text that the bundle itself
// supplied.
Bytes b64d(const Json& v) { return *qv_e2e::b64::dec(v.get<std::string>(), 1 << 20); }

TEST_F(DoorLinks, BundleVerifiesEndToEnd) {
  EXPECT_FALSE(b->link->report_bundle(11));  // not a door room: no evidence
  EXPECT_FALSE(a->link->report_bundle(11));  // ourselves
  EXPECT_FALSE(a->link->report_bundle(99));  // nobody
  // A known member who has sent nothing yet still gives a bundle, with empty lists. No bundle at
  // all is the answer for ourselves and for strangers.
  const auto empty = a->link->report_bundle(12);
  ASSERT_TRUE(empty);
  const Json e = Json::parse(*empty);
  EXPECT_EQ(e["frames"], Json::array());
  EXPECT_EQ(e["manifests"], Json::array());
  EXPECT_EQ(e["slots"], Json::array());
  EXPECT_EQ(e["v"], 1);
  // Unpadded base64 of 16 bytes takes 22 characters, and 32 bytes take 43.
  EXPECT_EQ(e["gen"].get<std::string>().size(), 22u);
  EXPECT_EQ(e["key"].get<std::string>().size(), 43u);
  EXPECT_EQ(empty->substr(0, 11), "{\"frames\":[");

  for (int i = 0; i < 4; ++i) relay.send(2, {*b->link->protect_voice(voice_frame("voice-" + std::to_string(i)))});
  // Lets the sender's manifest for these frames fall due, since without one the bundle could not
  // show that the sender vouched for them.
  clock.advance_ms(300);
  relay.tick_all();
  const auto text = a->link->report_bundle(12);
  ASSERT_TRUE(text);
  const Json j = Json::parse(*text);
  EXPECT_EQ(j["sid"], "s-1");
  ASSERT_EQ(j["frames"].size(), 4u);
  // Counters 0 to 3 all fall into slot 0, so one slot key covers the four frames.
  ASSERT_EQ(j["slots"].size(), 1u);
  ASSERT_FALSE(j["manifests"].empty());
  EXPECT_EQ(j["slots"][0]["key"].get<std::string>().size(), 22u);

  const auto key = qv_e2e::b64::dec_array<32>(j["key"].get<std::string>());
  ASSERT_TRUE(key);
  std::vector<qv_e2e::manifest::Manifest> manifests;
  for (const auto& m : j["manifests"]) {
    auto v = qv_e2e::manifest::Manifest::verify(b64d(m["m"]), *key);
    ASSERT_TRUE(v);
    // The leaf written beside the manifest is not part of the signed bytes, so it is compared with
    // the one inside.
    EXPECT_EQ(v->leaf, m["leaf"].get<uint32_t>());
    manifests.push_back(*v);
  }
  for (size_t i = 0; i < j["frames"].size(); ++i) {
    SCOPED_TRACE(i);
    const Json& f = j["frames"][i];
    const uint32_t kid = f["kid"];
    const uint64_t ctr = f["ctr"];
    const Json* slot = nullptr;
    // A slot covers 512 counters: counter 511 belongs to slot 0 and 512 to slot 1. The pointer
    // refers into j, which outlives the loop.
    for (const auto& s : j["slots"])
      if (s["kid"] == kid && s["slot"] == (ctr >> 9)) slot = &s;
    ASSERT_TRUE(slot);
    const Bytes slot_key = b64d((*slot)["key"]);
    ASSERT_EQ(slot_key.size(), 16u);
    const Bytes frame = b64d(f["f"]);
    // Opens the frame with nothing but what the bundle contains, so whoever checks it needs no
    // secret of the room beyond the slot keys in it.
    const auto plain = open_with_slot_key(frame, b64d(f["meta"]), kid, ctr, slot_key);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "voice-" + std::to_string(i));
    // Both answers are needed: a manifest lists the frame, and a manifest commits to the slot key
    // that opened it.
    const auto [listed, committed] = vouched_for(manifests, kid, ctr, frame, (*slot)["slot"].get<uint32_t>(),
                                                 std::span<const uint8_t, 16>(slot_key.data(), 16));
    EXPECT_TRUE(listed);
    EXPECT_TRUE(committed);
  }
}

// ---- the plug-in over the watch connection ----

// The plug-in double proves itself to the endpoint, then hears keys, verdicts, pings and
// the last wipe from a real link.
TEST_F(TwoLinks, PlugInWatchesOverTheEndpoint) {
  // Pings run on a clock of their own, because the loop below may move the link's clock by up to
  // 100 s and would set off pings in between.
  qv_base::FakeClock ping_clock;
  e2e_watch::Options o;
  o.clock = &ping_clock;
  e2e_watch::testing::Endpoint ep(a->link, o);
  auto c = ep.connect();
  ASSERT_TRUE(c->handshake("play", "s-1"));
  // The endpoint registers the watcher on its own schedule, so the test waits for it before the
  // tick that should send the keys.
  ASSERT_TRUE(e2e_watch::testing::eventually([&] { return a->link->watcher_count() == 1; }));
  relay.tick_all();
  const auto keys = c->next();
  ASSERT_TRUE(keys);
  const Json k = Json::parse(*keys);
  EXPECT_EQ(k["t"], "keys");
  EXPECT_EQ(k["epoch"], 1);
  EXPECT_TRUE(k["inst"].is_null());

  // The plug-in reports a stream of the other member it opened; verdicts follow.
  const uint32_t kid = qv_e2e::schedule::Kid::make(1, 1, 1, 1).value;
  ASSERT_TRUE(c->send(Json{{"t", "rx"}, {"f", {Json::array({kid, 0, std::string(32, '0')})}}}.dump()));
  bool got = false;
  // The report travels over a real connection and verdicts are made in ticks, so the test keeps
  // ticking until something arrives. It gives up after 400 waits of 10 ms.
  for (int i = 0; i < 400 && !got; ++i) {
    clock.advance_ms(250);
    relay.tick_all();
    got = c->readable(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(got);
  const Json v = Json::parse(*c->next());
  EXPECT_EQ(v["t"], "verdict");
  EXPECT_EQ(v["v"][0][0], kid);

  // Idle: a ping after 5 s.
  while (c->readable(std::chrono::milliseconds(0))) (void)c->next();  // later verdicts
  ping_clock.advance_ms(5000);
  std::optional<std::string> line;
  // A verdict may still be on its way after the drain above, so verdicts are skipped. An ended
  // connection stops the loop before anything is parsed.
  do line = c->next();
  while (line && Json::parse(*line)["t"] == "verdict");
  EXPECT_EQ(line, R"({"t":"ping"})");

  // The session is over: the plug-in is told to wipe its keys, and the watch ends.
  a->link->release_watchers();
  do line = c->next();
  while (line && Json::parse(*line)["t"] != "wipe");
  EXPECT_EQ(line, R"({"t":"wipe"})");
  EXPECT_TRUE(c->closed());
  EXPECT_TRUE(ep.result(0));
  EXPECT_EQ(a->link->watcher_count(), 0u);
}

TEST(FilePins, SharedThroughTheFile) {
  const qv_test::TempDir dir("qv-pins");
  // Two objects on one directory stand for two processes. The second looks before the pin exists
  // and must still see it afterwards, so a miss may not be remembered.
  FilePins one(dir.path()), two(dir.path());
  EXPECT_FALSE(two.pinned("s-1"));
  one.pin("s-1", 1000);
  EXPECT_TRUE(two.pinned("s-1"));
  two.pin("s-2", 2000);
  EXPECT_TRUE(one.pinned("s-2"));
}

}  // namespace
}  // namespace qv_engine::e2e_link
