// The session's sending in an end-to-end room, without a link: application data and the
// recording flag go out only as the end-to-end link seals them, the link's step of the
// control loop sends its messages and publishes its view when it changes, and screen,
// camera and remote input are not sent at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "qv_engine/net/link.hpp"
#include "qv_engine/net/net.hpp"
#include "qv_engine/proto/input.hpp"
#include "qv_engine/proto/proto.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/session_fakes.hpp"

namespace qv_engine::session {
namespace {

using nlohmann::json;

class E2eStep : public ::testing::Test {
 protected:
  void make(bool e2e) {
    Neighbours n = fakes.neighbours();
    if (e2e) n.e2e = link;
    session = Session::assemble({}, n, published.notifier(), sender, clock);
    // This member (peer 1) hosts and holds remote control.
    json w = {{"t", "welcome"},
              {"peer", 1},
              {"host", 1},
              {"control", 1},
              {"peers", json::array({{{"peer", 1}, {"uid", 101}, {"name", "a"}, {"talk", true}},
                                     {{"peer", 2}, {"uid", 102}, {"name", "b"}, {"talk", true}}})}};
    session->on_net_event(net::welcome_event(w.dump()));
    drain();
  }
  struct Out {
    std::vector<json> texts;
    std::vector<Bytes> binaries;
  };
  Out drain() {
    Out out;
    while (auto q = sender.queues().pop_next(false, true)) {
      if (q->is_text) out.texts.push_back(json::parse(q->bytes.begin(), q->bytes.end()));
      else out.binaries.push_back(std::move(q->bytes));
    }
    return out;
  }
  static Bytes message(uint8_t kind, uint8_t flags, std::string_view payload) {
    Bytes m;
    proto::Header{.kind = kind, .flags = flags}.write(m);
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
  }

  qv_base::FakeClock clock;
  net::Sender sender{clock};
  fakes::Fakes fakes;
  fakes::Published published;
  std::shared_ptr<fakes::FakeE2e> link = std::make_shared<fakes::FakeE2e>();
  std::shared_ptr<Session> session;
};

TEST_F(E2eStep, ApplicationDataAndRecordingGoOutOnlySealed) {
  make(true);
  session->send_appdata(Bytes{'h', 'i'});
  Out out = drain();
  ASSERT_EQ(out.binaries.size(), 1u);
  auto h = proto::Header::parse(out.binaries[0]);
  EXPECT_EQ(h->kind, uint8_t(proto::Kind::kAppData));
  EXPECT_EQ(h->flags, proto::kFlagSealed);
  EXPECT_EQ(Bytes(out.binaries[0].begin() + 20, out.binaries[0].end()), (Bytes{'h', 'i', 0xEE}));

  // Data the link will not seal, or longer than a message holds, is not sent.
  link->refuse = true;
  session->send_appdata(Bytes{'h', 'i'});
  link->refuse = false;
  session->send_appdata(Bytes(4077, 1));
  EXPECT_TRUE(drain().binaries.empty());

  // The recording flag goes to the relay as text and to the room through the link.
  session->set_rec(true);
  out = drain();
  EXPECT_EQ(out.texts, std::vector<json>{json({{"t", "rec"}, {"on", true}})});
  ASSERT_EQ(out.binaries.size(), 1u);
  EXPECT_EQ(out.binaries[0], message(10, proto::kFlagSealed, "\x01"));
  EXPECT_EQ(link->recs, std::vector<bool>{true});

  // In a plain room application data goes out as it is.
  make(false);
  session->send_appdata(Bytes{'h', 'i'});
  out = drain();
  ASSERT_EQ(out.binaries.size(), 1u);
  EXPECT_EQ(proto::Header::parse(out.binaries[0])->flags, 0);
  EXPECT_EQ(out.binaries[0].size(), 22u);
}

TEST_F(E2eStep, TheStepSendsTheLinksMessagesAndPublishesOnlyAChangedView) {
  make(true);
  link->tick_out = {message(11, 0, "one"), message(11, 0, "two")};
  const size_t before = published.count();
  session->tick_e2e(false);
  Out out = drain();
  ASSERT_EQ(out.binaries.size(), 2u);
  EXPECT_EQ(out.binaries[0], message(11, 0, "one"));  // in order
  EXPECT_EQ(out.binaries[1], message(11, 0, "two"));
  EXPECT_EQ(link->views, 0);  // the view only every tenth interval
  EXPECT_EQ(published.count(), before);
  EXPECT_FALSE(session->state().e2e);

  link->view_text = E2eView{.state = "joining"};
  session->tick_e2e(true);
  EXPECT_EQ(session->state().e2e, link->view_text);
  EXPECT_EQ(published.count(), before + 1);
  session->tick_e2e(true);  // the same view: nothing to tell the pages
  EXPECT_EQ(published.count(), before + 1);
  link->view_text = E2eView{.state = "encrypted", .epoch = 2};
  session->tick_e2e(true);
  EXPECT_EQ(published.count(), before + 2);
  EXPECT_EQ(published.copies.back().e2e, link->view_text);

  // A plain room has no end-to-end step.
  make(false);
  const size_t plain_before = published.count();
  session->tick_e2e(true);
  EXPECT_TRUE(drain().binaries.empty());
  EXPECT_EQ(published.count(), plain_before);
}

TEST_F(E2eStep, AnEncryptedRoomSendsNoScreenCameraOrInput) {
  make(true);
  ASSERT_TRUE(session->state().i_am_host);
  ASSERT_TRUE(session->state().i_have_control);
  auto share = session->start_share_with("Screen", 320, 240);
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error(), Session::kAudioOnlyText);
  EXPECT_FALSE(session->state().sharing);
  session->send_camera(Bytes(100, 1), true, 64, 48);
  const proto::InputEvent events[] = {proto::MoveEvent{.x = 10, .y = 10}};
  session->send_input(events);
  Out out = drain();
  EXPECT_TRUE(out.binaries.empty());
  EXPECT_TRUE(out.texts.empty());

  // The same member in a plain room shares, and its camera and input go out.
  make(false);
  ASSERT_TRUE(session->start_share_with("Screen", 320, 240));
  session->send_camera(Bytes(100, 1), true, 64, 48);
  session->send_input(events);
  out = drain();
  std::set<uint8_t> kinds;
  for (const Bytes& b : out.binaries) kinds.insert(proto::Header::parse(b)->kind);
  EXPECT_EQ(kinds, (std::set<uint8_t>{uint8_t(proto::Kind::kCamera), uint8_t(proto::Kind::kPointer)}));
}

}  // namespace
}  // namespace qv_engine::session
