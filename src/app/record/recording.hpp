#pragma once
// recorder: local recording of the live session into movie and sound files.
//  - start() chooses the folder and names, creates the files and starts the "qv-rec"
//    thread; stop() ends it and gives the finished files.
//  - The taps (send, push_video, push_camera) hand microphone blocks, screen units and
//    camera pictures to the thread: a try-lock and a non-blocking insert on a queue of
//    512 items; data is dropped rather than delayed. The output callback's tap
//    (send_output) writes into a lock-free ring allocated at the start instead, which the
//    thread drains: on the real-time thread it takes no lock it could wait for, wakes
//    nobody and allocates nothing.
//  - repair_left_overs() completes movies a crash left without their header.
// The thread owns every writer; the status record has its own mutex.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "app/session/live/picture.hpp"
#include "base/bytes.hpp"
#include "base/clock.hpp"

namespace qv_app::record::recorder {

struct RecStatus {
  std::string dir;
  std::string error;  // the first write error, empty when none
  uint64_t secs = 0;
  uint64_t bytes = 0;  // the movie's size so far; 0 without a movie
  uint64_t dropped = 0;
  uint64_t pictures = 0;  // screen pictures in the movie so far
  bool on = false;
  bool paused = false;
};

struct SharedStatus {
  mutable std::mutex mutex;
  RecStatus status;  // guarded by mutex
  RecStatus copy() const {
    std::lock_guard lock(mutex);
    return status;
  }
};

// Items for the recording thread. Sound blocks carry their rate: the output device can
// reopen at another rate during a recording, and the thread converts to the file's rate.
struct AudioBlock {
  std::vector<float> daw_app;  // interleaved stereo, n frames
  std::vector<float> voices;   // mono, n frames
  uint32_t rate_hz = 48000;
};
struct MicBlock {
  std::vector<float> samples;  // mono
  uint32_t rate_hz = 48000;
};
struct VideoUnit {
  qv_base::Bytes data;  // H.264 access unit as received
  bool key = false;
  uint16_t width = 0, height = 0;
  int64_t at_us = 0;  // monotonic instant of the tap
};
struct CameraFrame {
  uint32_t peer = 0;
  qv_base::Bytes data;
};
struct StopItem {};
using RecItem = std::variant<AudioBlock, MicBlock, VideoUnit, CameraFrame, StopItem>;

struct Options {
  std::string title;
  std::string stamp;  // "YYYY-MM-DD HH-MM" from the page, else made from the clock
  uint32_t rate_hz = 48000;
  bool picture = true;
  bool stems = false;
  bool reels = false;
  // Asks the screen's sender for a key picture. The movie can only begin with one, and
  // the taps drop what they cannot take at once, so the recorder asks again (at most once
  // a second) while pictures come and the movie still waits for its first.
  std::function<void()> want_key;
};

class Recording;

// Starts a recording; at most one runs (a stale tap is replaced). The clock must outlive
// the recording.
[[nodiscard]] std::expected<std::unique_ptr<Recording>, std::error_code> start(
    const Options& options, const qv_base::Clock& clock = qv_base::SystemClock::instance());
// Ends the recording: empties the tap, queues the stop, joins the thread and returns the
// finished files (empty when the thread ended by a fault); the status says `on` false.
std::vector<std::string> stop(Recording& recording);

// The taps. Never block.
void send(RecItem item);
bool is_recording();
void push_video(qv_base::ByteView unit, bool key, uint16_t width, uint16_t height);
void push_camera(uint32_t peer, qv_base::ByteView picture);
void set_paused(bool paused);

// The picture sink's taps: screen units go to the recording, then to `then`; camera
// pictures to `then`, then to the recording. `then` (the clip buffer's) may be null.
class RecordingTaps final : public session::PictureTaps {
 public:
  explicit RecordingTaps(std::shared_ptr<session::PictureTaps> then = nullptr) : then_(std::move(then)) {}
  void screen(const session::ScreenUnit& unit) override;
  void camera(uint32_t peer, const session::CameraChunk& chunk) override;

 private:
  std::shared_ptr<session::PictureTaps> then_;
};

// The output callback's tap: `daw_app` interleaved with `channels` channels (made stereo
// here), `voices` mono, both `voices.size()` frames at `rate_hz`. Does nothing unless a
// recording runs; never waits or allocates. A block that finds the ring full is dropped
// and counted.
void send_output(std::span<const float> daw_app, uint16_t channels, std::span<const float> voices,
                 uint32_t rate_hz);

class Recording {
 public:
  ~Recording();  // stops without taking the list
  const std::string& dir() const { return dir_; }
  RecStatus status() const { return status_->copy(); }
  struct Impl;  // the thread and its queue

 private:
  friend std::expected<std::unique_ptr<Recording>, std::error_code> start(const Options&, const qv_base::Clock&);
  friend std::vector<std::string> stop(Recording&);
  Recording() = default;
  std::string dir_;
  std::shared_ptr<SharedStatus> status_;
  std::unique_ptr<Impl> impl_;
};

// Folders: "Quorvel Session" in the user's music and videos folders (XDG user folders;
// $HOME/Music and $HOME/Videos by default; the temporary folder without HOME). A
// recording starts, and left-overs are repaired, only in such a folder that is a real
// folder of this user's, closed to others, inside a folder of this user's or the
// system's; the recording's folders are made private (0700).
// An XDG user folder ("XDG_DOWNLOAD_DIR"): the environment variable, then user-dirs.dirs,
// then $HOME/fallback.
std::string user_dir(const char* key, const char* fallback);
std::string music_dir();
std::string movies_dir();

// The title cleaned for file names: letters, digits, " -_.()" kept, the rest blanks;
// words of dots dropped; single blanks; at most 60 characters; "Session" when empty.
std::string clean_title(std::string_view title);
// The page's stamp when it has the shape "YYYY-MM-DD HH-MM", else the UTC time as
// "YYYY-MM-DD HH-MM UTC".
std::string make_stamp(std::string_view page_stamp, int64_t wall_ms);

// The status text of a failed write: the disk-full text for ENOSPC and EDQUOT.
std::string write_error_text(const std::error_code& ec);

// Completes the unfinished movies in the folder and in its subfolders, and sets the
// headers of the sound files there to the sound they hold. Only regular files named
// "<name>.mov.qvidx" or "<name>.wav" are looked at; links are never followed.
void repair_left_overs(const std::string& dir);
// The start-up repair: the music recordings folder, then the movies folder. For the setup
// hook's repair slot (`Services::repair_recordings`).
void repair_at_start();
// Whether the path (links resolved) lies inside one of the recordings folders.
bool is_recording_path(const std::string& path);

}  // namespace qv_app::record::recorder
