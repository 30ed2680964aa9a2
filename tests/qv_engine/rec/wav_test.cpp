#include "qv_engine/rec/wav.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "rec_helper.hpp"
#include "temp_dir.hpp"

namespace {

using qv_engine::rec::WavWriter;
using qv_test::TempDir;
using rec_test::read_file;
using rec_test::run;

uint32_t le32(const qv_base::Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// One field of sox's reading of the file; "rejected" when sox cannot read it.
std::string soxi(const std::string& path, const char* field) {
  const auto out = run(std::string("soxi -") + field + " '" + path + "'");
  if (!out) return "rejected";
  return out->substr(0, out->find('\n'));
}

TEST(WavSample, Conversion) {
  struct Case {
    float in;
    int32_t out;
  };
  const Case kCases[] = {{1.0f, 0x7FFFFF},   {-1.0f, -0x7FFFFF}, {2.0f, 0x7FFFFF}, {-3.0f, -0x7FFFFF},
                         {std::nanf(""), 0}, {0.5f, 4'194'303},  {0.0f, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(qv_engine::rec::wav_sample(c.in), c.out);
  }
}

TEST(WavWriter, EmptyFileIsHeaderOnlyAndPrivate) {
  TempDir dir;
  const std::string path = dir.path("empty.wav");
  auto w = WavWriter::create(path, 48000, 0);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->channels(), 1);
  ASSERT_TRUE(std::move(*w).finish());
  const auto b = read_file(path);
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(le32(b, 4), 36u);
  EXPECT_EQ(le32(b, 40), 0u);
  EXPECT_EQ(b[22], 1);  // one channel
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WavWriter, SamplesBytesAndPeriodicHeader) {
  TempDir dir;
  const std::string path = dir.path("stereo.wav");
  auto w = WavWriter::create(path, 48000, 2);
  ASSERT_TRUE(w);
  std::vector<float> second(96000);
  for (size_t i = 0; i < second.size(); ++i) second[i] = float(std::sin(double(i) * 0.01) * 0.5);
  second[0] = 1.0f;
  second[1] = -1.0f;
  ASSERT_TRUE(w->write(second));
  EXPECT_EQ(w->data_bytes(), 288000u);
  ASSERT_TRUE(w->write(second));
  // Two seconds (576,000 bytes) are below the rewrite step: the header still says 0.
  EXPECT_EQ(le32(read_file(path), 40), 0u);
  ASSERT_TRUE(w->write(second));
  const auto mid = read_file(path);
  EXPECT_EQ(le32(mid, 40), 864000u);  // rewritten during the third second
  EXPECT_EQ(mid.size(), 44u + 864000u);
  EXPECT_EQ(mid[44], 0xFF);
  EXPECT_EQ(mid[45], 0xFF);
  EXPECT_EQ(mid[46], 0x7F);
  EXPECT_EQ(mid[47], 0x01);
  EXPECT_EQ(mid[48], 0x00);
  EXPECT_EQ(mid[49], 0x80);
  ASSERT_TRUE(w->write(std::span(second).first(960)));
  ASSERT_TRUE(std::move(*w).finish());

  EXPECT_EQ(soxi(path, "r"), "48000");
  EXPECT_EQ(soxi(path, "c"), "2");
  EXPECT_EQ(soxi(path, "b"), "24");
  EXPECT_EQ(soxi(path, "s"), std::to_string(3 * 48000 + 480));
  // sox decodes every sample: the peaks of the file are the full-scale samples.
  const auto stat_out = run("sox '" + path + "' -n stat 2>&1 | cat");
  ASSERT_TRUE(stat_out);
  EXPECT_NE(stat_out->find("Samples read:            288960"), std::string::npos) << *stat_out;
  EXPECT_NE(stat_out->find("Maximum amplitude:     1.0"), std::string::npos) << *stat_out;
  EXPECT_NE(stat_out->find("Minimum amplitude:    -1.0"), std::string::npos) << *stat_out;
}

TEST(WavWriter, OddMonoDataGetsPadByte) {
  TempDir dir;
  const std::string path = dir.path("mono.wav");
  auto w = WavWriter::create(path, 44100, 1);
  ASSERT_TRUE(w);
  const std::vector<float> three = {0.1f, 0.2f, 0.3f};
  ASSERT_TRUE(w->write(three));
  ASSERT_TRUE(std::move(*w).finish());
  const auto b = read_file(path);
  ASSERT_EQ(b.size(), 44u + 9u + 1u);
  EXPECT_EQ(le32(b, 40), 9u);
  EXPECT_EQ(le32(b, 4), 36u + 9u + 1u);
  EXPECT_EQ(b.back(), 0);
  EXPECT_EQ(soxi(path, "s"), "3");
  EXPECT_EQ(soxi(path, "c"), "1");
}

TEST(WavWriter, DroppedWriterLeavesValidFile) {
  TempDir dir;
  const std::string path = dir.path("crash.wav");
  {
    auto w = WavWriter::create(path, 48000, 2);
    ASSERT_TRUE(w);
    std::vector<float> block(96000, 0.25f);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(w->write(block));
  }                                                        // no finish: the header lags the samples
  EXPECT_EQ(soxi(path, "s"), std::to_string(864000 / 6));  // as of the last rewrite
}

// A stem as a crash leaves it: the header counts the sound as of the last rewrite, the
// file holds more and may end inside a frame. The repair makes sox read it all, and
// leaves finished files and files of other layouts as they were.
TEST(RepairWav, CrashedStemsReadWhole) {
  TempDir dir;
  struct Case {
    const char* name;
    uint16_t channels;
    size_t frames;     // written, 1000 at a time, before the crash
    size_t cut_bytes;  // then cut off the file's end
    bool finish;
    bool repaired;
  };
  const Case kCases[] = {
      {"stereo_partial_frame", 2, 270'000, 4, false, true},
      {"mono_odd_frames", 1, 300'001, 0, false, true},
      {"finished_odd_mono", 1, 100'001, 0, true, false},
      {"finished_stereo", 2, 1000, 0, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path(std::string(c.name) + ".wav");
    {
      auto w = WavWriter::create(path, 48000, c.channels);
      ASSERT_TRUE(w);
      for (size_t done = 0; done < c.frames; done += 1000) {
        std::vector<float> block(std::min<size_t>(1000, c.frames - done) * c.channels, 0.25f);
        ASSERT_TRUE(w->write(block));
      }
      if (c.finish) {
        ASSERT_TRUE(std::move(*w).finish());
      }
    }  // unfinished: dropped as a crash leaves it
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - c.cut_bytes);
    const size_t frame_bytes = 3u * c.channels;
    const std::string held = std::to_string((std::filesystem::file_size(path) - 44) / frame_bytes);
    if (!c.finish) {
      EXPECT_NE(soxi(path, "s"), held);  // what players met before
    }
    const auto r = qv_engine::rec::repair_wav(path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.repaired);
    EXPECT_EQ(soxi(path, "s"), held);
    EXPECT_EQ(soxi(path, "b"), "24");
    const auto probe = run("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 '" + path + "'");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->substr(0, probe->find('\n')), held);
    EXPECT_FALSE(*qv_engine::rec::repair_wav(path));  // a second start finds nothing to do
  }
  // Another layout, too short a file, and a link are left as they are.
  const std::string other = dir.path("other.wav");
  ASSERT_EQ(run("sox -n -r 8000 -b 16 -c 1 '" + other + "' trim 0 0.1").has_value(), true);
  const auto before = read_file(other);
  EXPECT_FALSE(*qv_engine::rec::repair_wav(other));
  EXPECT_EQ(read_file(other), before);
  { std::ofstream(dir.path("short.wav")) << "RIFF"; }
  EXPECT_FALSE(*qv_engine::rec::repair_wav(dir.path("short.wav")));
  std::filesystem::create_symlink(dir.path("stereo_partial_frame.wav"), dir.path("link.wav"));
  EXPECT_FALSE(qv_engine::rec::repair_wav(dir.path("link.wav")));
}

#ifdef QV_TEST_SEAMS
// The 32-bit RIFF sizes: the writer stops before the data outgrows them. The bulk of the
// 4 GiB is a hole in the file, never written.
TEST(WavWriter, StopsBeforeTheFourGibLimit) {
  TempDir dir;
  const std::string path = dir.path("long.wav");
  auto w = WavWriter::create(path, 48000, 1);
  ASSERT_TRUE(w);
  const std::vector<float> ten(10, 0.5f);
  ASSERT_TRUE(w->write(ten));
  // Leave room for exactly ten more samples; the data keeps whole 3-byte frames.
  const uint64_t room = (WavWriter::kMaxDataBytes - w->data_bytes()) / 3 * 3;
  ASSERT_TRUE(w->skip_for_test(room - 30));
  ASSERT_TRUE(w->write(ten));
  EXPECT_FALSE(w->stopped());
  const uint64_t full = w->data_bytes();
  EXPECT_LE(full, WavWriter::kMaxDataBytes);
  ASSERT_TRUE(w->write(std::vector<float>(1, 0.5f)));  // one more would not fit: stops, no error
  EXPECT_TRUE(w->stopped());
  ASSERT_TRUE(w->write(ten));  // later writes succeed and add nothing
  EXPECT_EQ(w->data_bytes(), full);
  ASSERT_TRUE(std::move(*w).finish());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const uint64_t pad = full & 1;
  EXPECT_EQ(uint64_t(st.st_size), 44 + full + pad);
  EXPECT_LT(uint64_t(st.st_blocks) * 512, 64u << 20);  // sparse: the hole holds no data
  qv_base::Bytes head(44);
  {
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(head.data()), 44);
    ASSERT_TRUE(in);
  }
  EXPECT_EQ(le32(head, 40), uint32_t(full));
  EXPECT_EQ(uint64_t(le32(head, 4)), 36 + full + pad);
  EXPECT_EQ(soxi(path, "s"), std::to_string(full / 3));
  EXPECT_EQ(soxi(path, "c"), "1");
}
#endif

TEST(WavWriter, CreateFailsInMissingFolder) {
  auto w = WavWriter::create("/nonexistent-folder/x.wav", 48000, 2);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
