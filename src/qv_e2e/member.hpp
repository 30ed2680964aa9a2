#pragma once
// member: this device's membership in the MLS group of one encrypted room.
//
// A Member wraps the MLS group library with the room's rules: who may be in the group
// (the service's tickets and the checks of transition.hpp), the room's policy in the
// group context, our own data in our leaf (rules.hpp), and the only two ways in:
// creating the group or joining it by external commit. There are no Welcome messages
// and no key packages.
//
// The delivery service orders all commits of a room. A member sends its commit (a join,
// a removal with evidence, or a refresh of its own ticket) and keeps it pending until
// the service hands exactly those bytes back as the commit of the epoch (handle ->
// Applied::Own); any other commit of the epoch replaces ours and is checked like every
// peer commit: processed on a copy of the group state, so a refused commit leaves the
// group and the roster exactly as they were.
//
// States: no group (after make, reset, or a commit that removed us); joining (a pending
// external join); in the group (possibly with our own unconfirmed commit pending).
//
// Owned and called by its room only, under the end-to-end link's lock: one thread at a
// time; no thread or lock of its own. Nothing is stored on disk; after a restart the
// device joins again.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv_e2e/error.hpp"
#include "qv_e2e/group.hpp"
#include "qv_e2e/signed.hpp"
#include "qv_e2e/transition.hpp"
#include "support/mls/group.hpp"

namespace qv_e2e::group {

using Bytes = std::vector<uint8_t>;

// Handshake messages, application messages and group infos longer than these are
// refused unread. A group info carries the whole tree: up to 64 leaves of up to 2048
// bytes of qv_leaf each, which a 64 KiB limit could not hold; the measured worst case
// (see the tests) stays well below 256 KiB. The group-info limit leaves 1 KiB of the
// relay's 256 KiB message limit for the relay and delivery-service headers, so the
// largest group info we accept can also reach us.
inline constexpr size_t kMaxHandshakeBytes = 65536;
inline constexpr size_t kMaxAppMessageBytes = 65536;
inline constexpr size_t kMaxGroupInfoBytes = 262144 - 1024;

inline constexpr std::string_view kGroupIdPrefix = "qv-e2e-2/";
inline constexpr std::string_view kExporterLabel = "Quorvel SFrame 2";

// The result of handling a handshake message.
struct Applied {
  enum class Kind : uint8_t {
    Own = 0,      // our pending join or commit was confirmed; the group is in the new epoch
    Peer = 1,     // another member's commit was applied
    Removed = 2,  // a justified commit removed us; there is no group any more
  };
  Kind kind = Kind::Own;
  Transition transition;  // empty for Removed
};

// What removable() proposes to remove, and the evidence to commit with it.
struct Removable {
  std::vector<uint32_t> leaves;
  CommitAd ad;
};

// A statement offered to removable(): its signed text and the parsed record.
struct StatementRef {
  std::string_view text;
  const signed_::Statement& statement;
};

struct OpenedApp {
  uint32_t sender = 0;  // leaf index
  Bytes data;
};

class Member {
 public:
  // Checks that the ticket is this device's (Rejected "ticket is not for this device")
  // and sets up the MLS client. The application text is cut to at most 32 bytes, at a
  // character boundary, so that our own leaf passes the members' tree check.
  [[nodiscard]] static std::expected<Member, E2eError> make(const DeviceKey& key, Identity me,
                                                            std::string_view ticket, signed_::SiteKeys site_keys,
                                                            std::string_view app);

  // Creates the room's group (group id "qv-e2e-2/" sid "/" random) with room_cap kept
  // within 2 to 32; returns its group info.
  [[nodiscard]] std::expected<Bytes, E2eError> create(std::span<const uint8_t, 16> random, uint32_t room_cap);
  // Builds an external commit into the group of a group info; the join becomes
  // effective when handle() sees exactly the returned bytes.
  [[nodiscard]] std::expected<Bytes, E2eError> join(std::span<const uint8_t> group_info);
  [[nodiscard]] std::expected<Bytes, E2eError> group_info() const;
  void reset();
  void drop_pending();

  // One handshake message the delivery service delivered for our epoch.
  [[nodiscard]] std::expected<Applied, E2eError> handle(std::span<const uint8_t> message);
  // Removes 1 to 4 leaves (the list and the presence list together) with the evidence.
  [[nodiscard]] std::expected<Bytes, E2eError> commit_remove(std::span<const uint32_t> leaves, const CommitAd& ad);
  // A commit that only renews our own leaf with a fresh ticket of the same device.
  [[nodiscard]] std::expected<Bytes, E2eError> commit_refresh(std::string_view new_ticket);
  // Up to 4 leaves whose tickets have expired in group time or that the statement removes.
  Removable removable(std::optional<StatementRef> statement) const;

  [[nodiscard]] std::expected<std::array<uint8_t, 32>, E2eError> epoch_authenticator() const;
  // The epoch's SFrame secret: the MLS exporter with "Quorvel SFrame 2", no context, 32 bytes.
  [[nodiscard]] std::expected<std::array<uint8_t, 32>, E2eError> exporter() const;
  // A private application message; Malformed "app message size" when the message would
  // be longer than any member opens.
  [[nodiscard]] std::expected<Bytes, E2eError> seal_app(std::span<const uint8_t> data);
  [[nodiscard]] std::expected<OpenedApp, E2eError> open_app(std::span<const uint8_t> message);

  bool has_group() const { return group_.has_value(); }
  bool joining() const { return joining_.has_value(); }
  bool has_pending() const { return pending_.has_value(); }
  const std::vector<LeafInfo>& roster() const { return roster_; }
  const Identity& me() const { return me_; }
  const std::string& sid() const { return sid_; }
  const std::string& ticket() const { return ticket_; }
  // The room writes a fresh ticket here once its refresh commit is confirmed (or at once
  // while there is no group).
  void set_ticket(std::string ticket) { ticket_ = std::move(ticket); }
  const std::string& app() const { return app_; }
  uint32_t pr() const { return pr_; }
  // Our leaf index and the epoch; only with a group.
  std::optional<uint32_t> own_leaf() const;
  std::optional<uint64_t> epoch() const;
  // The group id; empty without a group.
  std::span<const uint8_t> group_id() const;

  // Our current leaf's extensions: qv_leaf of ticket, app and pr.
  [[nodiscard]] std::expected<mls::Extensions, E2eError> leaf_exts() const;

 private:
  struct Joining {
    mls::Group group;
    Bytes commit;
  };

  Member(mls::ClientConfig config, mls::SigningIdentity id, signed_::SiteKeys site_keys, std::string sid,
         std::string ticket, std::string app, Identity me)
      : config_(std::move(config)),
        id_(std::move(id)),
        site_keys_(std::move(site_keys)),
        sid_(std::move(sid)),
        ticket_(std::move(ticket)),
        app_(std::move(app)),
        me_(me) {}

  std::expected<Applied, E2eError> confirm_join(Joining joined);
  std::expected<Applied, E2eError> confirm_commit();
  std::expected<Bytes, E2eError> commit(std::vector<uint32_t> removes, mls::Extensions leaf, Bytes ad);

  mls::ClientConfig config_;
  mls::SigningIdentity id_;
  signed_::SiteKeys site_keys_;
  std::string sid_;
  std::string ticket_;
  std::string app_;
  Identity me_;
  uint32_t pr_ = 0;
  std::optional<mls::Group> group_;
  std::optional<Joining> joining_;
  std::optional<Bytes> pending_;
  std::vector<LeafInfo> roster_;
};

// SHA-256 over (leaf index, 4 bytes big-endian; signature key) in leaf-index order.
std::array<uint8_t, 32> roster_hash(std::span<const LeafInfo> roster);

}  // namespace qv_e2e::group
