#include "vt/spm.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace vt {
namespace {

constexpr uint64_t kMaxModelBytes = uint64_t(64) << 20;

bool isSpace(uint8_t c) { return c == 9 || c == 10 || c == 13 || c == 32; }

// The byte length of the character whose lead byte is `c` (continuation and invalid bytes
// count as one-byte characters).
size_t charBytes(uint8_t c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// Skips a field of the wire type; false when it runs past `end` or the type is unknown.
// Length-delimited fields are handled by the callers.
bool skipField(const uint8_t*& p, const uint8_t* end, uint32_t wire) {
  uint64_t v = 0;
  switch (wire) {
    case 0: return varint(p, end, v);
    case 1:
      if (end - p < 8) return false;
      p += 8;
      return true;
    case 5:
      if (end - p < 4) return false;
      p += 4;
      return true;
    default: return false;
  }
}

}  // namespace

std::string normaliseSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (const char ch : text) {
    if (isSpace(uint8_t(ch))) {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(ch);
  }
  return out;
}

bool varint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return false;
    const uint8_t b = *p++;
    if (i == 9) {
      if (b & 0x80) return false;
      v |= uint64_t(b & 1) << 63;
      value = v;
      return true;
    }
    v |= uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      value = v;
      return true;
    }
  }
  return false;
}

bool Spm::load(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  std::vector<uint8_t> bytes;
  if (f) {
    uint8_t buf[65536];
    for (;;) {
      const size_t n = std::fread(buf, 1, sizeof buf, f.get());
      if (n == 0) break;
      if (bytes.size() + n > kMaxModelBytes) return false;
      bytes.insert(bytes.end(), buf, buf + n);
    }
  }
  return loadBytes(bytes.data(), bytes.size());
}

bool Spm::loadBytes(const uint8_t* data, size_t size) {
  scores_.clear();
  longest_ = 0;
  lowest_ = 0;
  if (size == 0 || size > kMaxModelBytes) return false;
  const uint8_t* p = data;
  const uint8_t* const end = data + size;
  while (p < end) {
    uint64_t tag = 0;
    if (!varint(p, end, tag)) return false;
    const uint32_t field = uint32_t(tag >> 3), wire = uint32_t(tag & 7);
    if (wire == 2) {
      uint64_t len = 0;
      if (!varint(p, end, len) || len > uint64_t(end - p)) return false;
      if (field == 1 && !parsePiece(p, p + len)) return false;
      p += len;
    } else if (!skipField(p, end, wire)) {
      return false;
    }
  }
  return !scores_.empty();
}

// One piece message:
//   field 1, length-delimited: the piece's text (bytes as they are)
//   field 2, 32-bit:           score, little-endian IEEE float (0 when absent)
//   field 3, varint:           type (1 when absent); 1 normal, 4 user-defined enter the table
bool Spm::parsePiece(const uint8_t* p, const uint8_t* end) {
  std::string_view text;
  float score = 0;
  uint64_t type = 1;
  while (p < end) {
    uint64_t tag = 0;
    if (!varint(p, end, tag)) return false;
    const uint32_t field = uint32_t(tag >> 3), wire = uint32_t(tag & 7);
    if (wire == 2) {
      uint64_t len = 0;
      if (!varint(p, end, len) || len > uint64_t(end - p)) return false;
      if (field == 1) text = std::string_view(reinterpret_cast<const char*>(p), size_t(len));
      p += len;
    } else if (field == 2 && wire == 5) {
      if (end - p < 4) return false;
      const uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
      std::memcpy(&score, &bits, sizeof score);
      p += 4;
    } else if (field == 3 && wire == 0) {
      if (!varint(p, end, type)) return false;
    } else if (!skipField(p, end, wire)) {
      return false;
    }
  }
  if (type == 1 || type == 4) {
    scores_[std::string(text)] = score;
    longest_ = std::max(longest_, text.size());
    lowest_ = std::min(lowest_, score);
  }
  return true;
}

std::vector<std::string> Spm::encode(std::string_view text) const {
  const std::string folded = normaliseSpaces(text);
  std::string work(kMark);
  for (const char ch : folded) {
    if (ch == ' ') work += kMark;
    else work.push_back(ch);
  }
  // Character boundaries as byte offsets; the last is the end of the string.
  std::vector<size_t> at;
  for (size_t i = 0; i < work.size(); i += charBytes(uint8_t(work[i]))) at.push_back(i);
  const size_t n = at.size();
  at.push_back(work.size());

  constexpr double kNone = -std::numeric_limits<double>::infinity();
  std::vector<double> best(n + 1, kNone);
  std::vector<size_t> back(n + 1, 0);
  best[0] = 0;
  const double unknown = double(lowest_) - 10.0;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(best[i])) continue;
    for (size_t j = i + 1; j <= n; ++j) {
      const size_t len = at[j] - at[i];
      if (len > longest_) break;
      const auto it = scores_.find(std::string(std::string_view(work).substr(at[i], len)));
      if (it == scores_.end()) continue;
      const double cand = best[i] + double(it->second);
      if (cand > best[j]) {
        best[j] = cand;
        back[j] = i;
      }
    }
    const double cand = best[i] + unknown;
    if (cand > best[i + 1]) {
      best[i + 1] = cand;
      back[i + 1] = i;
    }
  }
  std::vector<std::string> pieces;
  for (size_t k = n; k > 0; k = back[k]) pieces.emplace_back(work, at[back[k]], at[k] - at[back[k]]);
  return {pieces.rbegin(), pieces.rend()};
}

}  // namespace vt
