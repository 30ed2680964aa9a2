// The datagrams the QUIC media path hands on: each is routed as the datagram loop routes
// it, feedback packets are parsed and NACKs answered from a sharer's send cache, and each
// is also offered to that cache as a fragment the sharer sent. The input is a sequence of
// records: a u16 little-endian length, one byte of time step (8 ms units, so entries age
// out of the cache), then the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qv_engine/net/net.hpp"
#include "qv_engine/quic/feedback.hpp"
#include "qv_engine/quic/inbound.hpp"

using namespace qv_engine::quic;

namespace {

uint32_t u32_at(ByteView b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
uint16_t u16_at(ByteView b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }

void check(bool ok) {
  if (!ok) std::abort();
}

void answer(const Nack& nack, const SendCache& cache) {
  const std::vector<Bytes> copies = cache.get(nack.frame, nack);
  const bool whole = nack.n == 1 && nack.index(0) == kWholeFrame;
  check(whole || copies.size() <= nack.n);
  for (const Bytes& c : copies) {
    // Only cached screen fragments of the named frame come back, unchanged in form.
    check(c.size() >= 37 && c[2] == 2 && u32_at(c, 20) == nack.frame);
    const uint16_t index = u16_at(c, 24);
    bool listed = whole;
    for (size_t i = 0; i < nack.n && !listed; ++i) listed = nack.index(i) == index;
    check(listed);
  }
  // A NACK read back from our own encoding names the same fragments.
  std::vector<uint16_t> indices(nack.n);
  for (size_t i = 0; i < nack.n; ++i) indices[i] = nack.index(i);
  const Bytes again = encode_nack(0, nack.frame, indices);
  const auto reread = parse_feedback(again);
  check(reread && reread->type == Feedback::Type::kNack && reread->nack.frame == nack.frame &&
        reread->nack.n == nack.n && reread->nack.indices.size() == nack.indices.size());
  for (size_t i = 0; i < nack.n; ++i) check(reread->nack.index(i) == nack.index(i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SendCache cache;
  NackMemo memo;
  int64_t now_us = 1'000'000;
  size_t pos = 0;
  while (pos + 3 <= size) {
    const size_t len = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
    now_us += int64_t(data[pos + 2]) * 8'000;
    pos += 3;
    const ByteView d(data + pos, std::min(len, size - pos));
    pos += d.size();

    cache.put(d, now_us);
    check(cache.bytes() <= SendCache::kMaxBytes);

    const Inbound in = classify_inbound(d);
    if (in.route == Inbound::Route::kMedia) {
      check(in.traffic_class <= qv_engine::net::kClassSound);
      check(!parse_feedback(d));
      continue;
    }
    const auto f = parse_feedback(d);
    if (!f || f->type != Feedback::Type::kNack) continue;
    check(f->nack.n >= 1 && f->nack.n <= kMaxNackIndices);
    if (memo.admit(f->nack, now_us)) answer(f->nack, cache);
  }
  return 0;
}
