// What the worker takes in from the other members: identity, member list, hellos, wants,
// captions and server translations, and its own announcements.

#include "qv_engine/translate/pipeline.hpp"
#include "qv_engine/translate/worker_rig.hpp"

#include <gtest/gtest.h>

namespace qv_engine::translate::pipeline {
namespace {

using namespace worker_rig;

// A user (peer 1) reading Russian captions, and another member who sends.
struct Intake {
  explicit Intake(uint8_t mode = kModeSubtitles) : rig(true, options(mode)) {
    rig.worker->handle(Me{1, 1});
    rig.worker->handle(Roster{{1, 2}});
  }
  static Options options(uint8_t mode) {
    Options o;
    o.mode = mode;
    o.to_lang = "ru";
    return o;
  }
  void from(const wire::ConnKey& k, const wire::Msg& m, uint32_t to = 0) {
    rig.worker->handle(AppData{k.me, *k.seal(m, to)});
  }
  void hello() { from(alice, alice.hello("0.4.12")); }
  void cap(uint32_t seq, const std::string& text, bool fin, const std::string& lang = "en") {
    from(alice, wire::Caption{seq, lang, text, fin, ++ms});
  }
  // The messages the user sent, opened as the other member would.
  std::vector<std::pair<uint32_t, wire::Msg>> sent() {
    std::vector<std::pair<uint32_t, wire::Msg>> out;
    for (const auto& b : rig.out->sent) {
      const uint32_t to = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
      auto m = wire::from_json(std::string(b.begin() + 72, b.end()));
      out.emplace_back(to, *m);
    }
    rig.out->sent.clear();
    return out;
  }
  Peer& peer() { return rig.worker->peers[2]; }
  Rig rig;
  wire::ConnKey alice = wire::ConnKey::create(2, 7);
  uint64_t ms = 0;
};

TEST(Intake, MeRosterAndAnnouncements) {
  Intake in;
  // The roster added peer 2: hello, want [ru] and tr_srv off, to everybody.
  auto sent = in.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(std::get<wire::Hello>(sent[0].second).conn, 1u);
  EXPECT_EQ(sent[0].first, 0u);
  EXPECT_EQ(std::get<wire::Want>(sent[1].second).langs, (std::vector<std::string>{"ru"}));
  EXPECT_FALSE(std::get<wire::TrServer>(sent[2].second).on);
  EXPECT_TRUE(in.rig.worker->peers.contains(2));
  EXPECT_FALSE(in.rig.worker->peers.contains(1));  // the user is no peer

  // No new peer: no announcement. A new one within 300 ms: none either; after: yes.
  in.rig.worker->handle(Roster{{1, 2}});
  EXPECT_TRUE(in.sent().empty());
  in.rig.worker->handle(Roster{{1, 2, 3}});
  EXPECT_TRUE(in.sent().empty());
  in.rig.clock.advance_ms(300);
  in.rig.worker->handle(Roster{{1, 2, 3, 4}});
  EXPECT_EQ(in.sent().size(), 3u);
  in.rig.worker->handle(Roster{{1, 4}});
  EXPECT_FALSE(in.rig.worker->peers.contains(2));

  // A new identity forgets every peer and key.
  in.hello();
  EXPECT_TRUE(in.rig.worker->keyring.knows(2));
  in.rig.worker->handle(Me{1, 2});
  EXPECT_TRUE(in.rig.worker->peers.empty());
  EXPECT_FALSE(in.rig.worker->keyring.knows(2));
}

TEST(Intake, OptionAndAccessChangesAreAnnounced) {
  Intake in;
  in.sent();
  Options o = Intake::options(kModeOff);
  in.rig.worker->handle(SetOptions{o});  // off: an empty want
  auto sent = in.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::get<wire::Want>(sent[0].second).langs.empty());
  o.server = true;
  in.rig.worker->handle(SetOptions{o});  // server asked, but not allowed and no brain: off
  sent = in.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(std::get<wire::TrServer>(sent[0].second).on);
  in.rig.worker->handle(ServerAccess{"", true});  // still no brain: nothing changes
  EXPECT_TRUE(in.sent().empty());
}

TEST(Intake, HelloWantAndServerFlag) {
  Intake in;
  in.sent();
  in.hello();
  EXPECT_TRUE(in.peer().capable);
  auto sent = in.sent();  // answered to peer 2 alone
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& [to, m] : sent) EXPECT_EQ(to, 2u);
  EXPECT_EQ(in.rig.out->statuses.back().capable_peers, (std::vector<uint32_t>{2}));
  in.cap(1, "hello there", false);
  in.hello();  // the same key again changes nothing
  EXPECT_TRUE(in.sent().empty());
  EXPECT_EQ(in.peer().incoming.size(), 1u);

  in.from(in.alice, wire::Want{{"fr", "ru", "en", "ru", "en", "ru"}});
  EXPECT_EQ(in.peer().wants, (std::vector<std::string>{"ru", "en", "ru", "en"}));
  in.from(in.alice, wire::TrServer{true});
  EXPECT_TRUE(in.peer().server);
  EXPECT_EQ(in.rig.out->statuses.back().server_peers, (std::vector<uint32_t>{2}));

  // A new connection's key: the peer starts over and is answered again.
  in.alice = wire::ConnKey::create(2, 8);
  in.hello();
  EXPECT_TRUE(in.peer().incoming.empty());
  EXPECT_EQ(in.peer().latest, 0u);
  EXPECT_EQ(in.sent().size(), 3u);

  // A record for another member, or one under a wrong sender id, is dropped silently.
  in.from(in.alice, wire::Want{{"en"}}, 5);
  in.rig.worker->handle(AppData{3, *in.alice.seal(wire::Want{{"en"}}, 0)});
  EXPECT_EQ(in.peer().wants, (std::vector<std::string>{"ru", "en", "ru", "en"}));
}

TEST(Intake, CaptionsAreTakenTranslatedOrIgnored) {
  Intake in;
  in.hello();
  in.rig.script->calls.clear();
  // A final English caption for a Russian reader: 6 hypotheses for "en-ru".
  in.cap(80, "Hello everyone", true);
  EXPECT_EQ(in.rig.script->calls,
            (std::vector<std::string>{"ensure 0 en-ru", "mt " + std::to_string(in.rig.worker->next_job - 1) +
                                                            " en-ru Hello everyone 6"}));
  EXPECT_EQ(in.peer().latest, 80u);
  // Too old: 10 + 64 < 80; 16 + 64 = 80 is taken.
  in.cap(10, "old", true);
  EXPECT_FALSE(in.peer().incoming.contains(10));
  in.cap(16, "just in time", false);
  EXPECT_TRUE(in.peer().incoming.contains(16));
  // A final line takes nothing more.
  in.rig.script->calls.clear();
  in.cap(80, "Hello again", true);
  EXPECT_EQ(in.peer().incoming[80].orig, "Hello everyone");
  EXPECT_TRUE(in.rig.script->calls.empty());

  // Drafts: the same text again is ignored; translated only as far as two agree; the
  // same text marked final is taken and translated whole.
  in.cap(81, "we will", false);
  EXPECT_TRUE(in.rig.script->calls.empty());
  in.cap(81, "we will", false);
  EXPECT_TRUE(in.rig.script->calls.empty());
  in.cap(81, "we will start", false);
  ASSERT_EQ(in.rig.script->calls.size(), 2u);
  EXPECT_TRUE(in.rig.script->calls[1].ends_with(" en-ru we will 6"));
  in.cap(81, "we will start", true);
  ASSERT_EQ(in.rig.script->calls.size(), 4u);
  EXPECT_TRUE(in.rig.script->calls[3].ends_with(" en-ru we will start 6"));
  EXPECT_TRUE(in.peer().incoming[81].fin);

  // A Russian line for a Russian reader is kept but not translated; other languages,
  // muted members and translation off are ignored.
  in.rig.script->calls.clear();
  in.cap(82, "привет", true, "ru");
  EXPECT_TRUE(in.peer().incoming.contains(82));
  in.cap(83, "bonjour", true, "fr");
  EXPECT_FALSE(in.peer().incoming.contains(83));
  in.rig.worker->handle(Mute{2, true});
  in.cap(84, "muted", true);
  EXPECT_FALSE(in.peer().incoming.contains(84));
  EXPECT_TRUE(in.rig.script->calls.empty());

  // A 500-character caption is kept as its first 400 characters.
  in.rig.worker->handle(Mute{2, false});
  in.cap(85, std::string(500, 'x'), false);
  EXPECT_EQ(in.peer().incoming[85].orig.size(), 400u);
}

TEST(Intake, RussianLinesForAnEnglishReaderAskOneHypothesis) {
  Intake in;
  Options o = Intake::options(kModeSubtitles);
  o.to_lang = "en";
  in.rig.worker->handle(SetOptions{o});
  in.hello();
  in.rig.script->calls.clear();
  in.cap(1, "привет всем", true, "ru");
  EXPECT_EQ(in.rig.script->calls.back(),
            "mt " + std::to_string(in.rig.worker->next_job - 1) + " ru-en привет всем 1");
}

TEST(Intake, OnlyTheLastFiftyCaptionMessagesKeepTheirLines) {
  Intake in;
  in.hello();
  for (uint32_t seq = 1; seq <= 60; ++seq) in.cap(seq, "line " + std::to_string(seq), true);
  EXPECT_EQ(in.peer().incoming.size(), 50u);
  EXPECT_FALSE(in.peer().incoming.contains(10));
  EXPECT_TRUE(in.peer().incoming.contains(11));
  // Drafts of one line fill the order with the same number: that line stays.
  for (int i = 0; i < 60; ++i) in.cap(61, "draft " + std::to_string(i), false);
  EXPECT_EQ(in.peer().order.size(), 50u);
  EXPECT_EQ(in.peer().incoming.size(), 1u);
}

TEST(Intake, ServerTranslationsPassTheGuardAndTakePrecedence) {
  Intake in(kModeVoice);
  in.rig.voices->ru = true;
  in.hello();
  in.cap(5, "Hello everyone", true);
  const uint64_t job = in.rig.worker->next_job - 1;
  in.rig.event(engine::Mt{job, {"Всем привет"}, 0});
  ASSERT_FALSE(in.rig.out->lines.empty());
  EXPECT_EQ(in.rig.out->lines.back().via, "device");

  // Without the member's server flag a cap_tr is ignored.
  in.from(in.alice, wire::CaptionTr{5, "ru", "Привет всем", "quorvel"});
  EXPECT_FALSE(in.peer().incoming[5].server_text);
  in.from(in.alice, wire::TrServer{true});
  // Wrong route, wrong language, unknown line, refused text: ignored.
  in.from(in.alice, wire::CaptionTr{5, "ru", "Привет всем", "other"});
  in.from(in.alice, wire::CaptionTr{5, "en", "Hi all", "quorvel"});
  in.from(in.alice, wire::CaptionTr{6, "ru", "Привет всем", "quorvel"});
  in.from(in.alice, wire::CaptionTr{5, "ru", "Hello all", "quorvel"});
  EXPECT_FALSE(in.peer().incoming[5].server_text);
  const size_t shown = in.rig.out->lines.size();
  in.from(in.alice, wire::CaptionTr{5, "ru", "  Привет всем ", "quorvel"});
  EXPECT_EQ(in.peer().incoming[5].server_text, "Привет всем");
  ASSERT_GT(in.rig.out->lines.size(), shown);
  EXPECT_EQ(in.rig.out->lines.back().text, "Привет всем");
  EXPECT_EQ(in.rig.out->lines.back().via, "quorvel");
}

}  // namespace
}  // namespace qv_engine::translate::pipeline
