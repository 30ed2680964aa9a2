// SEI records of the screen stream.
#include "qv_engine/video/refine.hpp"

#include <algorithm>

namespace qv_engine::refine {

using qv_base::LeReader;
using qv_base::put_le;

namespace {

constexpr uint8_t kSeiNalType = 6;
constexpr uint8_t kUserDataUnregistered = 5;
constexpr uint64_t kMaxSeiField = 1'048'576;  // a type or size beyond this is garbage
constexpr uint16_t kMaxTilesPerAxis = 1024;

size_t bitmap_bytes(size_t cols, size_t rows) { return (cols * rows + 7) / 8; }

// SEI type and size fields: runs of 0xFF each worth 255, then the rest below 255.
void put_sei_number(Bytes& out, size_t v) {
  while (v > 254) {
    out.push_back(0xFF);
    v -= 255;
  }
  out.push_back(uint8_t(v));
}

}  // namespace

Bytes ClickEcho::encode() const {
  Bytes out;
  out.reserve(17);
  out.push_back(1);
  put_le(out, peer);
  put_le(out, send_us);
  put_le(out, delay_us);
  return out;
}

std::optional<ClickEcho> ClickEcho::parse(ByteView payload) {
  LeReader r(payload);
  const auto version = r.get<uint8_t>();
  ClickEcho e;
  e.peer = r.get<uint32_t>();
  e.send_us = r.get<uint64_t>();
  e.delay_us = r.get<uint32_t>();
  if (r.failed() || version != 1) return std::nullopt;
  return e;
}

void sei_nal_into(const SeiId& id, ByteView payload, Bytes& rbsp, Bytes& out) {
  rbsp.clear();
  put_sei_number(rbsp, kUserDataUnregistered);
  put_sei_number(rbsp, 16 + payload.size());
  rbsp.insert(rbsp.end(), id.begin(), id.end());
  qv_base::put_bytes(rbsp, payload);
  rbsp.push_back(0x80);  // stop bit and alignment

  out.assign({0, 0, 0, 1, kSeiNalType});
  out.reserve(5 + rbsp.size() + rbsp.size() / 2 + 1);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);  // emulation prevention
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

namespace {

// Calls f with each non-empty NAL unit in order until f returns true. Scans for
// 00 00 01; a NAL starts one byte earlier when a zero precedes (4-byte start code) and
// ends where the next start code begins. Allocates nothing.
template <class F>
void for_each_nal(ByteView bytes, F&& f) {
  const size_t n = bytes.size();
  if (n < 3) return;
  NalSpan cur;
  bool open = false;
  size_t p = 0;
  while (p + 3 <= n) {
    if (bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 1) {
      const size_t start = (p > 0 && bytes[p - 1] == 0) ? p - 1 : p;
      if (open) {
        cur.end = start;
        if (cur.end > cur.header && f(cur)) return;
      }
      cur = {start, p + 3, n};
      open = true;
      p += 3;
    } else {
      ++p;
    }
  }
  if (open && cur.end > cur.header) f(cur);
}

}  // namespace

std::vector<NalSpan> split_nals(ByteView bytes) {
  std::vector<NalSpan> nals;
  for_each_nal(bytes, [&](const NalSpan& s) {
    nals.push_back(s);
    return false;
  });
  return nals;
}

void insert_sei(Bytes& access_unit, ByteView nal) {
  size_t at = access_unit.size();
  for_each_nal(access_unit, [&](const NalSpan& s) {
    const uint8_t type = access_unit[s.header] & 0x1F;
    if (type != 1 && type != 5) return false;
    at = s.start;
    return true;
  });
  access_unit.insert(access_unit.begin() + ptrdiff_t(at), nal.begin(), nal.end());
}

namespace {

// The payload bytes of the SEI NAL (after its header byte) without emulation prevention.
void unescape(ByteView in, Bytes& out) {
  out.clear();
  int zeros = 0;
  for (uint8_t b : in) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

// Reads an SEI type or size field; nothing when it runs past the end or is too large.
std::optional<uint64_t> get_sei_number(ByteView in, size_t& pos) {
  uint64_t v = 0;
  while (pos < in.size()) {
    const uint8_t b = in[pos++];
    v += b;
    if (v > kMaxSeiField) return std::nullopt;
    if (b != 0xFF) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Bytes> take_sei(Bytes& access_unit, const SeiId& id) {
  thread_local Bytes raw;  // unescaped SEI bytes; every received frame passes here
  std::optional<Bytes> payload;
  NalSpan found;
  for_each_nal(access_unit, [&](const NalSpan& s) {
    if ((access_unit[s.header] & 0x1F) != kSeiNalType) return false;
    unescape(ByteView(access_unit).subspan(s.header + 1, s.end - s.header - 1), raw);
    size_t pos = 0;
    const auto type = get_sei_number(raw, pos);
    if (!type) return false;
    const auto size = get_sei_number(raw, pos);
    if (!size) return false;
    if (*type != kUserDataUnregistered || *size < 16 || *size > raw.size() - pos) return false;
    if (!std::equal(id.begin(), id.end(), raw.begin() + ptrdiff_t(pos))) return false;
    payload.emplace(raw.begin() + ptrdiff_t(pos + 16), raw.begin() + ptrdiff_t(pos + *size));
    found = s;
    return true;
  });
  if (payload)
    access_unit.erase(access_unit.begin() + ptrdiff_t(found.start), access_unit.begin() + ptrdiff_t(found.end));
  return payload;
}

std::optional<Damage> take_damage(Bytes& access_unit) {
  const auto payload = take_sei(access_unit, kDamageId);
  if (!payload) return std::nullopt;
  LeReader r(*payload);
  const auto version = r.get<uint8_t>();
  const auto flags = r.get<uint8_t>();
  Damage d;
  d.gen = r.get<uint16_t>();
  d.cols = r.get<uint16_t>();
  d.rows = r.get<uint16_t>();
  if (r.failed() || version != 1) return std::nullopt;
  if (d.cols < 1 || d.cols > kMaxTilesPerAxis || d.rows < 1 || d.rows > kMaxTilesPerAxis) return std::nullopt;
  if (r.remaining() != bitmap_bytes(d.cols, d.rows)) return std::nullopt;
  const ByteView bits = r.rest();
  d.bitmap.assign(bits.begin(), bits.end());
  d.full = (flags & 1) != 0;
  return d;
}

}  // namespace qv_engine::refine
