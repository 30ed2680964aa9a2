#pragma once
// picture: the binary picture channel to the main page and the preview of the user's own
// screen share. The picture sink turns what the session releases for display (screen
// units, camera chunks, refinement tiles) into one binary message each on the channel
// that the page opened, feeding the recording and clip-buffer taps on its way; when the
// page cannot decode H.264 it decodes screen units here and sends RGBA pictures instead.
//
// Messages, little-endian:
//
//   screen (type 1: H.264 access unit, type 2: decoded RGBA picture)
//     0 type u8 | 1 key u8 | 2 width u16 | 4 height u16 | 6 damage length D u16
//     8 frame id u32 | 12 crop x u16 | 14 crop y u16 | 16 crop width u16
//     18 crop height u16 | 20 full width u16 | 22 full height u16
//     24 damage map, D bytes | 24 + D payload (type 1: the access unit;
//     type 2: width x height x 4 bytes of RGBA, row after row)
//   The six crop fields are 0 when the unit has no crop.
//
//   camera (type 3)
//     0 type 3 | 1 key u8 | 2 width u16 | 4 height u16 | 6 zero u16 | 8 peer id u32
//     12 the encoded chunk
//
//   refinement (type 4)
//     0 type 4 | 1..7 zero | 8 the tile block unchanged
//
//   decoded camera picture (type 5), sent instead of type 3 when the page cannot decode,
//   and for the own camera's preview when the core captures it (peer id 0)
//     0 type 5 | 1 key u8 | 2 width u16 | 4 height u16 | 6 zero u16 | 8 peer id u32
//     12 width x height x 4 bytes of RGBA, row after row
//
// Threads: the sink's operations are called by the session's tasks, one at a time per
// operation; on_screen alone uses the decoder and its buffer. The channel slot is locked
// only to take a reference to the channel; messages are built and sent after unlocking.
// on_camera alone uses the members' camera decoders.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "qv_engine/video/refine.hpp"
#include "qv_platform/monitors.hpp"

namespace qv_engine::video {
class Decoder;
}

namespace qv_app::session {

using qv_base::Bytes;
using qv_base::ByteView;

inline constexpr size_t kScreenHeaderBytes = 24;
inline constexpr size_t kCameraHeaderBytes = 12;
inline constexpr size_t kRefineHeaderBytes = 8;

// The picture inside the full frame, and the full frame's size.
struct ScreenCrop {
  uint16_t x = 0, y = 0, width = 0, height = 0, full_width = 0, full_height = 0;
};

// One H.264 access unit of the shared screen, released for display.
struct ScreenUnit {
  Bytes bytes;
  std::optional<qv_engine::refine::Damage> damage;
  uint32_t frame_id = 0;
  std::optional<ScreenCrop> crop;
  uint16_t width = 0;
  uint16_t height = 0;
  bool key = false;
};

// One encoded camera chunk of a member.
struct CameraChunk {
  Bytes bytes;
  uint16_t width = 0;
  uint16_t height = 0;
  bool key = false;
};

// Each message is one buffer of exactly its header plus payload.
Bytes screen_message(uint8_t type, bool key, uint16_t width, uint16_t height, uint32_t frame_id,
                     const std::optional<ScreenCrop>& crop, ByteView damage, ByteView payload);
Bytes camera_message(uint32_t peer, const CameraChunk& chunk);
Bytes refine_message(ByteView tiles);
Bytes camera_picture_message(uint32_t peer, bool key, uint16_t width, uint16_t height, ByteView rgba);

// The peer id under which the own camera's preview reaches the page.
inline constexpr uint32_t kOwnCameraPeer = 0;
// Decoders kept for the members' cameras; a new member's key frame then replaces the
// decoder that was used longest ago (a member who left).
inline constexpr size_t kMaxCameraDecoders = 24;

// The core's end of the page's byte channel, as the sink uses it.
class PictureChannel {
 public:
  virtual ~PictureChannel() = default;
  // Hands one binary message to the page; false when the page is gone.
  virtual bool send(Bytes message) = 0;
};

// The main page's channel and whether it wants decoded pictures; lives as long as the
// application and is shared with every session's sink.
struct PictureSlot {
  std::shared_ptr<PictureChannel> channel() const {
    std::lock_guard lock(mutex);
    return channel_;
  }

  mutable std::mutex mutex;
  std::shared_ptr<PictureChannel> channel_;  // guarded by mutex
  std::atomic<bool> soft_decode{false};
};

// The `video_channel` command: puts the page's channel in place (releasing the previous
// one), then stores whether the page wants decoded pictures.
void video_channel(PictureSlot& slot, std::shared_ptr<PictureChannel> channel, bool software_decode);

// The recording and clip-buffer taps; they never block (they give up when busy).
class PictureTaps {
 public:
  virtual ~PictureTaps() = default;
  virtual void screen(const ScreenUnit& unit) = 0;                   // the recording, then the clip buffer
  virtual void camera(uint32_t peer, const CameraChunk& chunk) = 0;  // the clip buffer, then the recording
};

// The application's picture sink, one per joined session.
class PictureSink {
 public:
  PictureSink(std::shared_ptr<PictureSlot> slot, std::shared_ptr<PictureTaps> taps);
  ~PictureSink();

  void on_screen(const ScreenUnit& unit);
  void on_camera(uint32_t peer, const CameraChunk& chunk);
  void on_refine(ByteView tiles);

 private:
  std::shared_ptr<PictureSlot> slot_;
  std::shared_ptr<PictureTaps> taps_;  // may be null
  // Used by on_screen only: made at the first unit that needs it, kept with the sink.
  std::unique_ptr<qv_engine::video::Decoder> decoder_;
  Bytes rgba_;
  Bytes damage_;
  // Used by on_camera only, while the page cannot decode: one decoder per member, made at
  // that member's key frame and dropped when it fails.
  struct CameraDecoder {
    std::unique_ptr<qv_engine::video::Decoder> decoder;
    uint64_t used = 0;  // camera_uses_ at its latest chunk
  };
  std::map<uint32_t, CameraDecoder> camera_decoders_;
  uint64_t camera_uses_ = 0;
  Bytes camera_rgba_;
};

// Shows the own camera's picture (width x height RGBA) on the page, when it has a channel.
void send_own_camera_picture(PictureSlot& slot, ByteView rgba, uint16_t width, uint16_t height);

// A small RGBA picture of the shared screen.
struct Thumbnail {
  Bytes rgba;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Thumbnail&) const = default;
};

// Nearest-neighbour reduction of a BGRA frame to at most 320 pixels of width, aspect
// kept, at least one row; pixels whose source lies beyond the given bytes stay
// transparent black.
Thumbnail make_thumbnail(ByteView pixels, size_t width, size_t height, size_t bytes_per_row);

// The last thumbnail of the user's own share; written by the share's frame callback.
class PreviewCell {
 public:
  void set(std::optional<Thumbnail> t) {
    std::lock_guard lock(mutex_);
    value_ = std::move(t);
  }
  // The JSON reply of `share_preview`: null, or {"h", "rgba" (standard Base64), "w"}.
  nlohmann::json preview() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Thumbnail> value_;  // guarded by mutex_
};

nlohmann::json share_preview(const PreviewCell& preview);

// The displays, then the windows, each in the platform's order.
std::vector<qv_platform::Monitor> list_capture_targets();

}  // namespace qv_app::session
