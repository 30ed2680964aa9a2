/*
 * Packs screen units, camera chunks and refinement tiles into binary messages and sends them over
 * the page's current channel. PictureSink feeds the taps first, then takes a reference to the
 * channel from the shared slot, and either forwards the encoded bytes or, when soft_decode is set,
 * decodes them and sends RGBA. The slot can be changed by video_channel at any time, so channel
 * and flag are read anew for each unit. The rest makes the share's thumbnail and lists the capture
 * targets.
 */
#include "app/session/live/picture.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

#include "base/b64.hpp"
#include "qv_engine/video/video.hpp"

namespace qv_app::session {

namespace {

constexpr size_t kThumbMaxWidth = 320;

}  // namespace

Bytes screen_message(uint8_t type, bool key, uint16_t width, uint16_t height, uint32_t frame_id,
                     const std::optional<ScreenCrop>& crop, ByteView damage, ByteView payload) {
  // The length field has 16 bits, so a longer damage map is cut at 65535 bytes and the payload
  // follows the cut map. With 10 bytes of damage and 100 of payload the buffer is 24 + 10 + 100 =
  // 134 bytes and the payload starts at 34.
  const uint16_t d = uint16_t(std::min<size_t>(damage.size(), UINT16_MAX));
  Bytes out(kScreenHeaderBytes + d + payload.size());
  uint8_t* p = out.data();
  p[0] = type;
  p[1] = key ? 1 : 0;
  qv_base::store_le<uint16_t>(p + 2, width);
  qv_base::store_le<uint16_t>(p + 4, height);
  qv_base::store_le<uint16_t>(p + 6, d);
  qv_base::store_le<uint32_t>(p + 8, frame_id);
  const ScreenCrop c = crop.value_or(ScreenCrop{});
  qv_base::store_le<uint16_t>(p + 12, c.x);
  qv_base::store_le<uint16_t>(p + 14, c.y);
  qv_base::store_le<uint16_t>(p + 16, c.width);
  qv_base::store_le<uint16_t>(p + 18, c.height);
  qv_base::store_le<uint16_t>(p + 20, c.full_width);
  qv_base::store_le<uint16_t>(p + 22, c.full_height);
  // The copies are skipped for empty views, whose data pointer may be null, which memcpy does not
  // allow even for zero bytes.
  if (d) std::memcpy(p + kScreenHeaderBytes, damage.data(), d);
  if (!payload.empty()) std::memcpy(p + kScreenHeaderBytes + d, payload.data(), payload.size());
  return out;
}

Bytes camera_message(uint32_t peer, const CameraChunk& chunk) {
  Bytes out(kCameraHeaderBytes + chunk.bytes.size());
  uint8_t* p = out.data();
  p[0] = 3;
  p[1] = chunk.key ? 1 : 0;
  qv_base::store_le<uint16_t>(p + 2, chunk.width);
  qv_base::store_le<uint16_t>(p + 4, chunk.height);
  qv_base::store_le<uint16_t>(p + 6, 0);
  qv_base::store_le<uint32_t>(p + 8, peer);
  if (!chunk.bytes.empty()) std::memcpy(p + kCameraHeaderBytes, chunk.bytes.data(), chunk.bytes.size());
  return out;
}

Bytes refine_message(ByteView tiles) {
  // The zero fill supplies bytes 1 to 7 of the header; only the type is written after it.
  Bytes out(kRefineHeaderBytes + tiles.size(), 0);
  out[0] = 4;
  if (!tiles.empty()) std::memcpy(out.data() + kRefineHeaderBytes, tiles.data(), tiles.size());
  return out;
}

Bytes camera_picture_message(uint32_t peer, bool key, uint16_t width, uint16_t height, ByteView rgba) {
  Bytes out(kCameraHeaderBytes + rgba.size());
  uint8_t* p = out.data();
  p[0] = 5;
  p[1] = key ? 1 : 0;
  qv_base::store_le<uint16_t>(p + 2, width);
  qv_base::store_le<uint16_t>(p + 4, height);
  qv_base::store_le<uint16_t>(p + 6, 0);
  qv_base::store_le<uint32_t>(p + 8, peer);
  if (!rgba.empty()) std::memcpy(p + kCameraHeaderBytes, rgba.data(), rgba.size());
  return out;
}

void send_own_camera_picture(PictureSlot& slot, ByteView rgba, uint16_t width, uint16_t height) {
  // Anything but an exact fit is dropped: 640 x 480 needs 1,228,800 bytes. The cast to size_t
  // keeps the product from overflowing int.
  if (rgba.size() != size_t(width) * height * 4) return;
  if (const auto channel = slot.channel())
    (void)channel->send(camera_picture_message(kOwnCameraPeer, false, width, height, rgba));
}

void video_channel(PictureSlot& slot, std::shared_ptr<PictureChannel> channel, bool software_decode) {
  std::shared_ptr<PictureChannel> previous;
  {
    std::lock_guard lock(slot.mutex);
    previous = std::exchange(slot.channel_, std::move(channel));
  }
  // Stored after the channel and without ordering, so a unit sent during the switch may still
  // reach the new channel in the form chosen before.
  slot.soft_decode.store(software_decode, std::memory_order_relaxed);
  // The previous channel is released here, outside the lock.
}

PictureSink::PictureSink(std::shared_ptr<PictureSlot> slot, std::shared_ptr<PictureTaps> taps)
    : slot_(std::move(slot)), taps_(std::move(taps)) {}

PictureSink::~PictureSink() = default;

void PictureSink::on_screen(const ScreenUnit& unit) {
  // The taps come before the channel check, so they get the unit even when no page is connected.
  if (taps_) taps_->screen(unit);
  const auto channel = slot_->channel();
  if (!channel) return;

  // Cleared first so that a unit without damage does not carry the previous unit's map.
  damage_.clear();
  if (unit.damage) damage_ = unit.damage->encode();

  if (!slot_->soft_decode.load(std::memory_order_relaxed)) {
    (void)channel->send(
        screen_message(1, unit.key, unit.width, unit.height, unit.frame_id, unit.crop, damage_, unit.bytes));
    return;
  }
  if (!decoder_) {
    auto made = qv_engine::video::Decoder::create();
    if (!made) return;  // tried again with the next unit
    decoder_ = std::move(*made);
  }
  const auto decoded = decoder_->decode(unit.bytes, &rgba_, nullptr);
  // Both a failed decode and one that yields no picture yet end here, and the decoder is kept in
  // either case.
  if (!decoded || !*decoded) return;  // the page keeps its last picture
  const size_t w = decoder_->width(), h = decoder_->height();
  // The size comes from the decoder, not from the unit, and must fit the header's 16-bit fields.
  // The buffer may be larger than the picture, so only w * h * 4 bytes are sent.
  if (w > UINT16_MAX || h > UINT16_MAX || rgba_.size() < w * h * 4) return;
  (void)channel->send(screen_message(2, unit.key, uint16_t(w), uint16_t(h), unit.frame_id, unit.crop, damage_,
                                     ByteView(rgba_.data(), w * h * 4)));
}

void PictureSink::on_camera(uint32_t peer, const CameraChunk& chunk) {
  if (taps_) taps_->camera(peer, chunk);
  const auto channel = slot_->channel();
  if (!channel) return;
  if (!slot_->soft_decode.load(std::memory_order_relaxed)) {
    (void)channel->send(camera_message(peer, chunk));
    return;
  }
  // The page cannot decode: the member's pictures are decoded here, as the screen's are.
  auto it = camera_decoders_.find(peer);
  if (it == camera_decoders_.end()) {
    if (!chunk.key) return;  // a decoder starts at a key frame
    // Room is made before the new decoder is added, so the map never exceeds kMaxCameraDecoders.
    // With latest uses 7, 3 and 9, the decoder with 3 goes.
    if (camera_decoders_.size() >= kMaxCameraDecoders) {
      camera_decoders_.erase(
          std::min_element(camera_decoders_.begin(), camera_decoders_.end(),
                           [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
    }
    auto made = qv_engine::video::Decoder::create();
    if (!made) return;
    it = camera_decoders_.emplace(peer, CameraDecoder{std::move(*made), 0}).first;
  }
  // A running count of chunks, not a time. It is raised before decoding, so chunks that yield no
  // picture also keep a member's decoder recent.
  it->second.used = ++camera_uses_;
  qv_engine::video::Decoder& decoder = *it->second.decoder;
  const auto decoded = decoder.decode(chunk.bytes, &camera_rgba_, nullptr);
  if (!decoded) {
    camera_decoders_.erase(it);  // made again at the member's next key frame
    return;
  }
  // No picture came out, but nothing failed, so the decoder stays for the next chunk.
  if (!*decoded) return;
  const size_t w = decoder.width(), h = decoder.height();
  if (w > UINT16_MAX || h > UINT16_MAX || camera_rgba_.size() < w * h * 4) return;
  (void)channel->send(
      camera_picture_message(peer, chunk.key, uint16_t(w), uint16_t(h), ByteView(camera_rgba_.data(), w * h * 4)));
}

void PictureSink::on_refine(ByteView tiles) {
  if (const auto channel = slot_->channel()) (void)channel->send(refine_message(tiles));
}

Thumbnail make_thumbnail(ByteView pixels, size_t width, size_t height, size_t bytes_per_row) {
  const size_t src_w = std::max<size_t>(width, 1);
  // A 1920 x 1080 frame becomes 320 wide and 1080 * 320 / 1920 = 180 high; a frame 320 wide or
  // less keeps its size. A zero width is taken as 1 to avoid dividing by zero.
  const size_t w = std::min(src_w, kThumbMaxWidth);
  const size_t h = std::max<size_t>(height * w / src_w, 1);
  Thumbnail t{Bytes(w * h * 4, 0), uint32_t(w), uint32_t(h)};
  for (size_t r = 0; r < h; ++r) {
    const size_t sy = height * r / h;
    for (size_t c = 0; c < w; ++c) {
      const size_t sx = c * width / w;
      const size_t at = sy * bytes_per_row + sx * 4;
      // The first test keeps the subtraction from wrapping below zero. With 10 bytes given and at
      // = 8, only 2 remain, so the pixel is skipped.
      if (at > pixels.size() || pixels.size() - at < 4) continue;  // beyond the given bytes
      uint8_t* o = &t.rgba[(r * w + c) * 4];
      // Swaps blue and red, and sets full opacity whatever the source's fourth byte holds.
      o[0] = pixels[at + 2];
      o[1] = pixels[at + 1];
      o[2] = pixels[at];
      o[3] = 255;
    }
  }
  return t;
}

nlohmann::json PreviewCell::preview() const {
  // Held through the Base64 encoding as well, so a frame callback calling set waits until the
  // reply is built.
  std::lock_guard lock(mutex_);
  if (!value_) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  out["h"] = value_->height;
  out["rgba"] = qv_base::b64_encode(value_->rgba);
  out["w"] = value_->width;
  return out;
}

nlohmann::json share_preview(const PreviewCell& preview) { return preview.preview(); }

std::vector<qv_platform::Monitor> list_capture_targets() {
  std::vector<qv_platform::Monitor> out = qv_platform::list_monitors();
  std::vector<qv_platform::Monitor> windows = qv_platform::list_windows();
  // start_share with an empty id falls back to the first entry that is not a window, so the
  // platform's display order can decide what is shared.
  out.insert(out.end(), std::make_move_iterator(windows.begin()), std::make_move_iterator(windows.end()));
  return out;
}

}  // namespace qv_app::session
