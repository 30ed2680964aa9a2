/*
 * Draws the latest picture of several video sources into one frame, encodes that frame at a steady
 * pace and keeps recent encoded output that can be written out as an MP4 clip. Compositor::feed
 * decodes into a per-source RGBA buffer, and Pipeline::tick later has the compositor render those
 * buffers and passes the picture to the encoder. ClipRing holds frames of the type tick returns
 * beside audio packets, drops what has left its time window and zeroes buffers before freeing
 * them. To48 stands apart and brings interleaved stereo sound to 48 kHz. Times are caller-supplied
 * microseconds, and the stages that compare them need one common clock.
 */
#include "qv_engine/rec/compose.hpp"

#include <string.h>

#include <algorithm>
#include <cmath>

#include "qv_engine/rec/mp4.hpp"

namespace qv_engine::compose {

// ---------------------------------------------------------------------------------
// Compositor

Compositor::Compositor(bool reel, uint32_t width, uint32_t height)
    : picture_(std::max<uint32_t>(width & ~1u, 2), std::max<uint32_t>(height & ~1u, 2)), reel_(reel) {}

Compositor::~Compositor() = default;

void Compositor::feed(Source source, ByteView access_unit, int64_t now_us) {
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    // The limit applies only to sources not seen before; known ones go on decoding when the table
    // is full.
    if (sources_.size() >= kMaxSources) return;
    auto decoder = video::Decoder::create();
    if (!decoder) return;
    it = sources_.emplace(source, Entry{.decoder = std::move(*decoder)}).first;
  }
  Entry& e = it->second;
  auto got = e.decoder->decode(access_unit, &e.rgba, nullptr);
  // Without a new picture the entry keeps its old one and its old time, so a stalled source drops
  // out of plan() once kLiveUs has passed.
  if (!got || !*got) return;
  e.width = uint32_t(e.decoder->width());
  e.height = uint32_t(e.decoder->height());
  e.updated_us = now_us;
}

// Returns the rectangles in drawing order, the full-size picture before the thumbnails that lie on
// top of it.
std::vector<std::pair<Source, Rect>> Compositor::plan(int64_t now_us) const {
  const uint32_t W = uint32_t(picture_.width), H = uint32_t(picture_.height);
  bool screen = false;
  std::vector<Source> cams;
  for (const auto& [src, e] : sources_) {
    // Width 0 marks a source that has a decoder but no decoded picture yet.
    if (e.width == 0 || now_us - e.updated_us >= kLiveUs) continue;  // a later update counts too
    if (src.kind == Source::Kind::kScreen) screen = true;
    else cams.push_back(src);
  }
  std::vector<std::pair<Source, Rect>> out;
  if (reel_) {
    const uint32_t n = uint32_t(std::min<size_t>(cams.size(), 4));
    if (!screen) {
      if (n == 0) return out;
      // Rounding down to even keeps each strip aligned with the half-size chroma planes. With H =
      // 1280 and three cameras, h is 426 and the last 2 rows stay black.
      const uint32_t h = (H / n) & ~1u;
      for (uint32_t i = 0; i < n; ++i) out.push_back({cams[i], {0, i * h, W, h}});
      return out;
    }
    // With cameras present the screen gets the upper half, rounded to even, and the cameras share
    // the rest: H = 1280 and n = 3 give s = 640 and strips of 212 rows.
    const uint32_t s = n > 0 ? (H / 4) * 2 : H;
    out.push_back({Source::screen(), {0, 0, W, s}});
    if (n == 0) return out;
    const uint32_t o = ((H - s) / n) & ~1u;
    for (uint32_t i = 0; i < n; ++i) out.push_back({cams[i], {0, s + i * o, W, o}});
    return out;
  }
  if (!screen && cams.empty()) return out;
  size_t first_thumb = 0;
  if (screen) {
    out.push_back({Source::screen(), {0, 0, W, H}});
  } else {
    out.push_back({cams[0], {0, 0, W, H}});
    first_thumb = 1;
  }
  // Thumbnails are a quarter of the width in 16:9, placed from the right edge leftwards with gaps
  // of 8. For 1280x720 they measure 320x180 at y = 532, with x = 952, 624 and 296.
  const int64_t tw = (W / 8) * 2, th = ((W / 8) * 18 / 32) * 2;
  for (size_t i = first_thumb, k = 1; i < cams.size() && k <= 3; ++i, ++k) {
    const int64_t x = std::max<int64_t>((int64_t(W) - int64_t(k) * (tw + 8)) & ~int64_t(1), 0);
    const int64_t y = std::max<int64_t>((int64_t(H) - th - 8) & ~int64_t(1), 0);
    out.push_back({cams[i], {uint32_t(x), uint32_t(y), uint32_t(tw), uint32_t(th)}});
  }
  return out;
}

void Compositor::render(int64_t now_us) {
  // Luma 16 with chroma 128 is black in video range; it clears the last frame and shows wherever
  // no rectangle is drawn.
  std::fill(picture_.y.begin(), picture_.y.end(), 16);
  std::fill(picture_.u.begin(), picture_.u.end(), 128);
  std::fill(picture_.v.begin(), picture_.v.end(), 128);
  for (const auto& [src, rect] : plan(now_us)) {
    const Entry& e = sources_.at(src);
    // draw() divides by the rectangle's height and reads the buffer unchecked, so degenerate
    // rectangles and short buffers are stopped here.
    if (e.rgba.size() < size_t(e.width) * e.height * 4 || rect.width <= 1 || rect.height <= 1) continue;
    draw(e, rect);
  }
}

void Compositor::draw(const Entry& e, Rect r) {
  const uint32_t W = uint32_t(picture_.width), H = uint32_t(picture_.height);
  const double w = e.width, h = e.height;
  const double a = w / h, ra = double(r.width) / double(r.height);
  double sl = 0, st = 0, sw = w, sh = h;  // the shown part of the source
  // Reel strips and thumbnails are filled by cropping the source around its centre. A 1280x720
  // source in a 720x640 strip has ra = 1.125, so 810 columns are shown, starting at 235.
  if (reel_ || r.width != W) {
    if (a > ra) {
      sw = ra * h;
      sl = (w - sw) / 2;
    } else {
      sh = w / ra;
      st = (h - sh) / 2;
    }
  } else if (a > ra) {
    auto nh = uint32_t(std::lround(double(r.width) / a));
    if (nh < 3) nh = 2;
    nh = std::min(nh & ~1u, r.height);
    r.y = (r.y + (r.height - nh) / 2) & ~1u;
    r.height = nh;
  } else {
    // A full-width picture outside reel mode is shown whole, with bars. A 1024x768 source in
    // 1280x720 becomes 960 wide at x = 160.
    auto nw = uint32_t(std::lround(a * double(r.height)));
    if (nw < 3) nw = 2;
    nw = std::min(nw & ~1u, W);
    r.x = (r.x + (W - nw) / 2) & ~1u;
    r.width = nw;
  }
  const uint32_t x_end = std::min(r.x + r.width, W), y_end = std::min(r.y + r.height, H);
  if (r.x >= x_end || r.y >= y_end) return;
  // The source column for each output column is worked out once and reused for every row. Adding
  // 0.5 samples at the pixel's centre.
  cols_.resize(x_end - r.x);
  for (uint32_t j = 0; j < cols_.size(); ++j)
    cols_[j] = std::min(uint32_t((j + 0.5) * sw / r.width + sl), e.width - 1);
  const size_t cw = picture_.chroma_width();
  for (uint32_t y = r.y; y < y_end; ++y) {
    const uint32_t sy = std::min(uint32_t((y - r.y + 0.5) * sh / r.height + st), e.height - 1);
    const uint8_t* row = e.rgba.data() + size_t(sy) * e.width * 4;
    uint8_t* out_y = picture_.y.data() + size_t(y) * W;
    const bool even_row = (y & 1) == 0;
    for (uint32_t x = r.x; x < x_end; ++x) {
      const uint8_t* p = row + size_t(cols_[x - r.x]) * 4;
      const int R = p[0], G = p[1], B = p[2];
      out_y[x] = uint8_t(((66 * R + 129 * G + 25 * B + 128) >> 8) + 16);
      // Chroma comes from the top left pixel of each 2x2 block, without averaging. This relies on
      // even rectangle origins; an odd one would leave edge blocks with the colour of what lies
      // beneath.
      if (even_row && (x & 1) == 0) {
        const size_t c = size_t(y / 2) * cw + x / 2;
        picture_.u[c] = uint8_t(((-38 * R - 74 * G + 112 * B + 128) >> 8) + 128);
        picture_.v[c] = uint8_t(((112 * R - 94 * G - 18 * B + 128) >> 8) + 128);
      }
    }
  }
}

// ---------------------------------------------------------------------------------
// Pipeline

std::expected<std::unique_ptr<Pipeline>, std::string> Pipeline::create(bool reel, uint32_t width, uint32_t height,
                                                                       uint32_t bit_rate, int64_t key_interval_us,
                                                                       float fps, int64_t now_us) {
  auto enc = video::OpenH264Encoder::create(bit_rate, fps, 40);
  if (!enc) return std::unexpected(std::string("WelsCreateSVCEncoder failed"));
  (*enc)->set_natural_video(true);
  std::unique_ptr<Pipeline> p(new Pipeline(reel, width, height));
  p->encoder_ = std::move(*enc);
  // The clamp keeps the divisor at 1 or more; 30 fps gives an interval of 33333 µs.
  p->interval_us_ = int64_t(1'000'000 / std::clamp(double(fps), 1.0, 60.0));
  p->key_interval_us_ = key_interval_us;
  p->started_us_ = now_us;
  return p;
}

std::optional<Encoded> Pipeline::tick(int64_t now_us) {
  if (last_tick_us_ && now_us - *last_tick_us_ < interval_us_) return std::nullopt;
  // Set before the work, so a failed encode still uses up its slot, and a late call is not
  // followed by a burst to catch up.
  last_tick_us_ = now_us;
  const bool force_key = !last_key_us_ || now_us - *last_key_us_ >= key_interval_us_;
  compositor_.render(now_us);
  const uint64_t ms = now_us > started_us_ ? uint64_t(now_us - started_us_) / 1000 : 0;
  auto got = encoder_->encode(compositor_.picture(), force_key, ms, out_);
  if (!got || !*got) return std::nullopt;
  // Only a key frame that really came out restarts the key interval; if a forced one fails, the
  // next tick asks again.
  if (out_.key) last_key_us_ = now_us;
  return Encoded{out_.data, now_us, out_.key};
}

// ---------------------------------------------------------------------------------
// To48

void To48::run(std::span<const float> block, uint32_t rate_hz, std::vector<float>& out) {
  if (rate_hz == 48000) {
    out.insert(out.end(), block.begin(), block.end());
    return;
  }
  const size_t n = block.size() / 2;
  const double step = double(rate_hz) / 48000.0;
  // pos is the read position in this block, and output is interpolated between frame g-1 and frame
  // g, one input frame behind. At 24000 Hz step is 0.5, so the frames a, b after an earlier z
  // yield z, the middle of z and a, a, then the middle of a and b.
  while (pos < double(n)) {
    const size_t g = size_t(pos);
    const double t = pos - double(g);
    for (size_t c = 0; c < 2; ++c) {
      const double prev = g == 0 ? last[c] : block[(g - 1) * 2 + c];
      const double cur = block[g * 2 + c];
      out.push_back(float(prev + (cur - prev) * t));
    }
    pos += step;
  }
  // The remaining fraction and the last frame carry over, so consecutive blocks join without a
  // jump.
  pos -= double(n);
  if (n > 0) last = {block[(n - 1) * 2], block[(n - 1) * 2 + 1]};
}

// ---------------------------------------------------------------------------------
// ClipRing

namespace {
std::function<void(ByteView)>& probe() {
  static std::function<void(ByteView)> p;
  return p;
}

// Zeroes a buffer's whole allocation (not just its size) and releases it.
void release(Bytes& b) {
  if (b.capacity() > 0) {
    // Growing to the capacity does not reallocate, so the zeroing reaches leftover bytes beyond
    // the old size too.
    b.resize(b.capacity());
    explicit_bzero(b.data(), b.size());
    if (probe()) probe()(b);
  }
  // Swapping with an empty temporary frees the memory at once, whereas clear() would keep the
  // allocation.
  Bytes().swap(b);
}
}  // namespace

void detail::set_release_probe_for_test(std::function<void(ByteView)> p) { probe() = std::move(p); }

ClipRing::ClipRing(int64_t window_us, uint16_t width, uint16_t height, uint16_t channels)
    : window_us_(window_us), width_(width), height_(height), channels_(channels) {}

ClipRing::~ClipRing() { wipe(); }

// Each group opens with a key frame and is therefore never empty, which trim() and to_mp4() rely
// on. Frames arriving before the first key cannot be decoded and are wiped.
void ClipRing::push_video(Encoded frame, int64_t now_us) {
  if (frame.key) {
    gops_.emplace_back();
    gops_.back().reserve(64);
    gops_.back().push_back(std::move(frame));
  } else if (!gops_.empty()) {
    gops_.back().push_back(std::move(frame));
  } else {
    release(frame.data);
  }
  trim(now_us);
}

void ClipRing::push_audio(Bytes packet, int64_t at_us, int64_t now_us) {
  audio_.push_back({std::move(packet), at_us});
  trim(now_us);
}

// Video leaves in whole groups, because later frames need their key. With a 30 s window at 61 s, a
// group whose key is at 30 s goes entirely, even its frames after 31 s. Entries must arrive in
// time order, since only the front is checked.
void ClipRing::trim(int64_t now_us) {
  if (now_us < window_us_) return;  // the window reaches back before the clock began
  const int64_t cutoff = now_us - window_us_;
  while (!gops_.empty() && gops_.front().front().at_us < cutoff) {
    for (Encoded& e : gops_.front()) release(e.data);
    gops_.pop_front();
  }
  while (!audio_.empty() && audio_.front().at_us < cutoff) {
    release(audio_.front().data);
    audio_.pop_front();
  }
}

void ClipRing::wipe() {
  // Buffers are zeroed one by one first; clear() alone would free them with their content intact.
  for (auto& g : gops_)
    for (Encoded& e : g) release(e.data);
  for (Packet& p : audio_) release(p.data);
  gops_.clear();
  audio_.clear();
}

std::optional<Bytes> ClipRing::to_mp4(int64_t now_us) const {
  // Views into the ring instead of a copy: there is no second copy of the content to
  // wipe. The same cut-off as trim().
  const bool cut = now_us >= window_us_;
  const int64_t cutoff = now_us - window_us_;
  size_t g0 = 0, a0 = 0;
  while (cut && g0 < gops_.size() && gops_[g0].front().at_us < cutoff) ++g0;
  while (cut && a0 < audio_.size() && audio_[a0].at_us < cutoff) ++a0;
  const bool has_video = g0 < gops_.size();
  const bool has_sound = a0 < audio_.size();
  if (!has_video && !has_sound) return std::nullopt;

  // The earlier of the two first times becomes zero for both tracks, which keeps their offset.
  int64_t t0 = 0;
  if (has_video && has_sound) t0 = std::min(gops_[g0].front().at_us, audio_[a0].at_us);
  else if (has_video) t0 = gops_[g0].front().at_us;
  else t0 = audio_[a0].at_us;
  // Microseconds to 90 kHz ticks: 1,000,000 becomes 90,000. Each time is converted from its full
  // distance to t0, so rounding does not add up.
  const auto ticks = [&](int64_t at) { return at < t0 ? 0 : uint64_t(at - t0) * 9 / 100; };

  std::optional<mp4::ClipVideo> video;
  if (has_video) {
    video.emplace();
    video->width = width_;
    video->height = height_;
    for (size_t g = g0; g < gops_.size(); ++g)
      for (const Encoded& e : gops_[g]) video->units.push_back({e.data, ticks(e.at_us), e.key});
  }
  std::optional<mp4::ClipAudio> sound;
  if (has_sound) {
    sound.emplace();
    sound->start = ticks(audio_[a0].at_us);
    sound->channels = channels_;
    sound->pre_skip = 312;
    // Only the first packet's time is passed on, as start; each packet carries the fixed length
    // 960 instead of its own time.
    for (size_t i = a0; i < audio_.size(); ++i) sound->packets.push_back({audio_[i].data, 960});
  }
  return mp4::write(video, sound);
}

}  // namespace qv_engine::compose
