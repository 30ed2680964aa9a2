/*
 * Turns frame hashes and key commitments into signed manifests and reads them back. On the sending
 * side push and add_commitment only queue; flush packs the queue into one reused Manifest,
 * counting its size as it goes, and signs it whenever the next item would not fit. On the
 * receiving side verify checks the signature over the raw bytes before it parses a field. body and
 * verify mirror each other, so a change of field order or width has to be made in both and in the
 * size constants that flush counts with.
 */
#include "qv_e2e/manifest.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "qv_e2e/ed25519.hpp"
#include "qv_e2e/schedule.hpp"

namespace qv_e2e::manifest {
namespace {

using qv_base::put_be;
using qv_base::put_bytes;
using schedule::Kid;

constexpr std::string_view kMagic = "QVMF";
constexpr uint8_t kVersion = 1;
constexpr std::string_view kContext = "quorvel-e2e-manifest-v1";
constexpr size_t kSigBytes = 64;
constexpr size_t kEntryHeadBytes = 4 + 8 + 2;
constexpr size_t kCommitBytes = 4 + 4 + 16;
// Magic, version, sid length, group tag, epoch, leaf, seq, both counts and the signature.
constexpr size_t kFixedBytes = 4 + 1 + 1 + 16 + 8 + 4 + 8 + 1 + 1 + kSigBytes;
// The sid length and both counts travel as single bytes, so 255 is the largest value that fits.
constexpr size_t kMaxCount = 255;

// Signing and verifying both build their input here. The context prefix is never sent; it keeps a
// signature made for another purpose with the same key from passing as a manifest.
Bytes signing_input(ByteView body) {
  Bytes msg(kContext.size() + body.size());
  std::copy(kContext.begin(), kContext.end(), msg.begin());
  std::copy(body.begin(), body.end(), msg.begin() + ptrdiff_t(kContext.size()));
  return msg;
}

}  // namespace

Bytes Manifest::body() const {
  // The clamped counts are used both for the count bytes and for the loops, so a written count
  // matches the items that follow it.
  const size_t sid_len = std::min(sid.size(), kMaxCount);
  const size_t entry_count = std::min(entries.size(), kMaxCount);
  const size_t commit_count = std::min(commitments.size(), kMaxCount);
  Bytes out;
  out.reserve(kMaxSignedBytes);
  put_bytes(out, kMagic);
  out.push_back(kVersion);
  out.push_back(uint8_t(sid_len));
  put_bytes(out, std::string_view(sid).substr(0, sid_len));
  put_bytes(out, group_tag);
  put_be(out, epoch);
  put_be(out, leaf);
  put_be(out, seq);
  out.push_back(uint8_t(entry_count));
  for (size_t i = 0; i < entry_count; ++i) {
    const Entry& e = entries[i];
    const size_t n = std::min<size_t>(e.hashes.size(), UINT16_MAX);
    put_be(out, e.kid);
    put_be(out, e.first_ctr);
    put_be(out, uint16_t(n));
    for (size_t h = 0; h < n; ++h) put_bytes(out, e.hashes[h]);
  }
  out.push_back(uint8_t(commit_count));
  for (size_t i = 0; i < commit_count; ++i) {
    const KeyCommit& c = commitments[i];
    put_be(out, c.kid);
    put_be(out, c.slot);
    put_bytes(out, c.commitment);
  }
  return out;
}

Bytes Manifest::sign(const group::DeviceKey& key) const {
  Bytes out = body();
  // The signature is taken over the body before it is appended, so it does not cover itself.
  const auto sig = key.sign(signing_input(out));
  put_bytes(out, sig);
  return out;
}

std::expected<Manifest, E2eError> Manifest::verify(ByteView signed_bytes,
                                                   std::span<const uint8_t, 32> public_key) {
  // The lower bound is 5 + 64 bytes: with the signature removed, the body still holds the magic
  // and the version, so reading body[4] and starting at pos 5 stay in range.
  if (signed_bytes.size() < kMinSignedBytes || signed_bytes.size() > kMaxSignedBytes) {
    return std::unexpected(E2eError::malformed("manifest size"));
  }
  const ByteView body = signed_bytes.first(signed_bytes.size() - kSigBytes);
  const std::span<const uint8_t, kSigBytes> sig(signed_bytes.data() + body.size(), kSigBytes);
  if (!ed25519::verify(public_key, signing_input(body), sig)) {
    return std::unexpected(E2eError::bad_signature("manifest signature"));
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), body.begin()) || body[4] != kVersion) {
    return std::unexpected(E2eError::malformed("manifest magic"));
  }

  constexpr E2eError kShort = E2eError::malformed("manifest short");
  size_t pos = 5;
  // Hands out the next n bytes or nothing. pos never passes body.size(), so the subtraction cannot
  // wrap.
  auto take = [&](size_t n) -> std::optional<ByteView> {
    if (body.size() - pos < n) return std::nullopt;
    const ByteView v = body.subspan(pos, n);
    pos += n;
    return v;
  };
  // Big-endian read of up to 8 bytes: 01 02 gives 0x0102, which is 258.
  auto be = [](ByteView b) {
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    return v;
  };

  Manifest m;
  const auto sid_len = take(1);
  if (!sid_len) return std::unexpected(kShort);
  const auto sid = take((*sid_len)[0]);
  if (!sid) return std::unexpected(kShort);
  m.sid.assign(qv_base::as_text(*sid));
  if (!qv_base::valid_utf8(m.sid)) return std::unexpected(E2eError::malformed("sid"));

  // These 37 bytes are taken in one step: group tag at offset 0, epoch at 16, leaf at 24, seq at
  // 28 and the entry count at 36.
  const auto fixed = take(16 + 8 + 4 + 8 + 1);
  if (!fixed) return std::unexpected(kShort);
  std::copy_n(fixed->begin(), 16, m.group_tag.begin());
  m.epoch = be(fixed->subspan(16, 8));
  m.leaf = uint32_t(be(fixed->subspan(24, 4)));
  m.seq = be(fixed->subspan(28, 8));
  const size_t entry_count = (*fixed)[36];

  m.entries.reserve(entry_count);
  for (size_t i = 0; i < entry_count; ++i) {
    const auto head = take(kEntryHeadBytes);
    if (!head) return std::unexpected(kShort);
    Entry e;
    e.kid = uint32_t(be(head->subspan(0, 4)));
    e.first_ctr = be(head->subspan(4, 8));
    const size_t n = size_t(be(head->subspan(12, 2)));
    // Tested before the hashes are taken, so an oversized count is reported as a bad entry and not
    // as a short manifest.
    if (n > kMaxHashesPerEntry) return std::unexpected(E2eError::malformed("manifest entry"));
    const auto hashes = take(16 * n);
    if (!hashes) return std::unexpected(kShort);
    e.hashes.resize(n);
    for (size_t h = 0; h < n; ++h) std::copy_n(hashes->begin() + 16 * h, 16, e.hashes[h].begin());
    m.entries.push_back(std::move(e));
  }

  const auto commit_count = take(1);
  if (!commit_count) return std::unexpected(kShort);
  m.commitments.reserve((*commit_count)[0]);
  for (size_t i = 0; i < (*commit_count)[0]; ++i) {
    const auto c = take(kCommitBytes);
    if (!c) return std::unexpected(kShort);
    KeyCommit k;
    k.kid = uint32_t(be(c->subspan(0, 4)));
    k.slot = uint32_t(be(c->subspan(4, 4)));
    std::copy_n(c->begin() + 8, 16, k.commitment.begin());
    m.commitments.push_back(k);
  }
  // Leftover bytes are refused, so the counts must account for the whole body.
  if (pos != body.size()) return std::unexpected(E2eError::malformed("manifest trailing"));

  // A valid signature only proves who signed. Without these checks a member could list frames
  // under another member's KID. Only the low byte of the epoch is in a KID, so epoch 258 matches
  // epoch byte 2.
  constexpr E2eError kOther = E2eError::rejected("manifest names another sender");
  for (const Entry& e : m.entries) {
    const Kid k{e.kid};
    if (k.leaf() != m.leaf || k.epoch_byte() != uint8_t(m.epoch)) return std::unexpected(kOther);
  }
  for (const KeyCommit& c : m.commitments) {
    if (Kid{c.kid}.leaf() != m.leaf) return std::unexpected(kOther);
  }
  return m;
}

// ---- Builder ----

Builder::Builder(std::string sid, Hash16 group_tag) : sid_(std::move(sid)), group_tag_(group_tag) {}

// With first_ctr 10 and three hashes held, the next counter is 13; a push of 15 discards those
// three and starts again at 15. After a flush the list is empty, so whatever counter comes next
// starts the run.
void Builder::push(uint32_t kid, uint64_t ctr, const Hash16& hash) {
  Run& run = runs_[kid];
  if (run.hashes.empty() || ctr != run.first_ctr + run.hashes.size()) {
    run.first_ctr = ctr;
    run.hashes.clear();
  }
  run.hashes.push_back(hash);
}

void Builder::add_commitment(const KeyCommit& commit) { commitments_.push_back(commit); }

// epoch and leaf must agree with the pushed KIDs, or verify rejects the result. size tracks the
// signed length of m, signature included.
std::vector<Bytes> Builder::flush(uint64_t epoch, uint32_t leaf, const group::DeviceKey& key) {
  const size_t sid_len = std::min(sid_.size(), kMaxCount);
  const size_t empty_size = kFixedBytes + sid_len;
  std::vector<Bytes> out;
  Manifest m{sid_, group_tag_, epoch, leaf, 0, {}, {}};
  size_t size = empty_size;
  // Only the lists are cleared; sid, group tag, epoch and leaf carry over to the next manifest.
  // next_seq_ runs on across flushes, since receivers treat a jump as a lost manifest.
  auto emit = [&] {
    m.seq = next_seq_++;
    out.push_back(m.sign(key));
    m.entries.clear();
    m.commitments.clear();
    size = empty_size;
  };

  // Commitments normally all fit the first manifest; a backlog too large for it is
  // carried by as many as it needs rather than making one over the size limit.
  for (const KeyCommit& c : commitments_) {
    // With a 22-byte sid an empty manifest is 130 bytes, so 79 commitments of 24 bytes fit (2026)
    // and the 80th starts a new one.
    if (size + kCommitBytes > kMaxSignedBytes || m.commitments.size() == kMaxCount) emit();
    m.commitments.push_back(c);
    size += kCommitBytes;
  }
  commitments_.clear();

  for (auto it = runs_.begin(); it != runs_.end();) {
    Run& run = it->second;
    // A run that saw no frames since the last flush is let go; a busy one keeps its
    // storage.
    if (run.hashes.empty()) {
      it = runs_.erase(it);
      continue;
    }
    // A run of 150 hashes from counter 1000 becomes entries at 1000, 1064 and 1128, with 64, 64
    // and 22 hashes.
    for (size_t at = 0; at < run.hashes.size(); at += kHashesPerChunk) {
      const size_t h = std::min(kHashesPerChunk, run.hashes.size() - at);
      const size_t grow = kEntryHeadBytes + 16 * h;
      // A full chunk takes 14 + 1024 bytes. After one, a 130-byte manifest stands at 1168, and a
      // second would reach 2206, so it goes into the next manifest.
      if (size + grow > kMaxSignedBytes || m.entries.size() == kMaxEntries) emit();
      m.entries.push_back(Entry{it->first,
                                run.first_ctr + at,
                                {run.hashes.begin() + ptrdiff_t(at), run.hashes.begin() + ptrdiff_t(at + h)}});
      size += grow;
    }
    run.hashes.clear();
    ++it;
  }
  if (!m.entries.empty() || !m.commitments.empty()) emit();
  return out;
}

}  // namespace qv_e2e::manifest
