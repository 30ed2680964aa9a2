// The SentencePiece reader: the wire walk and its refusals, the segmentation's edge cases,
// and agreement with SentencePiece's own spm_encode on a model trained here by spm_train.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "vt/engine_process.hpp"
#include "vt/spm.hpp"

namespace {

using Bytes = std::string;

// Writes seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes
// AC 02. The loop tests at its end so that 0 still gives one byte.
Bytes varintBytes(uint64_t v) {
  Bytes out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(char(b));
  } while (v);
  return out;
}

// The key holds the field number above three bits of wire type, and type 2 means a length and then
// that many bytes: lengthField(1, "a") is 0A 01 61.
Bytes lengthField(int field, const Bytes& body) {
  return varintBytes(uint64_t(field) << 3 | 2) + varintBytes(body.size()) + body;
}

// One piece message inside the model's repeated field 1.
Bytes piece(const std::string& text, float score, int type = 1) {
  Bytes body = lengthField(1, text);
  uint32_t bits = 0;
  // Copying the bytes gives the float's bit pattern; a cast would convert the value instead.
  std::memcpy(&bits, &score, 4);
  body += varintBytes(2 << 3 | 5);
  // Wire type 5 is four bytes, lowest first; shifting them out keeps that order on any host.
  for (int i = 0; i < 4; ++i) body.push_back(char(bits >> (8 * i)));
  body += varintBytes(3 << 3 | 0) + varintBytes(uint64_t(type));
  return lengthField(1, body);
}

bool loadBytes(vt::Spm& spm, const Bytes& b) {
  return spm.loadBytes(reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

std::vector<std::string> pieces(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

const std::string kM = std::string(vt::kMark);

TEST(Varint, Cases) {
  struct Case {
    Bytes bytes;
    bool ok;
    uint64_t value;
    size_t used;
  };
  // Nine bytes carry 63 bits, so a 64-bit value needs only the lowest bit of a tenth. 96 01 reads
  // as 22 + 1 * 128 = 150. The zero byte needs its length given, since a plain literal would end
  // at it.
  const Case kCases[] = {
      {Bytes("\x00", 1), true, 0, 1},
      {"\x96\x01", true, 150, 2},
      {"\x96", false, 0, 0},  // ends before its last byte
      {Bytes(9, '\xff') + "\x01", true, ~uint64_t(0), 10},
      {Bytes(9, '\xff') + "\x7f", true, ~uint64_t(0), 10},  // of the tenth byte only bit 0 counts
      {Bytes(10, '\xff') + "\x01", false, 0, 0},            // tenth byte still continues
  };
  for (const Case& c : kCases) {
    // varint moves p past what it read, so the distance from start is the number of bytes used.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
    const uint8_t* const start = p;
    uint64_t v = 0;
    EXPECT_EQ(vt::varint(p, start + c.bytes.size(), v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(size_t(p - start), c.used);
    }
  }
}

TEST(NormaliseSpaces, FoldsOnlyAsciiWhitespace) {
  EXPECT_EQ(vt::normaliseSpaces(" \t a \r\n b  "), "a b");
  // The literals are split because a hex escape takes in every hex digit after it, and the letter
  // b is one.
  EXPECT_EQ(vt::normaliseSpaces("a\x0b"
                                "b"),
            "a\x0b"
            "b");  // other control bytes stay
  EXPECT_EQ(vt::normaliseSpaces("a\xc2\xa0"
                                "b"),
            "a\xc2\xa0"
            "b");  // so do multi-byte spaces
  EXPECT_EQ(vt::normaliseSpaces(" \t\n "), "");
}

TEST(Spm, SegmentsByTheBestScores) {
  vt::Spm spm;
  // The scores of a segmentation add up and the highest sum wins: for "hello" the whole word at -2
  // beats the marked "he" plus "llo" at -2.5. The marked pieces can match at the start because
  // encode puts the mark before the text.
  const Bytes model = piece(kM + "he", -1) + piece("llo", -1.5) + piece(kM + "hello", -2) + piece(kM, -3) +
                      piece("h", -4) + piece("e", -4) + piece("l", -4) + piece("o", -4) + piece("<unk>", 0, 2) +
                      piece("<s>", 0, 3) + piece("w", -4, 4) +
                      piece("o", -3.5);  // "o" listed twice: the later score
  ASSERT_TRUE(loadBytes(spm, model));
  EXPECT_EQ(spm.encode("hello"), pieces({"\xe2\x96\x81hello"}));
  EXPECT_EQ(spm.encode("hello\t\n hello"), spm.encode("hello hello"));
  EXPECT_EQ(spm.encode(""), pieces({"\xe2\x96\x81"}));
  EXPECT_EQ(spm.encode(" \t "), pieces({"\xe2\x96\x81"}));
  // Characters no piece covers come out one a piece, never joined.
  EXPECT_EQ(spm.encode("\xf0\x9f\x98\x80\xf0\x9f\x98\x81"),
            pieces({"\xe2\x96\x81", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x81"}));
  // A user-defined piece is a piece like any other; a control piece is not.
  EXPECT_EQ(spm.encode("wo"), pieces({"\xe2\x96\x81", "w", "o"}));
  // Typing a control piece's name does not produce that piece; its characters are segmented like
  // other text.
  EXPECT_EQ(spm.encode("<s>"), pieces({"\xe2\x96\x81", "<", "s", ">"}));
  // A cut-short multi-byte character at the end is one piece.
  EXPECT_EQ(spm.encode("h\xe2\x96"), pieces({"\xe2\x96\x81", "h", "\xe2\x96"}));
}

TEST(Spm, RefusesWhatIsNoModel) {
  // One reader serves all the cases, so a refusal must be reported even after an earlier load has
  // succeeded.
  vt::Spm spm;
  const Bytes good = piece("a", -1);
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
  };
  // Fields the reader does not use are skipped by their wire type, but each must end within the
  // data. In "truncated_last_field" the length says 12 and only three bytes follow. A well-formed
  // model is still refused if it has nothing but control and unknown pieces.
  const Case kCases[] = {
      {"good", good, true},
      {"empty", "", false},
      {"only_control_and_unknown", piece("<unk>", 0, 2) + piece("<s>", 0, 3), false},
      {"truncated_last_field", good + lengthField(1, piece("b", -1)).substr(0, 5), false},
      {"length_past_end", good + varintBytes(2 << 3 | 2) + varintBytes(100), false},
      {"bad_wire_type", good + varintBytes(2 << 3 | 3), false},
      {"skipped_fields",
       varintBytes(5 << 3 | 0) + varintBytes(300) + varintBytes(6 << 3 | 1) + Bytes(8, 'x') +
           varintBytes(7 << 3 | 5) + Bytes(4, 'y') + lengthField(9, "zz") + good,
       true},
      {"short_fixed32", good + varintBytes(7 << 3 | 5) + "ab", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadBytes(spm, c.bytes), c.ok);
  }
}

TEST(Spm, FileSizeLimitIsSixtyFourMiB) {
  qv_test::TempDir dir;
  const Bytes head = piece("a", -1);
  for (const size_t size : {size_t(64) << 20, (size_t(64) << 20) + 1}) {
    // The piece, then one skipped field that fills the file to `size` bytes.
    const size_t fieldBody = size - head.size() - 1 - varintBytes(size).size();
    // For 64 MiB the piece takes 12 bytes, the key 1 and the length 4, so the body is 67,108,864 -
    // 17 = 67,108,847. The field then ends exactly with the file in both rounds, and only the size
    // can make the second one fail.
    Bytes filler = varintBytes(2 << 3 | 2) + varintBytes(fieldBody);
    filler += Bytes(size - head.size() - filler.size(), 'x');
    const std::string path = dir.str() + "/m.spm";
    // The unnamed stream closes at the end of this statement, so the file is complete before it is
    // loaded.
    std::ofstream(path, std::ios::binary) << head << filler;
    vt::Spm spm;
    EXPECT_EQ(spm.load(path), size == (size_t(64) << 20)) << size;
  }
  vt::Spm spm;
  EXPECT_FALSE(spm.load(dir.str() + "/missing.spm"));
}

// Gives what the command printed. The command goes through the shell, so redirections work; if it
// cannot be started the result is empty, and a failing exit status fails the test but still
// returns the output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

TEST(Spm, MatchesSpmEncodeOnATrainedModel) {
  qv_test::TempDir dir;
  const std::string corpus = dir.str() + "/corpus.txt";
  {
    std::ofstream f(corpus);
    const char* lines[] = {
        "the quick brown fox jumps over the lazy dog",
        "a stitch in time saves nine",
        "the session starts when the drummer counts in",
        "turn the monitor up a little and the bass down",
        "we will record the next take after the break",
        "привет как дела у тебя сегодня",
        "давай запишем ещё один дубль",
        "play it again from the bridge please",
    };
    for (int rep = 0; rep < 20; ++rep)
      for (const char* l : lines) f << l << "\n";
  }
  const std::string prefix = dir.str() + "/m";
  // The identity rule keeps the trainer from rewriting characters, and full coverage keeps every
  // character of the corpus in the vocabulary. Without the hard limit, training may end with fewer
  // than 150 pieces instead of failing.
  run("spm_train --input=" + corpus + " --model_prefix=" + prefix +
      " --vocab_size=150 --model_type=unigram --normalization_rule_name=identity --character_coverage=1.0"
      " --hard_vocab_limit=false --minloglevel=2 2>/dev/null");
  vt::Spm spm;
  ASSERT_TRUE(spm.load(prefix + ".model"));

  const std::vector<std::string> texts = {
      "the quick brown fox",         "record the bass again",
      "  the   drummer  counts in ", "давай ещё раз с начала",
      "please take a break",         "monitor",
      "the lazy fox saves time",     "как дела",
  };
  const std::string input = dir.str() + "/input.txt";
  {
    std::ofstream f(input);
    for (const std::string& t : texts) f << t << "\n";
  }
  // spm_encode writes one line for each input line, so the results are read back in the order of
  // texts.
  std::istringstream expected(run("spm_encode --model=" + prefix + ".model --output_format=piece < " + input));
  for (const std::string& t : texts) {
    std::string line;
    // Stops at the first missing line, as when the command printed nothing.
    ASSERT_TRUE(std::getline(expected, line));
    std::string ours;
    // Pieces are joined by single spaces to match the tool's piece format.
    for (const std::string& p : spm.encode(t)) ours += (ours.empty() ? "" : " ") + p;
    EXPECT_EQ(ours, line) << t;
  }
}

}  // namespace
