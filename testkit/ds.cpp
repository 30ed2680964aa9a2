/*
 * Puts the commits of a group in one order, in memory: the first valid commit for the current
 * epoch wins and moves the epoch on. Joiners get the current group info or wait for it, and
 * members who fell behind ask for logged commits. Each message is handled to its end and yields a
 * list of sends, which host wraps for the relay under one lock.
 */
#include "testkit/ds.hpp"

#include <algorithm>
#include <mutex>

#include "qv_e2e/ds.hpp"
#include "testkit/relay.hpp"

namespace testkit {
namespace {

// Every payload the service sends fits (group infos and commits came within the limit).
DeliveryService::Bytes encode(uint8_t kind, uint64_t epoch, qv_base::ByteView payload) {
  auto m = qv_e2e::ds::encode(kind, epoch, payload);
  return m ? std::move(*m) : DeliveryService::Bytes{};
}

}  // namespace

std::vector<DeliveryService::Send> DeliveryService::answer_waiting() {
  std::vector<Send> out;
  if (!group_info_) return out;
  for (uint32_t p : waiting_) out.push_back({p, encode(130, epoch_, *group_info_)});
  waiting_.clear();
  return out;
}

std::vector<DeliveryService::Send> DeliveryService::on_message(uint32_t peer, const Bytes& bytes) {
  const auto m = qv_e2e::ds::decode(bytes);
  if (!m) return {};
  received_.push_back(m->kind);
  std::vector<Send> out;
  switch (m->kind) {
    case 3:  // join request
      members_.insert(peer);
      if (group_info_) {
        out.push_back({peer, encode(130, epoch_, *group_info_)});
      } else if (!has_group()) {
        creator_ = peer;
        out.push_back({peer, encode(130, 0, {})});
      } else if (std::find(waiting_.begin(), waiting_.end(), peer) == waiting_.end()) {
        // Waits for the next group info; the search keeps a repeated request from queuing twice.
        waiting_.push_back(peer);
      }
      break;
    case 2:  // group info
      // Info for another epoch is dropped, so a joiner is not handed a state that a commit has
      // already replaced.
      if (m->epoch == epoch_) {
        group_info_ = Bytes(m->payload.begin(), m->payload.end());
        members_.insert(peer);
        out = answer_waiting();
      }
      break;
    case 1:  // commit
      // If two members commit in epoch 7, the first moves the service to 8 and the second gets a
      // 132 carrying 8.
      if (m->epoch != epoch_ || !has_group()) {
        out.push_back({peer, encode(132, epoch_, {})});
        break;
      }
      members_.insert(peer);
      log_[epoch_] = Bytes(m->payload.begin(), m->payload.end());
      if (log_.size() > 32) log_.erase(log_.begin());
      // Built before the increment, because it carries the epoch the commit was made in.
      out.push_back({std::nullopt, encode(129, epoch_, m->payload)});
      ++epoch_;
      // The stored info describes the epoch just left.
      group_info_.reset();
      break;
    case 4: {  // log request
      // As many commits from the asker's epoch on as one answer holds.
      std::vector<qv_e2e::ds::LogEntry> entries;
      size_t size = 2;
      for (auto it = log_.lower_bound(m->epoch); it != log_.end() && entries.size() < 32; ++it) {
        size += 12 + it->second.size();
        // Stops instead of skipping to a smaller commit, so the answer has no gap.
        if (size > qv_e2e::ds::kMaxPayloadBytes) break;
        entries.push_back({it->first, it->second});
      }
      if (auto log = qv_e2e::ds::encode_log(entries)) out.push_back({peer, encode(131, m->epoch, *log)});
      break;
    }
    default: break;  // complaints, failed joins, digests: recorded only
  }
  return out;
}

void host(Relay& relay, std::shared_ptr<DeliveryService> ds) {
  constexpr uint8_t kDsKind = 11;
  // The hook shares ownership of the mutex and the service, so both outlive this call.
  auto mutex = std::make_shared<std::mutex>();
  relay.set_binary_hook(kDsKind, [ds, mutex](uint32_t peer, const std::vector<uint8_t>& message) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
    std::lock_guard lock(*mutex);
    for (auto& s : ds->on_message(peer, std::vector<uint8_t>(message.begin() + 20, message.end()))) {
      std::vector<uint8_t> m = {0x4D, 1, kDsKind, 0};
      m.resize(20, 0);
      m.insert(m.end(), s.bytes.begin(), s.bytes.end());
      out.emplace_back(s.to.value_or(0), std::move(m));
    }
    return out;
  });
}

void DeliveryService::leave(uint32_t peer) {
  // The epoch, the log and the group info stay as they are.
  members_.erase(peer);
  std::erase(waiting_, peer);
}

}  // namespace testkit
