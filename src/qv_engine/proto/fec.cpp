/*
 * Adds Reed-Solomon parity to the fragments of a screen frame and rebuilds missing chunks from it.
 * For sending, parity_count_scaled picks how many messages to add, and parity_messages checks the
 * fragments, pads their chunks to one even shard length, encodes them and writes the headers. For
 * receiving, FecSub::parse yields the parameters and the shard, and recover pads what arrived in
 * the same way, decodes it and cuts the results to their true lengths. Both directions must pad
 * alike, as the coder works on whole shards.
 */
#include "qv_engine/proto/fec.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "support/rs16/rs16.hpp"

namespace qv_engine::fec {

using qv_base::LeReader;
using qv_base::store_le;

namespace {

// Scratch of the coder stays with the thread, so steady-state frames allocate only
// their output messages.
rs16::Coder& coder() {
  thread_local rs16::Coder c;
  return c;
}

// Chance that more than k of n + k messages are lost, each with probability q.
double loss_beyond(size_t n, size_t k, double q) {
  const double total = double(n + k);
  const double log_q = std::log(q);
  const double log_not_q = std::log1p(-q);
  // Log of the binomial probability of x losses, starting at (1 - q)^total. Staying in logs keeps
  // the running term usable where the power itself would underflow.
  double log_pmf = total * log_not_q;  // x = 0
  double kept = 0.0;
  for (size_t x = 0; x <= k; ++x) {
    kept += std::exp(log_pmf);
    // Steps from P(x) to P(x + 1) by the factor (total - x) / (x + 1) * q / (1 - q). For n = 1, k
    // = 1, q = 0.1 the terms are 0.81 and 0.18, which leaves 0.01.
    log_pmf += std::log((total - double(x)) / double(x + 1)) + log_q - log_not_q;
  }
  // Rounding can carry the sum slightly past 1, hence the bound at 0.
  return std::max(0.0, 1.0 - kept);
}

// Parsers refuse odd shard lengths; 1199 becomes 1200 and 1200 stays.
size_t round_up_even(size_t n) { return (n + 1) & ~size_t(1); }

}  // namespace

void FecSub::write(uint16_t parity_count, uint16_t shard_len, uint16_t fragment_size, uint16_t last_size,
                   Bytes& out) {
  out.push_back(kFecVersion);
  out.push_back(kFecScheme);
  qv_base::put_le(out, parity_count);
  qv_base::put_le(out, shard_len);
  qv_base::put_le(out, fragment_size);
  qv_base::put_le(out, last_size);
}

uint8_t* FecSub::write_to(uint8_t* at) const {
  *at++ = kFecVersion;
  *at++ = kFecScheme;
  at = store_le(at, parity_count);
  at = store_le(at, shard_len);
  at = store_le(at, fragment_size);
  return store_le(at, last_size);
}

std::optional<ParsedParity> FecSub::parse(ByteView after_header) {
  LeReader r(after_header);
  ParsedParity p;
  p.sub.frame = r.get<uint32_t>();
  p.sub.index = r.get<uint16_t>();
  p.sub.count = r.get<uint16_t>();
  p.sub.marker = r.get<uint8_t>();
  r.get<uint8_t>();  // reserved
  p.sub.width = r.get<uint16_t>();
  p.sub.height = r.get<uint16_t>();
  p.sub.geometry = r.get<uint16_t>();
  const uint8_t version = r.get<uint8_t>();
  const uint8_t scheme = r.get<uint8_t>();
  p.fec.parity_count = r.get<uint16_t>();
  p.fec.shard_len = r.get<uint16_t>();
  p.fec.fragment_size = r.get<uint16_t>();
  p.fec.last_size = r.get<uint16_t>();
  // One test after all the reads covers a message that ends early, so no field is judged before
  // this point.
  if (r.failed()) return std::nullopt;
  const FecSub& f = p.fec;
  const uint16_t count = p.sub.count;
  if (count < 1 || count > proto::kMaxFragments) return std::nullopt;
  if (version != kFecVersion || scheme != kFecScheme) return std::nullopt;
  if (f.parity_count < 1 || f.parity_count > kMaxParity || p.sub.index >= f.parity_count) return std::nullopt;
  if (f.shard_len % 2 != 0 || f.shard_len < kMinShardLen || f.shard_len > kMaxShardLen) return std::nullopt;
  if (f.last_size < 1 || f.last_size > f.shard_len) return std::nullopt;
  // fragment_size may be 0 only for a single-fragment frame, where no chunk has that length.
  if (f.fragment_size > f.shard_len || (count > 1 && f.fragment_size == 0)) return std::nullopt;
  // The shard must fill the rest of the message exactly; a cut message and one with extra bytes
  // are both refused.
  if (r.remaining() != f.shard_len) return std::nullopt;
  // The frame's size follows from the fields: count 3, fragment_size 1000 and last_size 10 make
  // 2010 bytes.
  if (size_t(count - 1) * f.fragment_size + f.last_size > kMaxFrameBytes) return std::nullopt;
  p.shard = r.rest();
  return p;
}

uint16_t parity_count_scaled(size_t fragment_count, double loss, double scale) {
  const size_t n = fragment_count;
  if (n == 0) return 0;
  // fmax/fmin also turn a NaN into the bound.
  const double s = std::fmin(std::fmax(scale, 0.0), 1.0);
  const double p = std::fmin(std::fmax(loss, 0.005), 0.25);
  const bool full = s >= 0.99;
  const size_t floor = full && p >= 0.03 ? 2 : 1;
  // The cap is at least 2, so it never falls below the floor and the clamp stays valid. Larger
  // frames get about half their fragment count: n = 5 gives 5 - 2 = 3.
  const size_t cap = n < 5 ? 2 : std::min<size_t>(n - n / 2, kMaxParity);
  const double rate = std::clamp(2 * p + 0.1, 0.1, 0.5);
  // Scale shrinks only the part above the 10 % base. With 30 fragments, 5 % loss and scale 0.5,
  // rate is 0.2, effective is 0.15 and wanted is ceil(4.5) = 5.
  const double effective = 0.1 + (rate - 0.1) * s;
  // The tiny subtraction stops a product that rounding left just above a whole number from being
  // raised by one.
  const double wanted = std::ceil(double(n) * effective - 0.000000001);
  size_t k = wanted <= 0 ? 0 : wanted >= double(cap) ? cap : size_t(wanted);
  k = std::clamp(k, floor, cap);
  if (full && k < cap) {
    // The check assumes twice the given loss, at most 40 %. With 10 fragments and 5 % loss, q is
    // 0.1 and k starts at 2; the chances of about 11 %, 3.4 % and 0.9 % for k = 2, 3 and 4 carry
    // it to the cap of 5.
    const double q = std::min(2 * p, 0.4);
    while (k < cap && loss_beyond(n, k, q) > 0.005) ++k;
  }
  return uint16_t(k);
}

std::vector<Bytes> parity_messages(std::span<const Bytes> fragments, size_t parity_count, uint32_t& seq) {
  const size_t m = fragments.size();
  if (parity_count == 0 || m == 0 || m > proto::kMaxFragments) return {};
  const size_t n = std::min<size_t>(parity_count, kMaxParity);

  std::optional<proto::Fragment> first;
  for (size_t i = 0; i < m; ++i) {
    const auto f = proto::parse_fragment(fragments[i]);
    // Each fragment must sit at its own index and agree on the count, so a gap, a repeat or a
    // wrong order yields no parity at all.
    if (!f || f->sub.count != m || f->sub.index != i || f->header.kind != uint8_t(proto::Kind::kScreen)) return {};
    if (i == 0) {
      first = f;
    } else if (f->sub.frame != first->sub.frame || f->header.flags != first->header.flags) {
      return {};
    }
  }
  const size_t prefix = proto::kFragmentPrefixBytes;
  // A single fragment is also the last one, so its length travels in last_size and this field is
  // 0.
  const size_t fragment_size = m > 1 ? fragments[0].size() - prefix : 0;
  const size_t last_size = fragments[m - 1].size() - prefix;
  for (size_t i = 0; i + 1 < m; ++i)
    if (fragments[i].size() - prefix != fragment_size) return {};
  // A last chunk longer than the others is no frame the cutter makes; and shards beyond
  // what receivers accept would only be dropped (or not fit the 16-bit fields).
  if (m > 1 && last_size > fragment_size) return {};
  const size_t shard_bytes = round_up_even(std::max(fragment_size, last_size));
  if (shard_bytes > kMaxShardLen) return {};
  const uint16_t shard_len = uint16_t(shard_bytes);

  // Data shards: chunks in place where they already have the shard length, else padded.
  thread_local Bytes padded;
  size_t short_chunks = 0;
  for (const Bytes& f : fragments)
    if (f.size() - prefix != shard_len) ++short_chunks;
  // The zeros are the padding. The buffer gets its full size before views into it are taken,
  // because growing it later would leave them dangling.
  padded.assign(short_chunks * shard_len, 0);
  thread_local std::vector<ByteView> data;
  data.assign(m, ByteView());
  size_t next_pad = 0;
  for (size_t i = 0; i < m; ++i) {
    const ByteView chunk = ByteView(fragments[i]).subspan(prefix);
    if (chunk.size() == shard_len) {
      data[i] = chunk;
      continue;
    }
    uint8_t* at = padded.data() + next_pad * shard_len;
    std::memcpy(at, chunk.data(), chunk.size());
    data[i] = ByteView(at, shard_len);
    ++next_pad;
  }

  // Parity is encoded straight into the messages, behind the space kept for the prefix that is
  // filled in afterwards.
  std::vector<Bytes> out(n, Bytes(kParityPrefixBytes + shard_len));
  thread_local std::vector<std::span<uint8_t>> shards;
  shards.assign(n, std::span<uint8_t>());
  for (size_t j = 0; j < n; ++j) shards[j] = std::span<uint8_t>(out[j]).subspan(kParityPrefixBytes);
  if (!coder().encode(m, n, data, shards)) return {};

  const FecSub fec{.parity_count = uint16_t(n),
                   .shard_len = shard_len,
                   .fragment_size = uint16_t(fragment_size),
                   .last_size = uint16_t(last_size)};
  // seq moves only after encoding has succeeded, so a refusal leaves no hole in the parity
  // counter.
  for (size_t j = 0; j < n; ++j) {
    proto::Header h{.send_us = first->header.send_us,
                    .peer = 0,
                    .seq = seq++,
                    .kind = uint8_t(proto::Kind::kParity),
                    .flags = first->header.flags};
    // Copied from the first fragment with only the index changed, so count still means data
    // fragments, which the receiver needs for the rebuild.
    proto::VideoSub sub = first->sub;
    sub.index = uint16_t(j);
    fec.write_to(sub.write_to(h.write_to(out[j].data())));
  }
  return out;
}

std::optional<std::vector<Bytes>> recover(std::span<const std::optional<ByteView>> chunks,
                                          std::span<const std::optional<ByteView>> parity, uint16_t parity_count,
                                          uint16_t shard_len, uint16_t fragment_size, uint16_t last_size) {
  const size_t c = chunks.size();
  const size_t n = parity_count;
  if (n < 1 || n > kMaxParity || c < 1 || c > proto::kMaxFragments || parity.size() != n) return std::nullopt;
  auto true_len = [&](size_t i) -> size_t { return i + 1 == c ? last_size : fragment_size; };

  size_t present = 0;
  for (const auto& ch : chunks) present += ch.has_value();
  // Nothing is missing, so the chunks are copied out and the coder is not run.
  if (present == c) {
    std::vector<Bytes> out;
    out.reserve(c);
    for (const auto& ch : chunks) out.emplace_back(ch->begin(), ch->end());
    return out;
  }
  size_t parity_present = 0;
  for (const auto& p : parity) parity_present += p.has_value();
  // Any c of the c + n shards determine the frame; fewer cannot.
  if (present + parity_present < c) return std::nullopt;
  // The parameters come from a peer; a chunk must fit its shard.
  if (shard_len < kMinShardLen || shard_len % 2 != 0 || last_size < 1 || last_size > shard_len ||
      fragment_size > shard_len || (c > 1 && fragment_size == 0))
    return std::nullopt;
  for (size_t i = 0; i < c; ++i)
    if (chunks[i] && chunks[i]->size() != true_len(i)) return std::nullopt;
  for (const auto& p : parity)
    if (p && p->size() != shard_len) return std::nullopt;

  thread_local Bytes padded;
  thread_local std::vector<rs16::IndexedShard> originals;
  thread_local std::vector<rs16::IndexedShard> recovery;
  thread_local std::vector<rs16::RestoreTarget> targets;
  // Sized once for all chunks that arrived, so the views pushed below stay valid.
  padded.assign(present * shard_len, 0);
  originals.clear();
  recovery.clear();
  targets.clear();
  // Has its final size before targets take spans into its elements.
  std::vector<Bytes> out(c);
  for (size_t i = 0; i < c; ++i) {
    if (chunks[i]) {
      // The number of originals stored so far is also the next free row of the padding buffer.
      uint8_t* at = padded.data() + originals.size() * shard_len;
      std::memcpy(at, chunks[i]->data(), chunks[i]->size());
      originals.push_back({i, ByteView(at, shard_len)});
      out[i].assign(chunks[i]->begin(), chunks[i]->end());
    } else {
      // A missing chunk is restored at full shard length, since the decoder also yields its
      // padding.
      out[i].assign(shard_len, 0);
      targets.push_back({i, out[i]});
    }
  }
  for (size_t j = 0; j < n; ++j)
    if (parity[j]) recovery.push_back({j, *parity[j]});
  if (!coder().decode(c, n, originals, recovery, targets)) return std::nullopt;
  // Drops the padding: a last chunk of 7 bytes restored into a 1200-byte shard shrinks back to 7.
  for (const rs16::RestoreTarget& t : targets) out[t.index].resize(true_len(t.index));
  return out;
}

std::optional<std::vector<Bytes>> recover(std::span<const std::optional<Bytes>> chunks,
                                          std::span<const std::optional<Bytes>> parity, uint16_t parity_count,
                                          uint16_t shard_len, uint16_t fragment_size, uint16_t last_size) {
  auto views = [](std::span<const std::optional<Bytes>> in) {
    std::vector<std::optional<ByteView>> out;
    out.reserve(in.size());
    for (const auto& b : in) out.push_back(b ? std::optional<ByteView>(*b) : std::nullopt);
    return out;
  };
  // Both temporary vectors last until the call returns, so the spans over them stay valid, and the
  // result owns its bytes.
  return recover(views(chunks), views(parity), parity_count, shard_len, fragment_size, last_size);
}

proto::RecoverFn recoverer() {
  return [](std::span<const std::optional<ByteView>> chunks, std::span<const std::optional<ByteView>> parity,
            const proto::ParityParams& p) {
    return recover(chunks, parity, p.parity_count, p.shard_len, p.fragment_size, p.last_size);
  };
}

bool parity_allowed_by(std::optional<std::string_view> qv_fec) { return !(qv_fec && *qv_fec == "0"); }

bool parity_allowed() {
  // A local static is initialised once even when several threads make the first call together.
  static const bool allowed = [] {
    const char* v = std::getenv("QV_FEC");
    return parity_allowed_by(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return allowed;
}

}  // namespace qv_engine::fec
