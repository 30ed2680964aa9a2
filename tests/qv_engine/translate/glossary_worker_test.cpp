// The worker's use of the glossary and the number checks on machine translations: the
// chosen and repaired hypothesis, restored English terms, the second attempt for a lost
// term, the number check flag and the removal of new contacts.

#include "qv_engine/translate/pipeline.hpp"

#include <gtest/gtest.h>

namespace qv_engine::translate::pipeline {
namespace {

// Keeps each translation request as "pair text" and drops its job id and last argument. Every
// stream, audio and recognition call reports success, so the worker meets no engine failure here.
struct MtCalls final : Compute {
  std::vector<std::string> texts;
  void ensure(bool, const std::optional<std::string>&) override {}
  bool prefer_stream(bool) override { return false; }
  bool stream_begin(uint64_t, uint32_t, const std::string&) override { return true; }
  bool stream_cut(uint64_t, uint32_t) override { return true; }
  bool stream_end() override { return true; }
  bool audio(std::span<const int16_t>) override { return true; }
  bool asr(uint64_t, uint64_t, uint64_t) override { return true; }
  bool mt(uint64_t, const std::string& pair, const std::string& text, uint32_t) override {
    texts.push_back(pair + " " + text);
    return true;
  }
};

// The vector is borrowed, not owned, so it must outlive the worker that holds this outlet.
struct Lines final : Outlet {
  std::vector<TrLine>* lines;
  explicit Lines(std::vector<TrLine>* l) : lines(l) {}
  void line(const TrLine& l) override { lines->push_back(l); }
  void status(const TrStatus&) override {}
  void send(std::vector<uint8_t>) override {}
};

struct NoVoices final : Voices {
  bool has_voice(const std::string&) override { return false; }
};

struct NoDub final : DubSink {
  void clear() override {}
  void set_muted(uint32_t, bool) override {}
  bool playing() const override { return false; }
  void push(uint32_t, std::vector<float>, float) override {}
};

// Members are destroyed in reverse order, so the worker goes first, while the lines, the clock and
// the receiver it was built around still exist.
struct Rig {
  Rig() {
    auto [t, r] = channel::make_channel<Input>();
    rx = std::move(r);
    auto c = std::make_unique<MtCalls>();
    // The raw pointer is taken before the move; the worker owns the object from then on, and the
    // pointer is good only as long as the worker lives.
    compute = c.get();
    Options o;
    o.to_lang = "ru";
    worker = std::make_unique<Worker>(std::move(o), std::make_unique<Lines>(&lines), std::move(c),
                                      std::make_shared<NoVoices>(), std::make_shared<NoDub>(), "0.4.12", clock, t);
  }
  // One final line of peer 3 translated into the given hypotheses; returns the shown line.
  const TrLine* translate(uint32_t seq, const std::string& src, const std::string& lang,
                          std::vector<std::string> hyps) {
    // Indexing creates peer 3 and the line on first use, so no key, roster or caption message is
    // needed.
    Incoming& line = worker->peers[3].incoming[seq];
    line.orig = src;
    line.orig_lang = lang;
    line.src = src;
    line.fin = true;
    // The event must carry the id registered here for the worker to match it to this line. No
    // request goes through compute on this path, so anything recorded in texts was asked by the
    // worker itself.
    const uint64_t id = worker->register_job(Translate{src, 3, seq, true, false});
    const size_t before = lines.size();
    worker->handle(EngineEvent{engine::Mt{id, std::move(hyps), 0}});
    // Null means that no line was shown. The pointer goes into a growing vector, so a later call
    // can invalidate it; the tests take the new result each time.
    return lines.size() > before ? &lines.back() : nullptr;
  }
  std::vector<TrLine> lines;
  MtCalls* compute = nullptr;
  qv_base::FakeClock clock;
  InputReceiver rx;
  std::unique_ptr<Worker> worker;
};

TEST(WorkerGlossary, TranslationsPassTheGlossaryAndChecks) {
  Rig rig;
  // "Пинок" is the everyday kick; the shown line has the drum term instead, and the adjective
  // changes to agree with it.
  const TrLine* l = rig.translate(1, "The kick is loud", "en", {"Пинок громкий", "громко"});
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->text, "Бочка громкая");
  EXPECT_FALSE(l->check);
  EXPECT_TRUE(rig.compute->texts.empty());

  l = rig.translate(2, "бочка громче", "ru", {"The kik is louder.", "other"});
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->text, "The kick is louder.");

  // The source says 5 and the hypothesis 6: the line is still shown, but flagged.
  l = rig.translate(3, "meet at 5", "en", {"встреча в 6"});
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->check);

  // The source holds no phone number, so the one in the hypothesis is cut together with the spaces
  // before it, and the check flag stays off.
  l = rig.translate(4, "call me", "en", {"позвони мне  +7 (999) 123-45-67"});
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->text, "позвони мне");
  EXPECT_FALSE(l->check);
}

TEST(WorkerGlossary, LostTermAsksForASecondAttempt) {
  Rig rig;
  const TrLine* l = rig.translate(1, "the drop is huge", "en", {"спуск огромный"});
  ASSERT_NE(l, nullptr);
  // The second request sends the source with "drop" rewritten as "peak"; the first translation has
  // already been shown.
  EXPECT_EQ(rig.compute->texts, (std::vector<std::string>{"en-ru the peak is huge"}));
  // A source whose omitted rewrites change nothing gets no second attempt.
  rig.compute->texts.clear();
  ASSERT_NE(rig.translate(2, "drop it", "en", {"брось это"}), nullptr);
  EXPECT_TRUE(rig.compute->texts.empty());
}

}  // namespace
}  // namespace qv_engine::translate::pipeline
