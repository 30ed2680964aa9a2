// The phrase cutters, echo memory, sentence ends and draft agreement.

#include "qv_engine/translate/agree.hpp"
#include "qv_engine/translate/segment.hpp"

#include <gtest/gtest.h>

namespace qv_engine::translate::segment {
namespace {

// Feeds made-up speech probabilities, one per window, to the two phrase cutters and checks the
// cuts they return, then covers the text helpers around them. run builds a list of probabilities
// from (count, value) pairs, and feed passes such a list on window by window while carrying the
// stream position between calls. Segmenter yields whole phrases by sample range, while
// StreamSegmenter yields the begin, cut, resume and end steps of a live stream. The last tests
// cover sentence ends, word similarity, echo memory and the agreement of successive drafts.
std::vector<float> run(std::initializer_list<std::pair<size_t, float>> parts) {
  std::vector<float> out;
  for (const auto& [n, x] : parts) out.insert(out.end(), n, x);
  return out;
}

// Pushes the windows one at a time from position 0, as the engine reports them.
template <class S, class C>
std::vector<C> feed(S& s, const std::vector<float>& probs, uint64_t& end) {
  std::vector<C> out;
  for (float x : probs) {
    // push takes the position where its windows end, so the position moves on first. The caller
    // owns it, which lets several feeds continue one stream.
    end += kWindow;
    for (auto& c : s.push(end, {x})) out.push_back(c);
  }
  return out;
}

TEST(Segmenter, RunEndedBySilenceGivesOneFinalWithItsSilentWindows) {
  Segmenter s;
  const auto cuts = s.push(30 * kWindow, run({{20, 0.9f}, {10, 0.1f}}));
  ASSERT_EQ(cuts.size(), 1u);
  // 30 windows x 512 samples = 15,360: the range includes the ten silent windows that ended the
  // run.
  EXPECT_EQ(std::get<Final>(cuts[0]), (Final{0, 0, 15'360}));
  EXPECT_EQ(s.seq, 1u);
  EXPECT_FALSE(s.active);

  Segmenter short_run;
  // Seven speech windows are too few for a phrase: nothing is returned and the number is not used
  // up.
  EXPECT_TRUE(short_run.push(17 * kWindow, run({{7, 0.9f}, {10, 0.1f}})).empty());
  EXPECT_EQ(short_run.seq, 0u);
}

TEST(Segmenter, ThresholdsAndPreRoll) {
  Segmenter s;
  // 0.45 lies between the two thresholds: too low to start a run, yet enough to keep one going.
  EXPECT_TRUE(s.push(kWindow, {0.45f}).empty());
  EXPECT_FALSE(s.active);
  // A run from window 10 (position 5120): 0.45 inside it counts as speech and resets the
  // silence, so 9 quiet windows, a 0.45 and 9 more do not end it.
  uint64_t end = kWindow;
  std::vector<Cut> cuts =
      feed<Segmenter, Cut>(s, run({{9, 0.0f}, {8, 0.9f}, {9, 0.1f}, {1, 0.45f}, {9, 0.1f}}), end);
  EXPECT_TRUE(cuts.empty());
  EXPECT_TRUE(s.active);
  // The tenth quiet window in a row since the 0.45 ends the run.
  cuts = feed<Segmenter, Cut>(s, {0.1f}, end);
  ASSERT_EQ(cuts.size(), 1u);
  // The phrase starts before its first speech window, so that a soft onset is not cut off.
  EXPECT_EQ(std::get<Final>(cuts[0]).from, 10 * kWindow - kPreRoll);
  EXPECT_EQ(std::get<Final>(cuts[0]).to, end);
}

TEST(Segmenter, InterimEvery32WindowsWithTheRunsNumber) {
  Segmenter s;
  s.interim = true;
  s.seq = 4;
  uint64_t end = 0;
  // Interims fall after windows 32, 64 and 96; the run ends before a fourth is due at 128. With
  // the final that makes four cuts.
  std::vector<Cut> cuts = feed<Segmenter, Cut>(s, run({{100, 0.9f}, {10, 0.1f}}), end);
  ASSERT_EQ(cuts.size(), 4u);
  // Each interim covers the run from its start, not just what is new: 32 x 512 = 16,384 samples,
  // then twice and three times that.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(std::get<Interim>(cuts[i]), (Interim{4, 0, 16'384 * (i + 1)}));
  EXPECT_EQ(std::get<Final>(cuts[3]), (Final{4, 0, 110 * kWindow}));
}

TEST(Segmenter, LongestRunIsCutByForceAndANewRunStartsAtItsEnd) {
  Segmenter s;
  uint64_t end = 0;
  // No window is silent, so only the length limit can cause this cut.
  std::vector<Cut> cuts = feed<Segmenter, Cut>(s, run({{219, 0.9f}}), end);
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(std::get<Final>(cuts[0]), (Final{0, 0, kLongest}));
  EXPECT_TRUE(s.active);
  // The new run begins exactly where the last one ended, so no sample is lost or sent twice.
  EXPECT_EQ(s.start, kLongest);
  // The window after the forced cut continues the new run.
  EXPECT_EQ(s.speech, 2u);
}

TEST(StreamSegmenter, BeginResumeEndAndPauses) {
  StreamSegmenter s;
  uint64_t end = 0;
  using namespace stream;
  auto cuts = feed<StreamSegmenter, StreamCut>(s, run({{10, 0.0f}, {10, 0.9f}, {10, 0.1f}}), end);
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_EQ(std::get<Begin>(cuts[0]), (Begin{0, 10 * kWindow - kPreRoll}));
  // Qualified because the enclosing namespace has a Cut of its own, and the plain name would be
  // ambiguous.
  EXPECT_EQ(std::get<stream::Cut>(cuts[1]), (stream::Cut{true, 0}));
  // 46 idle windows are one short of closing the stream, so the new speech resumes it instead of
  // beginning another.
  cuts = feed<StreamSegmenter, StreamCut>(s, run({{46, 0.0f}, {8, 0.9f}}), end);
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(std::get<Resume>(cuts[0]), (Resume{1}));
  // With a sentence end, 5 silent windows end the phrase; then 47 idle windows close.
  s.sentence_end = true;
  cuts = feed<StreamSegmenter, StreamCut>(s, run({{5, 0.1f}}), end);
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(std::get<stream::Cut>(cuts[0]), (stream::Cut{true, 1}));
  // The mark is used up by its cut; left set, it would also shorten the pause that ends the next
  // phrase.
  EXPECT_FALSE(s.sentence_end);
  cuts = feed<StreamSegmenter, StreamCut>(s, run({{46, 0.0f}}), end);
  EXPECT_TRUE(cuts.empty());
  cuts = feed<StreamSegmenter, StreamCut>(s, {0.0f}, end);
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<End>(cuts[0]));
  EXPECT_FALSE(s.open);
}

TEST(StreamSegmenter, ShortPhraseIsNotKeptAndFlushClosesWhatIsOpen) {
  StreamSegmenter s;
  uint64_t end = 0;
  using namespace stream;
  // Begin goes out before the length of the phrase is known, so a phrase that proves too short
  // must still be closed, by a cut marked as not kept.
  auto cuts = feed<StreamSegmenter, StreamCut>(s, run({{7, 0.9f}, {9, 0.1f}}), end);
  EXPECT_EQ(cuts.size(), 1u);  // Begin
  cuts = feed<StreamSegmenter, StreamCut>(s, {0.1f}, end);
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(std::get<stream::Cut>(cuts[0]), (stream::Cut{false, 0}));
  // The dropped phrase leaves its number free, and the next one is cut as 0 again.
  EXPECT_EQ(s.seq, 0u);

  feed<StreamSegmenter, StreamCut>(s, run({{9, 0.9f}}), end);
  // The open phrase is cut before the stream ends, so its words are not lost. A second flush finds
  // nothing open.
  cuts = s.flush();
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_EQ(std::get<stream::Cut>(cuts[0]), (stream::Cut{true, 0}));
  EXPECT_TRUE(std::holds_alternative<End>(cuts[1]));
  EXPECT_TRUE(s.flush().empty());
  StreamSegmenter idle;
  EXPECT_TRUE(idle.flush().empty());
}

TEST(StreamSegmenter, ForcedCutResumesAtOnce) {
  StreamSegmenter s;
  uint64_t end = 0;
  using namespace stream;
  const auto cuts = feed<StreamSegmenter, StreamCut>(s, run({{219, 0.9f}}), end);
  // Begin, the forced cut, then Resume with the next number at the same moment, because speech
  // never paused.
  ASSERT_EQ(cuts.size(), 3u);
  EXPECT_EQ(std::get<stream::Cut>(cuts[1]), (stream::Cut{true, 0}));
  EXPECT_EQ(std::get<Resume>(cuts[2]), (Resume{1}));
  EXPECT_EQ(s.start, kLongest);
}

TEST(Text, EndsSentence) {
  // Trailing blanks are skipped before the last character is judged, including the no-break space
  // in the last case.
  const std::pair<const char*, bool> cases[] = {{"Done.  ", true},    {"Wait\u2026", true}, {"Really?!", true},
                                                {"and then,", false}, {"", false},          {" \t", false},
                                                {"Stop!\u00A0", true}};
  for (const auto& [text, want] : cases) EXPECT_EQ(ends_sentence(text), want) << text;
}

TEST(Text, SimilarityAndWords) {
  // Twice the shared words over all words, in any order: b and c are shared, so 2 x 2 / 6. A
  // repeated word matches only as often as both sides have it, hence 2 x 1 / 3 below.
  EXPECT_NEAR(similarity({"a", "b", "c"}, {"c", "b", "d"}), 4.0f / 6.0f, 1e-6);
  EXPECT_NEAR(similarity({"a", "a"}, {"a"}), 2.0f / 3.0f, 1e-6);
  EXPECT_EQ(similarity({}, {"a"}), 0.0f);
  // Folding ё to е lets spellings with and without the dots match; the hyphen separates words.
  EXPECT_EQ(words("Ёлка, ПРИВЕТ!  ok-2"), (std::vector<std::string>{"елка", "привет", "ok", "2"}));
}

TEST(Echoes, AgeCapAndNormalisedMatch) {
  Echoes e;
  e.spoke("Привет, всё хорошо", 0);
  // An age of exactly ten seconds still counts; at eleven the line has expired, and the lookup
  // itself removes it.
  EXPECT_TRUE(e.is_echo("привет ВСЕ хорошо!", 10'000'000));
  EXPECT_FALSE(e.is_echo("привет все хорошо", 11'000'000));
  EXPECT_EQ(e.size(), 0u);
  EXPECT_FALSE(e.is_echo("...", 11'000'000));
  for (int i = 0; i < 33; ++i) e.spoke("line " + std::to_string(i), 20'000'000);
  EXPECT_EQ(e.size(), 32u);
  EXPECT_FALSE(e.is_echo("line 0", 20'000'000));
  EXPECT_TRUE(e.is_echo("line 1", 20'000'000));
}

TEST(LocalAgreement, ReleasesTheAgreedPrefix) {
  agree::LocalAgreement a;
  // The steps share one object, so their order matters. "One two" is released once two drafts
  // agree on it, case aside, and in the newer spelling. The third draft agrees on the same two
  // words, which are already out. The empty draft clears the memory.
  const std::pair<const char*, std::optional<std::string>> steps[] = {
      {"one two three", std::nullopt}, {"One two four", "One two"}, {"one two five", std::nullopt},
      {"six seven", std::nullopt},     {"six eight", "six"},        {"", std::nullopt},
  };
  for (const auto& [hyp, want] : steps) EXPECT_EQ(a.push(hyp), want) << hyp;
  EXPECT_TRUE(a.prev.empty());
}

}  // namespace
}  // namespace qv_engine::translate::segment
