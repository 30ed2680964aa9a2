#pragma once
// room: the state machine of one encrypted session on this device.
//
// A Room owns our MLS membership (group::Member), speaks the delivery-service protocol
// (ds.hpp) through which the service orders the room's commits, runs the epochs whose
// exported secret keys the SFrame ring, seals our media frames and opens the others',
// signs manifests of what we sent and checks the others' against theirs, and removes
// members whom the service's statement or their absence calls out.
//
// It does no I/O and reads no clock: every call takes `now_us` (monotonic microseconds)
// and returns the outputs (Out) for the caller to carry out in order: messages for the
// delivery service, messages for the other members, removals to report, released
// frames, application data and user notices.
//
// Lifecycle: created "joining" without a group; resume() asks the service to join; the
// service answers with a group info to join by external commit, or an empty answer upon
// which this device creates the group at epoch 0. Every entered epoch makes the room
// "encrypted"; every departure from the group makes it "joining" again; a second failed
// epoch check within 600 s makes it "stopped" until the service moves it.
//
// Threads: none of its own; owned by the end-to-end link and called under its mutex.
// on_ds and on_app contain faults raised while they handle a peer's message
// (peer_input_depth() tells a fault hook that such a handler is running).

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "qv_e2e/error.hpp"
#include "qv_e2e/evidence.hpp"
#include "qv_e2e/guard.hpp"
#include "qv_e2e/group.hpp"
#include "qv_e2e/manifest.hpp"
#include "qv_e2e/member.hpp"
#include "qv_e2e/schedule.hpp"
#include "qv_e2e/sframe.hpp"
#include "qv_e2e/signed.hpp"

namespace qv_e2e::room {

using qv_base::Bytes;
using qv_base::ByteView;
// The room's failures share the end-to-end error (error.hpp gives the room's codes).
using Error = E2eError;

// Delivery-service kinds: sent by members...
enum DsKind : uint8_t {
  kCommit = 1,
  kGroupInfo = 2,
  kJoinRequest = 3,
  kLogRequest = 4,
  kComplaint = 5,
  kJoinFailed = 6,
  kDigest = 7,
  // ...and by the service.
  kDsCommit = 129,
  kJoinAnswer = 130,
  kLog = 131,
  kCommitRefused = 132,
  kRollback = 133,
  kGroupInfoRequest = 134,
  kDigestRequest = 135,
  kStatement = 136,
  kReset = 137,
};

// Inner types of the application messages between members.
enum InnerType : uint8_t { kManifest = 1, kEpochCheck = 2, kRecording = 3, kAppData = 5 };

inline constexpr size_t kMaxPeerMessageBytes = 4096;
inline constexpr size_t kMaxHeldFrames = 64;
inline constexpr int64_t kHoldUs = 500'000;
inline constexpr int64_t kResyncWindowUs = 600'000'000;
inline constexpr int64_t kFlushUs = 250'000;
inline constexpr int64_t kEpochCheckUs = 5'000'000;
inline constexpr int64_t kPendingCommitUs = 3'000'000;
inline constexpr int64_t kPreviousCodeUs = 10'000'000;
inline constexpr int64_t kAbsentUs = 20'000'000;
inline constexpr int64_t kFirstBackoffUs = 500'000;
inline constexpr int64_t kMaxBackoffUs = 2'000'000;
inline constexpr uint32_t kJitterMs = 700;
inline constexpr uint16_t kMaxInstance = 4095;
inline constexpr uint32_t kMaxAbsenceRemovals = 4;

// User-facing notices; the value indexes notice_text.
enum class Notice : uint8_t {
  Impersonation = 0,  // a frame another member never signed; detail: that member's uid
  PeerAppError = 1,   // a member signed two hashes for one counter; detail: its uid
  Resync = 2,
  Stopped = 3,
  InvalidKey = 4,  // detail: a short text
  Removed = 5,
  Ignored = 6,
};
std::string_view notice_text(Notice n);

struct Config {
  std::string sid;
  signed_::SiteKeys site_keys;
  std::string app_version;
  std::array<uint8_t, 16> device_id{};
  uint64_t uid = 0;
  uint32_t room_cap = 16;
  bool door = false;
};

// The outputs, carried out by the caller in the order given.
namespace out {
struct Ds {  // a delivery-service message for the relay
  Bytes bytes;
};
struct Peers {  // a 4-byte prefix and an MLS message for the other members
  Bytes bytes;
};
struct Removed {  // a member our own commit removed, to report to the service
  uint64_t uid = 0;
  uint64_t epoch = 0;
};
struct Epoch {  // the epoch just entered
  uint64_t epoch = 0;
};
struct Frame {  // a frame held for the epoch now entered, to be opened again
  std::optional<uint64_t> uid;
  Bytes aad;
  Bytes frame;
  uint8_t cls = 0;
};
struct App {  // application data: four zero bytes, then the payload
  Bytes data;
  uint64_t uid = 0;
};
struct Notice {
  room::Notice code = room::Notice::Impersonation;
  std::string detail;
};
}  // namespace out
using Out = std::variant<out::Ds, out::Peers, out::Removed, out::Epoch, out::Frame, out::App, out::Notice>;
using Outs = std::vector<Out>;

// The record behind the user's encryption view.
struct Status {
  struct MemberEntry {
    uint64_t uid = 0;
    uint32_t leaves = 0;
    std::string app;
    std::string ticket;  // kept for completeness; nothing shows it
    friend bool operator==(const MemberEntry&, const MemberEntry&) = default;
  };
  bool in_group = false;
  uint64_t epoch = 0;
  std::vector<MemberEntry> members;  // by uid
  std::vector<uint64_t> waiting;
  std::vector<uint64_t> forged;
  std::vector<uint64_t> unverified;
  std::vector<uint64_t> recording;
  std::optional<std::string> code;
  std::optional<std::string> previous_code;
  std::string status;
  friend bool operator==(const Status&, const Status&) = default;
};

// How many peer-input handlers run on this thread (0 outside them). A fault hook that
// sees a non-zero count may treat the fault as contained.
int peer_input_depth();

class Room {
 public:
  // Fails with group::Member::make's error (such as Rejected "ticket is not for this
  // device"); the device key is then destroyed, which wipes its secret.
  [[nodiscard]] static std::expected<Room, Error> make(Config config, group::DeviceKey device_key,
                                                       std::string_view ticket);

  Room(Room&&) noexcept;
  Room& operator=(Room&&) noexcept;
  ~Room();

  // After every relay welcome while the session is encrypted: the service's epoch (if it
  // says one) and whether it asks for a vote.
  Outs resume(std::optional<uint64_t> epoch, bool vote, int64_t now_us);
  // Every delivery-service message from the relay.
  Outs on_ds(ByteView bytes, int64_t now_us);
  // Every peer message (prefix and MLS message) from another member.
  Outs on_app(ByteView message, int64_t now_us);
  // An application message with a prefix; nothing when it cannot be sealed or would be
  // longer than kMaxPeerMessageBytes.
  std::optional<out::Peers> send_app(uint32_t prefix, ByteView inner);
  // The session's application data (a 4-byte prefix, then the payload).
  std::optional<out::Peers> seal_appdata(ByteView data);

  // One outgoing media frame of a class, appended to `out`; false (nothing appended) when
  // the room has no keys, no instance number left in the epoch, or our leaf is above 255.
  bool seal(uint8_t cls, ByteView aad, ByteView payload, Bytes& out);
  // One incoming media frame, from the sender the relay names (if known). The plaintext
  // views `plain`. A frame of the next epoch is held (NoGroup) and comes back as
  // out::Frame when that epoch is entered.
  [[nodiscard]] std::expected<ByteView, Error> open(uint8_t cls, std::optional<uint64_t> sender_uid, ByteView aad,
                                                    ByteView frame, int64_t now_us, Bytes& plain);

  // Periodic upkeep (every 50 ms or so).
  Outs tick(int64_t now_us);
  // The uids of the members the relay lists as present.
  void set_present(std::span<const uint64_t> uids, int64_t now_us);
  // A signed statement of the service (from the relay or fetched).
  Outs on_statement(std::string_view text, int64_t now_us);
  // A refreshed ticket fetched from the service.
  Outs on_ticket(std::string_view text, int64_t now_us);

  // The crash breadcrumb's file (each time the link sets the room up). A breadcrumb left
  // by a crash in this session makes the room refuse the commit it names, with a
  // complaint "crashed us before", instead of processing it again.
  void set_breadcrumb(std::filesystem::path path);

  // The evidence a report about member uid brings (door rooms keep it): nothing without
  // an evidence ring, or when uid is ours or not in the roster. The subject is that
  // member's first leaf in roster order.
  std::optional<evidence::Bundle> evidence_bundle(uint64_t uid) const;
  bool keeps_evidence() const { return evidence_.has_value(); }

  // The DAW plug-in's part. daw_keys: our leaf index and the class-1 secret of every kept
  // epoch (current first); nothing without a group or secrets.
  struct DawKeys {
    uint32_t leaf = 0;
    std::vector<std::pair<uint64_t, schedule::Secret32>> secrets;
  };
  std::optional<DawKeys> daw_keys();
  // An instance number for a stream the plug-in sends in this epoch, from the counter our
  // own streams use; nothing once it has passed kMaxInstance.
  std::optional<uint16_t> take_instance();
  // A frame the plug-in sealed under one of our KIDs: listed in our next manifest.
  void manifest_external(uint32_t kid, uint64_t ctr, const sframe::FrameHash& hash);
  // A frame the plug-in opened: its verdict (0 ok, 1 unverified, 2 forged) and the
  // notices the verifier raises. Our own leaf or a leaf no member holds gives 2.
  std::pair<uint8_t, Outs> check_external(uint32_t kid, uint64_t ctr, const sframe::FrameHash& hash,
                                          int64_t now_us);
  manifest::Verdict verdict(uint32_t kid, int64_t now_us) const { return verifier_.verdict(kid, now_us); }

  Status status(int64_t now_us) const;
  // uid -> that uid's leaf indices, in roster order.
  std::map<uint64_t, std::vector<uint32_t>> leaves_by_uid() const;

  bool in_group() const { return member_.has_group(); }
  std::optional<uint64_t> epoch() const { return member_.epoch(); }
  const std::string& state() const { return status_; }
  const group::Member& member() const { return member_; }

#ifdef QV_TEST_SEAMS
  // The next handler of a peer's message faults as if it had a defect.
  bool fault_next_for_testing = false;
#endif

 private:
  struct Held {
    std::optional<uint64_t> uid;
    Bytes aad;
    Bytes frame;
    uint8_t cls = 0;
    int64_t arrived_us = 0;
  };
  struct Outgoing {
    uint64_t epoch = 0;
    manifest::Builder builder;
  };

  Room(Config config, group::DeviceKey device_key, group::Member member);

  Outs start(int64_t now_us);
  Outs handle_ds(uint8_t kind, uint64_t epoch, ByteView payload, int64_t now_us);
  std::expected<Outs, Error> handle_app(ByteView prefix, ByteView message, int64_t now_us);
  Outs apply_commit(uint64_t epoch, ByteView commit, int64_t now_us);
  Outs enter_epoch(int64_t now_us);
  Outs flush_manifest();
  Outs announce_epoch(int64_t now_us);
  Outs resync(int64_t now_us);
  void drop_group();
  Outs schedule_rejoin(int64_t now_us);
  Outs rejoin(int64_t now_us);
  out::Notice verifier_event(const manifest::Event& e);
  void presence_removals(int64_t now_us);
  void removal_commit(int64_t now_us, Outs& outs);
  std::vector<uint32_t> absent_leaves(int64_t now_us) const;
  std::optional<group::StatementRef> statement_ref() const;
  const group::LeafInfo* leaf(uint32_t index) const;
  std::optional<std::array<uint8_t, 16>> group_tag() const;
  void retain_epochs();
  void push_ds(Outs& outs, uint8_t kind, uint64_t epoch, ByteView payload);

  Config config_;
  group::DeviceKey device_key_;
  group::Member member_;
  std::optional<schedule::EpochKeys> epoch_keys_;
  sframe::KeyRing ring_;
  std::vector<uint64_t> kept_epochs_;  // the ring's epochs, refreshed whenever they change
  std::deque<Held> held_;
  std::deque<int64_t> resyncs_us_;
  std::optional<std::pair<std::string, signed_::Statement>> statement_;
  std::optional<std::string> pending_ticket_;
  std::optional<std::string> code_;
  std::optional<std::pair<std::string, int64_t>> previous_code_;
  std::optional<Outgoing> outgoing_;
  int64_t rejoin_backoff_us_ = kFirstBackoffUs;
  std::optional<int64_t> pending_commit_us_;
  std::optional<int64_t> removal_due_us_;
  std::optional<int64_t> rejoin_due_us_;
  std::optional<int64_t> last_flush_us_;
  std::optional<int64_t> last_epoch_check_us_;
  std::string status_ = "joining";
  manifest::Verifier verifier_;
  std::map<uint8_t, sframe::Encryptor> encryptors_;
  std::map<uint32_t, uint32_t> evidence_slots_;
  std::map<uint64_t, int64_t> last_seen_us_;
  std::set<uint64_t> present_;
  std::map<uint64_t, bool> recording_;
  uint16_t instance_ = 1;
  bool started_ = false;
  std::optional<guard::Breadcrumb> breadcrumb_;
  std::optional<guard::Check> crash_check_;  // kept for the life of the room
  std::optional<evidence::Ring> evidence_;   // door rooms, from their first epoch
};

}  // namespace qv_e2e::room
