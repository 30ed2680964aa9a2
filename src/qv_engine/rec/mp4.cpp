/*
 * Assembles a complete MP4 in memory. write() first turns the access units into a sample table,
 * points at the caller's Opus packets, and places both tracks on a common clock that starts with
 * the earlier one. The header comes in front of the media, yet holds absolute offsets into it, so
 * build_moov runs twice: once to learn its size, once with the real offsets. Those offsets hold
 * only while the media bytes are appended in the order build_moov assumes, video first and sound
 * after it.
 */
#include "qv_engine/rec/mp4.hpp"

#include <string.h>

#include <algorithm>

#include "qv_engine/rec/box.hpp"
#include "qv_engine/rec/mov.hpp"

namespace qv_engine::mp4 {

namespace box = rec::box;

namespace {

// Saturates at the largest 32-bit value instead of wrapping, so an overlong duration stays long
// rather than turning into a short one.
constexpr uint32_t clamp32(uint64_t v) { return v > 0xFFFFFFFF ? 0xFFFFFFFF : uint32_t(v); }

// explicit_bzero: a plain memset before the buffer is freed may be left out by the compiler.
void wipe(Bytes& b) {
  // The zeroing has to come before clear(), which sets the size to 0 and would leave nothing to
  // wipe.
  if (!b.empty()) explicit_bzero(b.data(), b.size());
  b.clear();
}

// The destructor suppresses the implicit move operations, so moving a VideoTrack copies its
// buffers. Each copy is then wiped by its own destructor.
struct VideoTrack {
  Bytes avcc;
  std::vector<Bytes> samples;
  std::vector<uint32_t> durations;
  std::vector<uint32_t> keys;  // 1-based
  uint64_t first_time = 0;
  uint64_t total = 0;
  uint64_t bytes = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  ~VideoTrack() {
    wipe(avcc);
    for (Bytes& s : samples) wipe(s);
  }
};

// Decoding can only begin at a key frame whose parameter sets are known, so units before the first
// such frame are dropped. Its avcC record serves the whole track. No result means no usable key
// frame or no sample left.
std::optional<VideoTrack> video_track(const ClipVideo& v) {
  size_t first = v.units.size();
  std::optional<Bytes> cfg;
  for (size_t i = 0; i < v.units.size(); ++i) {
    if (!v.units[i].key) continue;
    if ((cfg = rec::avcc_config(v.units[i].data))) {
      first = i;
      break;
    }
  }
  if (!cfg) return std::nullopt;
  std::optional<VideoTrack> t(std::in_place);
  t->avcc = std::move(*cfg);
  t->width = v.width;
  t->height = v.height;
  t->samples.reserve(v.units.size() - first);
  std::vector<uint64_t> times;
  for (size_t i = first; i < v.units.size(); ++i) {
    const ClipUnit& u = v.units[i];
    // Times must strictly increase, or the subtraction below would give a zero or wrapped
    // duration. For times 0, 3000, 3000, 6000 the second 3000 is dropped.
    if (!times.empty() && u.time <= times.back()) continue;
    Bytes s;
    rec::to_avcc_into(u.data, s);  // sized exactly: never reallocated, so no stray copy
    // Skipped before its time is recorded, so that samples and times keep matching index for
    // index.
    if (s.empty()) continue;
    t->bytes += s.size();
    t->samples.push_back(std::move(s));
    times.push_back(u.time);
    // Taken after the push, so the size is already the 1-based number that the sync sample table
    // needs.
    if (u.key) t->keys.push_back(uint32_t(t->samples.size()));
  }
  // Each sample lasts until the next: the whole gap, so a still screen keeps later
  // pictures in step with the sound. The last lasts as long as the one before it.
  if (times.empty()) return std::nullopt;
  // Times 0, 3000 and 9000 give durations 3000, 6000 and 6000, a total of 15000. A lone picture
  // has no gap to copy and gets 9000 ticks, a tenth of a second.
  t->durations.resize(times.size());
  for (size_t i = 0; i + 1 < times.size(); ++i) t->durations[i] = clamp32(times[i + 1] - times[i]);
  t->durations.back() = times.size() == 1 ? 9000 : std::max<uint32_t>(t->durations[times.size() - 2], 1);
  for (uint32_t d : t->durations) t->total += d;
  t->first_time = times.front();
  return t;
}

// Delays a track with two edits: an empty one (media time -1) lasting delay_ms, then the media
// from its time 0. Both lengths are in the movie's millisecond scale, not the track's own clock.
void edts(Bytes& b, uint32_t delay_ms, uint32_t duration_ms) {
  const size_t at = box::open(b, "edts");
  const size_t elst = box::open_full(b, "elst");
  box::u32(b, 2);
  box::u32(b, delay_ms);
  box::u32(b, 0xFFFFFFFF);
  box::u32(b, 0x00010000);
  box::u32(b, duration_ms);
  box::u32(b, 0);
  box::u32(b, 0x00010000);
  box::close(b, elst);
  box::close(b, at);
}

// The duration counts in units of scale, the track's own clock, while the movie and track headers
// use milliseconds. The name is closed by a zero byte.
void mdhd_hdlr(Bytes& b, uint32_t scale, uint32_t duration, std::string_view type, std::string_view name) {
  box::mdhd(b, scale, duration);
  const size_t h = box::open_full(b, "hdlr");
  box::u32(b, 0);
  box::fourcc(b, type);
  box::zeros(b, 12);
  qv_base::put_bytes(b, name);
  box::u8(b, 0);
  box::close(b, h);
}

// One data reference whose flag 1 says that the media lies in this same file, so no location
// string follows.
void dinf(Bytes& b) {
  const size_t at = box::open(b, "dinf");
  const size_t dref = box::open_full(b, "dref");
  box::u32(b, 1);
  const size_t url = box::open_full(b, "url ", 1);
  box::close(b, url);
  box::close(b, dref);
  box::close(b, at);
}

// Describes all samples of a track as one chunk at an absolute file offset. This requires them to
// lie back to back, in table order.
void single_chunk(Bytes& b, uint32_t samples, uint32_t offset) {
  const size_t stsc = box::open_full(b, "stsc");
  box::u32(b, 1);
  box::u32(b, 1);
  box::u32(b, samples);
  box::u32(b, 1);
  box::close(b, stsc);
  const size_t stco = box::open_full(b, "stco");
  box::u32(b, 1);
  box::u32(b, offset);
  box::close(b, stco);
}

// Delays behind the earlier track, so at least one of them is 0.
struct Timing {
  uint32_t video_delay_ms = 0;
  uint32_t sound_delay_ms = 0;
};

// The base is the file offset of the first media byte. It only fills fixed 32-bit fields, so the
// size of the result doesn't depend on it; write() relies on that for its two passes. A null track
// is left out.
Bytes build_moov(const VideoTrack* v, const ClipAudio* a, uint32_t base, const Timing& tm) {
  Bytes b;
  // Ticks to whole milliseconds, rounded down: 270,000 ticks become 3000.
  const uint32_t v_ms = v ? clamp32(v->total * 1000 / 90'000) : 0;
  uint64_t a_total = 0;
  if (a)
    for (const ClipPacket& p : a->packets) a_total += p.duration;
  const uint32_t a_ms = a ? clamp32(a_total * 1000 / 48'000) : 0;
  const uint32_t tracks = (v ? 1 : 0) + (a ? 1 : 0);

  const size_t moov = box::open(b, "moov");
  const size_t mvhd = box::open_full(b, "mvhd");
  box::u32(b, 0);
  box::u32(b, 0);
  box::u32(b, 1000);
  // The movie lasts until the later track end, with each track's delay included.
  box::u32(b, std::max(v ? tm.video_delay_ms + v_ms : 0u, a ? tm.sound_delay_ms + a_ms : 0u));
  box::u32(b, 0x00010000);
  box::u16(b, 0x0100);
  box::zeros(b, 10);
  box::matrix(b);
  box::zeros(b, 24);
  // The next free track number, one above those used here.
  box::u32(b, tracks + 1);
  box::close(b, mvhd);

  if (v) {
    const size_t trak = box::open(b, "trak");
    box::tkhd(b, 1, tm.video_delay_ms + v_ms, 0, v->width, v->height);
    if (tm.video_delay_ms) edts(b, tm.video_delay_ms, v_ms);
    const size_t mdia = box::open(b, "mdia");
    mdhd_hdlr(b, 90'000, clamp32(v->total), "vide", "VideoHandler");
    const size_t minf = box::open(b, "minf");
    const size_t vmhd = box::open_full(b, "vmhd", 1);
    box::zeros(b, 8);
    box::close(b, vmhd);
    dinf(b);
    const size_t stbl = box::open(b, "stbl");
    const size_t stsd = box::open_full(b, "stsd");
    box::u32(b, 1);
    const size_t avc1 = box::open(b, "avc1");
    box::zeros(b, 6);
    box::u16(b, 1);
    box::zeros(b, 16);
    box::u16(b, v->width);
    box::u16(b, v->height);
    box::u32(b, 0x00480000);
    box::u32(b, 0x00480000);
    box::u32(b, 0);
    box::u16(b, 1);
    box::zeros(b, 32);
    box::u16(b, 0x0018);
    box::u16(b, 0xFFFF);
    const size_t avcc = box::open(b, "avcC");
    qv_base::put_bytes(b, v->avcc);
    box::close(b, avcc);
    box::close(b, avc1);
    box::close(b, stsd);
    box::stts(b, v->durations);
    const size_t stss = box::open_full(b, "stss");
    box::u32(b, uint32_t(v->keys.size()));
    // The pictures a player can seek to, by sample number.
    for (uint32_t k : v->keys) box::u32(b, k);
    box::close(b, stss);
    const size_t stsz = box::open_full(b, "stsz");
    // A common size of 0 announces that an individual size for each sample follows.
    box::u32(b, 0);
    box::u32(b, uint32_t(v->samples.size()));
    for (const Bytes& s : v->samples) box::u32(b, uint32_t(s.size()));
    box::close(b, stsz);
    single_chunk(b, uint32_t(v->samples.size()), base);
    box::close(b, stbl);
    box::close(b, minf);
    box::close(b, mdia);
    box::close(b, trak);
  }
  if (a) {
    // The sound starts right behind the last video byte: with base 1000 and 5000 video bytes, at
    // 6000.
    const uint32_t sound_base = base + (v ? uint32_t(v->bytes) : 0);
    const size_t trak = box::open(b, "trak");
    box::tkhd(b, v ? 2 : 1, tm.sound_delay_ms + a_ms, 0x0100, 0, 0);
    if (tm.sound_delay_ms) edts(b, tm.sound_delay_ms, a_ms);
    const size_t mdia = box::open(b, "mdia");
    mdhd_hdlr(b, 48'000, clamp32(a_total), "soun", "SoundHandler");
    const size_t minf = box::open(b, "minf");
    const size_t smhd = box::open_full(b, "smhd");
    box::u32(b, 0);
    box::close(b, smhd);
    dinf(b);
    const size_t stbl = box::open(b, "stbl");
    const size_t stsd = box::open_full(b, "stsd");
    box::u32(b, 1);
    const size_t opus = box::open(b, "Opus");
    box::zeros(b, 6);
    box::u16(b, 1);
    box::zeros(b, 8);
    box::u16(b, a->channels);
    box::u16(b, 16);
    box::u16(b, 0);
    box::u16(b, 0);
    // The rate as 16.16 fixed point: 48,000 shifted left by 16 bits.
    box::u32(b, 0xBB800000);
    // Fields here are big-endian, unlike in an Ogg Opus header. The closing 0 is the channel
    // mapping family, which covers mono and stereo only; write() admits no other channel count.
    const size_t dops = box::open(b, "dOps");
    box::u8(b, 0);
    box::u8(b, uint8_t(a->channels));
    box::u16(b, a->pre_skip);
    box::u32(b, 48'000);
    box::u16(b, 0);
    box::u8(b, 0);
    box::close(b, dops);
    box::close(b, opus);
    box::close(b, stsd);
    std::vector<uint32_t> durations;
    durations.reserve(a->packets.size());
    for (const ClipPacket& p : a->packets) durations.push_back(p.duration);
    box::stts(b, durations);
    const size_t stsz = box::open_full(b, "stsz");
    box::u32(b, 0);
    box::u32(b, uint32_t(a->packets.size()));
    for (const ClipPacket& p : a->packets) box::u32(b, uint32_t(p.data.size()));
    box::close(b, stsz);
    single_chunk(b, uint32_t(a->packets.size()), sound_base);
    box::close(b, stbl);
    box::close(b, minf);
    box::close(b, mdia);
    box::close(b, trak);
  }
  box::close(b, moov);
  return b;
}

}  // namespace

// A track that can't be made is left out and the other one still gets written.
std::optional<Bytes> write(const std::optional<ClipVideo>& video, const std::optional<ClipAudio>& audio) {
  std::optional<VideoTrack> v;
  if (video) v = video_track(*video);
  const ClipAudio* a = nullptr;
  if (audio && !audio->packets.empty() && (audio->channels == 1 || audio->channels == 2)) a = &*audio;
  if (!v && !a) return std::nullopt;

  uint64_t t0 = 0;
  // With video starting at 9000 and sound at 4500, t0 is 4500: the video is delayed by 50 ms and
  // the sound by none.
  if (v && a) t0 = std::min(v->first_time, a->start);
  else if (v) t0 = v->first_time;
  else t0 = a->start;
  Timing tm;
  if (v) tm.video_delay_ms = clamp32((v->first_time - t0) * 1000 / 90'000);
  if (a) tm.sound_delay_ms = clamp32((a->start - t0) * 1000 / 90'000);

  uint64_t sound_bytes = 0;
  if (a)
    for (const ClipPacket& p : a->packets) sound_bytes += p.data.size();
  const uint64_t media = (v ? v->bytes : 0) + sound_bytes;

  const size_t moov_size = build_moov(v ? &*v : nullptr, a, 0, tm).size();
  // File type box, header box, then the 8-byte mdat header: a moov of 960 bytes puts the first
  // media byte at 1000.
  const uint32_t base = uint32_t(32 + moov_size + 8);
  const Bytes moov = build_moov(v ? &*v : nullptr, a, base, tm);

  Bytes out;
  // Reserves the exact final size, so that appending never reallocates and leaves an unwiped copy
  // of the media behind.
  out.reserve(32 + moov.size() + 8 + media);
  // 8 bytes of box header, 4 of major brand, 4 of version and four brands of 4 bytes.
  box::u32(out, 32);
  box::fourcc(out, "ftyp");
  box::fourcc(out, "isom");
  box::u32(out, 512);
  for (const char* brand : {"isom", "iso2", "avc1", "mp41"}) box::fourcc(out, brand);
  qv_base::put_bytes(out, moov);
  box::u32(out, uint32_t(8 + media));
  box::fourcc(out, "mdat");
  // Video before sound, each in table order, as the chunk offsets in the moov expect.
  if (v)
    for (const Bytes& s : v->samples) qv_base::put_bytes(out, s);
  if (a)
    for (const ClipPacket& p : a->packets) qv_base::put_bytes(out, p.data);
  return out;
}

}  // namespace qv_engine::mp4
