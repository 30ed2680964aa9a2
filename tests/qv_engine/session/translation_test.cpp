// The session's side of live translation: the translator slot, what it is told, the
// members' caption messages, the microphone frames, the dubbed speech and the echo measure.

#include "qv_engine/session/session.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qv_engine/proto/proto.hpp"
#include "qv_engine/session/session_fakes.hpp"

namespace qv_engine::session {
namespace {

using nlohmann::json;
namespace tp = translate::pipeline;

class SessionTranslation : public ::testing::Test {
 protected:
  void SetUp() override {
    session = Session::assemble({}, fakes.neighbours(), published.notifier(), sender, clock);
  }
  void welcome() {
    session->on_welcome(json::parse(
        R"({"t":"welcome","peer":2,"conn":11,"host":2,"peers":[{"peer":2,"conn":11},{"peer":5,"conn":3}]})"));
  }
  std::vector<tp::Input> received() {
    std::vector<tp::Input> out;
    while (auto in = rx.try_recv()) out.push_back(std::move(*in));
    return out;
  }
  template <class T>
  size_t count(const std::vector<tp::Input>& ins) {
    return std::count_if(ins.begin(), ins.end(), [](const tp::Input& i) { return std::holds_alternative<T>(i); });
  }

  qv_base::FakeClock clock;
  net::Sender sender{clock};
  fakes::Fakes fakes;
  fakes::Published published;
  std::shared_ptr<Session> session;
  std::pair<tp::InputSender, tp::InputReceiver> ch = translate::channel::make_channel<tp::Input>();
  tp::InputReceiver& rx = ch.second;
};

TEST_F(SessionTranslation, AttachTellsIdentityAndMembersAndFeedsTheTranslator) {
  session->attach_translator(ch.first);
  EXPECT_TRUE(received().empty());  // no identity yet
  welcome();
  auto ins = received();
  ASSERT_GE(ins.size(), 2u);
  ASSERT_EQ(count<tp::Me>(ins), 1u);
  for (const auto& i : ins)
    if (const auto* me = std::get_if<tp::Me>(&i)) {
      EXPECT_EQ(me->peer, 2u);
      EXPECT_EQ(me->conn, 11u);
    }
  EXPECT_GE(count<tp::Roster>(ins), 1u);

  // Attached after the welcome: Me with the recorded connection, then the members.
  session->attach_translator(std::nullopt);
  session->attach_translator(ch.first);
  ins = received();
  ASSERT_EQ(ins.size(), 2u);
  EXPECT_EQ(std::get<tp::Me>(ins[0]).conn, 11u);
  EXPECT_EQ(std::get<tp::Roster>(ins[1]).peers, (std::vector<uint32_t>{2, 5}));

  // A member's application data reaches the translator with the relay's sender id.
  Bytes msg;
  proto::Header{.peer = 5, .kind = uint8_t(proto::Kind::kAppData)}.write(msg);
  msg.insert(msg.end(), {1, 2, 3});
  session->on_media(msg);
  Bytes anonymous;
  proto::Header{.peer = 0, .kind = uint8_t(proto::Kind::kAppData)}.write(anonymous);
  anonymous.push_back(9);
  session->on_media(anonymous);
  ins = received();
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(std::get<tp::AppData>(ins[0]).from, 5u);
  EXPECT_EQ(std::get<tp::AppData>(ins[0]).bytes, (std::vector<uint8_t>{1, 2, 3}));

  // Every voice step hands the processed microphone frame over.
  Session::AudioOut out;
  voice::Block mic{};
  session->audio_tick_dub(mic, nullptr, out);
  ins = received();
  ASSERT_EQ(count<tp::Audio>(ins), 1u);
  EXPECT_EQ(std::get<tp::Audio>(ins[0]).pcm.size(), 960u);

  // Detached: nothing more arrives.
  session->attach_translator(std::nullopt);
  session->on_media(msg);
  session->audio_tick_dub(mic, nullptr, out);
  EXPECT_TRUE(received().empty());
}

TEST_F(SessionTranslation, DubbedSpeechIsPlayedAndItsEchoMeasured) {
  session->attach_translator(ch.first);
  session->dub_bus()->push(5, std::vector<float>(960 * 30, 0.25f), 1.0f);
  Session::AudioOut out;
  voice::Block mic{};
  mic.fill(0.01f);
  for (int i = 0; i < 25; ++i) session->audio_tick_dub(mic, nullptr, out);
  EXPECT_EQ(out.dub[0], 0.25f);
  auto ins = received();
  ASSERT_EQ(count<tp::EchoLevel>(ins), 1u);
  EXPECT_EQ(count<tp::Audio>(ins), 25u);
  // Detaching clears the bus.
  session->attach_translator(std::nullopt);
  EXPECT_FALSE(session->dub_bus()->playing());
  session->audio_tick_dub(mic, nullptr, out);
  EXPECT_EQ(out.dub[0], 0.0f);
}

}  // namespace
}  // namespace qv_engine::session
