#pragma once
// compose: one picture of the session for the portrait reels of a recording and for the
// evidence clip, and the ring that keeps the clip's last seconds.
//  - Compositor keeps a decoder and the latest picture per source (the shared screen,
//    members' cameras), lays the live ones out and paints them into an I420 picture.
//  - Pipeline adds a software H.264 encoder and a frame clock: tick() composes and
//    encodes a frame when one is due.
//  - To48 converts stereo sound to 48 kHz by linear interpolation, seamless across
//    blocks.
//  - ClipRing keeps encoded frames (in groups that start with a key frame) and sound
//    packets for a window of time and writes them as an MP4 clip. Everything it lets go
//    of is zeroed first: the content is other people's sound and picture.
// Every object belongs to one thread (the recorder's or the clip buffer's); no locks.
// Instants are microseconds of the monotonic clock, passed in by the caller.

#include <array>
#include <compare>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qv_engine/video/video.hpp"

namespace qv_engine::compose {

using qv_base::Bytes;
using qv_base::ByteView;

// Where a picture comes from. Ordered: the screen first, then cameras by peer id.
struct Source {
  enum class Kind : uint8_t { kScreen = 0, kCamera = 1 };
  Kind kind = Kind::kScreen;
  uint32_t peer = 0;  // cameras only
  static Source screen() { return {}; }
  static Source camera(uint32_t peer) { return {Kind::kCamera, peer}; }
  auto operator<=>(const Source&) const = default;
};

struct Rect {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

class Compositor {
 public:
  static constexpr size_t kMaxSources = 12;
  static constexpr int64_t kLiveUs = 3'000'000;

  // width and height are made even; reel chooses the portrait stacking layout.
  Compositor(bool reel, uint32_t width, uint32_t height);
  ~Compositor();

  // Decodes one access unit of the source into its latest picture. A thirteenth source,
  // a decoder that cannot be made and a unit that does not decode are ignored.
  void feed(Source source, ByteView access_unit, int64_t now_us);
  // What to draw, in drawing order.
  std::vector<std::pair<Source, Rect>> plan(int64_t now_us) const;
  // Clears the picture and draws the plan into it.
  void render(int64_t now_us);

  const video::Picture& picture() const { return picture_; }
  size_t sources() const { return sources_.size(); }

 private:
  struct Entry {
    std::unique_ptr<video::Decoder> decoder;
    Bytes rgba;
    uint32_t width = 0, height = 0;
    int64_t updated_us = 0;
  };
  void draw(const Entry& e, Rect r);

  video::Picture picture_;
  std::map<Source, Entry> sources_;
  bool reel_ = false;
  std::vector<uint32_t> cols_;  // nearest-neighbour source column per output column
};

// One encoded frame of a pipeline.
struct Encoded {
  Bytes data;         // H.264 access unit, Annex B
  int64_t at_us = 0;  // the tick that made it
  bool key = false;
};

class Pipeline {
 public:
  // Error "WelsCreateSVCEncoder failed" when the encoder cannot be made.
  [[nodiscard]] static std::expected<std::unique_ptr<Pipeline>, std::string> create(bool reel, uint32_t width,
                                                                                    uint32_t height,
                                                                                    uint32_t bit_rate,
                                                                                    int64_t key_interval_us,
                                                                                    float fps, int64_t now_us);

  // Composes and encodes a frame when one is due (one per frame interval); a key frame
  // first and then every key interval. Nothing when not due or the encoder gave nothing.
  std::optional<Encoded> tick(int64_t now_us);

  Compositor& compositor() { return compositor_; }

 private:
  Pipeline(bool reel, uint32_t width, uint32_t height) : compositor_(reel, width, height) {}

  Compositor compositor_;
  std::unique_ptr<video::OpenH264Encoder> encoder_;
  video::EncodedFrame out_;
  int64_t interval_us_ = 0;
  int64_t key_interval_us_ = 0;
  int64_t started_us_ = 0;
  std::optional<int64_t> last_tick_us_;
  std::optional<int64_t> last_key_us_;
};

// Stereo to 48 kHz by linear interpolation; the output lags the input by one frame so
// that blocks join without a seam.
struct To48 {
  double pos = 0;               // read position in input frames, carried over
  std::array<float, 2> last{};  // the previous block's last frame
  void run(std::span<const float> block, uint32_t rate_hz, std::vector<float>& out);
};

class ClipRing {
 public:
  struct Packet {
    Bytes data;  // one 20 ms Opus packet
    int64_t at_us = 0;
  };

  ClipRing(int64_t window_us, uint16_t width, uint16_t height, uint16_t channels);
  ~ClipRing();  // wipes
  ClipRing(const ClipRing&) = delete;
  ClipRing& operator=(const ClipRing&) = delete;

  // A key frame starts a group; other frames join the newest group and are dropped
  // when there is none. Trims at now.
  void push_video(Encoded frame, int64_t now_us);
  // Sound packets in capture order. Trims at now.
  void push_audio(Bytes packet, int64_t at_us, int64_t now_us);
  // Drops (zeroed) whole groups whose key frame, and packets that, are older than
  // now - window.
  void trim(int64_t now_us);
  // Zeroes and drops everything.
  void wipe();
  // The ring's content as of now as an MP4 file; the ring is not changed. Nothing when
  // the ring holds neither frames nor sound.
  std::optional<Bytes> to_mp4(int64_t now_us) const;

  size_t groups() const { return gops_.size(); }
  size_t packets() const { return audio_.size(); }

 private:
  std::deque<std::vector<Encoded>> gops_;
  std::deque<Packet> audio_;
  int64_t window_us_;
  uint16_t width_, height_, channels_;
};

namespace detail {
// For tests: called with every buffer the ring releases, after it was zeroed.
void set_release_probe_for_test(std::function<void(ByteView)> probe);
}  // namespace detail

}  // namespace qv_engine::compose
