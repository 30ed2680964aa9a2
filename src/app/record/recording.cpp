#include "app/record/recording.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/record/block_ring.hpp"
#include "app/record/resampler.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "qv_engine/rec/compose.hpp"
#include "qv_engine/rec/mov.hpp"
#include "qv_engine/rec/wav.hpp"

namespace qv_app::record::recorder {

namespace rec = qv_engine::rec;
namespace compose = qv_engine::compose;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "QuorvelSession::recorder";
constexpr size_t kQueueItems = 512;
// How often the thread looks at the output ring when nothing else wakes it.
constexpr int64_t kOutputPollMs = 20;
constexpr int64_t kKeyAskEveryUs = 1'000'000;

// ---------------------------------------------------------------------------------
// The queue to the thread

class Queue {
 public:
  enum class Sent { kOk, kFull, kClosed };
  Sent try_send(RecItem&& item) {
    std::lock_guard lock(mutex_);
    if (closed_) return Sent::kClosed;
    if (items_.size() >= kQueueItems) return Sent::kFull;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return Sent::kOk;
  }
  // Waits for room; false when the thread has gone.
  bool send_blocking(RecItem&& item) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return closed_ || items_.size() < kQueueItems; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }
  // Moves an item into `out`, or false after the wait without one; `closed` when nothing
  // more can come. (An out-parameter: g++ 12 at -O2 takes a returned optional variant for
  // one read uninitialised.)
  bool recv(std::chrono::milliseconds wait, bool& closed, RecItem& out) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [&] { return !items_.empty() || senders_gone_; });
    closed = items_.empty() && senders_gone_;
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return true;
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    room_.notify_all();
  }
  void close_senders() {
    std::lock_guard lock(mutex_);
    senders_gone_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<RecItem> items_;
  bool closed_ = false;        // the thread has gone
  bool senders_gone_ = false;  // no more items will come
};

// The output callback's blocks on their way to the thread (BlockRing): the producer is
// whoever holds the tap's mutex (taken with a try-lock), so there is only ever one; the
// consumer is the recording thread, which looks at the ring every round. A full ring
// drops the rest of the block and counts it.
using OutputRing = BlockRing;

struct Tap {
  std::shared_ptr<Queue> queue;
  std::shared_ptr<OutputRing> output;
  std::shared_ptr<std::atomic<bool>> paused;
  std::shared_ptr<std::atomic<uint64_t>> dropped;
  bool picture = false;
  bool reels = false;
  const qv_base::Clock* clock = nullptr;  // the recording's; stamps screen units
};

std::mutex g_tap_mutex;
std::optional<Tap> g_tap;  // guarded by g_tap_mutex
// Raised when the tap could not take a key picture (busy or full); the writer then asks
// for the next one at once instead of waiting for its regular turn.
std::atomic<bool> g_key_lost{false};

// Intervals in 90 kHz ticks, never 0 or negative.
uint64_t ticks_between(int64_t from_us, int64_t to_us) {
  if (to_us < from_us) return 1;
  const uint64_t t = (uint64_t(to_us - from_us) * 9 / 4) / 25;
  return t == 0 ? 1 : t;
}

bool has_recording_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot - 1 != 3) return false;
  const std::string ext = name.substr(dot + 1);
  return ext == "wav" || ext == "mov";
}

}  // namespace

std::string write_error_text(const std::error_code& ec) {
  if (rec::is_disk_full(ec)) return "The disk is full - recording stopped.";
  return "Could not write the recording: " + ec.message();
}

// ---------------------------------------------------------------------------------
// The recording thread

struct Writers {
  std::optional<rec::MovWriter> movie;
  std::optional<rec::WavWriter> mix;
  std::vector<rec::WavWriter> stems;  // DAW and app, other voices, my microphone
  std::optional<rec::MovWriter> reels;
  std::unique_ptr<compose::Pipeline> pipeline;
  int64_t reels_start_us = 0;
};

class RecordThread {
 public:
  RecordThread(std::shared_ptr<Queue> queue, std::shared_ptr<OutputRing> output,
               std::shared_ptr<SharedStatus> status, std::string dir, uint32_t rate_hz, Writers writers,
               std::shared_ptr<std::atomic<bool>> paused, std::shared_ptr<std::atomic<uint64_t>> dropped,
               const qv_base::Clock& clock, int64_t start_us, std::function<void()> want_key)
      : queue_(std::move(queue)),
        output_(std::move(output)),
        status_(std::move(status)),
        dir_(std::move(dir)),
        rate_hz_(rate_hz),
        w_(std::move(writers)),
        paused_(std::move(paused)),
        dropped_(std::move(dropped)),
        clock_(clock),
        start_us_(start_us),
        want_key_(std::move(want_key)) {}

  std::vector<std::string> run() {
    last_status_us_ = clock_.now_us();
    for (;;) {
      const bool paused = paused_->load();
      if (!paused && w_.pipeline && error_.empty()) {
        const int64_t now = clock_.now_us();
        if (auto f = w_.pipeline->tick(now); f && w_.reels)
          note(w_.reels->video(f->data, f->key, 720, 1280, ticks_between(w_.reels_start_us, now)));
      }
      bool closed = false;
      // The output ring wakes nobody: the wait is short enough for it never to fill.
      const bool got = queue_->recv(std::chrono::milliseconds(w_.pipeline ? 10 : kOutputPollMs), closed, item_);
      drain_output();
      if (closed) break;
      if (got) {
        if (std::holds_alternative<StopItem>(item_)) break;
        handle(std::move(item_));
      }
      if (clock_.now_us() - last_status_us_ > 500'000) {
        last_status_us_ = clock_.now_us();
        publish(true);
      }
    }
    drain_output();
    auto files = finish();
    queue_->close_receiver();
    return files;
  }

 private:
  void note(const rec::IoResult<>& r) {
    if (!r) note(r.error());
  }
  void note(const std::error_code& ec) {
    if (!error_.empty()) return;
    qv_base::log::warn(kLog, "recording: write failed: {}", ec.message());
    error_ = write_error_text(ec);
  }

  // The output blocks the callback left in the ring; the tap is gone or the mutex held
  // when stop() runs, so a final drain takes every block sent before the stop.
  void drain_output() {
    if (!output_) return;
    const bool paused = paused_->load();
    output_->drain([&](std::span<const float> daw, std::span<const float> voices, uint32_t rate_hz) {
      audio(daw, voices, rate_hz, paused);
    });
  }

  void handle(RecItem&& item) {
    const bool paused = paused_->load();
    if (auto* a = std::get_if<AudioBlock>(&item)) return audio(a->daw_app, a->voices, a->rate_hz, paused);
    if (auto* m = std::get_if<MicBlock>(&item)) {
      mic_rs_.run(m->samples, m->rate_hz, rate_hz_, scratch_);
      mic_.insert(mic_.end(), scratch_.begin(), scratch_.end());
      while (mic_.size() > rate_hz_ / 2) mic_.pop_front();
      return;
    }
    if (auto* v = std::get_if<VideoUnit>(&item)) {
      if (w_.pipeline) w_.pipeline->compositor().feed(compose::Source::screen(), v->data, v->at_us);
      if (!paused && error_.empty() && w_.movie) {
        note(w_.movie->video(v->data, v->key, v->width, v->height, ticks_between(start_us_, v->at_us)));
        if (w_.movie->tables().video.empty() && want_key_) {
          const int64_t now = clock_.now_us();
          if (g_key_lost.exchange(false) || now - key_asked_us_ >= kKeyAskEveryUs) {
            key_asked_us_ = now;
            want_key_();
          }
        }
      }
      return;
    }
    if (auto* c = std::get_if<CameraFrame>(&item)) {
      if (w_.pipeline) w_.pipeline->compositor().feed(compose::Source::camera(c->peer), c->data, clock_.now_us());
    }
  }

  void audio(std::span<const float> daw_app, std::span<const float> voices, uint32_t rate_hz, bool paused) {
    // Each source at the file's rate.
    daw_rs_.run(daw_app, rate_hz, rate_hz_, daw_);
    voice_rs_.run(voices, rate_hz, rate_hz_, voices_);
    const size_t n = std::min(daw_.size() / 2, voices_.size());
    daw_.resize(n * 2);
    voices_.resize(n);
    mic_block_.assign(n, 0.0f);
    for (size_t i = 0; i < n && !mic_.empty(); ++i) {
      mic_block_[i] = mic_.front();
      mic_.pop_front();
    }
    if (paused) {
      std::fill(daw_.begin(), daw_.end(), 0.0f);
      std::fill(voices_.begin(), voices_.end(), 0.0f);
      std::fill(mic_block_.begin(), mic_block_.end(), 0.0f);
    }
    if (!error_.empty()) return;
    mix_.resize(n * 2);
    for (size_t i = 0; i < n; ++i) {
      const float m = voices_[i] + mic_block_[i];
      mix_[2 * i] = daw_[2 * i] + m;
      mix_[2 * i + 1] = daw_[2 * i + 1] + m;
    }
    rec::IoResult<> r;
    if (r && w_.movie) r = w_.movie->audio(mix_);
    if (r && w_.reels) r = w_.reels->audio(mix_);
    if (r && w_.mix) r = w_.mix->write(mix_);
    if (r && w_.stems.size() == 3) {
      r = w_.stems[0].write(daw_);
      if (r) r = w_.stems[1].write(voices_);
      if (r) r = w_.stems[2].write(mic_block_);
    }
    note(r);
  }

  void publish(bool with_bytes) {
    std::lock_guard lock(status_->mutex);
    RecStatus& s = status_->status;
    const int64_t now = clock_.now_us();
    s.secs = now > start_us_ ? uint64_t(now - start_us_) / 1'000'000 : 0;
    if (with_bytes && w_.movie) s.bytes = w_.movie->bytes();
    s.error = error_;
    s.dropped = dropped_->load();
    s.pictures = w_.movie ? w_.movie->tables().video.size() : 0;
    s.paused = paused_->load();
  }

  std::vector<std::string> finish() {
    std::vector<std::string> files;
    std::set<std::string> failed;
    if (w_.movie) {
      const bool no_picture = w_.movie->tables().video.empty();
      const std::string path = w_.movie->path();
      auto r = std::move(*w_.movie).finish();
      w_.movie.reset();
      if (r) {
        files.push_back(*r);
        if (no_picture) qv_base::log::info(kLog, "recording: no picture was shown, the movie has sound only");
      } else {
        failed.insert(path);
        note(r.error());
      }
    }
    if (w_.mix) {
      note(std::move(*w_.mix).finish());
      w_.mix.reset();
    }
    if (w_.reels) {
      const std::string path = w_.reels->path();
      auto r = std::move(*w_.reels).finish();
      w_.reels.reset();
      if (r) files.push_back(*r);
      else {
        failed.insert(path);
        note(r.error());
      }
    }
    w_.pipeline.reset();
    for (auto& s : w_.stems) note(std::move(s).finish());
    w_.stems.clear();
    // The folder is this recording's own: list its sound files and movies as they lie,
    // leaving out a movie whose header could not be written.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      const std::string name = e.path().filename().string();
      const std::string path = e.path().string();
      if (!has_recording_extension(name) || failed.count(path)) continue;
      if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
    }
    publish(false);
    return files;
  }

  std::shared_ptr<Queue> queue_;
  std::shared_ptr<OutputRing> output_;
  std::shared_ptr<SharedStatus> status_;
  std::string dir_;
  uint32_t rate_hz_;
  Writers w_;
  std::shared_ptr<std::atomic<bool>> paused_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_;
  const qv_base::Clock& clock_;
  int64_t start_us_ = 0;
  int64_t last_status_us_ = 0;
  RecItem item_;  // the item taken off the queue last (the writer thread's)
  std::function<void()> want_key_;
  int64_t key_asked_us_ = INT64_MIN / 2;  // the last time want_key_ was called
  std::string error_;
  std::deque<float> mic_;
  Resampler daw_rs_{2}, voice_rs_{1}, mic_rs_{1};
  std::vector<float> daw_, voices_, mic_block_, mix_, scratch_;
};

struct Recording::Impl {
  std::shared_ptr<Queue> queue;
  std::thread thread;
  std::shared_ptr<std::vector<std::string>> files = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::atomic<bool>> ended_well = std::make_shared<std::atomic<bool>>(false);
};

namespace {
// Empties the tap if it still holds this recording's queue; queues the stop; joins.
void end_thread(Recording::Impl& impl) {
  {
    std::lock_guard lock(g_tap_mutex);
    if (g_tap && g_tap->queue == impl.queue) g_tap.reset();
  }
  impl.queue->send_blocking(StopItem{});
  impl.queue->close_senders();
  if (impl.thread.joinable()) impl.thread.join();
}
}  // namespace

Recording::~Recording() {
  if (impl_ && impl_->thread.joinable()) end_thread(*impl_);
}

std::vector<std::string> stop(Recording& recording) {
  std::vector<std::string> files;
  if (recording.impl_->thread.joinable()) {
    end_thread(*recording.impl_);
    if (recording.impl_->ended_well->load()) files = *recording.impl_->files;
  }
  std::lock_guard lock(recording.status_->mutex);
  recording.status_->status.on = false;
  return files;
}

// ---------------------------------------------------------------------------------
// Names and folders

namespace {

std::string home_or_tmp() {
  const char* home = std::getenv("HOME");
  if (home && *home && ::access(home, R_OK) == 0) return home;
  std::error_code ec;
  return fs::temp_directory_path(ec).string();
}

// A recordings folder that is not this user's alone.
class FolderCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "recordings folder"; }
  std::string message(int) const override {
    return "the Quorvel Session folder belongs to someone else or is open to other users";
  }
};
const std::error_category& folder_category() {
  static const FolderCategory kCategory;
  return kCategory;
}

// The recordings folder and the one it sits in, checked before anything is written or
// repaired inside: whatever the home was (also the shared temporary folder), no other
// user can have made them, swap them for links or write into them.
bool recordings_folder_ours(const fs::path& dir) {
  return qv_base::safe_parent(dir.parent_path()) && qv_base::own_folder(dir, /*follow_link=*/false);
}

// Makes the recordings folder when it is missing (its own one private, the user folder
// around it as a file manager would make it) and checks it.
std::expected<void, std::error_code> make_recordings_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(qv_base::last_error());
  if (!recordings_folder_ours(dir)) return std::unexpected(std::error_code(1, folder_category()));
  return {};
}

bool stamp_shape(std::string_view s) {
  if (s.size() != 16) return false;
  for (size_t i = 0; i < 16; ++i) {
    const char c = s[i];
    if (i == 4 || i == 7 || i == 13) {
      if (c != '-') return false;
    } else if (i == 10) {
      if (c != ' ') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string user_dir(const char* key, const char* fallback) {
  if (const char* v = std::getenv(key); v && *v == '/') return v;
  const std::string home = home_or_tmp();
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string file =
      (config && *config == '/' ? std::string(config) : home + "/.config") + "/user-dirs.dirs";
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const std::string prefix = std::string(key) + "=\"";
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string v = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    if (!v.empty() && v[0] == '/' && v.find("..") == std::string::npos) return v;
  }
  return home + "/" + fallback;
}

std::string music_dir() { return user_dir("XDG_MUSIC_DIR", "Music") + "/Quorvel Session"; }
std::string movies_dir() { return user_dir("XDG_VIDEOS_DIR", "Videos") + "/Quorvel Session"; }

std::string clean_title(std::string_view title) {
  // Characters kept or turned into blanks, then split at white space.
  std::vector<std::string> words;
  std::string word;
  int32_t i = 0;
  const int32_t n = int32_t(title.size());
  const auto* s = reinterpret_cast<const uint8_t*>(title.data());
  auto end_word = [&] {
    if (!word.empty() && word.find_first_not_of('.') != std::string::npos) words.push_back(word);
    word.clear();
  };
  while (i < n) {
    UChar32 c;
    const int32_t at = i;
    U8_NEXT(s, i, n, c);
    const bool keep = c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                                 u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE || c == '-' ||
                                 c == '_' || c == '.' || c == '(' || c == ')');
    if (!keep || u_isUWhiteSpace(c)) {
      end_word();
      continue;
    }
    word.append(title.substr(size_t(at), size_t(i - at)));
  }
  end_word();
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  // At most 60 characters.
  int32_t pos = 0, count = 0;
  const auto* o = reinterpret_cast<const uint8_t*>(out.data());
  while (pos < int32_t(out.size()) && count < 60) {
    U8_FWD_1(o, pos, int32_t(out.size()));
    ++count;
  }
  out.resize(size_t(pos));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out.empty() ? "Session" : out;
}

std::string make_stamp(std::string_view page_stamp, int64_t wall_ms) {
  if (stamp_shape(page_stamp)) return std::string(page_stamp);
  const time_t secs = time_t(std::max<int64_t>(wall_ms, 0) / 1000);
  struct tm t {};
  gmtime_r(&secs, &t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d-%02d UTC", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min);
  return buf;
}

// ---------------------------------------------------------------------------------
// Start and the taps

std::expected<std::unique_ptr<Recording>, std::error_code> start(const Options& o, const qv_base::Clock& clock) {
  const std::string stem = make_stamp(o.stamp, clock.wall_ms()) + " " + clean_title(o.title);
  const std::string music = music_dir();
  if (auto made = make_recordings_folder(music); !made) return std::unexpected(made.error());
  // A folder of its own: a second recording in the same minute with the same title must
  // not replace the first one's files.
  std::string dir, name;
  for (int k = 1; k <= 1000; ++k) {
    name = k == 1 ? stem : stem + " (" + std::to_string(k) + ")";
    dir = music + "/" + name;
    if (::mkdir(dir.c_str(), 0700) == 0) break;
    if (errno != EEXIST || k == 1000) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  const uint32_t rate = o.rate_hz >= 8000 && o.rate_hz <= 192'000 ? o.rate_hz : 48000;

  Writers w;
  if (o.picture) {
    auto m = rec::MovWriter::create(dir + "/" + name + ".mov", rate);
    if (!m) return std::unexpected(m.error());
    w.movie.emplace(std::move(*m));
  } else {
    auto m = rec::WavWriter::create(dir + "/" + name + " - mix.wav", rate, 2);
    if (!m) return std::unexpected(m.error());
    w.mix.emplace(std::move(*m));
  }
  if (o.stems) {
    for (const auto& [suffix, ch] : {std::pair{" - DAW and app audio.wav", 2}, std::pair{" - other voices.wav", 1},
                                     std::pair{" - my microphone.wav", 1}}) {
      auto s = rec::WavWriter::create(dir + "/" + name + suffix, rate, uint16_t(ch));
      if (!s) return std::unexpected(s.error());
      w.stems.push_back(std::move(*s));
    }
  }
  if (o.reels) {
    const std::string movies = movies_dir();
    if (auto made = make_recordings_folder(movies); !made) return std::unexpected(made.error());
    auto r = rec::MovWriter::create(movies + "/" + name + " - reels.mov", rate);
    if (!r) return std::unexpected(r.error());
    w.reels.emplace(std::move(*r));
    auto p = compose::Pipeline::create(true, 720, 1280, 5'000'000, 2'000'000, 30, clock.now_us());
    if (!p) {
      qv_base::log::warn(kLog, "recording: {}", p.error());
      return std::unexpected(std::make_error_code(std::errc::not_supported));
    }
    w.pipeline = std::move(*p);
    w.reels_start_us = clock.now_us();
  }

  auto queue = std::make_shared<Queue>();
  auto output = std::make_shared<OutputRing>();
  auto paused = std::make_shared<std::atomic<bool>>(false);
  auto dropped = std::make_shared<std::atomic<uint64_t>>(0);
  auto status = std::make_shared<SharedStatus>();
  status->status.dir = dir;
  status->status.on = true;

  std::unique_ptr<Recording> rec(new Recording());
  rec->dir_ = dir;
  rec->status_ = status;
  rec->impl_ = std::make_unique<Recording::Impl>();
  rec->impl_->queue = queue;
  const bool picture = o.picture, reels = o.reels;
  // The start instant is taken before the tap is in place, so no unit predates it.
  auto body = std::make_shared<RecordThread>(queue, output, status, dir, rate, std::move(w), paused, dropped,
                                             clock, clock.now_us(), o.want_key);
  auto files = rec->impl_->files;
  auto ended_well = rec->impl_->ended_well;
  try {
    rec->impl_->thread = std::thread([body, files, ended_well, queue] {
      qv_base::set_thread_name("qv-rec");
      try {
        *files = body->run();
        ended_well->store(true);
      } catch (const std::exception& e) {
        qv_base::log::error(kLog, "recording: the writer thread failed: {}", e.what());
        queue->close_receiver();
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  {
    std::lock_guard lock(g_tap_mutex);
    g_tap = Tap{queue, output, paused, dropped, picture, reels, &clock};
  }
  return rec;
}

void send(RecItem item) {
  std::unique_lock lock(g_tap_mutex, std::try_to_lock);
  if (!lock.owns_lock() || !g_tap) return;
  if (g_tap->queue->try_send(std::move(item)) == Queue::Sent::kFull) g_tap->dropped->fetch_add(1);
}

bool is_recording() {
  std::unique_lock lock(g_tap_mutex, std::try_to_lock);
  return lock.owns_lock() && g_tap.has_value();
}

void push_video(qv_base::ByteView unit, bool key, uint16_t width, uint16_t height) {
  std::unique_lock lock(g_tap_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (key) g_key_lost.store(true);
    return;
  }
  if (!g_tap || !(g_tap->picture || g_tap->reels)) return;
  VideoUnit v{qv_base::Bytes(unit.begin(), unit.end()), key, width, height, g_tap->clock->now_us()};
  if (g_tap->queue->try_send(std::move(v)) == Queue::Sent::kFull) {
    g_tap->dropped->fetch_add(1);
    if (key) g_key_lost.store(true);
  }
}

void push_camera(uint32_t peer, qv_base::ByteView picture) {
  std::unique_lock lock(g_tap_mutex, std::try_to_lock);
  if (!lock.owns_lock() || !g_tap || !g_tap->reels) return;
  CameraFrame c{peer, qv_base::Bytes(picture.begin(), picture.end())};
  if (g_tap->queue->try_send(std::move(c)) == Queue::Sent::kFull) g_tap->dropped->fetch_add(1);
}

void send_output(std::span<const float> daw_app, uint16_t channels, std::span<const float> voices,
                 uint32_t rate_hz) {
  const size_t c = std::max<uint16_t>(channels, 1);
  if (daw_app.size() < voices.size() * c) return;
  std::unique_lock lock(g_tap_mutex, std::try_to_lock);
  if (!lock.owns_lock() || !g_tap) return;
  if (!g_tap->output->push(daw_app, c, voices, rate_hz)) g_tap->dropped->fetch_add(1, std::memory_order_relaxed);
}

void RecordingTaps::screen(const session::ScreenUnit& unit) {
  push_video(unit.bytes, unit.key, unit.width, unit.height);
  if (then_) then_->screen(unit);
}

void RecordingTaps::camera(uint32_t peer, const session::CameraChunk& chunk) {
  if (then_) then_->camera(peer, chunk);
  push_camera(peer, chunk.bytes);
}

void set_paused(bool paused) {
  std::lock_guard lock(g_tap_mutex);
  if (g_tap) g_tap->paused->store(paused);
}

// ---------------------------------------------------------------------------------
// Repair and paths

namespace {
// An index that is not an index at all stays so at every start: it is set aside under
// this suffix (kept, not deleted) so that the pair is tried once. An index that failed on
// an I/O error stays where it is, as the next start may well succeed.
constexpr std::string_view kRefusedSuffix = ".refused";

// Regular files "<movie>.mov.qvidx" directly in `dir`, at most `limit` entries read.
void repair_in(const std::string& dir, size_t limit) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> movies, sounds;
  size_t seen = 0;
  while (dirent* e = ::readdir(d)) {
    if (++seen > limit) break;
    const std::string name = e->d_name;
    const bool index = name.ends_with(".mov.qvidx"), wav = name.ends_with(".wav");
    if ((!index && !wav) || name.size() <= (index ? 10u : 4u) || name[0] == '.') continue;
    struct stat st {};
    if (::fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (index) movies.push_back(dir + "/" + name.substr(0, name.size() - 6));
    else sounds.push_back(dir + "/" + name);
  }
  ::closedir(d);
  // The mix and the stems: a crash leaves their headers counting the sound as of the
  // last rewrite, hiding the seconds after it from players.
  for (const auto& sound : sounds) {
    const auto r = rec::repair_wav(sound);
    if (!r) qv_base::log::warn(kLog, "recording: repair failed: {}", r.error().message());
    else if (*r) qv_base::log::info(kLog, "recording: repaired {}", sound);
  }
  for (const auto& movie : movies) {
    const auto r = rec::recover(movie);
    if (!r) {
      qv_base::log::warn(kLog, "recording: repair failed: {}", r.error().message());
    } else if (*r == rec::Recovered::kRepaired) {
      qv_base::log::info(kLog, "recording: repaired {}", movie);
    } else {
      qv_base::log::warn(kLog, "recording: could not read the index of {}", movie);
      const std::string index = movie + ".qvidx";
      std::error_code ec;
      fs::rename(index, index + std::string(kRefusedSuffix), ec);
    }
  }
}
}  // namespace

void repair_left_overs(const std::string& dir) {
  // The folder itself holds the reels movies, its subfolders the other recordings.
  repair_in(dir, 2000);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> subs;
  size_t seen = 0;
  while (dirent* e = ::readdir(d)) {
    if (++seen > 500) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    subs.push_back(dir + "/" + name);
  }
  ::closedir(d);
  for (const auto& s : subs) repair_in(s, 2000);
}

void repair_at_start() {
  // Files in a folder someone else controls are not this user's to rewrite.
  for (const std::string& root : {music_dir(), movies_dir()}) {
    if (recordings_folder_ours(root)) repair_left_overs(root);
  }
}

bool is_recording_path(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::canonical(path, ec);
  if (ec) return false;
  for (const std::string& root : {music_dir(), movies_dir()}) {
    std::error_code ec2;
    const fs::path r = fs::canonical(root, ec2);
    if (ec2) continue;
    auto [ri, pi] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
    if (ri == r.end()) return true;
  }
  return false;
}

}  // namespace qv_app::record::recorder
