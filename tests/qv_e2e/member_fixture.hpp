/*
 * Gives tests signed tickets, statements and revocations, plus Ds, which seats group members by
 * name and passes commits between them in one process. A test adds seats, lets one create the
 * group, then has others join from the stored group info. A commit passes through deliver, which
 * collects each member's result, refreshes the group info and drops removed seats. Afterwards
 * expect_agreement compares the members' state and sends messages between them.
 */
#pragma once
// In-process members of one encrypted room and a delivery-service double that orders
// their commits: the first commit of an epoch wins and is handed to every member (its
// sender included); group infos are kept as the service keeps them.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qv_e2e/b64.hpp"
#include "qv_e2e/member.hpp"
#include "qv_e2e/signing.hpp"

namespace qv_e2e::testing {

using group::Applied;
using group::Bytes;
using group::DeviceKey;
using group::Identity;
using group::Member;

struct Device {
  DeviceKey key;
  Identity id;
};

inline Device device(uint64_t uid, uint8_t n) {
  std::array<uint8_t, 16> did{};
  did.fill(n);
  // The product wraps at 256, so n = 40 gives 280 - 256 = 24. As 7 is odd, different n still give
  // different seed arguments.
  return Device{DeviceKey::from_seed(seed_of(uint8_t(n * 7))), Identity{uid, did}};
}

struct TicketOptions {
  uint64_t iat = 1000;
  uint64_t exp = 4600;
  bool door = false;
  std::vector<std::string> lock = {};
  std::string role = "musician";
  std::string sid = "s-1";
};

inline std::string ticket_for(const Device& d, const TicketOptions& o = {}) {
  auto j = ticket_json();
  j["sid"] = o.sid;
  j["uid"] = d.id.uid;
  j["role"] = o.role;
  // The ticket must name this device's own key and did; fields not set here keep the values from
  // ticket_json.
  j["dev"] = fingerprint(d.key.public_key());
  j["did"] = b64::enc(d.id.did);
  j["door"] = o.door;
  j["lock"] = o.lock;
  j["iat"] = o.iat;
  j["exp"] = o.exp;
  return sign_json(signed_::kTicketLabel, j);
}

inline std::string statement_text(std::vector<uint64_t> members, uint64_t ts = 2000, bool ended = false) {
  auto j = statement_json();
  j["members"] = members;
  j["ts"] = ts;
  j["ended"] = ended;
  return sign_json(signed_::kStatementLabel, j);
}

inline std::string revoke_text(const Device& d) {
  auto j = revoke_json();
  j["uid"] = d.id.uid;
  j["dev"] = fingerprint(d.key.public_key());
  return sign_json(signed_::kKeylogLabel, j);
}

inline std::array<uint8_t, 16> random16(uint8_t n) {
  std::array<uint8_t, 16> r{};
  // Nothing is drawn at random: the same n gives the same bytes in each run.
  r.fill(n);
  return r;
}

class Ds {
 public:
  struct Seat {
    Device dev;
    Member member;
  };

  Member& add(const std::string& name, Device dev, const TicketOptions& t = {}, std::string_view app = "qv-test") {
    const std::string ticket = ticket_for(dev, t);
    auto m = Member::make(dev.key, dev.id, ticket, site_keys(), app);
    EXPECT_TRUE(m) << (m ? "" : std::string(m.error().text));
    // emplace keeps an existing entry, so without this erase a second add under the same name
    // would return the old member. References to that old member dangle afterwards, while those to
    // other seats stay valid.
    seats_.erase(name);
    return seats_.emplace(name, Seat{std::move(dev), std::move(*m)}).first->second.member;
  }

  void create(const std::string& name, uint32_t room_cap = 8) {
    auto gi = at(name).create(random16(9), room_cap);
    ASSERT_TRUE(gi) << gi.error().text;
    group_info_ = *gi;
  }

  // `name` joins from the service's group info; everyone handles the commit.
  std::map<std::string, std::expected<Applied, E2eError>> join(const std::string& name) {
    auto commit = at(name).join(group_info_);
    EXPECT_TRUE(commit) << (commit ? "" : std::string(commit.error().text));
    // An empty map means nothing was delivered, so a caller that looks up a name with at() would
    // throw.
    if (!commit) return {};
    return deliver(*commit, name);
  }

  // The service makes this commit the epoch's and hands it to every member.
  std::map<std::string, std::expected<Applied, E2eError>> deliver(const Bytes& commit, const std::string& from) {
    std::map<std::string, std::expected<Applied, E2eError>> out;
    std::vector<std::string> gone;
    for (auto& [name, seat] : seats_) {
      auto r = seat.member.handle(commit);
      // The kind is read before r is moved into the results. The seat is only noted here, because
      // erasing it inside the loop would invalidate the iterator in use.
      if (r && r->kind == Applied::Kind::Removed) gone.push_back(name);
      out.emplace(name, std::move(r));
    }
    // Group info changes only when the sender has accepted its own commit; after a refusal the
    // previous one stays. The sender must be seated, or at() throws.
    if (auto& r = out.at(from); r && r->kind == Applied::Kind::Own) {
      auto gi = at(from).group_info();
      EXPECT_TRUE(gi);
      if (gi) group_info_ = *gi;
    }
    for (const auto& n : gone) seats_.erase(n);
    return out;
  }

  // Every member agrees on the epoch, its secrets and the roster; app messages open.
  void expect_agreement() {
    ASSERT_FALSE(seats_.empty());
    const Member& first = seats_.begin()->second.member;
    for (auto& [name, seat] : seats_) {
      SCOPED_TRACE(name);
      const Member& m = seat.member;
      // A seat that was added but never joined stops the check here, before the optional values
      // below are read.
      ASSERT_TRUE(m.has_group());
      EXPECT_EQ(m.epoch(), first.epoch());
      EXPECT_EQ(*m.epoch_authenticator(), *first.epoch_authenticator());
      EXPECT_EQ(*m.exporter(), *first.exporter());
      EXPECT_EQ(group::roster_hash(m.roster()), group::roster_hash(first.roster()));
      EXPECT_EQ(m.roster().size(), seats_.size());
    }
    for (auto& [sender, s] : seats_) {
      const std::string text = "hello from " + sender;
      // The message is sealed once and the same bytes are opened by each other member; the sender
      // skips its own.
      const auto sealed = s.member.seal_app(qv_base::as_bytes(text));
      ASSERT_TRUE(sealed);
      for (auto& [name, r] : seats_) {
        if (name == sender) continue;
        SCOPED_TRACE(sender + " -> " + name);
        const auto opened = r.member.open_app(*sealed);
        ASSERT_TRUE(opened) << opened.error().text;
        EXPECT_EQ(opened->sender, *s.member.own_leaf());
        EXPECT_EQ(opened->data, Bytes(text.begin(), text.end()));
      }
    }
  }

  Member& at(const std::string& name) { return seats_.at(name).member; }
  const Device& dev(const std::string& name) { return seats_.at(name).dev; }
  uint32_t leaf(const std::string& name) { return *at(name).own_leaf(); }
  bool has(const std::string& name) const { return seats_.contains(name); }
  size_t size() const { return seats_.size(); }
  const Bytes& group_info() const { return group_info_; }
  // No commit is made, so the remaining members still count an erased member in their rosters and
  // expect_agreement fails on the size until a commit removes it.
  void erase(const std::string& name) { seats_.erase(name); }

 private:
  std::map<std::string, Seat> seats_;
  Bytes group_info_;
};

}  // namespace qv_e2e::testing
