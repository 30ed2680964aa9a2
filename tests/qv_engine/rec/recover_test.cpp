/*
 * Checks what is left of a recording that never reached finish. Movies are abandoned by killing
 * the process or dropping the writer, the movie or its index is then damaged in a chosen way, and
 * recover must either rebuild a playable file and delete the index or leave the pair as it was.
 * Other tests write index records by hand to pin down their layout and where reading stops, and
 * the last one fills a small disk until both writers fail.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "qv_engine/rec/mov.hpp"
#include "qv_engine/rec/wav.hpp"
#include "rec_helper.hpp"
#include "temp_dir.hpp"

namespace {

using namespace qv_engine::rec;
using qv_test::TempDir;
using rec_test::probe_stream;
using rec_test::read_file;
using rec_test::write_file;

// -1 for a missing key lies outside the limits of the checks below, so they fail without an
// exception.
double num(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? -1 : std::stod(it->second);
}

TEST(Recover, KilledRecordingIsRepaired) {
  TempDir dir;
  const std::string path = dir.path("killed.mov");
  // Encoded before the fork, so the child has nothing to do but write.
  const auto frames = rec_test::encode_frames(70, 160, 120, 30);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto w = MovWriter::create(path, 48000);
    // _exit skips destructors and exit handlers, so the child neither runs the test framework's
    // shutdown nor destroys its copies of the parent's objects.
    if (!w) _exit(1);
    // Two seconds with sound; its last block puts everything so far into the file.
    rec_test::record(*w, std::vector(frames.begin(), frames.begin() + 60), 48000, 2.0);
    // Ten more pictures wait in the writer's buffer when the process dies.
    for (int i = 60; i < 70; ++i)
      if (!w->video(frames[size_t(i)].data, frames[size_t(i)].key, 160, 120, uint64_t(i) * 3000)) _exit(1);
    // Sent after the last write, so the parent cannot kill the child too early. The child then
    // sleeps with the writer still alive, and no destructor gets to run.
    const char ok = 'k';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  // With its own write end closed, the parent reads end of file if the child exits early, and the
  // check fails instead of waiting forever.
  close(ready[1]);
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  close(ready[0]);
  // SIGKILL cannot be caught, so whatever the writer still holds in memory is lost. Waiting for
  // the child makes sure it is gone before its files are read.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_TRUE(probe_stream(path, 0).empty()) << "an unfinished movie should not be readable";
  auto r = recover(path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Recovered::kRepaired);
  EXPECT_FALSE(std::filesystem::exists(index_path(path)));
  const auto v = probe_stream(path, 0);
  const auto a = probe_stream(path, 1);
  ASSERT_EQ(v.at("codec_name"), "h264");
  // The ten pictures after the last sound block never reached the file, so 60 of the 70 come back.
  EXPECT_EQ(v.at("nb_read_frames"), "60");
  EXPECT_NEAR(num(a, "duration"), 2.0, 1e-6);
  EXPECT_LT(std::abs(num(v, "duration") - num(a, "duration")), 1.0 / 30);
}

// A movie left unfinished by a dropped writer: 30 frames and 1 s of sound, all flushed.
struct Pair {
  // Must stay the first member: the initializer of movie calls dir.path, and members are set up in
  // order of declaration.
  TempDir dir;
  std::string movie = dir.path("u.mov");
  Bytes index;
  uint64_t end = 0;
  Pair() {
    {
      auto w = MovWriter::create(movie, 48000);
      // Static, so the frames are encoded once and shared by all cases.
      static const auto frames = rec_test::encode_frames(30, 160, 120, 15);
      rec_test::record(*w, frames, 48000, 1.0);
      // Read before the writer goes away: the position just past the last sample, from which one
      // case cuts 10 bytes.
      end = w->bytes();
    }  // dropped without finish
    // Read after the inner scope has dropped the writer, so the copy shows the index as it is left
    // on disk.
    index = read_file(index_path(movie));
  }
};

TEST(Recover, IndexCases) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> damage;
    std::optional<Recovered> want;  // none: an I/O error
    int frames;                     // read back by ffprobe; -1: not checked
    double sound_s = -1;            // the sound's duration; -1: not checked
  };
  // Sound is stored in blocks of half a second. Frame 29, at 87000 ticks, goes in with the 20 ms
  // step that ends at 88200, and the step after it completes the second sound block. That block's
  // record is therefore the last in the index, and cutting it costs 0.5 s of sound but no picture.
  const Case kCases[] = {
      {"intact", [](Pair&) {}, Recovered::kRepaired, 30, 1.0},
      {"last record cut",
       [](Pair& p) { write_file(index_path(p.movie), ByteView(p.index).first(p.index.size() - 5)); },
       Recovered::kRepaired, 30, 0.5},  // the last record is the second sound block
      {"garbage after the samples",
       [](Pair& p) {
         auto m = read_file(p.movie);
         // The records still describe the samples exactly, so the extra 5000 bytes must not keep
         // the movie from being repaired.
         m.insert(m.end(), 5000, 0xAB);
         write_file(p.movie, m);
       },
       Recovered::kRepaired, 30},
      {"movie cut inside the last sample", [](Pair& p) { std::filesystem::resize_file(p.movie, p.end - 10); },
       Recovered::kRepaired, -1},
      {"header only", [](Pair& p) { write_file(index_path(p.movie), ByteView(p.index).first(9)); },
       Recovered::kRepaired, 0},
      {"rate 7999",
       [](Pair& p) {
         Bytes b = p.index;
         // The rate follows the five magic bytes, low byte first: 3F 1F 00 00 is 0x1F3F, or 7999.
         b[5] = 0x3F, b[6] = 0x1F, b[7] = 0, b[8] = 0;
         write_file(index_path(p.movie), b);
       },
       Recovered::kNotIndex, -1},
      {"rate 192001",
       [](Pair& p) {
         Bytes b = p.index;
         // 01 EE 02 00 is 0x02EE01, or 192001.
         b[5] = 0x01, b[6] = 0xEE, b[7] = 0x02, b[8] = 0;
         write_file(index_path(p.movie), b);
       },
       Recovered::kNotIndex, -1},
      {"bad magic",
       [](Pair& p) {
         write_file(index_path(p.movie), Bytes{'Q', 'V', 'I', 'X', '2', 0, 0, 0, 0});
       },
       Recovered::kNotIndex, -1},
      {"not our movie",
       [](Pair& p) {
         auto m = read_file(p.movie);
         // Byte 4 is the first letter of the first box's type.
         m[4] = 'x';
         write_file(p.movie, m);
       },
       Recovered::kNotMovie, -1},
      {"movie shorter than its head", [](Pair& p) { std::filesystem::resize_file(p.movie, 20); },
       Recovered::kNotMovie, -1},
      {"movie is a link",
       [](Pair& p) {
         // The link leads to an intact movie, yet recover must return an error rather than follow
         // it.
         std::filesystem::rename(p.movie, p.movie + ".real");
         std::filesystem::create_symlink(p.movie + ".real", p.movie);
       },
       std::nullopt, -1},
      {"index missing", [](Pair& p) { std::filesystem::remove(index_path(p.movie)); }, std::nullopt, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Pair p;
    c.damage(p);
    // The link case ends in the error branch, which compares no contents, so nothing is read for
    // it.
    const auto before_movie = std::filesystem::is_symlink(p.movie) ? Bytes{} : read_file(p.movie);
    const bool had_index = std::filesystem::exists(index_path(p.movie));
    const auto r = recover(p.movie);
    if (!c.want) {
      EXPECT_FALSE(r);
      // Compared with the state before the call, because in one case the index was missing from
      // the start.
      EXPECT_EQ(std::filesystem::exists(index_path(p.movie)), had_index);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, *c.want);
    // kNotIndex and kNotMovie are results, not errors; in both cases movie and index must stay in
    // place.
    if (*r != Recovered::kRepaired) {
      EXPECT_EQ(read_file(p.movie), before_movie) << "an unusable pair must stay as it was";
      EXPECT_TRUE(std::filesystem::exists(index_path(p.movie)));
      continue;
    }
    EXPECT_FALSE(std::filesystem::exists(index_path(p.movie)));
    EXPECT_FALSE(rec_test::probe_format(p.movie).empty()) << "ffprobe rejects the repaired movie";
    // Both 0 and -1 skip the frame count: with no sample left there is no stream to ask about.
    if (c.frames > 0) {
      EXPECT_EQ(probe_stream(p.movie, 0).at("nb_read_frames"), std::to_string(c.frames));
    }
    if (c.sound_s >= 0) {
      EXPECT_NEAR(num(probe_stream(p.movie, 1), "duration"), c.sound_s, 1e-6);
    }
    if (c.frames == 0) {
      const auto m = read_file(p.movie);
      // The index names no samples, so the sample data is cut away and mdat shrinks to its 16-byte
      // header.
      EXPECT_EQ(rec_test::be64(m, 28), 16u);
      EXPECT_EQ(m.size(), 36u + 8u + 108u);  // the head and a moov with the mvhd only
    }
  }
}

TEST(Recover, FinishedMovieWithLeftoverIndexIsRebuiltEqual) {
  TempDir dir;
  const std::string path = dir.path("f.mov");
  auto w = MovWriter::create(path, 48000);
  ASSERT_TRUE(w);
  rec_test::record(*w, rec_test::encode_frames(20), 48000, 0.7);
  // Puts the remaining sound into the tables before they are copied. 0.7 s is 33600 frames: a
  // block of 24000 and a rest of 9600, whose entry would otherwise be missing from the copy.
  ASSERT_TRUE(w->flush_audio());
  // The index as it stands once everything is flushed; finish would delete it.
  Bytes records;
  {
    // A copy, because finish consumes the writer.
    SampleTables t = w->tables();
    ASSERT_TRUE(std::move(*w).finish());
    const auto finished = read_file(path);
    // Rebuild the index from the tables the writer kept.
    Bytes idx = {'Q', 'V', 'I', 'X', '1'};
    qv_base::put_le<uint32_t>(idx, 48000);
    // All descriptions go in ahead of the samples. A sample may name only a description already
    // read, and this order keeps to that.
    for (const auto& d : t.descriptions) {
      idx.push_back('S');
      qv_base::put_le<uint16_t>(idx, d.width);
      qv_base::put_le<uint16_t>(idx, d.height);
      qv_base::put_le<uint32_t>(idx, uint32_t(d.avcc.size()));
      qv_base::put_bytes(idx, d.avcc);
    }
    for (const auto& v : t.video) {
      // A picture record is 24 bytes: tag 1, offset 8, size 4, time 8, key 1 and description 2.
      idx.push_back('V');
      qv_base::put_le<uint64_t>(idx, v.offset);
      qv_base::put_le<uint32_t>(idx, v.size);
      qv_base::put_le<uint64_t>(idx, v.time);
      idx.push_back(v.key);
      qv_base::put_le<uint16_t>(idx, v.desc);
    }
    for (const auto& a : t.audio) {
      // A sound record is 13 bytes and stores frames, not bytes; a frame takes 4 bytes in the
      // movie.
      idx.push_back('A');
      qv_base::put_le<uint64_t>(idx, a.offset);
      qv_base::put_le<uint32_t>(idx, a.frames);
    }
    write_file(index_path(path), idx);
    ASSERT_EQ(recover(path), Recovered::kRepaired);
    // Equal to the last byte, so recovery must lay out the header just as finish does.
    EXPECT_EQ(read_file(path), finished);
  }
}

TEST(Recover, RecordsThatDoNotFitAreDroppedLaterOnesKept) {
  SampleTables t;
  Bytes idx = {'Q', 'V', 'I', 'X', '1'};
  qv_base::put_le<uint32_t>(idx, 48000);
  // Adds a key picture of 10 bytes. It holds idx by reference, so it goes on working after idx is
  // replaced below.
  auto v = [&](uint64_t off, uint64_t time, uint16_t desc) {
    idx.push_back('V');
    qv_base::put_le<uint64_t>(idx, off);
    qv_base::put_le<uint32_t>(idx, 10);
    qv_base::put_le<uint64_t>(idx, time);
    idx.push_back(1);
    qv_base::put_le<uint16_t>(idx, desc);
  };
  idx.push_back('S');
  qv_base::put_le<uint16_t>(idx, 16);
  qv_base::put_le<uint16_t>(idx, 16);
  qv_base::put_le<uint32_t>(idx, 2);
  idx.push_back(7);
  idx.push_back(8);
  v(36, 0, 0);
  v(46, 5, 0);
  v(56, 5, 0);  // time does not increase: reading ends here
  v(66, 9, 0);
  // The record at time 9 would be valid by itself, but nothing after the first bad record is read,
  // so two remain.
  ASSERT_TRUE(parse_index(idx, t));
  EXPECT_EQ(t.video.size(), 2u);
  // Keeps the head (9 bytes), the description (1 + 2 + 2 + 4 + 2 = 11) and the first picture (24).
  Bytes idx2(idx.begin(), idx.begin() + 9 + 11 + 24);
  idx = idx2;
  v(36, 1, 1);  // names a description not read
  ASSERT_TRUE(parse_index(idx, t));
  // One and not three: parse_index starts the tables afresh although t still held two pictures
  // from the first call.
  EXPECT_EQ(t.video.size(), 1u);

  // In a file of 60 bytes: the sample at 56 does not fit, the chunk at 36 does.
  TempDir dir;
  const std::string path = dir.path("fit.mov");
  Bytes movie = movie_head();
  // 36 bytes of head and 24 of sample data.
  movie.resize(60, 0x11);
  write_file(path, movie);
  idx = idx2;
  // Bytes 56 to 66 would run past the end at 60, so this picture is dropped, while the sound
  // record after it still counts.
  v(56, 3, 0);
  idx.push_back('A');
  qv_base::put_le<uint64_t>(idx, 46);
  // Two frames are 8 bytes, so the chunk covers 46 to 54.
  qv_base::put_le<uint32_t>(idx, 2);
  write_file(index_path(path), idx);
  ASSERT_EQ(recover(path), Recovered::kRepaired);
  const auto out = read_file(path);
  // mdat starts at byte 20, behind ftyp, and its size includes its own header: 54 - 20 = 34.
  EXPECT_EQ(rec_test::be64(out, 28), 54u - 20u);  // up to the end of the sound chunk
}

// A full disk (a small tmpfs mounted for the test) stops the writers with ENOSPC; what
// was written stays readable.
TEST(DiskFull, WritersStopAndFilesStayReadable) {
  TempDir dir;
  const std::string mnt = dir.path("small");
  std::filesystem::create_directory(mnt);
  // Mounting needs privileges that a normal test run may lack, hence a skip and not a failure.
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=640k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  // Declared after dir and before the writers, so on leaving the test the writers go first, then
  // the mount, then the directory. MNT_DETACH unmounts even if something still uses it.
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};

  const auto frames = rec_test::encode_frames(300, 160, 120, 30);
  auto movie = MovWriter::create(mnt + "/full.mov", 48000);
  ASSERT_TRUE(movie);
  auto wav = WavWriter::create(mnt + "/full - my microphone.wav", 48000, 1);
  ASSERT_TRUE(wav);
  std::vector<float> stereo(1920, 0.2f), mono(960, 0.2f);
  std::error_code movie_error, wav_error;
  // Each writer stops at its first error while the other goes on, as both must hit the limit. The
  // movie's sound alone takes 192,000 bytes a second, so 640k is full within four seconds, far
  // below the 60 s cap.
  for (int b = 0; b < 50 * 60 && (!movie_error || !wav_error); ++b) {
    if (!movie_error) {
      auto r = movie->audio(stereo);
      if (r && b % 2 == 0) {
        const auto& f = frames[size_t(b / 2) % frames.size()];
        // A picture with every second block, 3600 ticks apart, or 25 a second.
        r = movie->video(f.data, b % 60 == 0 ? true : f.key, 160, 120, uint64_t(b) * 1800);
      }
      if (!r) movie_error = r.error();
    }
    if (!wav_error) {
      if (auto r = wav->write(mono); !r) wav_error = r.error();
    }
  }
  ASSERT_TRUE(movie_error) << "the disk never filled";
  EXPECT_TRUE(is_disk_full(movie_error)) << movie_error.message();
  ASSERT_TRUE(wav_error);
  EXPECT_TRUE(is_disk_full(wav_error)) << wav_error.message();

  // finish must succeed even though the disk is full and an earlier call has failed.
  auto done = std::move(*movie).finish();
  ASSERT_TRUE(done) << done.error().message();
  const auto v = probe_stream(*done, 0);
  const auto a = probe_stream(*done, 1);
  // Uses count, since at() would throw on the empty map of a rejected file.
  ASSERT_EQ(v.count("codec_name"), 1u) << "ffprobe rejects the movie";
  EXPECT_GT(num(v, "nb_read_frames"), 10);
  EXPECT_GT(num(a, "duration"), 0.5);
  (void)std::move(*wav).finish();  // its pad byte may not fit; the header does
  const auto samples = rec_test::run("soxi -s '" + mnt + "/full - my microphone.wav'");
  ASSERT_TRUE(samples) << "sox rejects the stem";
  // More than one second of mono sound must have survived.
  EXPECT_GT(std::stoll(*samples), 48000);
}

}  // namespace
