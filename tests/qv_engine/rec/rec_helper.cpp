/*
 * Makes test input and reads results back for the recording tests. Frames come from a drawn
 * pattern run through the software encoder; files are examined either by outside tools started
 * through the shell, whose output is split into a map, or by walking the box structure in memory.
 * Failures mostly show up as an empty optional or map, which the caller has to check.
 */
#include "rec_helper.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace rec_test {

std::vector<qv_engine::video::EncodedFrame> encode_frames(int n, size_t w, size_t h, int key_every) {
  using namespace qv_engine::video;
  auto enc = OpenH264Encoder::create(400'000, 30, 40);
  // Aborts because this function has no way to report a missing encoder.
  if (!enc) std::abort();
  std::vector<EncodedFrame> out;
  Picture pic(w, h);
  for (int i = 0; i < n; ++i) {
    // A diagonal ramp that shifts by 4 levels per frame, so successive pictures differ.
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) pic.y[y * w + x] = uint8_t((x + y + size_t(i) * 4) & 0xFF);
    EncodedFrame f;
    const bool force = i == 0 || (key_every > 0 && i % key_every == 0);
    // When the encoder gives no output, the picture is tried again as a forced key frame, up to
    // three times in all. The entry is added after the loop in either case, so out[i] stays
    // picture i.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto r = (*enc)->encode(pic, force || attempt > 0, uint64_t(i) * 33, f);
      if (r && *r) break;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<std::string> run(const std::string& cmd) {
  // The command goes through a shell. Callers put paths in single quotes, so a path must not
  // contain one.
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // A tool that is not installed also ends here, as the shell exits with 127.
  if (pclose(p) != 0) return std::nullopt;
  return out;
}

namespace {
std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // Splits at the first '=', so a value may contain more of them; a repeated key keeps its last
    // value.
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}
}  // namespace

std::map<std::string, std::string> probe_stream(const std::string& file, int stream) {
  // -count_frames makes ffprobe decode the stream, which fills nb_read_frames. A failed run gives
  // an empty map, on which at() throws.
  const auto out = run("ffprobe -v error -count_frames -select_streams " + std::to_string(stream) +
                       " -show_streams -of default=nw=1 '" + file + "'");
  return out ? key_values(*out) : std::map<std::string, std::string>{};
}

std::map<std::string, std::string> probe_format(const std::string& file) {
  const auto out = run("ffprobe -v error -show_format -of default=nw=1 '" + file + "'");
  return out ? key_values(*out) : std::map<std::string, std::string>{};
}

Bytes read_file(const std::string& path) {
  // A file that cannot be opened reads as empty.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// No bounds check: at + 4 must not exceed the size.
uint32_t be32(ByteView b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint64_t be64(ByteView b, size_t at) { return uint64_t(be32(b, at)) << 32 | be32(b, at + 4); }

// Matches the first path step at this level and searches the box's content for the rest, so index
// counts only among boxes of the last step inside one parent.
std::optional<ByteView> find_box(ByteView data, const std::string& path, int index) {
  const auto slash = path.find('/');
  const std::string head = path.substr(0, slash);
  const bool last = slash == std::string::npos;
  int seen = 0;
  size_t at = 0;
  while (at + 8 <= data.size()) {
    // Size 1 means a 64-bit size after the type, and size 0 means the box runs to the end of the
    // data.
    uint64_t size = be32(data, at);
    size_t header = 8;
    if (size == 1 && at + 16 <= data.size()) {
      size = be64(data, at + 8);
      header = 16;
    }
    if (size == 0) size = data.size() - at;
    // A size below its own header would make the content length wrap around, so the walk stops
    // there.
    if (size < header || at + size > data.size()) return std::nullopt;
    const std::string type(reinterpret_cast<const char*>(data.data() + at + 4), 4);
    if (type == head) {
      const ByteView content = data.subspan(at + header, size - header);
      if (!last) {
        // When the rest of the path is not in this box, the walk goes on to its next sibling.
        if (auto r = find_box(content, path.substr(slash + 1), index)) return r;
      } else if (seen++ == index) {
        return content;
      }
    }
    at += size;
  }
  return std::nullopt;
}

}  // namespace rec_test
