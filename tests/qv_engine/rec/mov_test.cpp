/*
 * Checks the movie writer from its smallest parts upward: splitting Annex B data into units,
 * building samples and the decoder record from them, converting float sound to 16 bits, recording
 * whole files and laying out the header. The recording tests feed a MovWriter, then finish it and
 * read the file back, or look at the writer's own tables and byte count. The header tests go round
 * the writer: they fill SampleTables by hand, pass them to build_moov and compare words inside the
 * returned boxes. rec_test::record is defined here as well and the recovery tests use it too, so a
 * change to its pacing reaches both.
 */
#include "qv_engine/rec/mov.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <sstream>

#include "rec_helper.hpp"
#include "temp_dir.hpp"

namespace {

using namespace qv_engine::rec;
using qv_test::TempDir;
using rec_test::be32;
using rec_test::find_box;
using rec_test::probe_stream;
using rec_test::read_file;

// Takes ints so that the cases can list plain literals such as 0xF0 without narrowing errors; the
// cast keeps the low 8 bits.
Bytes bytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(uint8_t(x));
  return b;
}

// Copies the views into owned buffers, so that EXPECT_EQ compares contents with the wanted lists.
std::vector<Bytes> units(ByteView data) {
  std::vector<Bytes> out;
  for (ByteView u : annexb_nals(data)) out.emplace_back(u.begin(), u.end());
  return out;
}

TEST(AnnexB, Units) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Bytes> want;
  };
  // Zeros in front of a start code belong to no unit, which also takes care of the extra zero of a
  // four-byte code. The last unit has no code after it and keeps its zeros.
  const Case kCases[] = {
      {"short", bytes({0, 0}), {}},
      {"four_and_three_byte_codes",
       bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3}),
       {bytes({0x67, 1, 2}), bytes({0x68, 3})}},
      {"trailing_zeros_trimmed_before_code",
       bytes({0, 0, 1, 0x65, 9, 0, 0, 0, 0, 1, 0x41}),
       {bytes({0x65, 9}), bytes({0x41})}},
      {"last_unit_untrimmed", bytes({0, 0, 1, 0x41, 0, 0}), {bytes({0x41, 0, 0})}},
      {"code_at_end", bytes({0, 0, 1, 0x41, 0, 0, 1}), {bytes({0x41})}},
      {"empty_unit_left_out", bytes({0, 0, 1, 0, 0, 1, 0x09, 0x10}), {bytes({0x09, 0x10})}},
      {"no_code", bytes({1, 2, 3, 4}), {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(units(c.in), c.want);
  }
}

// Buffers thick with 00 and 01 bytes, of every length around the scanner's 16-byte
// steps, split as a byte-by-byte walk splits them.
TEST(AnnexB, UnitsMatchAByteWalk) {
  const auto walk = [](ByteView d) {
    std::vector<Bytes> out;
    // SIZE_MAX stands for "no start code yet", so bytes before the first code never come out as a
    // unit.
    size_t start = SIZE_MAX;
    for (size_t j = 2; j < d.size(); ++j) {
      if (d[j] != 1 || d[j - 1] != 0 || d[j - 2] != 0) continue;
      if (start != SIZE_MAX) {
        // j is on the 01 of the code, so the unit ends at j - 2 at the latest. In 00 00 01 65 09
        // 00 00 00 00 01 41 the second code is found at j = 9: end starts at 7, steps back over
        // two zeros to 5, and the unit is bytes 3 and 4.
        size_t end = j - 2;
        while (end > start && d[end - 1] == 0) --end;
        if (end > start) out.emplace_back(d.begin() + ptrdiff_t(start), d.begin() + ptrdiff_t(end));
      }
      start = j + 1;
    }
    // A code that ends the buffer leaves start equal to the size, and no empty unit is added.
    if (start != SIZE_MAX && start < d.size()) out.emplace_back(d.begin() + ptrdiff_t(start), d.end());
    return out;
  };
  // The fixed seed gives the same buffers on each run, so a failure traced as length and round can
  // be repeated.
  std::mt19937 rng(3);
  for (size_t len = 0; len < 80; ++len) {
    for (int round = 0; round < 20; ++round) {
      Bytes d(len);
      // About three bytes in four are 0 or 1, which makes start codes frequent at changing
      // positions; the rest come from the full byte range.
      for (uint8_t& b : d) b = uint8_t(rng() % 4 == 0 ? rng() : rng() % 2);
      SCOPED_TRACE(testing::Message() << len << " " << round);
      EXPECT_EQ(units(d), walk(d));
    }
  }
}

TEST(AnnexB, AvccRecordAndSamples) {
  // One access unit: delimiter (09), SPS (67), PPS (68) and key slice (65), behind a mix of three-
  // and four-byte codes.
  const Bytes au = bytes({0,    0,    0, 1, 0x09, 0xF0, 0,    0, 0, 1, 0x67, 0x42, 0xC0,
                          0x1F, 0xAA, 0, 0, 1,    0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84});
  // After the leading 1 the record repeats bytes 1 to 3 of the SPS (42 C0 1F). Each parameter set
  // then follows its 16-bit length, here 0 5 and 0 2.
  EXPECT_EQ(avcc_config(au),
            bytes({1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0, 5, 0x67, 0x42, 0xC0, 0x1F, 0xAA, 1, 0, 2, 0x68, 0xCE}));
  // The delimiter is left out, but SPS and PPS stay in the sample. With a 32-bit length before
  // each unit the total is (4 + 5) + (4 + 2) + (4 + 3) = 22 bytes, which avcc_size must agree
  // with.
  EXPECT_EQ(to_avcc(au), bytes({0, 0, 0,    5,    0x67, 0x42, 0xC0, 0x1F, 0xAA, 0,    0,
                                0, 2, 0x68, 0xCE, 0,    0,    0,    3,    0x65, 0x88, 0x84}));
  EXPECT_EQ(avcc_size(au), 22u);
  // A key frame without a PPS, or with a too-short SPS, has no record.
  EXPECT_FALSE(avcc_config(bytes({0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 1, 0x65, 1})));
  // This SPS has three bytes, one short of the level byte that the record copies.
  EXPECT_FALSE(avcc_config(bytes({0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 1, 0x68, 1})));
  EXPECT_TRUE(to_avcc(bytes({0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x09, 0x30})).empty());
}

TEST(Pcm16, Conversion) {
  EXPECT_EQ(pcm16(1.0f), 32767);
  EXPECT_EQ(pcm16(-1.0f), -32767);
  EXPECT_EQ(pcm16(1.5f), 32767);
  EXPECT_EQ(pcm16(-1.5f), -32767);
  EXPECT_EQ(pcm16(std::nanf("")), 0);
  // 0.5 x 32767 is 16383.5, and the fraction is cut off rather than rounded.
  EXPECT_EQ(pcm16(0.5f), 16383);
}

// A missing key gives -1, which fails the duration checks instead of throwing. A value that is no
// number still throws from std::stod.
double num(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? -1 : std::stod(it->second);
}

// Records `seconds` of 30 fps video (frame i at i x 3000 ticks) and stereo sound in
// 20 ms blocks, interleaved as the recorder hands them over.
void record(MovWriter& w, int frames, uint32_t rate_hz, double seconds) {
  rec_test::record(w, rec_test::encode_frames(frames, 160, 120, 30), rate_hz, seconds);
}

}  // namespace

// Defined at global scope because the anonymous namespace does not enclose rec_test, and because
// recover_test.cpp links against it. The ASSERT macros return from this function only, so a caller
// goes on after a failure here.
void rec_test::record(MovWriter& w, const std::vector<qv_engine::video::EncodedFrame>& enc, uint32_t rate_hz,
                      double seconds) {
  const int frames = int(enc.size());
  // Frames per 20 ms: 960 at 48 kHz. The buffer holds twice as many values, left and right in
  // turn.
  const size_t block = rate_hz / 50;
  std::vector<float> sound(block * 2);
  int next_frame = 0;
  const int blocks = int(seconds * 50);
  // Sound goes in first, then the frames that start before the block ends. A block is 1800 ticks
  // of the 90 kHz clock and a frame 3000: block 0 takes frame 0, block 1 (up to 3600) takes frame
  // 1, block 2 (up to 5400) takes none, block 3 takes frame 2.
  for (int b = 0; b < blocks; ++b) {
    for (size_t i = 0; i < block; ++i) {
      // The phase counts on over the blocks, so the tone has no jump at their borders.
      const float v = float(std::sin(double(b * block + i) * 0.05) * 0.3);
      sound[2 * i] = v;
      sound[2 * i + 1] = -v;
    }
    ASSERT_TRUE(w.audio(sound));
    // Frames whose time lies within this block.
    while (next_frame < frames && uint64_t(next_frame) * 3000 < uint64_t(b + 1) * 1800) {
      const auto& f = enc[size_t(next_frame)];
      ASSERT_TRUE(w.video(f.data, f.key, 160, 120, uint64_t(next_frame) * 3000));
      ++next_frame;
    }
  }
}

namespace {

TEST(MovWriter, MovieReadsBackInStep) {
  TempDir dir;
  const std::string path = dir.path("session.mov");
  auto w = MovWriter::create(path, 48000);
  ASSERT_TRUE(w);
  record(*w, 60, 48000, 2.0);
  struct stat st {};
  // The index must exist while recording runs, since recovery depends on it, and be open to the
  // owner alone.
  ASSERT_EQ(stat(index_path(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto done = std::move(*w).finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, path);
  EXPECT_NE(stat(index_path(path).c_str(), &st), 0) << "the index outlives finish";
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto v = probe_stream(path, 0);
  const auto a = probe_stream(path, 1);
  ASSERT_EQ(v.at("codec_name"), "h264");
  EXPECT_EQ(v.at("width"), "160");
  EXPECT_EQ(v.at("nb_read_frames"), "60");
  ASSERT_EQ(a.at("codec_name"), "pcm_s16le");
  EXPECT_EQ(a.at("sample_rate"), "48000");
  EXPECT_EQ(a.at("channels"), "2");
  EXPECT_NEAR(num(a, "duration"), 2.0, 1e-6);
  // The last frame has no successor to set its length and takes the gap before it: 60 x 3000 ticks
  // is exactly 2 s.
  EXPECT_NEAR(num(v, "duration"), 2.0, 1e-6);
  EXPECT_NEAR(num(v, "start_time"), num(a, "start_time"), 1.0 / 30);
  EXPECT_LT(std::abs(num(v, "duration") - num(a, "duration")), 1.0 / 30);
}

TEST(MovWriter, StillScreenKeepsItsGapAndHighRateKeepsItsRate) {
  TempDir dir;
  const std::string path = dir.path("still.mov");
  auto w = MovWriter::create(path, 96000);
  ASSERT_TRUE(w);
  const auto enc = rec_test::encode_frames(3);
  // 20 ms of stereo at 96 kHz: 3840 values.
  std::vector<float> sound(96000 * 2 / 50, 0.1f);
  // Frames at 0 s and 0.033 s, then nothing for 12 s (a still shared screen), then one.
  ASSERT_TRUE(w->video(enc[0].data, true, 160, 120, 0));
  ASSERT_TRUE(w->video(enc[1].data, false, 160, 120, 3000));
  // All 13 s of sound go in before the late frame, so a picture's place in time must come from its
  // ticks and not from the order of the calls.
  for (int b = 0; b < 50 * 13; ++b) ASSERT_TRUE(w->audio(sound));
  ASSERT_TRUE(w->video(enc[2].data, false, 160, 120, 3000 + 12 * 90000));
  ASSERT_TRUE(std::move(*w).finish());

  // Asks for the packet times themselves, as a duration alone would not show where the third
  // picture lands.
  const auto pts =
      rec_test::run("ffprobe -v error -select_streams 0 -show_entries packet=pts_time -of csv=p=0 '" + path + "'");
  ASSERT_TRUE(pts);
  std::istringstream in(*pts);
  std::vector<double> times;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) times.push_back(std::stod(line));
  ASSERT_EQ(times.size(), 3u);
  EXPECT_NEAR(times[2], 12.0 + 3000.0 / 90000, 1e-4) << "the picture after the pause plays early";
  const auto a = probe_stream(path, 1);
  EXPECT_EQ(a.at("sample_rate"), "96000");
  EXPECT_NEAR(num(a, "duration"), 13.0, 1e-6);
}

TEST(MovWriter, DropRulesAndDescriptions) {
  TempDir dir;
  auto w = MovWriter::create(dir.path("d.mov"), 48000);
  ASSERT_TRUE(w);
  const auto enc = rec_test::encode_frames(6);
  const auto& key = enc[0].data;
  const Bytes aud_only = bytes({0, 0, 0, 1, 0x09, 0xF0});
  // A dropped frame still returns success, so the tables are the place to see what was kept.
  ASSERT_TRUE(w->video(enc[1].data, false, 160, 120, 100));  // before any key frame
  EXPECT_TRUE(w->tables().video.empty());
  ASSERT_TRUE(w->video(key, true, 160, 120, 200));
  ASSERT_TRUE(w->video(enc[1].data, false, 160, 120, 200));  // same time
  ASSERT_TRUE(w->video(enc[1].data, false, 160, 120, 150));  // earlier
  ASSERT_TRUE(w->video(aud_only, false, 160, 120, 300));     // nothing but a delimiter
  ASSERT_TRUE(w->video(key, true, 160, 120, 400));           // same parameters
  EXPECT_EQ(w->tables().descriptions.size(), 1u);
  ASSERT_TRUE(w->video(key, true, 320, 240, 500));  // same parameters, another size
  EXPECT_EQ(w->tables().descriptions.size(), 2u);
  // Kept are the key frames at 200, 400 and 500. desc counts from 0, so the one with the new size
  // refers to description 1.
  ASSERT_EQ(w->tables().video.size(), 3u);
  EXPECT_EQ(w->tables().video[0].offset, kFirstSampleOffset);
  EXPECT_EQ(w->tables().video[2].desc, 1);
  // Dropped frames add nothing to the byte count: it is the head plus three copies of the same key
  // frame.
  EXPECT_EQ(w->bytes(), kFirstSampleOffset + 2 * avcc_size(key) + avcc_size(key));
}

TEST(MovWriter, AudioBlocksAndOddValue) {
  TempDir dir;
  auto w = MovWriter::create(dir.path("a.mov"), 48000);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->flush_audio());
  ASSERT_TRUE(w->audio(std::vector<float>(1, 0.5f)));
  ASSERT_TRUE(w->flush_audio());  // one value is not a frame
  EXPECT_TRUE(w->tables().audio.empty());
  ASSERT_TRUE(w->audio(std::vector<float>(47998, 0.5f)));
  EXPECT_TRUE(w->tables().audio.empty());
  ASSERT_TRUE(w->audio(std::vector<float>(2, 0.5f)));  // 48,001 values: a block
  ASSERT_EQ(w->tables().audio.size(), 1u);
  // 24000 frames of two 16-bit samples are the 96000 bytes counted below; the odd value is not
  // part of the block.
  EXPECT_EQ(w->tables().audio[0].frames, 24000u);
  EXPECT_EQ(w->bytes(), kFirstSampleOffset + 96000);
}

TEST(MovWriter, NothingWrittenGivesHeaderOnlyMovie) {
  TempDir dir;
  const std::string path = dir.path("n.mov");
  auto w = MovWriter::create(path, 48000);
  ASSERT_TRUE(w);
  ASSERT_TRUE(std::move(*w).finish());
  const auto b = read_file(path);
  const auto moov = find_box(b, "moov");
  ASSERT_TRUE(moov);
  // 8 bytes of box header and 100 of mvhd content.
  EXPECT_EQ(moov->size(), 108u);  // mvhd only
  EXPECT_EQ(access(index_path(path).c_str(), F_OK), -1);
  // The 64-bit mdat size sits at byte 28, behind ftyp (20 bytes), the 32-bit size and the type. 16
  // is the mdat header alone.
  EXPECT_EQ(rec_test::be64(b, 28), 16u);
}

TEST(MovWriter, RefusesPathWithNul) {
  // The explicit length keeps the NUL inside the string; built from the literal alone, the path
  // would be just "a".
  auto w = MovWriter::create(std::string("a\0b.mov", 7), 48000);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), std::errc::invalid_argument);
}

// ---------------------------------------------------------------------------------
// The header box

SampleTables video_tables(std::initializer_list<std::pair<uint64_t, uint16_t>> samples, size_t descs = 1) {
  // Lays samples of 10 bytes end to end from offset 36, the first sample position in the file. The
  // widths 640, 641 and so on keep the descriptions apart.
  SampleTables t;
  t.rate_hz = 48000;
  for (size_t i = 0; i < descs; ++i) t.descriptions.push_back({uint16_t(640 + i), 360, bytes({1, 2, 3})});
  uint64_t off = 36;
  for (const auto& [time, desc] : samples) {
    // t.video.empty() is read before the push, so the first sample alone is a key frame. The field
    // order here is offset, time, size, unlike the index records, which put size before time.
    t.video.push_back({off, time, 10, t.video.empty(), desc});
    off += 10;
  }
  return t;
}

// The default skip passes over version and flags, so the first word of most tables below is the
// entry count.
std::vector<uint32_t> table_words(ByteView content, size_t skip = 4) {
  std::vector<uint32_t> w;
  for (size_t at = skip; at + 4 <= content.size(); at += 4) w.push_back(be32(content, at));
  return w;
}

TEST(MovieHeader, Tables) {
  const std::string stbl = "moov/trak/mdia/minf/stbl/";
  {
    SCOPED_TRACE("empty");
    const auto m = build_moov(SampleTables{.rate_hz = 48000});
    EXPECT_FALSE(find_box(m, "moov/trak"));
    const auto mvhd = find_box(m, "moov/mvhd");
    ASSERT_TRUE(mvhd);
    EXPECT_EQ(be32(*mvhd, 16), 0u);  // duration
    EXPECT_EQ(be32(*mvhd, 96), 2u);  // next track ID
  }
  {
    SCOPED_TRACE("single sample at 0");
    const auto m = build_moov(video_tables({{0, 0}}));
    // One entry: one sample of 3000 ticks, the length used when there is no gap to copy.
    EXPECT_EQ(table_words(*find_box(m, stbl + "stts")), (std::vector<uint32_t>{1, 1, 3000}));
    // Edit lengths are in milliseconds: 3000 / 90000 s is 33.3, cut to 33. 0x10000 is a rate of
    // 1.0.
    EXPECT_EQ(table_words(*find_box(m, "moov/trak/edts/elst")), (std::vector<uint32_t>{1, 33, 0, 0x10000}));
    EXPECT_EQ(be32(*find_box(m, "moov/trak/tkhd"), 20), 33u);
    EXPECT_EQ(be32(*find_box(m, "moov/mvhd"), 16), 33u);
    // The next track ID is not the track count plus one: it is 3 with a picture track alone and 2
    // with sound alone.
    EXPECT_EQ(be32(*find_box(m, "moov/mvhd"), 96), 3u);
  }
  {
    SCOPED_TRACE("late first sample, long gap kept");
    const auto m = build_moov(video_tables({{450000, 0}, {450000 + 12 * 90000, 0}}));
    // 450000 ticks are 5 s, shown as an empty edit of 5000 ms with media time -1. The second edit
    // plays two samples of 12 s each, because the last one repeats the gap before it.
    EXPECT_EQ(table_words(*find_box(m, "moov/trak/edts/elst")),
              (std::vector<uint32_t>{2, 5000, 0xFFFFFFFF, 0x10000, 24000, 0, 0x10000}));
    EXPECT_EQ(table_words(*find_box(m, stbl + "stts")), (std::vector<uint32_t>{1, 2, 12 * 90000}));
  }
  {
    SCOPED_TRACE("descriptions A A B B A");
    const auto m = build_moov(video_tables({{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 0}}, 2));
    // Each picture is a chunk of its own. After the count come triples of first chunk, samples per
    // chunk and description, counted from 1; a new triple starts where the description changes, at
    // chunks 1, 3 and 5.
    EXPECT_EQ(table_words(*find_box(m, stbl + "stsc")), (std::vector<uint32_t>{3, 1, 1, 1, 3, 1, 2, 5, 1, 1}));
    EXPECT_EQ(table_words(*find_box(m, stbl + "stss")), (std::vector<uint32_t>{1, 1}));
  }
  {
    SCOPED_TRACE("sound chunks");
    SampleTables t{.rate_hz = 96000};
    // 24000 frames take 96000 bytes, hence the offsets 36, 96036 and 192036.
    t.audio = {{36, 24000}, {96036, 24000}, {192036, 10000}};
    const auto m = build_moov(t);
    // Chunks 1 and 2 share an entry because their frame counts match; the shorter chunk 3 opens
    // another.
    EXPECT_EQ(table_words(*find_box(m, stbl + "stsc")), (std::vector<uint32_t>{2, 1, 24000, 1, 3, 10000, 1}));
    EXPECT_EQ(be32(*find_box(m, "moov/trak/mdia/mdhd"), 12), 96000u);
    EXPECT_EQ(be32(*find_box(m, "moov/trak/tkhd"), 12), 1u);  // the only track
    EXPECT_EQ(be32(*find_box(m, "moov/mvhd"), 96), 2u);
    // 58000 frames at 96 kHz are 604.17 ms, cut to 604.
    EXPECT_EQ(be32(*find_box(m, "moov/mvhd"), 16), 58000u * 1000 / 96000);
  }
}

}  // namespace
