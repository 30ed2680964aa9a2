#include "app/record/recording.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include "base/log.hpp"
#include "app/home.hpp"
#include "qv_engine/rec/mov.hpp"
#include "qv_engine/rec/wav.hpp"
#include "qv_engine/rec/rec_helper.hpp"

namespace {

using namespace qv_app::record::recorder;
namespace fs = std::filesystem;

class Recorder : public qv_app::testing::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    unset_env({"XDG_MUSIC_DIR", "XDG_VIDEOS_DIR", "XDG_CONFIG_HOME"});
  }

  // Hands the items over as the taps would, waiting for room instead of dropping.
  static void feed(RecItem item) { send(std::move(item)); }

  // Moves only when a test advances it, so picture times worked out from `now_us()` at the start
  // hold for the whole feeding loop.
  qv_base::FakeClock clock_;
};

AudioBlock block(uint32_t rate_hz, float daw, float voice, size_t frames = 0) {
  // Without a frame count a block lasts 20 ms: 960 frames at 48000 Hz, 882 at 44100 Hz. The first
  // part is interleaved stereo and so twice as long as the mono voices.
  const size_t n = frames ? frames : rate_hz / 50;
  return AudioBlock{std::vector<float>(n * 2, daw), std::vector<float>(n, voice), rate_hz};
}

std::string soxi(const std::string& path, const char* field) {
  // The field is soxi's option letter: "c" gives the channels, "r" the rate and "s" the samples
  // per channel.
  const auto out = rec_test::run(std::string("soxi -") + field + " '" + path + "'");
  return out ? out->substr(0, out->find('\n')) : "rejected";
}

TEST(RecorderNames, TitlesAndStamps) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Colons, slashes, dots, tabs and line breaks act as gaps, and a run of gaps becomes one space,
  // none at the end. Brackets, underscores, hyphens and letters beyond ASCII stay. A title with
  // nothing left becomes "Session".
  const Case kTitles[] = {
      {"Jam: night/set   one!", "Jam night set one"},
      {"take 2 ... (final)", "take 2 (final)"},
      {"...", "Session"},
      {"", "Session"},
      {"Über_Session-Ω", "Über_Session-Ω"},
      {"a\tb\nc", "a b c"},
  };
  for (const Case& c : kTitles) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_title(c.in), c.want);
  }
  EXPECT_EQ(clean_title(std::string(70, 'x')), std::string(60, 'x'));
  // 30 + 1 + 40 is 71 characters; the cut at 60 falls inside the second word, leaving 29 of its
  // letters, and does not go back to the space.
  EXPECT_EQ(clean_title(std::string(30, 'x') + " " + std::string(40, 'y')).size(), 60u);

  const int64_t wall = 1'767'225'600'000 + (3 * 3600 + 7 * 60) * 1000;  // 2026-01-01 03:07 UTC
  EXPECT_EQ(make_stamp("2025-12-31 23-59", wall), "2025-12-31 23-59");
  // The stamp must fit the pattern exactly: a month of one digit, or one digit too many at the
  // end, is enough to fall back to the clock.
  EXPECT_EQ(make_stamp("2025-1-31 23-59", wall), "2026-01-01 03-07 UTC");
  EXPECT_EQ(make_stamp("2025-12-31 23-591", wall), "2026-01-01 03-07 UTC");
  // A time before 1970 is raised to zero; taken as it is, -5 ms would give the last minute of
  // 1969.
  EXPECT_EQ(make_stamp("", -5), "1970-01-01 00-00 UTC");
  EXPECT_EQ(write_error_text(std::error_code(ENOSPC, std::generic_category())),
            "The disk is full - recording stopped.");
  // A user's exhausted quota is reported in the same words as a full disk.
  EXPECT_EQ(write_error_text(std::error_code(EDQUOT, std::generic_category())),
            "The disk is full - recording stopped.");
}

TEST_F(Recorder, MovieAndStemsReadBack) {
  const auto frames = rec_test::encode_frames(60, 160, 120, 30);
  auto rec = start({.title = "Jam", .stamp = "2026-02-03 04-05", .rate_hz = 48000, .picture = true, .stems = true},
                   clock_);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_TRUE(is_recording());
  const int64_t t0 = clock_.now_us();
  // 100 blocks of 20 ms are two seconds of sound, the length the checks below expect.
  for (int b = 0; b < 100; ++b) {
    feed(MicBlock{std::vector<float>(960, 0.1f), 48000});
    feed(block(48000, 0.2f, 0.05f));
    // Three of every five blocks bring a picture, so 100 ms carry three. The index has no gaps: b
    // = 7 gives 7 / 5 * 3 + 2 = 5, and the last one, b = 97, gives 59, the last of the 60 frames.
    if (b % 5 < 3) {  // 30 pictures a second
      const int i = b / 5 * 3 + b % 5;
      feed(VideoUnit{frames[size_t(i)].data, frames[size_t(i)].key, 160, 120, t0 + int64_t(i) * 33'334});
    }
  }
  const auto files = stop(**rec);
  EXPECT_FALSE(is_recording());
  // The recording object outlives the stop, so its status and folder can still be asked for.
  EXPECT_FALSE((*rec)->status().on);
  EXPECT_EQ((*rec)->status().dropped, 0u);
  const std::string dir = music_dir() + "/2026-02-03 04-05 Jam";
  EXPECT_EQ((*rec)->dir(), dir);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], dir + "/2026-02-03 04-05 Jam.mov");
  const auto v = rec_test::probe_stream(files[0], 0);
  const auto a = rec_test::probe_stream(files[0], 1);
  ASSERT_EQ(v.at("codec_name"), "h264");
  EXPECT_EQ(v.at("nb_read_frames"), "60");
  EXPECT_NEAR(std::stod(a.at("duration")), 2.0, 1e-6);
  // Sound and picture may differ by less than one picture at 30 a second.
  EXPECT_LT(std::abs(std::stod(v.at("duration")) - std::stod(a.at("duration"))), 1.0 / 30);
  for (const auto& [suffix, channels] :
       {std::pair{" - DAW and app audio.wav", "2"}, {" - other voices.wav", "1"}, {" - my microphone.wav", "1"}}) {
    const std::string path = dir + "/2026-02-03 04-05 Jam" + suffix;
    SCOPED_TRACE(path);
    // Looks the stems up by path, so their order in the list is free; the movie alone is expected
    // in a fixed place, the first.
    EXPECT_NE(std::find(files.begin(), files.end(), path), files.end());
    EXPECT_EQ(soxi(path, "c"), channels);
    // Two seconds at 48000 Hz, in the mono stems as in the stereo one, since samples are counted
    // per channel.
    EXPECT_EQ(soxi(path, "s"), "96000");
  }
  // The index beside the movie serves the repair after a crash; a recording that was finished must
  // not leave one.
  EXPECT_FALSE(fs::exists(files[0] + ".qvidx"));
}

TEST_F(Recorder, RateChangeMidRecordingIsConverted) {
  auto rec = start({.title = "r", .stamp = "2026-02-03 04-05", .rate_hz = 48000, .picture = false}, clock_);
  ASSERT_TRUE(rec);
  // The rate given at the start stays the rate of the file: these blocks go in as they are, while
  // the 882 frames of each following block have to become 960.
  for (int b = 0; b < 50; ++b) feed(block(48000, 0.25f, 0.0f));
  for (int b = 0; b < 50; ++b) feed(block(44100, 0.25f, 0.0f));  // the output device reopened
  const auto files = stop(**rec);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], (*rec)->dir() + "/2026-02-03 04-05 r - mix.wav");
  EXPECT_EQ(soxi(files[0], "r"), "48000");
  // 44100 converted frames fill 48000, the same as the first second. The two frames of leeway are
  // for rounding in the conversion.
  EXPECT_NEAR(std::stod(soxi(files[0], "s")), 96000, 2);  // two seconds, not 1.96
}

TEST_F(Recorder, PausedWritesSilenceAndNoPicture) {
  const auto frames = rec_test::encode_frames(2);
  auto rec = start({.title = "p", .stamp = "2026-02-03 04-05", .rate_hz = 48000, .picture = true}, clock_);
  ASSERT_TRUE(rec);
  // Acts on the running recording, so it has to come after the start.
  set_paused(true);
  // A key picture, which could have begun the movie's picture track had the recording not been
  // paused.
  feed(VideoUnit{frames[0].data, true, 160, 120, clock_.now_us() + 1000});
  for (int b = 0; b < 50; ++b) feed(block(48000, 0.5f, 0.5f));
  clock_.advance_ms(600);
  feed(block(48000, 0.5f, 0.5f));
  const auto files = stop(**rec);
  EXPECT_TRUE((*rec)->status().paused);
  ASSERT_EQ(files.size(), 1u);
  // The sound is stream 0 and the only one; a picture would have added a second.
  EXPECT_TRUE(rec_test::probe_stream(files[0], 1).empty()) << "a picture reached the movie while paused";
  const std::string pcm = "ffmpeg -v error -i '" + files[0] + "' -f s16le - ";
  // 51 blocks of 960 frames, 4 bytes a frame as two 16-bit channels: 195840 bytes.
  EXPECT_EQ(rec_test::run(pcm + "| wc -c"), std::to_string(51 * 960 * 4) + "\n") << "silence of the right length";
  // Deletes the zero bytes and counts the rest, so a single sample other than zero would show.
  EXPECT_EQ(rec_test::run(pcm + "| tr -d '\\000' | wc -c"), "0\n") << "sound while paused";
}

// A key picture the taps could not take leaves the movie waiting: the recorder asks for
// another while pictures come and none has begun the movie, and stops asking once one has.
TEST_F(Recorder, AsksForAKeyPictureWhileTheMovieHasNone) {
  const auto frames = rec_test::encode_frames(6);
  for (const bool key_first : {false, true}) {
    SCOPED_TRACE(key_first ? "key picture first" : "key picture lost");
    // Atomic because the recorder may call back from a thread other than the test's.
    std::atomic<int> asked{0};
    auto rec = start({.title = key_first ? "k" : "d",
                      .stamp = "2026-02-03 04-05",
                      .rate_hz = 48000,
                      .picture = true,
                      .want_key = [&asked] { asked.fetch_add(1); }},
                     clock_);
    ASSERT_TRUE(rec);
    const int64_t t0 = clock_.now_us();
    // Starting at 1 leaves out the key picture. The remaining five depend on it, so none of them
    // can begin the movie.
    for (size_t i = key_first ? 0 : 1; i < frames.size(); ++i)
      feed(VideoUnit{frames[i].data, frames[i].key, 160, 120, t0 + int64_t(i) * 33'334});
    for (int b = 0; b < 10; ++b) feed(block(48000, 0.2f, 0.1f));
    const auto files = stop(**rec);
    ASSERT_EQ(files.size(), 1u);
    // Looks at both places because a movie without pictures has its sound as stream 0. A stream
    // that does not exist gives an empty map, whose lookup yields an empty text.
    const bool has_picture = rec_test::probe_stream(files[0], 0)["codec_type"] == "video" ||
                             rec_test::probe_stream(files[0], 1)["codec_type"] == "video";
    EXPECT_EQ(has_picture, key_first);
    // Without a key picture the number of requests is left open, as long as there is at least one.
    if (key_first) EXPECT_EQ(asked.load(), 0);
    else EXPECT_GE(asked.load(), 1);
  }
}

TEST_F(Recorder, SecondRecordingInTheSameMinuteGetsItsOwnFolder) {
  Options o{.title = "same", .stamp = "2026-02-03 04-05", .rate_hz = 48000, .picture = false};
  auto first = start(o, clock_);
  ASSERT_TRUE(first);
  const auto first_files = stop(**first);
  auto second = start(o, clock_);
  ASSERT_TRUE(second);
  const auto second_files = stop(**second);
  // The same stamp and title lead to the same folder name, so the later recording gets a number
  // and the files of the earlier one stay as they were.
  EXPECT_EQ((*second)->dir(), (*first)->dir() + " (2)");
  ASSERT_EQ(first_files.size(), 1u);
  EXPECT_TRUE(fs::exists(first_files[0]));
  EXPECT_NE(first_files, second_files);
}

TEST_F(Recorder, RateOutOfRangeAndTapsWithoutRecording) {
  // No recording: the taps drop silently.
  push_video(qv_base::Bytes{0, 0, 1, 0x65}, true, 16, 16);
  push_camera(7, qv_base::Bytes{1});
  send(block(48000, 0, 0));
  EXPECT_FALSE(is_recording());
  // A rate just below 8000 or just above 192000 is not an error: the recording runs at 48000. The
  // lower limit itself is accepted as it is.
  for (const auto& [rate, want] : {std::pair{7999u, "48000"}, {192001u, "48000"}, {8000u, "8000"}}) {
    auto rec = start({.title = std::to_string(rate), .rate_hz = rate, .picture = false}, clock_);
    ASSERT_TRUE(rec);
    const auto files = stop(**rec);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(soxi(files[0], "r"), want);
  }
}

TEST_F(Recorder, FullDiskStopsWritingWithItsText) {
  const std::string mnt = root() + "/small";
  fs::create_directories(mnt);
  // Mounting needs rights that an ordinary test run may lack, in which case there is no small disk
  // to fill.
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=512k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string at;
    // Detaches the mount even if a file on it is still open. `unmount` is declared before `rec`,
    // so it is destroyed after it.
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  ::setenv("XDG_MUSIC_DIR", mnt.c_str(), 1);
  auto rec = start(
      {.title = "full", .stamp = "2026-02-03 04-05", .rate_hz = 48000, .picture = true, .stems = true}, clock_);
  ASSERT_TRUE(rec) << rec.error().message();
  // Ten seconds (about 6 MB with the stems) into 512 KiB; 500 items fit the queue.
  for (int b = 0; b < 500; ++b) feed(block(48000, 0.1f, 0.1f));
  const auto files = stop(**rec);
  // The failure does not come back from `stop`, which still returns the files; it is the status
  // that carries the text.
  EXPECT_EQ((*rec)->status().error, "The disk is full - recording stopped.");
  ASSERT_FALSE(files.empty());
  // What was written before the disk filled must remain a playable movie, so the header has to fit
  // in even then.
  const auto a = rec_test::probe_stream(files[0], 0);
  ASSERT_EQ(a.count("codec_name"), 1u) << "ffprobe rejects the movie";
  EXPECT_GT(std::stod(a.at("duration")), 0.4);
}

// One figure of sox's statistics of one channel, e.g. "Maximum amplitude".
double sox_stat(const std::string& path, int channel, const std::string& what) {
  const auto out = rec_test::run("sox '" + path + "' -n remix " + std::to_string(channel) +
                                 " stat 2>&1 | grep '^" + what + ":' | tr -s ' ' | cut -d: -f2");
  // -99 lies far outside the range of an amplitude, so a command that gave no result fails any
  // comparison with a level.
  return out ? std::stod(*out) : -99;
}

// The program's taps: the picture sink's screen and camera units, and the output
// callback's block with as many channels as the device has.
TEST_F(Recorder, PictureSinkAndOutputTaps) {
  // Stands for whatever comes after the recorder in the chain and counts what is passed on to it.
  struct Then final : qv_app::session::PictureTaps {
    void screen(const qv_app::session::ScreenUnit&) override { ++screens; }
    void camera(uint32_t, const qv_app::session::CameraChunk&) override { ++cameras; }
    int screens = 0, cameras = 0;
  };
  auto then = std::make_shared<Then>();
  RecordingTaps taps(then);
  const auto frames = rec_test::encode_frames(3);
  auto rec = start(
      {.title = "taps", .stamp = "2026-02-03 04-05", .rate_hz = 48000, .picture = true, .stems = true}, clock_);
  ASSERT_TRUE(rec);
  // Four channels, as from a larger device. The last two keep 0.9, so if they were mixed in or
  // taken by mistake, the levels below would show it.
  std::vector<float> quad(960 * 4, 0.9f), voices(960, 0.0f);
  for (size_t f = 0; f < 960; ++f) {
    quad[f * 4] = 0.5f;
    quad[f * 4 + 1] = -0.25f;
  }
  for (int b = 0; b < 25; ++b) {
    if (b < 3) {  // stamped with the recording's clock
      // Screen units carry no time of their own, so without this step the three pictures would all
      // get the same one.
      clock_.advance_us(33'333);
      taps.screen(qv_app::session::ScreenUnit{
          .bytes = frames[size_t(b)].data, .width = 160, .height = 120, .key = frames[size_t(b)].key});
    }
    send_output(quad, 4, voices, 48000);
  }
  taps.camera(5, qv_app::session::CameraChunk{.bytes = qv_base::Bytes{1, 2, 3}});  // no reels: not recorded
  const auto files = stop(**rec);
  EXPECT_EQ(then->screens, 3);
  // The camera unit is passed on although the recording has no use for it.
  EXPECT_EQ(then->cameras, 1);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(rec_test::probe_stream(files[0], 0).at("nb_read_frames"), "3");
  const std::string daw = (*rec)->dir() + "/2026-02-03 04-05 taps - DAW and app audio.wav";
  EXPECT_EQ(soxi(daw, "s"), "24000");
  // Maximum and minimum are both 0.5, so the channel holds that level from its first frame to its
  // last, with no gap of silence.
  EXPECT_NEAR(sox_stat(daw, 1, "Maximum amplitude"), 0.5, 1e-3);
  EXPECT_NEAR(sox_stat(daw, 1, "Minimum amplitude"), 0.5, 1e-3);
  EXPECT_NEAR(sox_stat(daw, 2, "Minimum amplitude"), -0.25, 1e-3);
  EXPECT_NEAR(sox_stat(daw, 2, "Maximum amplitude"), -0.25, 1e-3);

  send_output(quad, 4, voices, 48000);  // no recording: dropped
  EXPECT_FALSE(is_recording());
}

// Device buffers longer than the tap's slots and a one-channel device: every frame reaches
// the files, in order, at the device's rate.
TEST_F(Recorder, LongOutputBlocksReachTheStemsWhole) {
  auto rec = start(
      {.title = "long", .stamp = "2026-02-03 04-05", .rate_hz = 48000, .picture = false, .stems = true}, clock_);
  ASSERT_TRUE(rec);
  // 12 blocks of 5000 frames: 60 000 frames, 1.25 s; the first half at 0.5, the rest at -0.5.
  std::vector<float> voices(5000, 0.0f);
  for (int b = 0; b < 12; ++b) {
    // The level changes sign at frame 6 × 5000 = 30000, exactly where the two readings below
    // divide the file.
    const std::vector<float> mono(5000, b < 6 ? 0.5f : -0.5f);
    send_output(mono, 1, voices, 48000);
  }
  const auto files = stop(**rec);
  // A block split over several slots must not lose a part, so not one item may be counted as
  // dropped.
  EXPECT_EQ((*rec)->status().dropped, 0u);
  const std::string daw = (*rec)->dir() + "/2026-02-03 04-05 long - DAW and app audio.wav";
  ASSERT_NE(std::find(files.begin(), files.end(), daw), files.end());
  EXPECT_EQ(soxi(daw, "s"), "60000");
  // The one channel goes to both sides; the order of the blocks holds.
  const auto first =
      rec_test::run("sox '" + daw + "' -n trim 0 30000s remix 2 stat 2>&1 | grep '^Minimum amplitude:'");
  const auto second =
      rec_test::run("sox '" + daw + "' -n trim 30000s remix 1 stat 2>&1 | grep '^Maximum amplitude:'");
  ASSERT_TRUE(first && second);
  // The lowest value before frame 30000 is 0.5 and the highest after it is -0.5: no block landed
  // in the wrong half. One reading takes the right side and the other the left, so the copy to
  // both is covered too.
  EXPECT_NEAR(std::stod(first->substr(first->find(':') + 1)), 0.5, 1e-3);
  EXPECT_NEAR(std::stod(second->substr(second->find(':') + 1)), -0.5, 1e-3);
}

// The start-up repair logs what it did in the folder itself (where the reels movies lie)
// as in its subfolders, and an index that is no index is set aside, so the next start
// leaves the pair alone; the movie itself is kept as it was.
TEST_F(Recorder, RepairLogsEveryFolderAndSetsARefusedIndexAside) {
  const std::string movies = movies_dir();
  fs::create_directories(movies);
  {
    auto w = qv_engine::rec::MovWriter::create(movies + "/Jam - reels.mov", 48000);
    ASSERT_TRUE(w);
    // 48000 samples are 24000 stereo frames, half a second at this rate; the repaired movie must
    // have that duration.
    std::vector<float> half(48000, 0.1f);
    ASSERT_TRUE(w->audio(half));
  }  // dropped unfinished
  {
    // A file that is no movie beside an index that is no index: the repair must neither change the
    // one nor stumble over the other again.
    std::ofstream bad(movies + "/broken.mov", std::ios::binary);
    bad << "not a movie";
    std::ofstream idx(movies + "/broken.mov.qvidx", std::ios::binary);
    idx << "JUNKJUNKJUNK";
  }
  struct Line {
    qv_base::log::Level level;
    std::string text;
  };
  std::vector<Line> lines;
  std::mutex lines_mutex;
  // The log sink belongs to the whole process and this one refers to local variables, so the
  // former one is kept and put back below.
  const auto old =
      qv_base::log::set_sink([&](qv_base::log::Level level, std::string_view target, std::string_view m) {
        // Other parts of the program log through the same sink; their lines would upset the count.
        if (target != "QuorvelSession::recorder") return;
        std::lock_guard lock(lines_mutex);
        lines.push_back({level, std::string(m)});
      });
  repair_left_overs(movies);
  {
    // Held just for this block: the second repair must find the mutex free, since a line it logged
    // would need it.
    std::lock_guard lock(lines_mutex);
    ASSERT_EQ(lines.size(), 2u);
    // A folder is listed in no fixed order. Sorted by text, "could not" comes before "repaired".
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.text < b.text; });
    EXPECT_EQ(lines[0].text, "recording: could not read the index of " + movies + "/broken.mov");
    EXPECT_EQ(lines[0].level, qv_base::log::Level::kWarn);
    EXPECT_EQ(lines[1].text, "recording: repaired " + movies + "/Jam - reels.mov");
    EXPECT_EQ(lines[1].level, qv_base::log::Level::kInfo);
    lines.clear();
  }
  EXPECT_FALSE(fs::exists(movies + "/broken.mov.qvidx"));
  // The index is renamed, not deleted, and the new ending keeps the next start from taking it for
  // an index.
  EXPECT_TRUE(fs::exists(movies + "/broken.mov.qvidx.refused"));
  // The length of "not a movie": nothing was written to it.
  EXPECT_EQ(fs::file_size(movies + "/broken.mov"), 11u);
  EXPECT_NEAR(std::stod(rec_test::probe_stream(movies + "/Jam - reels.mov", 0).at("duration")), 0.5, 1e-6);

  repair_left_overs(movies);  // the next start: nothing left to do, nothing logged
  qv_base::log::set_sink(old);
  std::lock_guard lock(lines_mutex);
  EXPECT_TRUE(lines.empty());
}

// A crash during a recording leaves the movie without its header and the sound files
// with headers counting the sound as of their last rewrite: the start-up repair gives
// players all of both.
TEST_F(Recorder, RepairAtStartReadsTheStemsWhole) {
  const std::string sub = music_dir() + "/2026-01-01 00-00 cut";
  fs::create_directories(sub);
  const std::string stem = sub + "/cut - my microphone.wav";
  {
    auto w = qv_engine::rec::WavWriter::create(stem, 48000, 1);
    ASSERT_TRUE(w);
    std::vector<float> block(4800, 0.1f);
    // 60 blocks of 4800 mono samples are 288000, six seconds at 48000 Hz.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(w->write(block));  // 6 s
  }                                                             // dropped unfinished
  // Measured from the file itself, as the writer was dropped unfinished: less the 44 bytes of
  // header, at 3 bytes a sample.
  const double held_s = double((fs::file_size(stem) - 44) / 3) / 48000;
  // 600,000 bytes are 200,000 samples, about 4.17 s. Past 4.2 s the file holds sound that the
  // header does not count yet.
  ASSERT_GT(held_s, 4.2);  // beyond the last header rewrite at 600,000 bytes
  // Confirms the starting point: before the repair a player sees at least a tenth of a second less
  // than the file holds.
  EXPECT_LT(std::stod(rec_test::probe_stream(stem, 0).at("duration")), held_s - 0.1);
  repair_left_overs(music_dir());
  EXPECT_NEAR(std::stod(rec_test::probe_stream(stem, 0).at("duration")), held_s, 1e-4);
}

TEST_F(Recorder, RepairAtStartAndRecordingPaths) {
  const std::string sub = music_dir() + "/2026-01-01 00-00 crashed";
  fs::create_directories(sub);
  {
    auto w = qv_engine::rec::MovWriter::create(sub + "/crashed.mov", 48000);
    ASSERT_TRUE(w);
    std::vector<float> half(48000, 0.1f);
    ASSERT_TRUE(w->audio(half));
  }  // dropped: the movie has no header yet
  // A link named like an index is left alone.
  fs::create_symlink(sub + "/crashed.mov.qvidx", sub + "/other.mov.qvidx");
  repair_left_overs(music_dir());
  EXPECT_FALSE(fs::exists(sub + "/crashed.mov.qvidx"));
  // The repair has removed the index the link points to, so the link leads nowhere now.
  // `is_symlink` looks at the link itself, where `exists` would follow it and say no.
  EXPECT_TRUE(fs::is_symlink(sub + "/other.mov.qvidx"));
  EXPECT_NEAR(std::stod(rec_test::probe_stream(sub + "/crashed.mov", 0).at("duration")), 0.5, 1e-6);

  EXPECT_TRUE(is_recording_path(sub + "/crashed.mov"));
  fs::create_symlink(sub, root() + "/link");
  // The path is outside the music folder as written but leads into it, so links are resolved
  // before the comparison.
  EXPECT_TRUE(is_recording_path(root() + "/link/crashed.mov"));
  fs::create_directories(music_dir() + "2");
  // The name begins with the full text of the music folder's path, so comparing the beginnings of
  // the strings would accept it. Whole path parts have to match.
  EXPECT_FALSE(is_recording_path(music_dir() + "2"));
  EXPECT_FALSE(is_recording_path(root()));
}

// Without a home the recordings go to the temporary folder, which every user shares:
// they go only into a recordings folder that this user made and nobody else can change,
// and a crashed recording is repaired only there.
TEST_F(Recorder, TheSharedTemporaryFolderIsUsedOnlyThroughFoldersOfOurOwn) {
  const fs::path shared = root() + "/tmp";  // as /tmp: everyone may write, sticky
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  ::setenv("TMPDIR", shared.c_str(), 1);
  ::unsetenv("HOME");
  const fs::path music = shared / "Music", folder = music / "Quorvel Session", elsewhere = root() + "/elsewhere";
  // Confirms the premise of the test: with no home and no music folder set, the recordings lie
  // under `TMPDIR`.
  ASSERT_EQ(music_dir(), folder.string());
  constexpr uid_t kOther = 65534;
  const auto mkdir_as = [](const fs::path& p, mode_t mode, std::optional<uid_t> owner) {
    // The mode is set in a separate step because the one given at creation is narrowed by the
    // process's umask. Without an owner the folder stays with the user running the test.
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
    // The skip leaves just this lambda, so the loop below has to ask for it after planting.
    if (owner && ::chown(p.c_str(), *owner, *owner) != 0) GTEST_SKIP() << "cannot give a folder to another user";
  };
  // A crashed recording that someone left where the folder leads.
  const auto crashed = [&](const fs::path& dir) {
    fs::create_directories(dir / "2026-01-01 00-00 x");
    // The writer is destroyed unfinished at the end of the lambda, which leaves the movie's index
    // in place for a repair to find.
    auto w = qv_engine::rec::MovWriter::create((dir / "2026-01-01 00-00 x" / "x.mov").string(), 48000);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->audio(std::vector<float>(4800, 0.1f)));
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case kCases[] = {
      {"music_folder_of_another_user",
       [&] {
         // The recordings folder itself is ours and private here; what must be refused is its
         // parent, whose owner could put another folder in its place.
         mkdir_as(music, 0777, kOther);
         mkdir_as(folder, 0700, std::nullopt);
       }},
      {"folder_of_another_user", [&] { mkdir_as(folder, 0700, kOther); }},
      {"folder_open_to_everyone", [&] { mkdir_as(folder, 0777, std::nullopt); }},
      {"folder_is_a_link",
       [&] {
         mkdir_as(music, 0755, std::nullopt);
         // The folder at the end of the link is ours and private as well, so the link alone is the
         // reason for the refusal.
         mkdir_as(elsewhere, 0700, std::nullopt);
         fs::create_directory_symlink(elsewhere, folder);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Where the folder is a link, this removes the link and not what it leads to, so `elsewhere`
    // is cleared separately.
    fs::remove_all(music);
    fs::remove_all(elsewhere);
    c.plant();
    if (::testing::Test::IsSkipped()) return;
    crashed(fs::is_symlink(folder) ? elsewhere : folder);
    const auto rec = start({.title = "Jam", .stamp = "2026-02-03 04-05", .rate_hz = 48000}, clock_);
    // The start has to fail before it makes the recording's own folder, which the check on the
    // path below confirms.
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().message(),
              "the Quorvel Session folder belongs to someone else or is open to other users");
    EXPECT_FALSE(fs::exists(folder / "2026-02-03 04-05 Jam"));
    repair_at_start();
    // The index still being there shows that the repair passed the folder by: a repaired movie
    // loses it. For the link case this path leads to the file in `elsewhere`.
    EXPECT_TRUE(fs::exists(folder / "2026-01-01 00-00 x" / "x.mov.qvidx")) << "repaired in a folder not ours";
  }

  // Nothing there yet: the folders are made, the recordings folder and the recording's
  // own private.
  fs::remove_all(music);
  auto rec = start({.title = "Jam", .stamp = "2026-02-03 04-05", .rate_hz = 48000}, clock_);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of((*rec)->dir()), 0700u);
  // Directly inside the recordings folder, so the start has used this place and has not moved to
  // another.
  EXPECT_EQ(fs::path((*rec)->dir()).parent_path(), folder);
  stop(**rec);
}

}  // namespace
