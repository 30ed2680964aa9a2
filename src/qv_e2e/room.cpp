/*
 * Runs one device's side of an encrypted group session as a state machine whose calls return
 * messages instead of sending them. Service messages enter through on_ds and handle_ds; a commit
 * goes on to apply_commit and, once applied, to enter_epoch, which replaces keys, encryptors,
 * manifest builder and security code together. Our own commits take the same path: they are sent
 * first and take effect when the service delivers them back. Media passes through seal and open,
 * while flush_manifest signs the hashes of sent frames and handle_app verifies the manifests of
 * others. drop_group clears the epoch state, and tick fires the timers for retries, removals and
 * manifests.
 */
#include "qv_e2e/room.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "base/ct.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "qv_e2e/codes.hpp"
#include "qv_e2e/ds.hpp"

namespace qv_e2e::room {
namespace {

// Counted per thread, since a fault hook asks about the thread that faulted; a count rather than a
// flag keeps nested handlers right.
thread_local int g_peer_input_depth = 0;

// Raises the thread's peer-input count for the life of a handler.
struct PeerInputScope {
  PeerInputScope() { ++g_peer_input_depth; }
  ~PeerInputScope() {
    if (g_peer_input_depth > 0) --g_peer_input_depth;
  }
  PeerInputScope(const PeerInputScope&) = delete;
  PeerInputScope& operator=(const PeerInputScope&) = delete;
};

// Runs a handler of a peer's message; a fault raised inside gives nothing instead of
// ending the process, and leaves a line in the log so that it is not lost.
template <class F>
auto contain(F&& f) -> std::optional<decltype(f())> {
  // Declared outside the try block, so the count stays raised while an exception unwinds and while
  // the catch block logs it.
  PeerInputScope scope;
  try {
    return f();
  } catch (...) {
    qv_base::log::warn("QuorvelSession", "e2e: contained a panic on peer input");
    return std::nullopt;
  }
}

// T must be a plain object whose raw bytes may be overwritten. A failing generator ends the
// process rather than leave the value unfilled, and contain() cannot stop that, because
// std::terminate is not an exception.
template <class T>
void random_fill(T& out) {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&out), int(sizeof out)) != 1) std::terminate();
}

std::array<uint8_t, 32> sha256(ByteView in) {
  std::array<uint8_t, 32> d;
  SHA256(in.data(), in.size(), d.data());
  return d;
}

void append(Outs& to, Outs&& from) {
  for (auto& o : from) to.push_back(std::move(o));
}

bool contains(std::span<const uint32_t> v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

int peer_input_depth() { return g_peer_input_depth; }

std::string_view notice_text(Notice n) {
  switch (n) {
    case Notice::Impersonation:
      return "Somebody tried to insert audio as another member. That stream is muted for a moment.";
    case Notice::PeerAppError: return "An encryption error from one member's app: their stream is muted.";
    case Notice::Resync:
      return "Encryption check failed - the connection may be tampered with. Reconnecting encryption.";
    case Notice::Stopped: return "The relay is not behaving: encryption stopped for this session.";
    case Notice::InvalidKey:
      return "Somebody tried to join or change the room with an invalid key; it was refused.";
    case Notice::Removed: return "You were removed from the encrypted room.";
    case Notice::Ignored: return "An invalid message from the room was ignored; encryption restarted.";
  }
  // Reached when the value lies outside the enum; the switch has no default, so a compiler can
  // warn about a notice added without a text.
  return {};
}

std::expected<Room, Error> Room::make(Config config, group::DeviceKey device_key, std::string_view ticket) {
  // The member is built from the key and config before both are moved into the Room, which keeps
  // the key itself to sign manifests.
  auto member = group::Member::make(device_key, group::Identity{config.uid, config.device_id}, ticket,
                                    config.site_keys, config.app_version);
  if (!member) return std::unexpected(member.error());
  return Room(std::move(config), std::move(device_key), std::move(*member));
}

Room::Room(Config config, group::DeviceKey device_key, group::Member member)
    : config_(std::move(config)), device_key_(std::move(device_key)), member_(std::move(member)) {}
Room::Room(Room&&) noexcept = default;
Room& Room::operator=(Room&&) noexcept = default;
Room::~Room() = default;

void Room::push_ds(Outs& outs, uint8_t kind, uint64_t epoch, ByteView payload) {
  // Our own payloads stay within the limit; one that does not is not sent.
  auto bytes = ds::encode(kind, epoch, payload);
  if (bytes) outs.emplace_back(out::Ds{std::move(*bytes)});
}

// Returns a pointer into the member's roster, or null for an index no member holds. Use it at
// once: a commit or drop_group changes the roster beneath it.
const group::LeafInfo* Room::leaf(uint32_t index) const {
  for (const auto& l : member_.roster())
    if (l.index == index) return &l;
  return nullptr;
}

// The tag is the last 16 bytes of the group id. Without one, enter_epoch sets up no manifest
// builder and handle_app refuses manifests.
std::optional<std::array<uint8_t, 16>> Room::group_tag() const {
  const auto id = member_.group_id();
  if (id.size() < 16) return std::nullopt;
  std::array<uint8_t, 16> tag;
  std::copy(id.end() - 16, id.end(), tag.begin());
  return tag;
}

std::optional<group::StatementRef> Room::statement_ref() const {
  if (!statement_) return std::nullopt;
  return group::StatementRef{statement_->first, statement_->second};
}

// Keeps the ring, the verifier and the cached list on the same epochs. open() tests a frame's
// epoch byte against the cached list, so this must run after each change to the ring.
void Room::retain_epochs() {
  kept_epochs_ = ring_.epochs();
  verifier_.retain_epochs(kept_epochs_);
}

// ---- leaving, rejoining, starting ----

void Room::drop_group() {
  member_.reset();
  ring_.clear();
  kept_epochs_.clear();
  verifier_.reset();
  encryptors_.clear();  // each encryptor wipes its secret as it goes
  evidence_slots_.clear();
  outgoing_.reset();
  epoch_keys_.reset();
  pending_commit_us_.reset();
  status_ = "joining";
  code_.reset();
}

// Sends a join request at once and sets the time at which tick() repeats it if no epoch has been
// entered by then. The wait is the current backoff plus 0 to 699 ms of jitter: 500 ms at first,
// then 1 s, then 2 s, where it stays until enter_epoch resets it. The jitter spreads out devices
// that lost the group together.
Outs Room::schedule_rejoin(int64_t now_us) {
  uint32_t r = 0;
  random_fill(r);
  const int64_t jitter_us = int64_t(r % kJitterMs) * 1000;
  rejoin_due_us_ = now_us + rejoin_backoff_us_ + jitter_us;
  rejoin_backoff_us_ = std::min(2 * rejoin_backoff_us_, kMaxBackoffUs);
  Outs outs;
  push_ds(outs, kJoinRequest, 0, {});
  return outs;
}

// Used after a contained fault. The handler may have stopped halfway through a change, so the
// group state is discarded and joined afresh instead of being used further.
Outs Room::rejoin(int64_t now_us) {
  drop_group();
  Outs outs;
  outs.emplace_back(out::Notice{Notice::Ignored, {}});
  append(outs, schedule_rejoin(now_us));
  return outs;
}

// Creates the group when the service has none to offer. The group info is queued before the
// outputs of enter_epoch, so the service gets it ahead of our first peer messages.
Outs Room::start(int64_t now_us) {
  started_ = true;
  std::array<uint8_t, 16> random;
  random_fill(random);
  auto gi = member_.create(random, config_.room_cap);
  if (!gi) return {};
  Outs outs;
  push_ds(outs, kGroupInfo, 0, *gi);
  append(outs, enter_epoch(now_us));
  return outs;
}

// Compares our epoch with the service's. With ours at 7: a service at 9 gets a log request from 7,
// a service at 7 needs nothing, and a service at 5, or one that names no epoch, makes us drop the
// group and rejoin. A vote is answered first, with the hash of our group info, whatever the epochs
// are.
Outs Room::resume(std::optional<uint64_t> epoch, bool vote, int64_t now_us) {
  started_ = true;
  if (!member_.has_group()) return schedule_rejoin(now_us);
  const uint64_t ours = *member_.epoch();
  Outs outs;
  if (vote) {
    auto gi = member_.group_info();
    if (!gi) return {};
    push_ds(outs, kDigest, ours, sha256(*gi));
    return outs;
  }
  if (epoch && ours < *epoch) {
    push_ds(outs, kLogRequest, ours, {});
    return outs;
  }
  if (epoch && ours == *epoch) return {};
  drop_group();
  return schedule_rejoin(now_us);
}

// ---- the delivery service ----

Outs Room::on_ds(ByteView bytes, int64_t now_us) {
  const auto m = ds::decode(bytes);
  if (!m) return {};
  const Bytes payload(m->payload.begin(), m->payload.end());
  auto outs = contain([&] { return handle_ds(m->kind, m->epoch, payload, now_us); });
  // An empty optional means that the handler threw; a message that was merely refused comes back
  // as an ordinary, possibly empty, list.
  if (!outs) return rejoin(now_us);
  return std::move(*outs);
}

Outs Room::handle_ds(uint8_t kind, uint64_t epoch, ByteView payload, int64_t now_us) {
#ifdef QV_TEST_SEAMS
  if (fault_next_for_testing) {
    fault_next_for_testing = false;
    throw std::runtime_error("fault for testing");
  }
#endif
  // Both values are taken before the switch changes anything. Without a group ours is 0, which is
  // also a real epoch, so it means something only together with grouped.
  const bool grouped = member_.has_group();
  const uint64_t ours = grouped ? *member_.epoch() : 0;
  Outs outs;
  switch (kind) {
    case kDsCommit: return apply_commit(epoch, payload, now_us);
    case kJoinAnswer: {
      if (grouped) return {};
      if (payload.empty()) return start(now_us);
      // join() yields our external commit. The epoch is not entered here: that happens in
      // apply_commit when the service delivers the commit back.
      auto commit = member_.join(payload);
      if (commit) {
        push_ds(outs, kCommit, epoch, *commit);
      } else {
        push_ds(outs, kJoinFailed, epoch, {});
        outs.emplace_back(out::Notice{Notice::InvalidKey, "group info"});
      }
      return outs;
    }
    case kLog: {
      const auto entries = ds::decode_log(payload);
      if (!entries) return {};
      // Group and epoch are read again for each entry, because the one before may have advanced or
      // ended the group. At epoch 5, a log of 4, 5 and 6 skips 4, applies 5 to reach 6, then
      // applies 6.
      for (const auto& e : *entries) {
        if (member_.has_group() && *member_.epoch() == e.epoch)
          append(outs, apply_commit(e.epoch, e.message, now_us));
      }
      return outs;
    }
    // Our commit lost, so it is discarded. Without a group it was a join, and tick() asks again
    // after the backoff; in a group that has fallen behind, the log supplies the commits we lack.
    case kCommitRefused:
      member_.drop_pending();
      pending_commit_us_.reset();
      if (!grouped) {
        rejoin_due_us_ = now_us + rejoin_backoff_us_;
      } else if (ours < epoch) {
        push_ds(outs, kLogRequest, ours, {});
      }
      return outs;
    case kRollback:
      // The service withdraws the commit made in the named epoch. Only a group exactly one step
      // past it has applied that commit: a rollback of 6 affects us at 7 and nothing else. The old
      // epoch cannot be restored, so we join again.
      if (grouped && ours == epoch + 1) {
        drop_group();
        return schedule_rejoin(now_us);
      }
      return {};
    case kGroupInfoRequest:
      // Group info describes one epoch, so a request for another gets no answer. The digest below
      // goes out under our own epoch instead.
      if (grouped && ours == epoch) {
        if (auto gi = member_.group_info()) push_ds(outs, kGroupInfo, epoch, *gi);
      }
      return outs;
    case kDigestRequest:
      if (grouped) {
        if (auto gi = member_.group_info()) push_ds(outs, kDigest, ours, sha256(*gi));
      }
      return outs;
    case kStatement: {
      const std::string_view text = qv_base::as_text(payload);
      if (!qv_base::valid_utf8(text)) return {};
      return on_statement(text, now_us);
    }
    case kReset: drop_group(); return schedule_rejoin(now_us);
    default: return {};  // our own kinds, echoed: nothing to do
  }
}

// ---- commits and epochs ----

Outs Room::apply_commit(uint64_t epoch, ByteView commit, int64_t now_us) {
  Outs outs;
  // Must come before handle(), which is where the earlier crash happened. The group stays at its
  // epoch and the service learns why from the complaint.
  if (crash_check_ && qv_base::same_bytes_ct(*crash_check_, guard::check_of(commit))) {
    push_ds(outs, kComplaint, epoch, qv_base::as_bytes("crashed us before"));
    return outs;
  }
  const bool grouped_before = member_.has_group();
  // Read before handle(), which moves the member to the next epoch on success; the error path
  // needs the epoch at which the commit arrived.
  const uint64_t ours_before = grouped_before ? *member_.epoch() : 0;
  // A fault that kills the process leaves the breadcrumb behind (a contained one too).
  if (breadcrumb_) breadcrumb_->enter(config_.sid, epoch, 0, commit);
  auto applied = member_.handle(commit);
  if (breadcrumb_) breadcrumb_->leave();
  if (!applied) {
    const Error& e = applied.error();
    if (e.kind == Error::Kind::NotJoined || e.room_code() == 3) return {};
    // A commit for another epoch than ours is expected to fail, so it draws no complaint and no
    // notice; a failure in our own epoch draws both.
    if (!grouped_before || ours_before != epoch) return {};
    // Errors with room codes up to 2 are reported in their own words; the others become a plain
    // "invalid".
    const bool plain = e.room_code() <= 2;
    push_ds(outs, kComplaint, epoch, qv_base::as_bytes(plain ? e.text : std::string_view("invalid")));
    outs.emplace_back(out::Notice{Notice::InvalidKey, std::string(plain ? e.text : "invalid commit")});
    return outs;
  }
  // Our own leaf was removed. No rejoin is scheduled here, so the room stays without a group until
  // a later call from the service side moves it.
  if (applied->kind == group::Applied::Kind::Removed) {
    drop_group();
    outs.emplace_back(out::Notice{Notice::Removed, {}});
    return outs;
  }
  pending_commit_us_.reset();
  const bool own = applied->kind == group::Applied::Kind::Own;
  // A ticket taken in by on_ticket reaches the member with our next applied commit, be it the
  // refresh itself or a commit that was already under way when the ticket came.
  if (own && pending_ticket_) {
    member_.set_ticket(std::move(*pending_ticket_));
    pending_ticket_.reset();
  }
  // The committer alone publishes the new group info and reports the removals, so the service does
  // not get them once from each member. Both carry the new epoch.
  if (own) {
    const uint64_t now_epoch = *member_.epoch();
    if (auto gi = member_.group_info()) push_ds(outs, kGroupInfo, now_epoch, *gi);
    for (const auto& r : applied->transition.removed) outs.emplace_back(out::Removed{r.uid, now_epoch});
  }
  append(outs, enter_epoch(now_us));
  // Runs after the epoch change, so that it judges the new roster and starts the absence clock of
  // members who have just joined.
  presence_removals(now_us);
  return outs;
}

// Switches everything that depends on the epoch in one go, and does nothing if the exporter gives
// no secret. The order matters: the old manifest goes out first, then the keys are replaced, then
// the epoch is announced, and last the held frames are released, when open() can accept them.
Outs Room::enter_epoch(int64_t now_us) {
  if (!member_.has_group()) return {};
  const uint64_t e = *member_.epoch();
  auto secret = member_.exporter();
  if (!secret) return {};
  // outgoing_ still holds the hashes of frames sent in the old epoch and is replaced further down.
  // Flushing now gets them signed under their own epoch number; later they would be lost.
  Outs outs = flush_manifest();
  schedule::EpochKeys keys{schedule::Secret32(std::span<const uint8_t, 32>(*secret)), e};
  // The exported bytes now live in keys, so this copy is wiped. The ring is given keys before they
  // are moved into epoch_keys_.
  schedule::wipe(secret->data(), secret->size());
  ring_.set_epoch(keys, now_us);
  epoch_keys_ = std::move(keys);
  retain_epochs();
  // The encryptors hold keys of the old epoch. With the map empty, seal() builds new ones on
  // demand, and instance numbers start again at 1 because they count within an epoch.
  encryptors_.clear();
  evidence_slots_.clear();
  instance_ = 1;
  if (const auto tag = group_tag()) {
    outgoing_.emplace(Outgoing{e, manifest::Builder(config_.sid, *tag)});
    if (config_.door && !evidence_) evidence_.emplace(config_.sid, *tag);
  }
  if (auto auth = member_.epoch_authenticator()) {
    std::string code = codes::security_code(*auth);
    schedule::wipe(auth->data(), auth->size());
    // The old code stays visible for a while, so that members comparing codes during a change can
    // still match. After drop_group there is no old code to keep.
    if (code_) previous_code_ = std::pair{std::move(*code_), now_us};
    code_ = std::move(code);
  }
  status_ = "encrypted";
  rejoin_due_us_.reset();
  rejoin_backoff_us_ = kFirstBackoffUs;
  append(outs, announce_epoch(now_us));
  outs.emplace_back(out::Epoch{e});

  // Frames that came ahead of their commit are sorted by the epoch byte in bits 24 to 31 of the
  // KID. On entering epoch 258 the low byte is 2, so KIDs beginning with byte 2 are released,
  // after the out::Epoch output. Others wait on, and those older than kHoldUs are dropped.
  std::deque<Held> keep;
  while (!held_.empty()) {
    Held h = std::move(held_.front());
    held_.pop_front();
    if (now_us - h.arrived_us > kHoldUs) continue;
    const auto header = sframe::parse_header(h.frame);
    if (header && header->kid < sframe::kCtrLimit && uint8_t(header->kid >> 24) == uint8_t(e)) {
      outs.emplace_back(out::Frame{h.uid, std::move(h.aad), std::move(h.frame), h.cls});
    } else {
      keep.push_back(std::move(h));
    }
  }
  held_ = std::move(keep);
  return outs;
}

// Empties the builder into signed manifests, each sent as its own message behind a type byte. One
// that cannot be sealed or is too long is left out without stopping the rest.
Outs Room::flush_manifest() {
  Outs outs;
  if (!member_.has_group() || !outgoing_) return outs;
  const auto manifests = outgoing_->builder.flush(outgoing_->epoch, *member_.own_leaf(), device_key_);
  for (const auto& m : manifests) {
    Bytes inner;
    inner.reserve(m.size() + 1);
    inner.push_back(kManifest);
    qv_base::put_bytes(inner, m);
    if (auto p = send_app(0, inner)) outs.emplace_back(std::move(*p));
  }
  return outs;
}

// Sends what handle_app compares: type byte, epoch in 8 big-endian bytes, 16 bytes of
// authenticator hash and 16 of roster hash, 41 in all. Keep both sides in step if the layout
// changes.
Outs Room::announce_epoch(int64_t now_us) {
  // Set even when nothing can be sent, so tick() tries again after the normal interval and not on
  // each call.
  last_epoch_check_us_ = now_us;
  if (!member_.has_group()) return {};
  auto auth = member_.epoch_authenticator();
  if (!auth) return {};
  Bytes inner;
  inner.push_back(kEpochCheck);
  qv_base::put_be<uint64_t>(inner, *member_.epoch());
  const auto hash = codes::epoch_auth_hash(*auth);
  schedule::wipe(auth->data(), auth->size());
  qv_base::put_bytes(inner, hash);
  const auto roster = group::roster_hash(member_.roster());
  qv_base::put_bytes(inner, ByteView(roster).first(16));
  Outs outs;
  if (auto p = send_app(0, inner)) outs.emplace_back(std::move(*p));
  return outs;
}

// Counts failed epoch checks in a sliding window. Failures at 0 s and 599 s are both in it, so the
// second stops the room; at 0 s and 600 s the first has just expired and the room rejoins.
Outs Room::resync(int64_t now_us) {
  while (!resyncs_us_.empty() && now_us - resyncs_us_.front() >= kResyncWindowUs) resyncs_us_.pop_front();
  resyncs_us_.push_back(now_us);
  Outs outs;
  outs.emplace_back(out::Notice{Notice::Resync, {}});
  drop_group();
  if (resyncs_us_.size() > 1) {
    // Must follow drop_group, which sets "joining". While it reads "stopped", tick() returns at
    // once and sends no join request.
    status_ = "stopped";
    outs.emplace_back(out::Notice{Notice::Stopped, {}});
  } else {
    append(outs, schedule_rejoin(now_us));
  }
  return outs;
}

// ---- application messages between members ----

std::optional<out::Peers> Room::send_app(uint32_t prefix, ByteView inner) {
  auto sealed = member_.seal_app(inner);
  if (!sealed) return std::nullopt;
  // The limit covers the clear prefix as well, so a sealed message of 4092 bytes still fits and
  // one of 4093 does not.
  if (sealed->size() + 4 > kMaxPeerMessageBytes) return std::nullopt;
  Bytes payload;
  payload.reserve(4 + sealed->size());
  qv_base::put_be<uint32_t>(payload, prefix);
  qv_base::put_bytes(payload, *sealed);
  return out::Peers{std::move(payload)};
}

// Moves the first four bytes into the clear prefix and seals the rest behind a type byte. Ten
// bytes of data give a 4-byte prefix and an inner message of 1 + 6 = 7 bytes, hence the size minus
// 3.
std::optional<out::Peers> Room::seal_appdata(ByteView data) {
  if (data.size() < 4) return std::nullopt;
  const uint32_t prefix = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
  Bytes inner;
  inner.reserve(data.size() - 3);
  inner.push_back(kAppData);
  qv_base::put_bytes(inner, data.subspan(4));
  return send_app(prefix, inner);
}

Outs Room::on_app(ByteView message, int64_t now_us) {
  // Four prefix bytes and at least one message byte are needed for the split below.
  if (!member_.has_group() || message.size() < 5) return {};
  auto r = contain([&] { return handle_app(message.first(4), message.subspan(4), now_us); });
  // Only a thrown fault costs us the group. An error that handle_app returns, such as a message
  // that does not open or a bad manifest, is dropped quietly, so a peer's bad message does not
  // force a rejoin.
  if (!r) return rejoin(now_us);
  if (!*r) return {};
  return std::move(**r);
}

std::expected<Outs, Error> Room::handle_app(ByteView prefix, ByteView message, int64_t now_us) {
#ifdef QV_TEST_SEAMS
  if (fault_next_for_testing) {
    fault_next_for_testing = false;
    throw std::runtime_error("fault for testing");
  }
#endif
  auto opened = member_.open_app(message);
  if (!opened) return std::unexpected(opened.error());
  const group::LeafInfo* sender = leaf(opened->sender);
  if (!sender) return std::unexpected(Error::no_group());
  const ByteView data = opened->data;
  if (data.empty()) return Outs{};
  Outs outs;
  switch (data[0]) {
    case kManifest: {
      auto m = manifest::Manifest::verify(data.subspan(1), sender->key);
      if (!m) return std::unexpected(m.error());
      const auto tag = group_tag();
      // A valid signature proves who signed, not for which room. Matching leaf, session and group
      // tag keeps a genuine manifest from another session, or one relayed by another leaf, from
      // counting here.
      if (m->leaf != sender->index || m->sid != config_.sid || !tag || *tag != m->group_tag)
        return std::unexpected(Error::rejected("manifest context"));
      // The evidence ring gets the signed bytes as they came, not the parsed form; manifests from
      // our own uid are left out.
      if (evidence_ && sender->uid != config_.uid) evidence_->manifest(sender->index, data.subspan(1), now_us);
      for (const auto& e : verifier_.on_manifest(*m, now_us)) outs.emplace_back(verifier_event(e));
      return outs;
    }
    case kEpochCheck: {
      // Members change epoch at slightly different times, so a check for another epoch says
      // nothing about tampering and is passed over.
      if (data.size() != 41 || *member_.epoch() != qv_base::LeReader(data.subspan(1)).get_be<uint64_t>())
        return outs;
      auto auth = member_.epoch_authenticator();
      if (!auth) return std::unexpected(auth.error());
      const auto hash = codes::epoch_auth_hash(*auth);
      schedule::wipe(auth->data(), auth->size());
      const auto roster = group::roster_hash(member_.roster());
      const bool same = qv_base::same_bytes_ct(hash, data.subspan(9, 16)) &&
                        qv_base::same_bytes_ct(ByteView(roster).first(16), data.subspan(25, 16));
      if (same) return outs;
      return resync(now_us);
    }
    case kRecording:
      // Exactly one value byte is expected, and only 1 means on; any other value turns the mark
      // off.
      if (data.size() == 2) recording_[sender->uid] = data[1] == 1;
      return outs;
    case kAppData: {
      // The data's first four bytes (for captions, the recipient) travel as the clear
      // prefix; what arrives is what was sent. Their signature covers them.
      Bytes app(prefix.begin(), prefix.end());
      qv_base::put_bytes(app, data.subspan(1));
      outs.emplace_back(out::App{std::move(app), sender->uid});
      return outs;
    }
    default: return outs;
  }
}

// Turns a verifier event into a notice and, unless the event is two hashes for one counter, also
// limits the stream in the ring. Callers therefore need it even when they have no use for the
// notice. The uid reads 0 if the leaf has left the roster.
out::Notice Room::verifier_event(const manifest::Event& e) {
  const group::LeafInfo* l = leaf(e.leaf);
  const std::string uid = std::to_string(l ? l->uid : 0);
  if (e.kind == manifest::Event::kTwoHashes) return out::Notice{Notice::PeerAppError, uid};
  // Frames beyond what the sender signed can no longer be played: the stream's window
  // stops at the last signed counter (or starts over when nothing is signed).
  ring_.cap_stream(e.kid, verifier_.signed_top(e.kid));
  return out::Notice{Notice::Impersonation, uid};
}

// ---- media frames ----

bool Room::seal(uint8_t cls, ByteView aad, ByteView payload, Bytes& out) {
  if (!epoch_keys_ || !member_.has_group()) return false;
  auto it = encryptors_.find(cls);
  // Each class gets its encryptor on its first frame in the epoch, under a KID made of epoch byte,
  // own leaf, class and instance number.
  if (it == encryptors_.end()) {
    const uint16_t n = instance_;
    if (n > kMaxInstance) return false;
    const uint32_t own = *member_.own_leaf();
    // The leaf has one byte in the KID; a larger index would be cut short and name another
    // member's leaf.
    if (own > 255) return false;
    // The number is used up before the encryptor is built, so a failure skips it rather than risk
    // handing it out twice.
    instance_ = uint16_t(n + 1);
    const auto kid = schedule::Kid::make(uint8_t(epoch_keys_->epoch), uint8_t(own), cls, n);
    auto enc = sframe::Encryptor::from_epoch(*epoch_keys_, kid.value);
    if (!enc) return false;
    it = encryptors_.emplace(cls, std::move(*enc)).first;
  }
  auto sealed = it->second.seal(aad, payload, out);
  if (!sealed) return false;
  // Counters that agree above the class's shift share a slot. The map remembers the last slot per
  // KID, so a change of slot is noticed on its first frame.
  const uint32_t slot = uint32_t(sealed->ctr >> sframe::slot_shift(cls));
  bool new_slot = false;
  if (auto s = evidence_slots_.find(sealed->kid); s == evidence_slots_.end() || s->second != slot) {
    evidence_slots_[sealed->kid] = slot;
    new_slot = true;
  }
  if (outgoing_) {
    outgoing_->builder.push(sealed->kid, sealed->ctr, sealed->hash);
    if (new_slot) {
      if (const auto key = sframe::evidence_slot_key(*epoch_keys_, sealed->kid, sealed->ctr)) {
        // The manifest carries a commitment to the slot's key, not the key, which ties us to it
        // before anyone is shown it.
        outgoing_->builder.add_commitment({sealed->kid, key->slot, schedule::key_commitment(key->key.bytes())});
      }
    }
  }
  return true;
}

std::expected<ByteView, Error> Room::open(uint8_t cls, std::optional<uint64_t> sender_uid, ByteView aad,
                                          ByteView frame, int64_t now_us, Bytes& plain) {
  // Cheap checks on the clear header come first and decryption after them. The header is still
  // unproven at this point, so it selects a key and a sender but is not believed until ring_.open
  // succeeds.
  const sframe::Header header = QV_TRY(sframe::parse_header(frame));
  // Tested before the KID is narrowed to 32 bits, where a larger value would lose its upper bits
  // and pass as a different KID.
  if (header.kid >= sframe::kCtrLimit) return std::unexpected(Error::malformed("kid range"));
  const schedule::Kid kid{uint32_t(header.kid)};
  if (!sframe::class_accepted(kid.cls()) || kid.cls() != cls)
    return std::unexpected(Error::rejected("class does not match the stream kind"));
  const uint8_t g = kid.epoch_byte();
  if (std::none_of(kept_epochs_.begin(), kept_epochs_.end(), [&](uint64_t e) { return uint8_t(e) == g; })) {
    // The epoch byte wraps: at epoch 255 the next is 256, whose byte is 0, and the cast of the sum
    // gives just that. The cap bounds the memory that unauthenticated frames can take up; beyond
    // it a frame gets the same error without being held.
    if (member_.has_group() && g == uint8_t(*member_.epoch() + 1) && held_.size() < kMaxHeldFrames) {
      held_.push_back(
          Held{sender_uid, Bytes(aad.begin(), aad.end()), Bytes(frame.begin(), frame.end()), cls, now_us});
    }
    return std::unexpected(Error::no_group());
  }
  const group::LeafInfo* sender = leaf(kid.leaf());
  if (!sender) return std::unexpected(Error::rejected("unknown or own leaf"));
  // The relay's claim and the KID must name the same member, or one member's audio could be shown
  // as another's.
  if (sender_uid && *sender_uid != sender->uid)
    return std::unexpected(Error::rejected("frame names another member's leaf"));
  // We do not play our own frames, so one that comes back under our leaf is refused.
  if (member_.own_leaf() == kid.leaf()) return std::unexpected(Error::rejected("unknown or own leaf"));
  const sframe::Opened opened = QV_TRY(ring_.open(frame, aad, plain));
  const auto verdict = verifier_.on_frame(opened.kid, opened.ctr, opened.hash, now_us);
  // Called for its effect on the ring's window; this method returns no outputs.
  if (verdict.event) (void)verifier_event(*verdict.event);
  // Held before the verdict is tested, so a refused frame is kept as evidence too. The slot keys
  // come from the current epoch's secret, hence the epoch test.
  if (evidence_ && epoch_keys_ && opened.epoch == epoch_keys_->epoch)
    evidence_->hold(opened.kid, opened.ctr, aad, frame, *epoch_keys_, now_us);
  // The frame has been decrypted by now, so plain may hold its contents although an error is
  // returned. Callers must use only the returned view.
  if (verdict.verdict != manifest::Verdict::Ok)
    return std::unexpected(Error::rejected("stream muted: not verified"));
  return opened.plaintext;
}

// ---- upkeep ----

Outs Room::tick(int64_t now_us) {
  if (status_ == "stopped") return {};
  Outs outs;
  if (!last_flush_us_ || now_us - *last_flush_us_ >= kFlushUs) {
    last_flush_us_ = now_us;
    append(outs, flush_manifest());
  }
  // Whole seconds are compared: 4,999,999 us divides to 4 and waits, 5,000,000 us gives 5 and
  // announces.
  if (member_.has_group() && (!last_epoch_check_us_ || (now_us - *last_epoch_check_us_) / 1'000'000 >= 5))
    append(outs, announce_epoch(now_us));
  for (const auto& e : verifier_.tick(now_us)) outs.emplace_back(verifier_event(e));
  ring_.expire(now_us);
  if (evidence_) evidence_->expire(now_us);
  // expire() may have dropped an old epoch; the verifier and the list that open() reads have to
  // follow.
  if (ring_.epochs() != kept_epochs_) retain_epochs();
  // A commit the service neither delivered nor refused is given up here. Otherwise has_pending()
  // would block removals and ticket refreshes.
  if (pending_commit_us_ && now_us - *pending_commit_us_ > kPendingCommitUs) {
    member_.drop_pending();
    pending_commit_us_.reset();
  }
  // Planning and acting fall in different ticks: a due time is set first, and the commit is made
  // once it has passed, giving a lower leaf time to go ahead of us.
  if (!removal_due_us_) {
    presence_removals(now_us);
  } else if (now_us >= *removal_due_us_) {
    removal_due_us_.reset();
    removal_commit(now_us, outs);
  }
  if (started_ && !member_.has_group() && rejoin_due_us_ && now_us >= *rejoin_due_us_)
    append(outs, schedule_rejoin(now_us));
  if (previous_code_ && now_us - previous_code_->second > kPreviousCodeUs) previous_code_.reset();
  std::erase_if(held_, [&](const Held& h) { return now_us - h.arrived_us > kHoldUs; });
  return outs;
}

// A leaf counts as absent when its uid is off the presence list and was last seen at least
// kAbsentUs ago: seen at 10 s, absent from 30 s. A uid with no recorded time does not count yet,
// and neither do other devices of our own uid.
std::vector<uint32_t> Room::absent_leaves(int64_t now_us) const {
  std::vector<uint32_t> out;
  const auto own = member_.own_leaf();
  for (const auto& l : member_.roster()) {
    if (l.index == own || l.uid == config_.uid || present_.contains(l.uid)) continue;
    const auto seen = last_seen_us_.find(l.uid);
    if (seen != last_seen_us_.end() && now_us - seen->second >= kAbsentUs) out.push_back(l.index);
  }
  return out;
}

// Plans a removal without making it. Members wait according to their rank among the leaves that
// stay, so that normally just one commits: with 0, 2 and 5 staying, leaf 0 waits 200 ms, leaf 2
// waits 1300 ms and leaf 5 waits 1600 ms. A plan already running is left alone.
void Room::presence_removals(int64_t now_us) {
  if (!member_.has_group() || removal_due_us_) return;
  // Starts the clock for uids not seen before and leaves known times untouched, so a member the
  // relay has never listed still becomes absent in time.
  for (const auto& l : member_.roster()) last_seen_us_.try_emplace(l.uid, now_us);
  std::vector<uint32_t> remove = member_.removable(statement_ref()).leaves;
  for (uint32_t l : absent_leaves(now_us)) remove.push_back(l);
  if (remove.empty()) return;
  std::vector<uint32_t> stayers;
  for (const auto& l : member_.roster())
    if (!contains(remove, l.index)) stayers.push_back(l.index);
  std::sort(stayers.begin(), stayers.end());
  const auto pos = std::find(stayers.begin(), stayers.end(), *member_.own_leaf());
  int64_t delay_ms = 200;
  if (pos != stayers.end() && pos != stayers.begin()) delay_ms = 1000 + 300 * int64_t(pos - stayers.begin());
  removal_due_us_ = now_us + delay_ms * 1000;
}

// Works out the lists anew, since another member may have done the removal while we waited; then
// nothing is left and no commit is made.
void Room::removal_commit(int64_t now_us, Outs& outs) {
  if (member_.has_pending() || !member_.has_group()) return;
  group::Removable listed = member_.removable(statement_ref());
  const uint32_t own = *member_.own_leaf();
  // Members accept a removal for absence only from the lowest leaf that stays, so the
  // absent leaves do not count when the committer is chosen: an absent creator at leaf 0
  // is removed by the next leaf up.
  std::vector<uint32_t> absent;
  for (uint32_t l : absent_leaves(now_us))
    if (!contains(listed.leaves, l)) absent.push_back(l);
  std::sort(absent.begin(), absent.end());
  std::optional<uint32_t> committer;
  for (const auto& l : member_.roster())
    if (!contains(listed.leaves, l.index) && !contains(absent, l.index) && (!committer || l.index < *committer))
      committer = l.index;
  std::vector<uint32_t> presence;
  if (committer == own) {
    const uint32_t done = member_.pr();
    // The smaller of two remainders: what is left of kMaxAbsenceRemovals, and what the listed
    // leaves leave of 4. With 1 done and 2 listed that is min(3, 2) = 2. The comparisons keep the
    // unsigned subtractions from wrapping.
    const size_t room_left = std::min<size_t>(done >= kMaxAbsenceRemovals ? 0 : kMaxAbsenceRemovals - done,
                                              listed.leaves.size() >= 4 ? 0 : 4 - listed.leaves.size());
    presence.assign(absent.begin(), absent.begin() + ptrdiff_t(std::min(room_left, absent.size())));
    // An absent leaf below ours that the cap leaves in place would be the lowest that
    // stays, and the others would refuse the commit.
    if (presence.size() < absent.size() && absent[presence.size()] < own) presence.clear();
  }
  if (listed.leaves.empty() && presence.empty()) return;
  const uint64_t ours = *member_.epoch();
  listed.ad.pres = presence;
  auto commit = member_.commit_remove(listed.leaves, listed.ad);
  if (!commit) return;
  pending_commit_us_ = now_us;
  push_ds(outs, kCommit, ours, *commit);
}

void Room::set_present(std::span<const uint64_t> uids, int64_t now_us) {
  present_ = std::set<uint64_t>(uids.begin(), uids.end());
  // Uids missing from the list keep their old time, which is how their absence starts to run.
  for (uint64_t u : uids) last_seen_us_[u] = now_us;
  presence_removals(now_us);
}

Outs Room::on_statement(std::string_view text, int64_t now_us) {
  auto st = signed_::Statement::verify(config_.site_keys, text);
  if (!st || st->sid != config_.sid) return {};
  // Only a strictly newer statement replaces the current one, so a replayed or repeated one cannot
  // bring back an older list.
  if (statement_ && st->ts <= statement_->second.ts) return {};
  statement_.emplace(std::string(text), std::move(*st));
  presence_removals(now_us);
  return {};
}

// Without a group the ticket goes straight to the member for the next join. With a commit pending
// it waits, and otherwise a refresh commit carries it to the others.
Outs Room::on_ticket(std::string_view text, int64_t now_us) {
  if (!member_.has_group()) {
    member_.set_ticket(std::string(text));
    return {};
  }
  if (member_.has_pending()) {
    pending_ticket_ = std::string(text);
    return {};
  }
  const uint64_t ours = *member_.epoch();
  auto commit = member_.commit_refresh(text);
  if (!commit) return {};
  pending_ticket_ = std::string(text);
  pending_commit_us_ = now_us;
  Outs outs;
  push_ds(outs, kCommit, ours, *commit);
  return outs;
}

// ---- the view ----

Status Room::status(int64_t now_us) const {
  Status s;
  s.in_group = member_.has_group();
  s.epoch = member_.epoch().value_or(0);
  std::map<uint64_t, Status::MemberEntry> members;
  for (const auto& l : member_.roster()) {
    // The first leaf of a uid supplies the entry's app and ticket; further leaves only raise the
    // count. The map yields the members in uid order.
    auto [it, fresh] = members.try_emplace(l.uid, Status::MemberEntry{l.uid, 0, l.app, l.t});
    it->second.leaves += 1;
  }
  for (auto& [uid, m] : members) s.members.push_back(std::move(m));
  std::set<uint64_t> forged, unverified;
  // A uid with several streams may land in both lists. Streams whose leaf has left the roster are
  // skipped.
  for (const auto& [kid, verdict] : verifier_.flagged_streams(now_us)) {
    const group::LeafInfo* l = leaf(schedule::Kid{kid}.leaf());
    if (!l) continue;
    (verdict == manifest::Verdict::Forged ? forged : unverified).insert(l->uid);
  }
  s.forged.assign(forged.begin(), forged.end());
  s.unverified.assign(unverified.begin(), unverified.end());
  for (uint64_t u : present_)
    if (!members.contains(u)) s.waiting.push_back(u);
  for (const auto& [uid, on] : recording_)
    if (on && members.contains(uid)) s.recording.push_back(uid);
  s.code = code_;
  if (previous_code_) s.previous_code = previous_code_->first;
  s.status = status_;
  return s;
}

std::map<uint64_t, std::vector<uint32_t>> Room::leaves_by_uid() const {
  std::map<uint64_t, std::vector<uint32_t>> out;
  for (const auto& l : member_.roster()) out[l.uid].push_back(l.index);
  return out;
}

// ---- breadcrumb, evidence and the DAW plug-in ----

void Room::set_breadcrumb(std::filesystem::path path) {
  guard::Breadcrumb crumb(std::move(path));
  // The leftover is taken before the crumb is put to use, so a new commit cannot overwrite it
  // first. One from another session is taken too, but sets no check.
  if (auto left = crumb.take_left_over(); left && left->sid == config_.sid) crash_check_ = left->check;
  breadcrumb_ = std::move(crumb);
}

std::optional<evidence::Bundle> Room::evidence_bundle(uint64_t uid) const {
  if (!evidence_ || uid == config_.uid) return std::nullopt;
  const auto own = member_.has_group() ? member_.own_leaf() : std::nullopt;
  for (const auto& l : member_.roster()) {
    if (l.uid != uid || (own && l.index == *own)) continue;
    return evidence_->bundle(evidence::Subject{l.t, l.key, l.index});
  }
  return std::nullopt;
}

std::optional<Room::DawKeys> Room::daw_keys() {
  if (!member_.has_group()) return std::nullopt;
  auto secrets = ring_.class_secrets(uint8_t(schedule::Class::Daw));
  const auto own = member_.own_leaf();
  if (secrets.empty() || !own) return std::nullopt;
  return DawKeys{*own, std::move(secrets)};
}

// Shares its counter with seal(), so the plug-in's streams and ours get different KIDs within an
// epoch. Number 4095 is still handed out; after it the counter stands at 4096 and nothing more is
// given.
std::optional<uint16_t> Room::take_instance() {
  if (instance_ > kMaxInstance) return std::nullopt;
  return instance_++;
}

void Room::manifest_external(uint32_t kid, uint64_t ctr, const sframe::FrameHash& hash) {
  const schedule::Kid k{kid};
  if (!member_.has_group() || !outgoing_ || member_.own_leaf() != k.leaf()) return;
  // The builder signs its contents under outgoing_->epoch, so a frame sealed before the last epoch
  // change must not be added to it.
  if (k.epoch_byte() != uint8_t(outgoing_->epoch)) return;
  outgoing_->builder.push(kid, ctr, hash);
}

std::pair<uint8_t, Outs> Room::check_external(uint32_t kid, uint64_t ctr, const sframe::FrameHash& hash,
                                              int64_t now_us) {
  const schedule::Kid k{kid};
  const bool own = member_.has_group() && member_.own_leaf() == k.leaf();
  if (!leaf(k.leaf()) || own) return {uint8_t(manifest::Verdict::Forged), {}};
  const auto v = verifier_.on_frame(kid, ctr, hash, now_us);
  Outs outs;
  if (v.event) outs.emplace_back(verifier_event(*v.event));
  return {uint8_t(v.verdict), std::move(outs)};
}

}  // namespace qv_e2e::room
