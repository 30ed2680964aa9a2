#pragma once
// testkit DeliveryService: a local stand-in of the service's delivery service, which
// orders the commits of an encrypted room. It speaks the frame of qv_e2e/ds.hpp:
//   - a join request (3) is answered with the room's group info (130), or with an empty
//     answer when the room has no group yet (the asker creates it); while a commit's new
//     group info is awaited, join requests wait for it;
//   - the first commit (1) naming the current epoch wins: it is logged and handed to
//     every member as kind 129, and the epoch advances; a commit for another epoch is
//     refused (132, naming the current epoch) to its sender;
//   - a group info (2) for the current epoch is kept; a log request (4) gets the logged
//     commits from the asker's epoch on (131, at most 32);
//   - complaints, failed joins and digests are recorded, not acted on.
// Tests may also make it misbehave: hand members a commit or a reset of their own.
//
// Pure: no sockets or clock. The relay (relay.hpp) hosts one through a hook, keyed by
// the members' peer ids. Not thread-safe; the host serialises calls.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace testkit {

class DeliveryService {
 public:
  using Bytes = std::vector<uint8_t>;
  struct Send {
    std::optional<uint32_t> to;  // a member's peer id; none: every member
    Bytes bytes;                 // one delivery-service message
  };

  // One message from a member; the messages to send in answer, in order. Messages that
  // do not decode are dropped.
  std::vector<Send> on_message(uint32_t peer, const Bytes& bytes);
  // The member is gone (its connection closed).
  void leave(uint32_t peer);

  uint64_t epoch() const { return epoch_; }
  bool has_group() const { return group_info_.has_value() || epoch_ > 0 || creator_.has_value(); }
  // Kinds received from members, in order.
  const std::vector<uint8_t>& received_kinds() const { return received_; }

 private:
  std::vector<Send> answer_waiting();

  uint64_t epoch_ = 0;
  std::optional<uint32_t> creator_;
  std::optional<Bytes> group_info_;
  std::map<uint64_t, Bytes> log_;  // epoch -> the commit that ended it
  std::set<uint32_t> members_;
  std::vector<uint32_t> waiting_;  // join requests awaiting a fresh group info
  std::vector<uint8_t> received_;
};

class Relay;

// Makes the relay host the service: its delivery-service messages (binary kind 11) go to
// `ds`, and the answers come back as kind-11 messages from peer 0.
void host(Relay& relay, std::shared_ptr<DeliveryService> ds);

}  // namespace testkit
