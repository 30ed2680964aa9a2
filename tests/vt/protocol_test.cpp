// The engine's pure pieces, in process: command line, line framing, event text, audio
// payload, pack paths, SHA-256 and the chunk chooser.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vt/chunk_chooser.hpp"
#include "temp_dir.hpp"
#include "vt/engine_process.hpp"
#include "vt/load.hpp"
#include "vt/protocol.hpp"
#include "vt/sha256.hpp"

namespace {

using nlohmann::json;

// The thread count is held to 1..4: 9 comes down to 4, while 0, -2 and a word give 1. An option
// takes the next argument as its value even if that looks like an option, and is ignored when
// nothing follows it.
TEST(ParseArgs, Cases) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    const char* pack;
    int threads;
  };
  const Case kCases[] = {
      {"default_threads", {"--pack", "/p"}, "/p", 1},
      {"threads_zero", {"--pack", "/p", "--threads", "0"}, "/p", 1},
      {"threads_word", {"--pack", "/p", "--threads", "x"}, "/p", 1},
      {"threads_nine", {"--pack", "/p", "--threads", "9"}, "/p", 4},
      {"threads_leading_digits", {"--threads", "3abc", "--pack", "/p"}, "/p", 3},
      {"threads_negative", {"--pack", "/p", "--threads", "-2"}, "/p", 1},
      {"later_wins", {"--pack", "/a", "--threads", "2", "--pack", "/b", "--threads", "3"}, "/b", 3},
      {"other_args_skipped", {"-v", "--pack", "/p", "junk"}, "/p", 1},
      {"pack_last_ignored", {"--pack"}, "", 1},
      {"threads_last_ignored", {"--pack", "/p", "--threads"}, "/p", 1},
      {"pack_takes_next_whatever_it_is", {"--pack", "--threads", "2"}, "--threads", 1},
      {"empty_pack", {"--pack", ""}, "", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The program name goes first, as in main. No null pointer ends this array, so the count
    // passed below is its only bound.
    std::vector<const char*> argv = {"quorvel-voice-translate"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const vt::Args a = vt::parseArgs(int(argv.size()), argv.data());
    EXPECT_EQ(a.pack, c.pack);
    EXPECT_EQ(a.threads, c.threads);
  }
}

// An empty vector means valid audio of no samples, while nullopt means the text was refused.
// Samples are 16-bit with the low byte first: "/38=" decodes to the bytes FF 7F, thus 0x7fff.
TEST(DecodePcm, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<int16_t>> samples;
  };
  // 42,664 digits make 10,666 groups of three bytes, 31,998 in all, and the padded group adds two:
  // exactly 16,000 samples.
  const std::string max(std::string(42'664, 'A') + "AAA=");   // 32,000 bytes
  // The byte count is even here too, so the refusal comes from the size and not from half a
  // sample.
  const std::string over(std::string(42'668, 'A') + "AA==");  // 32,002 bytes
  // A ninth digit carries only six bits, too few for a byte, so it is dropped; it must still
  // belong to the alphabet, as "AQAA!" shows. Nothing after the first pad is looked at.
  const Case kCases[] = {
      {"empty", "", std::vector<int16_t>{}},
      {"three_digits_and_pad", "AQA=", std::vector<int16_t>{1}},
      {"little_endian", "/38=", std::vector<int16_t>{0x7fff}},
      {"negative", "AIA=", std::vector<int16_t>{-32768}},
      {"stops_at_first_pad", "AQA=!!not base64 at all", std::vector<int16_t>{1}},
      {"pad_not_required", "AQA", std::vector<int16_t>{1}},
      {"noncanonical_bits_dropped", "AQB", std::vector<int16_t>{1}},
      {"lone_final_digit_dropped", "AQAAAAAAA", std::vector<int16_t>{1, 0, 0}},
      {"three_bytes_are_odd", "AQAA", std::nullopt},
      {"one_byte_is_odd", "AA=AA", std::nullopt},
      {"space", "AQ A", std::nullopt},
      {"line_break", "AQ\nA", std::nullopt},
      {"url_alphabet", "-_8=", std::nullopt},
      {"bad_lone_final", "AQAA!", std::nullopt},
      {"max_bytes", max, std::vector<int16_t>(16'000, 0)},
      {"over_max", over, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vt::decodePcm(c.text), c.samples);
  }
}

TEST(ParseLine, Cases) {
  struct Case {
    const char* name;
    std::string line;
    bool parses;
  };
  // Parsing checks the syntax and the depth, not the shape: an array passes, so a caller that
  // needs an object has to check for one. Nesting may reach 256 levels, and brackets inside
  // strings do not count as nesting.
  const Case kCases[] = {
      {"object", R"({"cmd":"hello"})", true},
      {"whitespace_and_cr", " {\"cmd\":\"hello\"} \r", true},
      {"bom", "\xEF\xBB\xBF{\"cmd\":\"hello\"}", true},
      {"array", "[1,2]", true},
      {"bare_word", "hello", false},
      {"empty", "", false},
      {"comment", "{\"cmd\":\"hello\"} // hi", false},
      {"two_values", "{} {}", false},
      {"ill_formed_utf8", "{\"cmd\":\"\xC3\x28\"}", false},
      {"deep_but_allowed", std::string(200, '[') + std::string(200, ']'), true},
      {"depth_256", std::string(256, '[') + "1" + std::string(256, ']'), true},
      {"depth_257", std::string(257, '[') + std::string(257, ']'), false},
      {"brackets_in_strings", "[\"[[[[\", \"\\\"]\"]", true},
      {"too_deep", std::string(100'000, '[') + std::string(100'000, ']'), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vt::parseLine(c.line).has_value(), c.parses);
  }
}

// The depth bound must not cost work per value: a reader callback that measured depth took
// seconds for a full line of empty objects, stalling every command behind it. The widest
// line the engine takes parses whole.
TEST(ParseLine, FullLineOfEmptyObjectsParses) {
  std::string line = "[";
  while (line.size() < vt::kMaxLineBytes - 3) line += "{},";
  // The last object is followed by the closing bracket in place of a comma, since a trailing comma
  // is not JSON.
  line += "{}]";
  const auto parsed = vt::parseLine(line);
  ASSERT_TRUE(parsed);
  // Past the opening bracket each object takes three bytes, its comma or the final bracket
  // included: "[{},{}]" has 7 bytes and (7 - 1) / 3 = 2 objects.
  EXPECT_EQ(parsed->size(), (line.size() - 1) / 3);
}

TEST(EventLine, SortedCompactUtf8WithReplacement) {
  const json ev = {{"id", "\xC3\xA9t\xC3\xA9"}, {"event", "error"}, {"code", "x"}, {"message", "bad \xFF byte"}};
  EXPECT_EQ(
      vt::eventLine(ev),
      "{\"code\":\"x\",\"event\":\"error\",\"id\":\"\xC3\xA9t\xC3\xA9\",\"message\":\"bad \xEF\xBF\xBD byte\"}");
  // Reals in their shortest form that reads back to the same double.
  EXPECT_EQ(vt::eventLine(json{{"p", {double(0.444f), 0.5}}}), "{\"p\":[0.4440000057220459,0.5]}");
}

// A path is split at slashes, and an empty, "." or ".." part refuses it; dots inside a longer name
// such as "a..b" are fine. A backslash or a colon refuses the path too.
TEST(SafeRel, Cases) {
  struct Case {
    const char* path;
    bool safe;
  };
  const Case kCases[] = {
      {"vad/vad.onnx", true}, {"x.y", true}, {"a..b/c", true}, {"a/b/c", true}, {"", false},
      {"/abs", false},        {"a/", false}, {"a//b", false},  {"./a", false},  {"a/./b", false},
      {"a/../b", false},      {"..", false}, {".", false},     {"a\\b", false}, {"c:x", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vt::safeRel(c.path), c.safe);
  }
}

std::string sha(const std::string& text) {
  vt::detail::Sha256 h;
  h.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return h.hex();
}

TEST(Sha256, KnownVectors) {
  // FIPS 180-4 examples.
  EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave no room in one 64-byte block for the padding bit and the 8-byte length,
  // so the padding spills into a second block.
  EXPECT_EQ(sha("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha(std::string(1'000'000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Fed in uneven pieces, the digest is the same.
  const std::string text(1000, 'q');
  vt::detail::Sha256 h;
  // The position must advance by the step just used before the step changes. Steps run 1, 4, 13,
  // 40, 24, 73 and so on; the + 1 keeps them above zero so the loop ends, and the pieces fall on
  // both sides of the 64-byte block size.
  for (size_t pos = 0, step = 1; pos < text.size(); pos += step, step = step * 3 % 97 + 1)
    h.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()) + pos,
                                      std::min(step, text.size() - pos)));
  EXPECT_EQ(h.hex(), sha(text));
}

// A file larger than the engine's 1 MiB read buffer, hashed piece by piece as the engine
// hashes a model while reading it.
TEST(Sha256File, MatchesSha256sum) {
  const qv_test::TempDir scratch;
  const std::string path = scratch.str() + "/file";
  {
    std::ofstream out(path, std::ios::binary);
    // The 17 extra bytes leave a short last read after three full buffers. The stream closes with
    // this block, so the whole file is on disk before either side hashes it.
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) out.put(char(i * 7 + 3));
  }
  std::string oracle;
  {
    FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[65] = {};
    // sha256sum prints the 64 hex digits first and the file name after them. The zeroed 65th byte
    // of the buffer ends the string.
    ASSERT_EQ(std::fread(buf, 1, 64, p), 64u);
    ::pclose(p);
    oracle = buf;
  }
  EXPECT_EQ(vt_test::fileSha256(path), oracle);
}

TEST(ChunkChooser, Cases) {
  struct Add {
    int chunk_ms;
    double ms_per_chunk;
  };
  struct Case {
    const char* name;
    std::vector<Add> adds;
    int choice;
  };
  // A ratio is the time spent on a chunk divided by the chunk's length. From the cases, 160 is
  // chosen at 64 / 160 = 0.4 but not at 80 / 160 = 0.5, and a measured 560 keeps 320 at 0.3 but
  // not at 0.35. Without a measurement of its own, 160 is judged by 1.7 times the ratio of 320. In
  // "slow_320" the slow 320 decides for 560 although 160 measured fast.
  const Case kCases[] = {
      {"fresh", {}, 320},
      {"first_320_measure", {{320, 100}}, 320},      // r320 0.3125, estimate 0.53
      {"fast_320_estimates_160", {{320, 64}}, 160},  // r320 0.2, estimate 0.34
      {"slow_320", {{320, 240}, {160, 10}}, 560},    // r320 0.75
      {"measured_160_wins", {{320, 160}, {160, 48}}, 160},
      {"only_560_fast", {{560, 168}}, 320},
      {"only_560_slow", {{560, 196}}, 560},
      {"only_160_fast", {{160, 64}}, 160},
      {"only_160_slow", {{160, 80}}, 320},
      {"other_sizes_ignored", {{80, 500}, {1120, 5000}}, 320},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    vt::ChunkChooser ch;
    for (const Add& a : c.adds) ch.add(a.chunk_ms, a.ms_per_chunk);
    EXPECT_EQ(ch.choose(), c.choice);
  }
  // A ratio of -1 means not measured. The first measurement replaces it whole; only later ones are
  // blended in, or the -1 would pull the average down.
  vt::ChunkChooser ch;
  EXPECT_EQ(ch.rtfJson(), "160:-1.000 320:-1.000 560:-1.000");
  ch.add(320, 160);  // 0.5
  ch.add(320, 320);  // 1.0 -> 0.8 * 0.5 + 0.2 * 1.0
  EXPECT_DOUBLE_EQ(ch.rtf(320), 0.6);
  // A size the chooser does not track reads as unmeasured as well.
  EXPECT_EQ(ch.rtf(80), -1);
  EXPECT_EQ(ch.rtfJson(), "160:-1.000 320:0.600 560:-1.000");
}

}  // namespace
