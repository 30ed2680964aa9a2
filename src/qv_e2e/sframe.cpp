// The digest's one-call forms allocate a context per frame; the plain SHA-256 functions
// keep their state on the stack and still use the processor's SHA instructions.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "base/ct.hpp"
#include "qv_e2e/sframe.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>

namespace qv_e2e::sframe {
namespace {

using schedule::Kid;
using schedule::Secret32;

constexpr E2eError kReplayed{E2eError::Kind::Replayed, {}};

// Bytes needed for v (1 to 8).
size_t byte_len(uint64_t v) {
  // Zero still takes one byte. The bound of 8 is tested before the shift, since shifting a 64-bit
  // value by 64 is undefined.
  size_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

// Writes the header into at (room for kMaxHeaderBytes); returns its length.
size_t write_header(uint64_t kid, uint64_t ctr, uint8_t* at) {
  // Values below 8 sit in the config byte itself; larger ones set the top bit of their nibble and
  // store their length minus one. Kid 0x05021003 with ctr 300 gives k = 11 and c = 9, so the
  // header is B9 05 02 10 03 01 2C.
  const size_t kid_len = kid < 8 ? 0 : byte_len(kid);
  const size_t ctr_len = ctr < 8 ? 0 : byte_len(ctr);
  const uint8_t k = kid < 8 ? uint8_t(kid) : uint8_t(8 + kid_len - 1);
  const uint8_t c = ctr < 8 ? uint8_t(ctr) : uint8_t(8 + ctr_len - 1);
  size_t n = 0;
  at[n++] = uint8_t(k << 4 | c);
  for (size_t i = kid_len; i-- > 0;) at[n++] = uint8_t(kid >> (8 * i));
  for (size_t i = ctr_len; i-- > 0;) at[n++] = uint8_t(ctr >> (8 * i));
  return n;
}

// The nonce of a counter: the salt with BE32(ctr) XORed into its last 4 bytes.
std::array<uint8_t, 12> nonce_of(const schedule::Salt12& salt, uint64_t ctr) {
  std::array<uint8_t, 12> nonce;
  std::copy(salt.bytes().begin(), salt.bytes().end(), nonce.begin());
  // Only the low 32 bits of the counter enter the nonce. A slot key covers at most 512 consecutive
  // counters, so no two counters of one slot share a nonce.
  for (size_t i = 0; i < 4; ++i) nonce[8 + i] ^= uint8_t(ctr >> (8 * (3 - i)));
  return nonce;
}

const EVP_CIPHER* aes128gcm() {
  // The fetch happens once, and a null result is kept as well; set_key checks for it and reports
  // an error.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return cipher;
}

bool add_aad(EVP_CIPHER_CTX* ctx, ByteView aad) {
  if (aad.empty()) return true;
  int n = 0;
  // A null output pointer tells the cipher that the bytes are associated data. The size test
  // guards the cast to int.
  return aad.size() <= INT_MAX && EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())) == 1;
}

// Header and metadata as the associated data; short metadata (a relay or audio header)
// goes in one call with the header, which saves a pass through the cipher's dispatch.
bool add_aad(EVP_CIPHER_CTX* ctx, ByteView header, ByteView metadata) {
  uint8_t joined[kMaxHeaderBytes + 48];
  // The header is at most kMaxHeaderBytes, so the subtraction cannot wrap. GCM treats successive
  // associated data as one string, so both paths give the same tag.
  if (metadata.size() > sizeof joined - header.size()) {
    return add_aad(ctx, header) && add_aad(ctx, metadata);
  }
  std::copy(header.begin(), header.end(), joined);
  std::copy(metadata.begin(), metadata.end(), joined + header.size());
  return add_aad(ctx, {joined, header.size() + metadata.size()});
}

}  // namespace

bool class_accepted(uint8_t cls) {
  switch (cls) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8: return true;
    default: return false;
  }
}

// Counters per slot key as a power of two: 256 for classes 3 and 4, 512 for the others. Counter
// 1000 is in slot 3 with a shift of 8 and in slot 1 with a shift of 9. Sender and receiver must
// agree on this, because the slot number goes into the key.
unsigned slot_shift(uint8_t cls) { return cls == 3 || cls == 4 ? 8 : 9; }

void encode_header(uint64_t kid, uint64_t ctr, Bytes& out) {
  uint8_t buf[kMaxHeaderBytes];
  const size_t n = write_header(kid, ctr, buf);
  out.insert(out.end(), buf, buf + n);
}

// Reads the layout write_header produces and leaves h.len at the start of the sealed part. Only
// the minimal form is taken, so a kid and counter have exactly one header; frame_hash covers the
// two values rather than the header bytes and relies on no second spelling.
std::expected<Header, E2eError> parse_header(ByteView frame) {
  if (frame.empty()) return std::unexpected(E2eError::malformed("sframe empty"));
  const uint8_t config = frame[0];
  const bool x = config & 0x80;
  const size_t k = (config >> 4) & 0x7;
  const bool y = config & 0x08;
  const size_t c = config & 0x7;
  Header h;
  size_t pos = 1;
  // Reads n big-endian bytes that must be the minimal form of a value of 8 or more.
  auto read_long = [&](size_t n, uint64_t& v) -> std::expected<void, E2eError> {
    // pos never passes the end of the frame, so the subtraction cannot wrap: it starts at 1 in a
    // non-empty frame and moves only after this test.
    if (frame.size() - pos < n) return std::unexpected(E2eError::malformed("sframe header short"));
    v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | frame[pos + i];
    pos += n;
    // A value below 8 belonged in the config byte, and a leading zero byte makes the length differ
    // from byte_len.
    if (v < 8 || byte_len(v) != n) {
      return std::unexpected(E2eError::malformed("sframe header not minimal"));
    }
    return {};
  };
  if (x) {
    if (auto r = read_long(k + 1, h.kid); !r) return std::unexpected(r.error());
  } else {
    h.kid = k;
  }
  if (y) {
    if (auto r = read_long(c + 1, h.ctr); !r) return std::unexpected(r.error());
  } else {
    h.ctr = c;
  }
  h.len = pos;
  return h;
}

// Hashes the kid as 4 bytes and the counter as 8, both big-endian, then ciphertext and tag, and
// keeps the leading bytes that fit a FrameHash. The fixed widths keep the boundary between the
// fields unambiguous. Metadata is not covered. Sealing and opening both call this, so the two ends
// get equal hashes for the same frame.
FrameHash frame_hash(uint32_t kid, uint64_t ctr, ByteView sealed) {
  uint8_t prefix[12];
  for (size_t i = 0; i < 4; ++i) prefix[i] = uint8_t(kid >> (8 * (3 - i)));
  for (size_t i = 0; i < 8; ++i) prefix[4 + i] = uint8_t(ctr >> (8 * (7 - i)));
  SHA256_CTX sha;
  SHA256_Init(&sha);
  SHA256_Update(&sha, prefix, sizeof prefix);
  SHA256_Update(&sha, sealed.data(), sealed.size());
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &sha);
  FrameHash out;
  std::copy_n(digest, out.size(), out.begin());
  return out;
}

// ---- SlotCipher ----

void CipherCtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// The source loses its context to the move, so it must also stop counting as filled; otherwise a
// later seal would run on a null context.
SlotCipher::SlotCipher(SlotCipher&& other) noexcept
    : ctx_(std::move(other.ctx_)), salt_(other.salt_), slot_(other.slot_), filled_(other.filled_) {
  other.clear();
}

SlotCipher& SlotCipher::operator=(SlotCipher&& other) noexcept {
  // Without this test a self-move would clear the cipher's own key state.
  if (this != &other) {
    ctx_ = std::move(other.ctx_);
    salt_ = other.salt_;
    slot_ = other.slot_;
    filled_ = other.filled_;
    other.clear();
  }
  return *this;
}

// Any context stays allocated for the next set_key. Until then filled_ being false makes seal and
// open refuse.
void SlotCipher::clear() {
  filled_ = false;
  slot_ = 0;
  salt_ = schedule::Salt12{};
}

std::expected<void, E2eError> SlotCipher::set_key(const schedule::Key16& key, const schedule::Salt12& salt,
                                                  uint32_t slot) {
  // Cleared first, so a failure below leaves a cipher that refuses to work rather than one with a
  // new key and an old salt.
  filled_ = false;
  if (!ctx_) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    // The first initialisation only selects the algorithm. If it fails the context is dropped, so
    // the next call starts afresh instead of taking a half-built context for a ready one.
    if (!ctx_ || !aes128gcm() || EVP_CipherInit_ex(ctx_.get(), aes128gcm(), nullptr, nullptr, nullptr, 1) != 1) {
      ctx_.reset();
      return std::unexpected(E2eError::malformed("key"));
    }
  }
  // Re-keying an existing context keeps its allocations.
  if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key.bytes().data(), nullptr, 1) != 1) {
    return std::unexpected(E2eError::malformed("key"));
  }
  salt_ = salt;
  slot_ = slot;
  filled_ = true;
  return {};
}

std::expected<void, E2eError> SlotCipher::rekey(const schedule::Secret32& sender_base, uint32_t kid,
                                                uint32_t slot) {
  // The slot key is only the SFrame base key; the cipher runs on the key and salt derived from it.
  // Both locals wipe themselves on return.
  const schedule::Key16 base = schedule::slot_key(sender_base, slot);
  const schedule::KeySalt ks = schedule::derive_key_salt(kid, base.bytes());
  return set_key(ks.key, ks.salt, slot);
}

// Appends header, ciphertext and tag to out and returns the hash of the sealed part. Metadata is
// authenticated but not written, so the receiver must supply the same bytes. Neither metadata nor
// payload may point into out, as the resize can move its storage. The caller must never repeat a
// counter under one key; nothing here checks that.
std::expected<FrameHash, E2eError> SlotCipher::seal(uint64_t kid, uint64_t ctr, ByteView metadata,
                                                    ByteView payload, Bytes& out) {
  if (!filled_ || payload.size() > size_t(INT_MAX)) {
    return std::unexpected(E2eError::malformed("seal"));
  }
  uint8_t header[kMaxHeaderBytes];
  const size_t header_len = write_header(kid, ctr, header);
  const size_t start = out.size();
  out.resize(start + header_len + payload.size() + kTagBytes);
  uint8_t* frame = out.data() + start;
  std::copy_n(header, header_len, frame);
  uint8_t* ct = frame + header_len;

  EVP_CIPHER_CTX* ctx = ctx_.get();
  const auto nonce = nonce_of(salt_, ctr);
  int n = 0;
  int tail = 0;
  // Only the nonce is set, which keeps the key from set_key. Associated data must go in before the
  // payload, and the tag exists only after the final call.
  const bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) == 1 &&
                  add_aad(ctx, {header, header_len}, metadata) &&
                  (payload.empty() || EVP_CipherUpdate(ctx, ct, &n, payload.data(), int(payload.size())) == 1) &&
                  EVP_CipherFinal_ex(ctx, ct + n, &tail) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagBytes), ct + payload.size()) == 1;
  if (!ok) {
    // What was there before the call stays; the partial frame is wiped before the buffer shrinks,
    // because resize alone leaves the bytes in memory.
    OPENSSL_cleanse(frame, out.size() - start);
    out.resize(start);
    return std::unexpected(E2eError::malformed("seal"));
  }
  return frame_hash(uint32_t(kid), ctr, {ct, payload.size() + kTagBytes});
}

// Replaces the contents of plain, which must not overlap the inputs. Returns false alike for an
// unset key, a bad length and a failed tag. An empty payload is valid: sealed is then just the
// tag.
bool SlotCipher::open(ByteView header, uint64_t ctr, ByteView metadata, ByteView sealed, Bytes& plain) {
  if (!filled_ || sealed.size() < kTagBytes || sealed.size() > size_t(INT_MAX)) return false;
  const size_t ct_len = sealed.size() - kTagBytes;
  plain.resize(ct_len);
  EVP_CIPHER_CTX* ctx = ctx_.get();
  const auto nonce = nonce_of(salt_, ctr);
  int n = 0;
  int tail = 0;
  // The zero switches the context to decryption without a new key, as GCM uses the same AES key
  // schedule both ways. The expected tag has to be set before the final call, which does the
  // comparison.
  const bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
                  add_aad(ctx, header, metadata) &&
                  (ct_len == 0 || EVP_CipherUpdate(ctx, plain.data(), &n, sealed.data(), int(ct_len)) == 1) &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kTagBytes),
                                      const_cast<uint8_t*>(sealed.data() + ct_len)) == 1 &&
                  EVP_CipherFinal_ex(ctx, plain.data() + n, &tail) == 1;
  if (!ok) {
    // Unauthenticated plaintext never leaves.
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
  }
  return ok;
}

// ---- Encryptor ----

std::expected<Encryptor, E2eError> Encryptor::from_epoch(const schedule::EpochKeys& keys, uint32_t kid) {
  const Kid k{kid};
  if (!class_accepted(k.cls())) return std::unexpected(E2eError::malformed("kid class"));
  Encryptor e;
  e.kid_ = kid;
  // The sender base is kept rather than the class secret, so the encryptor can derive keys for
  // this one sender only. The epoch byte in kid is not compared with keys; the caller must pass a
  // matching pair, since receivers pick the epoch by that byte.
  e.sender_base_ = schedule::sender_base(keys.class_secret(k.cls()), k.leaf(), k.inst());
  e.slot_shift_ = slot_shift(k.cls());
  return e;
}

std::expected<Sealed, E2eError> Encryptor::seal(ByteView metadata, ByteView payload, Bytes& out) {
  if (next_ctr_ >= kCtrLimit) return std::unexpected(E2eError::rejected("ctr exhausted"));
  const uint64_t ctr = next_ctr_;
  const uint32_t slot = uint32_t(ctr >> slot_shift_);
  // Counters only rise, so a rekey happens on the first frame and then at each slot boundary: with
  // a shift of 9, at counters 512, 1024 and so on.
  if (!cipher_.filled() || cipher_.slot() != slot) {
    if (auto r = cipher_.rekey(sender_base_, kid_, slot); !r) return std::unexpected(r.error());
  }
  auto hash = cipher_.seal(kid_, ctr, metadata, payload, out);
  if (!hash) return std::unexpected(hash.error());
  // The counter advances only on success. A failed seal has wiped its output, so the next attempt
  // may take the same counter.
  ++next_ctr_;
  return Sealed{*hash, ctr, kid_};
}

// ---- EpochSlot, ReplayWindow ----

const schedule::Secret32& EpochSlot::class_secret(uint8_t cls) {
  // The cached secret lives in the epoch's own slot and goes away with it, so it cannot be used
  // for another epoch.
  auto& cached = class_cache[cls];
  if (!cached) cached = keys.class_secret(cls);
  return *cached;
}

// Only asks; mark records. Bit i of bits stands for counter highest - i. With highest 10, counter
// 7 is 3 behind and is refused if bit 3 is set. Counters too far behind to be tracked are refused
// as well, and kReplayBehind must stay below 128 for the shift to be defined.
bool ReplayWindow::refuses(uint64_t ctr, bool strictly_increasing) const {
  if (!initialised || ctr > highest) return false;
  if (strictly_increasing) return true;
  const uint64_t behind = highest - ctr;
  if (behind > kReplayBehind) return true;
  return (bits >> behind) & 1;
}

// Call only for a counter that refuses has let through and whose frame has authenticated; the last
// branch relies on its distance fitting the bitmap.
void ReplayWindow::mark(uint64_t ctr) {
  if (!initialised) {
    initialised = true;
    highest = ctr;
    bits = 1;
  } else if (ctr > highest) {
    const uint64_t ahead = ctr - highest;
    // Moves the seen counters back by the jump: highest 10 with bits 1 becomes 1001 in binary
    // after marking 13, so 10 stays refused while 11 and 12 can still arrive. A jump of 128 or
    // more leaves nothing to keep, and a shift that wide would be undefined.
    bits = ahead >= 128 ? 0 : bits << ahead;
    bits |= 1;
    highest = ctr;
  } else {
    bits |= static_cast<unsigned __int128>(1) << (highest - ctr);
  }
}

// ---- KeyRing ----

EpochSlot* KeyRing::slot_for(uint8_t epoch_byte) {
  for (EpochSlot& s : slots_) {
    if (uint8_t(s.keys.epoch) == epoch_byte) return &s;
  }
  return nullptr;
}

void KeyRing::drop_streams_of(uint8_t epoch_byte) {
  std::erase_if(streams_, [&](const auto& kv) { return Kid{kv.first}.epoch_byte() == epoch_byte; });
}

void KeyRing::set_epoch(schedule::EpochKeys keys, int64_t now_us) {
  // Starts the grace period of the epoch being replaced. One that is already retiring keeps its
  // earlier deadline, so later epochs do not extend it.
  for (EpochSlot& s : slots_) {
    if (!s.expiry_us) s.expiry_us = now_us + kEpochGraceUs;
  }
  const uint8_t byte = uint8_t(keys.epoch);
  if (auto it = std::find_if(slots_.begin(), slots_.end(),
                             [&](const EpochSlot& s) { return uint8_t(s.keys.epoch) == byte; });
      it != slots_.end()) {
    // The same epoch again keeps its streams' replay windows; any other epoch with this
    // byte had other keys, and streams keyed from them would fail every frame.
    const bool same =
        it->keys.epoch == keys.epoch && qv_base::same_bytes_ct(it->keys.secret.bytes(), keys.secret.bytes());
    slots_.erase(it);
    if (!same) {
      drop_streams_of(byte);
      scratch_ = RxStream{};
    }
  }
  // The new slot goes last and has no expiry, which marks it as current. Thus slots_ stays in
  // order of arrival, which expire needs to drop the oldest first.
  slots_.push_back(EpochSlot{std::move(keys), {}, std::nullopt});
  expire(now_us);
}

// Drops epochs whose deadline has been reached, then the oldest until two are left, then the
// streams whose epoch byte has no slot any more. open takes no clock, so a retired epoch keeps
// opening frames until this runs, directly or through set_epoch.
void KeyRing::expire(int64_t now_us) {
  const size_t before = slots_.size();
  std::erase_if(slots_, [&](const EpochSlot& s) { return s.expiry_us && *s.expiry_us <= now_us; });
  while (slots_.size() > 2) slots_.erase(slots_.begin());
  if (slots_.size() == before) return;
  std::erase_if(streams_, [&](const auto& kv) { return !slot_for(Kid{kv.first}.epoch_byte()); });
  // The candidate stream may hold keys of a dropped epoch; freeing its contexts wipes them.
  scratch_ = RxStream{};
}

void KeyRing::clear() {
  streams_.clear();
  slots_.clear();
  scratch_ = RxStream{};
}

std::vector<std::pair<uint64_t, schedule::Secret32>> KeyRing::class_secrets(uint8_t cls) {
  std::vector<EpochSlot*> order;
  for (EpochSlot& s : slots_) order.push_back(&s);
  // The current epoch comes first, then retiring ones from the highest number down. Pointers are
  // sorted so that slots_ keeps its order of arrival.
  std::sort(order.begin(), order.end(), [](const EpochSlot* a, const EpochSlot* b) {
    if (a->expiry_us.has_value() != b->expiry_us.has_value()) return !a->expiry_us.has_value();
    return a->keys.epoch > b->keys.epoch;
  });
  std::vector<std::pair<uint64_t, schedule::Secret32>> out;
  for (EpochSlot* s : order) out.emplace_back(s->keys.epoch, s->class_secret(cls));
  return out;
}

std::vector<uint64_t> KeyRing::epochs() const {
  std::vector<uint64_t> out;
  for (const EpochSlot& s : slots_) out.push_back(s.keys.epoch);
  return out;
}

// Checks go from cheap to costly: header, ranges, epoch, stream limit, replay, and only then
// decryption. Any refusal leaves the stream table and the replay windows as they were.
std::expected<Opened, E2eError> KeyRing::open(ByteView frame, ByteView metadata, Bytes& plain) {
  const auto header = parse_header(frame);
  if (!header) return std::unexpected(header.error());
  // The header format allows 64-bit kids, but the Kid layout uses 32; a plain cast would map a
  // larger one onto another stream.
  if (header->kid > UINT32_MAX) return std::unexpected(E2eError::malformed("kid range"));
  const Kid kid{uint32_t(header->kid)};
  if (!class_accepted(kid.cls())) return std::unexpected(E2eError::malformed("kid class"));
  const uint64_t ctr = header->ctr;
  if (ctr >= kCtrLimit) return std::unexpected(E2eError::malformed("ctr range"));
  const ByteView head = frame.first(header->len);
  const ByteView sealed = frame.subspan(header->len);
  if (sealed.size() < kTagBytes) return std::unexpected(E2eError::malformed("sframe short"));

  EpochSlot* slot = slot_for(kid.epoch_byte());
  if (!slot) return std::unexpected(E2eError::no_group());

  // A KID seen for the first time is tried on the scratch stream, which joins the table
  // only once the frame authenticates.
  const auto found = streams_.find(kid.value);
  const bool fresh = found == streams_.end();
  // The limit stops only new kids; streams already in the table go on.
  if (fresh && streams_.size() >= kMaxStreams) {
    return std::unexpected(E2eError::rejected("too many streams"));
  }
  RxStream& rx = fresh ? scratch_ : found->second;
  // An earlier frame that failed may have left its keys in the scratch stream, so everything tied
  // to the kid is set anew.
  if (fresh) {
    rx.window = {};
    rx.a.clear();
    rx.b.clear();
    rx.sender_base = schedule::sender_base(slot->class_secret(kid.cls()), kid.leaf(), kid.inst());
    rx.slot_shift = slot_shift(kid.cls());
    rx.cls = kid.cls();
  }

  // Class 8 must arrive in rising order; the others may be late within the window.
  if (rx.window.refuses(ctr, rx.cls == 8)) return std::unexpected(kReplayed);

  const uint32_t slot_no = uint32_t(ctr >> rx.slot_shift);
  SlotCipher* cipher = nullptr;
  // Two ciphers let frames reordered around a slot boundary open without a rekey each time. A
  // cipher that holds the slot is used, then an empty one, and otherwise the one with the lower
  // slot is replaced: with slots 4 and 5 held, a frame of slot 6 replaces 4.
  if (!rx.a.filled()) {
    cipher = rx.b.filled() && rx.b.slot() == slot_no ? &rx.b : &rx.a;
  } else if (rx.a.slot() == slot_no) {
    cipher = &rx.a;
  } else if (!rx.b.filled() || rx.b.slot() == slot_no) {
    cipher = &rx.b;
  } else {
    cipher = rx.a.slot() > rx.b.slot() ? &rx.b : &rx.a;
  }
  if (!cipher->filled() || cipher->slot() != slot_no) {
    if (auto r = cipher->rekey(rx.sender_base, kid.value, slot_no); !r) {
      return std::unexpected(r.error());
    }
  }

  const FrameHash hash = frame_hash(kid.value, ctr, sealed);
  if (!cipher->open(head, ctr, metadata, sealed, plain)) {
    return std::unexpected(E2eError::bad_signature("sframe tag"));
  }
  // Marked only after the tag has passed, so a forged counter cannot move the window. It must also
  // precede the move below: for a new kid rx is the scratch stream, and the table entry would
  // otherwise miss this counter.
  rx.window.mark(ctr);
  if (fresh) streams_.emplace(kid.value, std::move(scratch_));
  return Opened{plain, slot->keys.epoch, ctr, hash, kid.value};
}

void KeyRing::cap_stream(uint32_t kid, std::optional<uint64_t> signed_top) {
  const auto it = streams_.find(kid);
  if (it == streams_.end()) return;
  ReplayWindow& w = it->second.window;
  if (signed_top) {
    w.initialised = true;
    w.highest = *signed_top;
    // Marks every counter the bitmap covers as seen, so together with the distance limit only
    // counters above signed_top pass.
    w.bits = ~static_cast<unsigned __int128>(0);
  } else {
    w = {};
  }
}

// Repeats the sender's derivation for one counter and gives out only the slot key, which covers
// that counter's run of 256 or 512 and no other. Class secret and sender base are wiped on return.
// An unaccepted class gives nullopt.
std::optional<SlotKey> evidence_slot_key(const schedule::EpochKeys& keys, uint32_t kid, uint64_t ctr) {
  const Kid k{kid};
  if (!class_accepted(k.cls())) return std::nullopt;
  const uint32_t slot = uint32_t(ctr >> slot_shift(k.cls()));
  const Secret32 base = schedule::sender_base(keys.class_secret(k.cls()), k.leaf(), k.inst());
  return SlotKey{slot, schedule::slot_key(base, slot)};
}

}  // namespace qv_e2e::sframe
