#pragma once
// rec: the movie of a local recording, and the H.264 helpers shared with the clip writer.
//  - MovWriter streams H.264 samples and 16-bit stereo sound into one media-data box and
//    logs every sample in an index file beside the movie ("<movie>.qvidx"); finish()
//    writes the header box (moov) behind the last sample and removes the index.
//  - write_moov builds that header from the sample tables; recover() rebuilds it from
//    the index for a movie whose writer never finished (crash, kill, power loss).
//  - annexb_nals, avcc_config, to_avcc: Annex B access units to length-prefixed
//    samples and to an avcC configuration record.
// A writer belongs to one thread (the recorder's "qv-rec"); no locking. The helpers
// are pure and may run anywhere.
//
// Movie while recording (big-endian):
//   0 ftyp (20 bytes: "qt  ", 0x20050300, "qt  ") | 20 u32 1 "mdat" u64 size (0 until
//   finished) | 36 samples, in arrival order | moov (when finished)
// Index (little-endian): "QVIX" "1" u32 rate_hz, then records:
//   'S' u16 width u16 height u32 L, L bytes avcC            sample description
//   'V' u64 offset u32 size u64 time_90k u8 key u16 desc    video sample (24 bytes)
//   'A' u64 offset u32 frames                               audio block (13 bytes)
// A record is handed to the index only after its bytes were handed to the movie.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qv_engine/rec/io.hpp"

namespace qv_engine::rec {

// ---------------------------------------------------------------------------------
// H.264 access units

// The NAL units of an Annex B buffer, without their start codes. A unit followed by
// another start code loses the zero bytes in front of that start code; the last one
// runs to the end of the buffer.
std::vector<ByteView> annexb_nals(ByteView data);
// The avcC record (one SPS, one PPS, four-byte lengths) from the first SPS longer than
// 3 bytes and the first PPS of the unit; none without both.
std::optional<Bytes> avcc_config(ByteView data);
// The unit as NAL units with 4-byte big-endian lengths, access unit delimiters left out.
Bytes to_avcc(ByteView data);
// The same into `out` (cleared first; sized exactly, so a buffer reserved for the
// largest unit never grows).
void to_avcc_into(ByteView data, Bytes& out);
// The size to_avcc would give.
size_t avcc_size(ByteView data);

// ---------------------------------------------------------------------------------
// Sample tables and the movie header

struct SampleDesc {
  uint16_t width = 0;
  uint16_t height = 0;
  Bytes avcc;
  bool operator==(const SampleDesc&) const = default;
};

struct VideoSample {
  uint64_t offset = 0;  // in the movie file
  uint64_t time = 0;    // 90 kHz ticks from the start of the recording
  uint32_t size = 0;    // bytes
  bool key = false;
  uint16_t desc = 0;  // 0-based into descriptions
  bool operator==(const VideoSample&) const = default;
};

struct AudioChunk {
  uint64_t offset = 0;  // in the movie file
  uint32_t frames = 0;  // stereo frames; the chunk is frames x 4 bytes
  bool operator==(const AudioChunk&) const = default;
};

struct SampleTables {
  std::vector<SampleDesc> descriptions;
  std::vector<VideoSample> video;  // file order, times strictly increasing
  std::vector<AudioChunk> audio;
  uint32_t rate_hz = 0;
};

inline constexpr uint64_t kMdatStart = 20;
inline constexpr uint64_t kFirstSampleOffset = 36;
inline constexpr size_t kMaxDescriptions = 1000;

// The 36 bytes every movie starts with: the file type box and the media-data header
// with a zero 64-bit size.
Bytes movie_head();

// The moov box for the tables.
Bytes build_moov(const SampleTables& tables);
// Writes the moov at `end` and the media-data size (end - mdat_start) into the 64-bit
// field at mdat_start + 8. The caller owns and closes the file.
[[nodiscard]] IoResult<> write_moov(int fd, uint64_t mdat_start, uint64_t end, const SampleTables& tables);

// ---------------------------------------------------------------------------------
// The writer

// The index file of a movie: the movie path with ".qvidx" appended.
std::string index_path(const std::string& movie_path);

class MovWriter {
 public:
  static constexpr size_t kMovieBufferBytes = 1 << 20;
  static constexpr size_t kIndexBufferBytes = 8192;

  // Creates (or truncates) the movie and its index, both mode 0600. The movie's first
  // 36 bytes and the index header reach the files at once.
  [[nodiscard]] static IoResult<MovWriter> create(const std::string& path, uint32_t rate_hz);
  // Flushes both buffers (errors ignored) and closes: the pair stays for recover().
  ~MovWriter() = default;
  MovWriter(MovWriter&&) = default;
  MovWriter& operator=(MovWriter&&) = default;

  // One H.264 access unit in Annex B form at `time` (90 kHz ticks from the start).
  // Units before the first key frame with usable parameter sets, units whose time does
  // not increase and units without NAL units are dropped (success).
  [[nodiscard]] IoResult<> video(ByteView data, bool key, uint16_t width, uint16_t height, uint64_t time);
  // Interleaved stereo samples at the writer's rate; written in blocks of half a second.
  [[nodiscard]] IoResult<> audio(std::span<const float> samples);
  [[nodiscard]] IoResult<> flush_audio();
  // Writes the rest and the moov, syncs the movie to the disk, removes the index and
  // returns the movie path. On failure the index stays, so the movie can be repaired.
  [[nodiscard]] IoResult<std::string> finish() &&;

  const SampleTables& tables() const { return tables_; }
  uint64_t bytes() const { return next_offset_; }
  const std::string& path() const { return path_; }

 private:
  MovWriter() = default;
  // Cuts the last samples off until the moov fits on a full disk, then writes it.
  IoResult<> make_room();

  std::optional<uint16_t> current_;
  std::string path_;
  // Declared in this order so that a dropped writer flushes the movie before the index.
  OutFile index_;
  OutFile movie_;
  SampleTables tables_;
  std::vector<int16_t> pending_;
  uint64_t next_offset_ = kFirstSampleOffset;
  uint64_t mdat_start_ = kMdatStart;
  Bytes scratch_;  // one converted sample or audio block; keeps its capacity
  Bytes record_;   // one index record
};

// The 16-bit value of a sound sample: NaN 0, clamped to -1..1, x 32767, truncated.
int16_t pcm16(float v);

// ---------------------------------------------------------------------------------
// Recovery

enum class Recovered {
  kRepaired,
  kNotIndex,  // the index is not one of ours (or its rate is out of range): untouched
  kNotMovie,  // the movie does not start with the writer's header: untouched
};

// Rebuilds the moov of an unfinished movie from its index: keeps the samples that lie
// wholly inside the file, cuts the file after the last of them, writes the moov and
// removes the index. Neither file is opened through a symbolic link. On an I/O error
// the index stays for the next attempt.
[[nodiscard]] IoResult<Recovered> recover(const std::string& movie_path);

// Reads index bytes into tables (for recover and tests). False for a bad header.
bool parse_index(ByteView index, SampleTables& out);

}  // namespace qv_engine::rec
