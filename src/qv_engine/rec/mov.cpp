/*
 * Records H.264 pictures and stereo 16-bit sound into a QuickTime movie, and repairs a movie whose
 * recording was cut short. MovWriter appends samples to one mdat and notes each in memory tables
 * and in a side index file; finish() turns the tables into a moov behind the samples, sets the
 * mdat size and removes the index. recover() rebuilds the same tables from the index, drops
 * entries outside the file and goes through the same write_moov(). Sample bytes are put to the
 * movie before their record is put to the index, and the index is deleted only after the completed
 * movie is synced.
 */
#include "qv_engine/rec/mov.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "qv_engine/rec/box.hpp"

namespace qv_engine::rec {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// The first j >= from (from >= 2) where d[j - 2], d[j - 1], d[j] are 00 00 01, or d.size().
// Sixteen positions a step: coded pictures hold many 01 bytes, so searching for those
// alone stops every few bytes.
size_t next_start_code(ByteView d, size_t from) {
  const size_t n = d.size();
  const uint8_t* p = d.data();
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  // The three loads are one window shifted by 0, 1 and 2 bytes, so lane i tests p[from + i] and
  // the two bytes before it, and the lowest set mask bit is the earliest match. from >= 2 keeps
  // the shifted loads inside the buffer; the last positions, fewer than sixteen, fall to the plain
  // loop below.
  for (; from + 16 <= n; from += 16) {
    const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
    const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from - 1));
    const __m128i c2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from - 2));
    const __m128i hit =
        _mm_and_si128(_mm_cmpeq_epi8(c0, one), _mm_and_si128(_mm_cmpeq_epi8(c1, zero), _mm_cmpeq_epi8(c2, zero)));
    if (const unsigned mask = unsigned(_mm_movemask_epi8(hit))) return from + size_t(std::countr_zero(mask));
  }
#endif
  for (; from < n; ++from)
    if (p[from] == 1 && p[from - 1] == 0 && p[from - 2] == 0) return from;
  return n;
}

// Calls f(unit) for every NAL unit of an Annex B buffer (see annexb_nals).
template <class F>
void for_each_nal(ByteView d, F&& f) {
  // Units are handed over without their start code and never empty, so callers may read u[0]
  // unchecked. They are views into d and must not outlive its storage.
  const size_t n = d.size();
  if (n < 3) return;
  size_t start = SIZE_MAX;  // start of the current unit
  // The next code cannot begin before the last one's 01 is two bytes behind.
  for (size_t j = next_start_code(d, 2); j < n; j = next_start_code(d, j + 3)) {
    if (start != SIZE_MAX) {
      // j - 2 is the first zero of a three-byte code. Stripping the zeros before it also removes
      // the extra byte of a four-byte code: in 65 AA 00 00 00 01 the unit ends after AA.
      size_t end = j - 2;
      while (end > start && d[end - 1] == 0) --end;
      if (end > start) f(d.subspan(start, end - start));
    }
    start = j + 1;
  }
  // The last unit has no code behind it and runs to the end of the buffer, trailing zeros
  // included.
  if (start != SIZE_MAX && start < n) f(d.subspan(start));
}

}  // namespace

std::vector<ByteView> annexb_nals(ByteView data) {
  std::vector<ByteView> out;
  for_each_nal(data, [&](ByteView u) { out.push_back(u); });
  return out;
}

// The first SPS and the first PPS found are used and later ones ignored. The SPS needs more than
// three bytes because bytes 1 to 3 are copied out as profile, compatibility and level, and both
// units must fit a 16-bit length.
std::optional<Bytes> avcc_config(ByteView data) {
  ByteView sps, pps;
  bool have_sps = false, have_pps = false;
  for_each_nal(data, [&](ByteView u) {
    const uint8_t type = u[0] & 0x1F;
    if (type == 7 && !have_sps && u.size() > 3) {
      sps = u;
      have_sps = true;
    } else if (type == 8 && !have_pps) {
      pps = u;
      have_pps = true;
    }
  });
  if (!have_sps || !have_pps || sps.size() > 65535 || pps.size() > 65535) return std::nullopt;
  Bytes r;
  r.reserve(11 + sps.size() + pps.size());
  r.push_back(1);
  r.push_back(sps[1]);
  r.push_back(sps[2]);
  r.push_back(sps[3]);
  // 0xFF announces four-byte unit lengths, which must agree with the u32 that to_avcc_into()
  // writes before each unit; 0xE1 announces a single SPS.
  r.push_back(0xFF);
  r.push_back(0xE1);
  box::u16(r, uint16_t(sps.size()));
  qv_base::put_bytes(r, sps);
  r.push_back(1);
  box::u16(r, uint16_t(pps.size()));
  qv_base::put_bytes(r, pps);
  return r;
}

size_t avcc_size(ByteView data) {
  size_t n = 0;
  for_each_nal(data, [&](ByteView u) {
    // Has to skip the same units as to_avcc_into(), type 9 (access unit delimiters), for the
    // reserved size to be exact. The 4 is the length field of each unit.
    if ((u[0] & 0x1F) != 9) n += 4 + u.size();
  });
  return n;
}

// Swaps start codes for lengths: 00 00 00 01 65 AA BB becomes 00 00 00 03 65 AA BB. data must not
// be a view of out, which is cleared first; out ends empty when data holds no unit worth keeping.
void to_avcc_into(ByteView data, Bytes& out) {
  out.clear();
  out.reserve(avcc_size(data));
  for_each_nal(data, [&](ByteView u) {
    if ((u[0] & 0x1F) == 9) return;
    box::u32(out, uint32_t(u.size()));
    qv_base::put_bytes(out, u);
  });
}

Bytes to_avcc(ByteView data) {
  Bytes out;
  to_avcc_into(data, out);
  return out;
}

int16_t pcm16(float v) {
  // std::clamp lets a NaN through, and converting one to an integer is undefined, so it becomes
  // silence first. Scaling by 32767 keeps both ends in range and the cast truncates toward zero:
  // 0.5 gives 16383 and -1.0 gives -32767.
  if (std::isnan(v)) return 0;
  return int16_t(std::clamp(double(v), -1.0, 1.0) * 32767.0);
}

namespace {

// pcm16 over a block, without branches so that the loop vectorises; the same values.
void pcm16_block(std::span<const float> in, int16_t* out) {
  for (size_t i = 0; i < in.size(); ++i) {
    const double v = in[i];
    // v != v is true only for NaN, which becomes 0 as in pcm16().
    const double c = v != v ? 0.0 : v < -1.0 ? -1.0 : v > 1.0 ? 1.0 : v;
    out[i] = int16_t(c * 32767.0);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------
// The movie header

Bytes movie_head() {
  // The layout is fixed at 36 bytes: ftyp takes bytes 0 to 19, mdat's short size and type 20 to
  // 27, and its 64-bit size 28 to 35. A short size of 1 sends readers to the 64-bit one, which is
  // zero until write_moov() fills it. recover() compares the first 28 bytes, so changing any of
  // them makes unfinished recordings with the old head unrecognisable.
  Bytes b;
  box::u32(b, 20);
  box::fourcc(b, "ftyp");
  box::fourcc(b, "qt  ");
  box::u32(b, 0x20050300);
  box::fourcc(b, "qt  ");
  box::u32(b, 1);
  box::fourcc(b, "mdat");
  box::u64(b, 0);
  return b;
}

namespace {

constexpr uint32_t kVideoScale = 90'000;
// The header fields fed from this are 32-bit; a larger value sticks at the maximum instead of
// wrapping to a small one.
constexpr uint32_t clamp32(uint64_t v) { return v > 0xFFFFFFFF ? 0xFFFFFFFF : uint32_t(v); }

void hdlr(Bytes& b, std::string_view type, std::string_view subtype, std::string_view name) {
  const size_t at = box::open_full(b, "hdlr");
  box::fourcc(b, type);
  box::fourcc(b, subtype);
  box::u32(b, 0);
  box::u32(b, 0);
  box::u32(b, 0);
  // The name is stored as a Pascal string with one length byte, so it has to stay below 256
  // characters.
  box::u8(b, uint8_t(name.size()));
  qv_base::put_bytes(b, name);
  box::close(b, at);
}

void dinf(Bytes& b) {
  const size_t at = box::open(b, "dinf");
  const size_t dref = box::open_full(b, "dref");
  box::u32(b, 1);
  box::u32(b, 12);
  box::fourcc(b, "alis");
  box::u32(b, 1);  // version 0, flags 1: media in this file
  box::close(b, dref);
  box::close(b, at);
}

// Offsets are 64-bit so that samples beyond 4 GiB can be addressed. It needs only an offset
// member, so pictures and sound chunks share it.
void co64(Bytes& b, const auto& items) {
  const size_t at = box::open_full(b, "co64");
  box::u32(b, uint32_t(items.size()));
  for (const auto& s : items) box::u64(b, s.offset);
  box::close(b, at);
}

// Each sample lasts until the next one: a long still picture of a shared screen keeps
// its whole gap, so later pictures stay in step with the sound. The last one lasts as
// long as the one before it (1/30 s when it is alone).
std::vector<uint32_t> video_durations(const std::vector<VideoSample>& v) {
  std::vector<uint32_t> d(v.size());
  // Times 0, 3000 and 9000 give 3000, 6000 and again 6000. The subtraction is unsigned and relies
  // on strictly rising times, which video() and parse_index() both enforce.
  for (size_t i = 0; i + 1 < v.size(); ++i) d[i] = clamp32(v[i + 1].time - v[i].time);
  if (!v.empty()) d.back() = v.size() == 1 ? 3000 : std::max<uint32_t>(d[v.size() - 2], 1);
  return d;
}

// Needs at least one sample and one description, since it calls front() on both; build_moov()
// checks this before the call.
void video_trak(Bytes& b, const SampleTables& t) {
  const auto durations = video_durations(t.video);
  uint64_t total = 0;
  for (uint32_t d : durations) total += d;
  // 90 ticks make a millisecond. A first picture at 45,000 ticks gives a delay of 500 ms, written
  // below as an empty edit (media time -1) ahead of the real one; without it the pictures would
  // start at zero and run early against the sound. Edit durations use the movie's scale of 1000
  // per second, while the media duration uses kVideoScale.
  const uint64_t delay_ms = t.video.front().time / 90;
  const uint32_t tk_ms = clamp32(delay_ms + total / 90);

  const size_t trak = box::open(b, "trak");
  box::tkhd(b, 1, tk_ms, 0, t.descriptions.front().width, t.descriptions.front().height);
  const size_t edts = box::open(b, "edts");
  const size_t elst = box::open_full(b, "elst");
  box::u32(b, delay_ms ? 2 : 1);
  if (delay_ms) {
    box::u32(b, clamp32(delay_ms));
    box::u32(b, 0xFFFFFFFF);
    box::u32(b, 0x00010000);
  }
  box::u32(b, clamp32(total / 90));
  box::u32(b, 0);
  box::u32(b, 0x00010000);
  box::close(b, elst);
  box::close(b, edts);

  const size_t mdia = box::open(b, "mdia");
  box::mdhd(b, kVideoScale, clamp32(total));
  hdlr(b, "mhlr", "vide", "Screen");
  const size_t minf = box::open(b, "minf");
  const size_t vmhd = box::open_full(b, "vmhd", 1);
  box::zeros(b, 8);
  box::close(b, vmhd);
  hdlr(b, "dhlr", "alis", "Quorvel");
  dinf(b);
  const size_t stbl = box::open(b, "stbl");

  const size_t stsd = box::open_full(b, "stsd");
  box::u32(b, uint32_t(t.descriptions.size()));
  for (const SampleDesc& d : t.descriptions) {
    const size_t e = box::open(b, "avc1");
    box::zeros(b, 6);
    box::u16(b, 1);
    box::u16(b, 0);
    box::u16(b, 0);
    box::u32(b, 0);
    box::u32(b, 0);
    box::u32(b, 512);
    box::u16(b, d.width);
    box::u16(b, d.height);
    box::u32(b, 0x00480000);
    box::u32(b, 0x00480000);
    box::u32(b, 0);
    box::u16(b, 1);
    // The compressor name fills a fixed 32 bytes: one length byte, four letters and 27 zeros. A
    // longer name needs fewer zeros, or the fields behind it shift.
    box::u8(b, 4);
    qv_base::put_bytes(b, std::string_view("H264"));
    box::zeros(b, 27);
    box::u16(b, 24);
    box::u16(b, 0xFFFF);
    const size_t c = box::open(b, "avcC");
    qv_base::put_bytes(b, d.avcc);
    box::close(b, c);
    box::close(b, e);
  }
  box::close(b, stsd);

  box::stts(b, durations);

  const size_t stss = box::open_full(b, "stss");
  // Sample numbers count from 1, hence i + 1.
  std::vector<uint32_t> keys;
  for (size_t i = 0; i < t.video.size(); ++i)
    if (t.video[i].key) keys.push_back(uint32_t(i + 1));
  box::u32(b, uint32_t(keys.size()));
  for (uint32_t k : keys) box::u32(b, k);
  box::close(b, stss);

  const size_t stsc = box::open_full(b, "stsc");
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // (first chunk, description ID)
  // Each picture is a chunk of its own, so chunk numbers equal sample numbers and co64 lists one
  // offset per picture. A new run starts where the description changes: desc values 0, 0, 1 give
  // (1, 1) and (3, 2).
  for (size_t i = 0; i < t.video.size(); ++i) {
    const uint32_t id = uint32_t(t.video[i].desc) + 1;
    if (runs.empty() || runs.back().second != id) runs.emplace_back(uint32_t(i + 1), id);
  }
  box::u32(b, uint32_t(runs.size()));
  for (const auto& [first, id] : runs) {
    box::u32(b, first);
    box::u32(b, 1);
    box::u32(b, id);
  }
  box::close(b, stsc);

  const size_t stsz = box::open_full(b, "stsz");
  box::u32(b, 0);
  box::u32(b, uint32_t(t.video.size()));
  for (const VideoSample& s : t.video) box::u32(b, s.size);
  box::close(b, stsz);

  co64(b, t.video);
  box::close(b, stbl);
  box::close(b, minf);
  box::close(b, mdia);
  box::close(b, trak);
}

// Rates up to 65,535 Hz fit the 16.16 rate of the version 1 sound description; above
// that the version 2 description carries the true rate as a 64-bit float.
void sound_entry(Bytes& b, uint32_t rate_hz) {
  if (rate_hz <= 0xFFFF) {
    const size_t e = box::open(b, "sowt");
    box::zeros(b, 6);
    box::u16(b, 1);
    box::u16(b, 1);  // version 1
    box::u16(b, 0);
    box::u32(b, 0);
    box::u16(b, 2);
    box::u16(b, 16);
    box::u16(b, 0);
    box::u16(b, 0);
    // The rate sits in the upper 16 bits, so 48,000 becomes 0xBB800000. The test above keeps the
    // shift from losing bits.
    box::u32(b, rate_hz << 16);
    // One frame per packet, 2 bytes per channel in a packet, 4 bytes per stereo frame and 2 bytes
    // per sample. These have to change together with the byte layout in flush_audio().
    box::u32(b, 1);
    box::u32(b, 2);
    box::u32(b, 4);
    box::u32(b, 2);
    box::close(b, e);
    return;
  }
  const size_t e = box::open(b, "lpcm");
  box::zeros(b, 6);
  box::u16(b, 1);
  box::u16(b, 2);  // version 2
  box::u16(b, 0);
  box::u32(b, 0);
  box::u16(b, 3);
  box::u16(b, 16);
  box::u16(b, 0xFFFE);
  box::u16(b, 0);
  box::u32(b, 0x00010000);
  box::u32(b, 72);  // size of the description without extensions
  box::u64(b, std::bit_cast<uint64_t>(double(rate_hz)));
  box::u32(b, 2);
  box::u32(b, 0x7F000000);
  box::u32(b, 16);
  box::u32(b, 0x4 | 0x8);  // signed integer, packed; little-endian
  box::u32(b, 4);          // bytes per packet (one stereo frame)
  box::u32(b, 1);          // frames per packet
  box::close(b, e);
}

void sound_trak(Bytes& b, const SampleTables& t, uint32_t id) {
  // Sound time is nothing but the running count of frames from the movie's zero, with no edit list
  // and no gaps between chunks: 96,000 frames at 48,000 Hz last 2000 ms.
  uint64_t frames = 0;
  for (const AudioChunk& c : t.audio) frames += c.frames;
  const uint32_t frames32 = clamp32(frames);
  // Keeps the duration below from dividing by zero when the tables carry no rate.
  const uint64_t rate = t.rate_hz <= 1 ? 1 : t.rate_hz;

  const size_t trak = box::open(b, "trak");
  box::tkhd(b, id, clamp32(frames * 1000 / rate), 0x0100, 0, 0);
  const size_t mdia = box::open(b, "mdia");
  box::mdhd(b, t.rate_hz, frames32);
  hdlr(b, "mhlr", "soun", "Mix");
  const size_t minf = box::open(b, "minf");
  const size_t smhd = box::open_full(b, "smhd");
  box::u16(b, 0);
  box::u16(b, 0);
  box::close(b, smhd);
  hdlr(b, "dhlr", "alis", "Quorvel");
  dinf(b);
  const size_t stbl = box::open(b, "stbl");
  const size_t stsd = box::open_full(b, "stsd");
  box::u32(b, 1);
  sound_entry(b, t.rate_hz);
  box::close(b, stsd);

  // One entry covers the whole track: the media scale is the sample rate itself, so every frame is
  // a sample lasting one tick.
  const size_t stts = box::open_full(b, "stts");
  box::u32(b, 1);
  box::u32(b, frames32);
  box::u32(b, 1);
  box::close(b, stts);

  const size_t stsc = box::open_full(b, "stsc");
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // (first chunk, frames)
  // Chunks of 24,000, 24,000 and 10,000 frames give the runs (1, 24000) and (3, 10000).
  for (size_t i = 0; i < t.audio.size(); ++i)
    if (runs.empty() || runs.back().second != t.audio[i].frames)
      runs.emplace_back(uint32_t(i + 1), t.audio[i].frames);
  box::u32(b, uint32_t(runs.size()));
  for (const auto& [first, n] : runs) {
    box::u32(b, first);
    box::u32(b, n);
    box::u32(b, 1);
  }
  box::close(b, stsc);

  const size_t stsz = box::open_full(b, "stsz");
  box::u32(b, 1);
  box::u32(b, frames32);
  box::close(b, stsz);

  co64(b, t.audio);
  box::close(b, stbl);
  box::close(b, minf);
  box::close(b, mdia);
  box::close(b, trak);
}

}  // namespace

Bytes build_moov(const SampleTables& t) {
  // Pictures without a description cannot be decoded, so the video track is then left out, and the
  // sound takes track ID 1 instead of 2.
  const bool has_video = !t.video.empty() && !t.descriptions.empty();
  const bool has_sound = !t.audio.empty();
  uint64_t frames = 0;
  for (const AudioChunk& c : t.audio) frames += c.frames;
  const uint32_t sound_ms = (t.rate_hz != 0 && has_sound) ? clamp32(frames * 1000 / t.rate_hz) : 0;
  uint32_t movie_ms = sound_ms;
  // The last picture has no successor to end it, so 33 ms stand in: a last time of 900,000 ticks
  // gives 10,033 ms. The longer of picture and sound sets the movie's length.
  if (!t.video.empty()) movie_ms = std::max(movie_ms, clamp32(t.video.back().time / 90 + 33));

  Bytes b;
  b.reserve(1024 + t.video.size() * 32 + t.audio.size() * 24);
  const size_t moov = box::open(b, "moov");
  const size_t mvhd = box::open_full(b, "mvhd");
  box::u32(b, 0);
  box::u32(b, 0);
  box::u32(b, 1000);
  box::u32(b, movie_ms);
  box::u32(b, 0x00010000);
  box::u16(b, 0x0100);
  box::zeros(b, 10);
  box::matrix(b);
  box::zeros(b, 24);
  // The next free track ID, which has to lie above the IDs handed out below.
  box::u32(b, has_video ? 3 : 2);
  box::close(b, mvhd);
  if (has_video) video_trak(b, t);
  if (has_sound) sound_trak(b, t, has_video ? 2 : 1);
  box::close(b, moov);
  return b;
}

// end must be where the samples stop, with nothing still buffered, because both writes go straight
// to the descriptor. The moov goes first: if it does not fit, the size in the head is still
// untouched and make_room() can cut the file and try again. The mdat size counts its own 16-byte
// header: samples ending at 1,036 with the mdat at 20 give 1,016.
IoResult<> write_moov(int fd, uint64_t mdat_start, uint64_t end, const SampleTables& tables) {
  const Bytes moov = build_moov(tables);
  if (auto r = write_all_at(fd, end, moov); !r) return r;
  Bytes size;
  box::u64(size, end - mdat_start);
  return write_all_at(fd, mdat_start + 8, size);
}

// ---------------------------------------------------------------------------------
// The writer

std::string index_path(const std::string& movie_path) { return movie_path + ".qvidx"; }

IoResult<MovWriter> MovWriter::create(const std::string& path, uint32_t rate_hz) {
  auto movie = OutFile::create(path, kMovieBufferBytes);
  if (!movie) return std::unexpected(movie.error());
  // The head goes out at once: recovery repairs only files that start with it.
  if (auto r = movie->put(movie_head()); !r) return std::unexpected(r.error());
  if (auto r = movie->flush(); !r) return std::unexpected(r.error());
  auto index = OutFile::create(index_path(path), kIndexBufferBytes);
  if (!index) return std::unexpected(index.error());
  // Nine bytes, the magic and the rate, which parse_index() skips as a fixed length before the
  // first record.
  Bytes head;
  qv_base::put_bytes(head, std::string_view("QVIX1"));
  qv_base::put_le<uint32_t>(head, rate_hz);
  if (auto r = index->put(head); !r) return std::unexpected(r.error());
  if (auto r = index->flush(); !r) return std::unexpected(r.error());

  MovWriter w;
  w.path_ = path;
  w.movie_ = std::move(*movie);
  w.index_ = std::move(*index);
  w.tables_.rate_hz = rate_hz;
  w.pending_.reserve(size_t(rate_hz) + 4096);
  w.record_.reserve(64);
  return w;
}

// Returns success without storing anything until a key frame has brought an SPS and a PPS, and
// also when time does not move past the last stored picture. A key frame without parameter sets
// goes on under the current description.
IoResult<> MovWriter::video(ByteView data, bool key, uint16_t width, uint16_t height, uint64_t time) {
  if (key) {
    if (auto cfg = avcc_config(data)) {
      const bool same = current_ && tables_.descriptions[*current_].avcc == *cfg &&
                        tables_.descriptions[*current_].width == width &&
                        tables_.descriptions[*current_].height == height;
      if (!same && tables_.descriptions.size() < kMaxDescriptions) {
        // The S record has to precede the pictures that use it, since parse_index() stops at a V
        // record naming a description it has not read yet.
        record_.clear();
        record_.push_back('S');
        qv_base::put_le<uint16_t>(record_, width);
        qv_base::put_le<uint16_t>(record_, height);
        qv_base::put_le<uint32_t>(record_, uint32_t(cfg->size()));
        qv_base::put_bytes(record_, *cfg);
        if (auto r = index_.put(record_); !r) return r;
        tables_.descriptions.push_back({width, height, std::move(*cfg)});
        current_ = uint16_t(tables_.descriptions.size() - 1);
      }
    }
  }
  if (!current_) return {};
  if (!tables_.video.empty() && time <= tables_.video.back().time) return {};
  to_avcc_into(data, scratch_);
  if (scratch_.empty()) return {};
  // The tables and next_offset_ change only once the movie has accepted the bytes. The two files
  // are buffered separately, so after a crash the index may name pictures that never reached the
  // movie; recover() drops those.
  if (auto r = movie_.put(scratch_); !r) return r;
  const uint32_t size = uint32_t(scratch_.size());
  // A V record takes 24 bytes. The order and widths of the fields must match what parse_index()
  // reads.
  record_.clear();
  record_.push_back('V');
  qv_base::put_le<uint64_t>(record_, next_offset_);
  qv_base::put_le<uint32_t>(record_, size);
  qv_base::put_le<uint64_t>(record_, time);
  record_.push_back(key ? 1 : 0);
  qv_base::put_le<uint16_t>(record_, *current_);
  tables_.video.push_back({next_offset_, time, size, key, *current_});
  next_offset_ += size;
  return index_.put(record_);
}

IoResult<> MovWriter::audio(std::span<const float> samples) {
  const size_t at = pending_.size();
  pending_.resize(at + samples.size());
  pcm16_block(samples, pending_.data() + at);
  // pending_ counts single values, two per stereo frame, so rate_hz of them are half a second: at
  // 48,000 Hz a chunk is written once 24,000 frames are waiting.
  if (pending_.size() >= tables_.rate_hz) return flush_audio();
  return {};
}

IoResult<> MovWriter::flush_audio() {
  const uint32_t frames = uint32_t(pending_.size() / 2);
  if (frames == 0) return {};
  scratch_.resize(size_t(frames) * 4);
  uint8_t* out = scratch_.data();
  for (size_t i = 0; i < size_t(frames) * 2; ++i) {  // little-endian
    out[2 * i] = uint8_t(uint16_t(pending_[i]));
    out[2 * i + 1] = uint8_t(uint16_t(pending_[i]) >> 8);
  }
  if (auto r = movie_.put(scratch_); !r) return r;
  // Removes whole frames only; a left value still waiting for its right one stays for the next
  // call.
  pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(frames) * 2);
  record_.clear();
  record_.push_back('A');
  qv_base::put_le<uint64_t>(record_, next_offset_);
  qv_base::put_le<uint32_t>(record_, frames);
  tables_.audio.push_back({next_offset_, frames});
  next_offset_ += uint64_t(frames) * 4;
  if (auto r = index_.put(record_); !r) return r;
  // Movie before index, so the records flushed here describe bytes the file already has. Pictures
  // buffered since the last sound chunk go out with it.
  if (auto r = movie_.flush(); !r) return r;
  return index_.flush();
}

IoResult<std::string> MovWriter::finish() && {
  MovWriter w = std::move(*this);  // consumed whatever happens
  auto flushed = w.flush_audio();
  // flush_audio() returns early when no sound is waiting, so buffered pictures need this flush of
  // their own before the header is written behind them.
  if (flushed) flushed = w.movie_.flush();
  if (!flushed) {
    if (!is_disk_full(flushed.error())) return std::unexpected(flushed.error());
    // The disk is full: keep what reached the file, described by the samples that lie
    // wholly inside it.
    w.movie_.discard();
    const uint64_t on_disk = w.movie_.written();
    // With 10,000 bytes in the file, a picture of 2,000 bytes at offset 9,000 is given up. The
    // file is then cut where the last kept sample ends, because the moov must follow the mdat
    // directly.
    std::erase_if(w.tables_.video, [&](const VideoSample& v) { return v.offset + v.size > on_disk; });
    std::erase_if(w.tables_.audio,
                  [&](const AudioChunk& c) { return c.offset + uint64_t(c.frames) * 4 > on_disk; });
    uint64_t end = kFirstSampleOffset;
    for (const VideoSample& v : w.tables_.video) end = std::max(end, v.offset + v.size);
    for (const AudioChunk& c : w.tables_.audio) end = std::max(end, c.offset + uint64_t(c.frames) * 4);
    if (::ftruncate(w.movie_.fd(), off_t(end)) != 0) return std::unexpected(last_error());
    w.next_offset_ = end;
    w.index_.discard();
  }
  (void)w.index_.close();
  if (auto r = write_moov(w.movie_.fd(), w.mdat_start_, w.next_offset_, w.tables_); !r) {
    if (!is_disk_full(r.error())) return std::unexpected(r.error());
    // A full disk leaves no room for the header: give up the last samples until what
    // their bytes free holds it, so the rest of the recording stays playable.
    if (auto cut = w.make_room(); !cut) return std::unexpected(cut.error());
  }
  // The movie has to be on the disk before its index is removed. Every earlier error return leaves
  // the index in place, so recover() can still be tried.
  if (auto r = w.movie_.sync(); !r) return std::unexpected(r.error());
  if (auto r = w.movie_.close(); !r) return std::unexpected(r.error());
  ::unlink(index_path(w.path_).c_str());
  return w.path_;
}

IoResult<> MovWriter::make_room() {
  // Sized from the full tables, which makes it an upper estimate: dropping samples leaves less to
  // describe.
  const uint64_t need = build_moov(tables_).size() + 64 * 1024;  // slack for the file system
  uint64_t end = next_offset_;
  // Each step gives up whichever table's last sample lies later in the file, and its offset
  // becomes the new end; this relies on both tables being in file order. With next_offset_ at
  // 1,000,000 and a need of 70,000 it stops once end is at 930,000 or below, or when no samples
  // are left.
  while (end > kFirstSampleOffset && next_offset_ - end < need) {
    const uint64_t v_end = tables_.video.empty() ? 0 : tables_.video.back().offset;
    const uint64_t a_end = tables_.audio.empty() ? 0 : tables_.audio.back().offset;
    if (tables_.video.empty() && tables_.audio.empty()) {
      end = kFirstSampleOffset;
      break;
    }
    if (v_end >= a_end) {
      end = v_end;
      tables_.video.pop_back();
    } else {
      end = a_end;
      tables_.audio.pop_back();
    }
  }
  // The cut also removes whatever part of the header the failed attempt managed to write.
  if (::ftruncate(movie_.fd(), off_t(end)) != 0) return std::unexpected(last_error());
  next_offset_ = end;
  return write_moov(movie_.fd(), mdat_start_, next_offset_, tables_);
}

// ---------------------------------------------------------------------------------
// Recovery

namespace {
constexpr size_t kMaxIndexBytes = 256u << 20;
constexpr uint32_t kMaxAvccBytes = 131'072;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a regular file without following a symbolic link.
IoResult<> open_regular(const std::string& path, int flags, Fd& out) {
  out.fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (out.fd < 0) return std::unexpected(last_error());
  struct stat st {};
  // The type is checked on the open descriptor rather than the path, so the answer concerns the
  // very file that is then read or cut.
  if (::fstat(out.fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return {};
}
}  // namespace

// Reads records up to the first one that is cut short, unknown or inconsistent and keeps all
// before it, so an index torn in the middle of a write still serves. It returns false only for a
// bad head; true with empty tables is a valid result.
bool parse_index(ByteView index, SampleTables& out) {
  out = {};
  qv_base::LeReader head(index);
  const ByteView magic = head.take(5);
  const uint32_t rate = head.get<uint32_t>();
  // failed() is tested first, so the magic is compared only when all nine head bytes were there.
  if (head.failed() || std::memcmp(magic.data(), "QVIX1", 5) != 0) return false;
  if (rate < 8000 || rate > 192'000) return false;
  out.rate_hz = rate;
  ByteView rest = index.subspan(9);
  while (!rest.empty()) {
    qv_base::LeReader r(rest);
    const uint8_t type = r.get<uint8_t>();
    if (type == 'S') {
      const uint16_t w = r.get<uint16_t>();
      const uint16_t h = r.get<uint16_t>();
      const uint32_t len = r.get<uint32_t>();
      if (r.failed() || len > kMaxAvccBytes || out.descriptions.size() >= kMaxDescriptions) break;
      const ByteView avcc = r.take(len);
      if (r.failed()) break;
      out.descriptions.push_back({w, h, Bytes(avcc.begin(), avcc.end())});
    } else if (type == 'V') {
      VideoSample s;
      s.offset = r.get<uint64_t>();
      s.size = r.get<uint32_t>();
      s.time = r.get<uint64_t>();
      s.key = r.get<uint8_t>() != 0;
      s.desc = r.get<uint16_t>();
      if (r.failed() || s.desc >= out.descriptions.size()) break;
      if (!out.video.empty() && s.time <= out.video.back().time) break;
      out.video.push_back(s);
    } else if (type == 'A') {
      AudioChunk c;
      c.offset = r.get<uint64_t>();
      c.frames = r.get<uint32_t>();
      if (r.failed()) break;
      out.audio.push_back(c);
    } else {
      break;
    }
    rest = rest.subspan(r.pos());
  }
  return true;
}

IoResult<Recovered> recover(const std::string& movie_path) {
  if (movie_path.find('\0') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  Bytes index;
  {
    Fd f;
    if (auto r = open_regular(index_path(movie_path), O_RDONLY, f); !r) return std::unexpected(r.error());
    index.resize(64 * 1024);
    size_t have = 0;
    for (;;) {
      // The buffer doubles from 64 KiB up to kMaxIndexBytes. An index longer than that is not an
      // error: what was read is parsed and the rest ignored.
      if (have == index.size()) {
        if (index.size() >= kMaxIndexBytes) break;
        index.resize(std::min(index.size() * 2, kMaxIndexBytes));
      }
      const ssize_t n = ::read(f.fd, index.data() + have, index.size() - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      if (n == 0) break;
      have += size_t(n);
    }
    index.resize(have);
  }
  SampleTables t;
  if (!parse_index(index, t)) return Recovered::kNotIndex;

  Fd movie;
  if (auto r = open_regular(movie_path, O_RDWR, movie); !r) return std::unexpected(r.error());
  struct stat st {};
  if (::fstat(movie.fd, &st) != 0) return std::unexpected(last_error());
  const uint64_t length = uint64_t(st.st_size);
  // Only a file that starts with our head is ours to cut and extend; the writer puts the
  // head on the disk before the index exists, so a shorter file was never written by it.
  {
    const Bytes want = movie_head();
    uint8_t got[36];
    if (length < kFirstSampleOffset) return Recovered::kNotMovie;
    size_t have = 0;
    while (have < 36) {
      const ssize_t n = ::pread(movie.fd, got + have, 36 - have, off_t(have));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(last_error());
      if (n == 0) return Recovered::kNotMovie;
      have += size_t(n);
    }
    if (std::memcmp(got, want.data(), 28) != 0) return Recovered::kNotMovie;  // size may be set
  }

  // Written as differences: an offset from a damaged index must not wrap around.
  const auto outside = [&](uint64_t offset, uint64_t size) {
    return offset < kFirstSampleOffset || offset > length || size > length - offset;
  };
  std::erase_if(t.video, [&](const VideoSample& s) { return outside(s.offset, s.size); });
  std::erase_if(t.audio, [&](const AudioChunk& c) { return outside(c.offset, uint64_t(c.frames) * 4); });
  // Entries kept by the filter end within length, so these sums cannot wrap. With no entries left,
  // the movie is cut down to its head.
  uint64_t end = kFirstSampleOffset;
  for (const VideoSample& s : t.video) end = std::max(end, s.offset + s.size);
  for (const AudioChunk& c : t.audio) end = std::max(end, c.offset + uint64_t(c.frames) * 4);

  // Removes torn samples and any header from an attempt that was interrupted, so running the
  // repair again from the same index gives the same file.
  if (::ftruncate(movie.fd, off_t(end)) != 0) return std::unexpected(last_error());
  if (auto r = write_moov(movie.fd, kMdatStart, end, t); !r) return std::unexpected(r.error());
  // As in finish(), the sync comes before the index is removed; if the repair stops sooner, the
  // index is still there to start over.
  if (::fsync(movie.fd) != 0) return std::unexpected(last_error());
  ::unlink(index_path(movie_path).c_str());
  return Recovered::kRepaired;
}

}  // namespace qv_engine::rec
