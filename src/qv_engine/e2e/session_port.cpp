#include "qv_engine/e2e/session_port.hpp"

#include <nlohmann/json_fwd.hpp>
#include <atomic>
#include <utility>
#include <vector>

namespace qv_engine::e2e_link {

namespace {

class SessionPort final : public session::E2eLink {
 public:
  explicit SessionPort(std::shared_ptr<e2e_link::E2eLink> link) : link_(std::move(link)) {}

  std::vector<Bytes> on_welcome(const nlohmann::json& welcome, const Roster& roster) override {
    std::vector<Bytes> out = link_->on_welcome(welcome, roster);
    // Only a welcome changes the link's decision; the media threads read this copy.
    plain_.store(link_->is_plain(), std::memory_order_release);
    return out;
  }
  bool plain() const override { return plain_.load(std::memory_order_acquire); }
  void on_peers(const Roster& roster) override { link_->on_peers(roster); }
  Opened on_frame(Bytes message) override {
    FrameLists lists = link_->on_frame(message);
    return Opened{.to_send = std::move(lists.send), .media = std::move(lists.deliver)};
  }
  std::optional<E2eView> view() override { return link_->view(); }
  std::optional<Bytes> protect_voice(ByteView message) override { return link_->protect_voice(message); }
  std::optional<Bytes> protect_appdata(ByteView data) override { return link_->protect_appdata(data); }
  std::vector<Bytes> send_rec(bool recording) override {
    rec_.store(recording ? kRecOn : kRecOff, std::memory_order_relaxed);
    return link_->send_rec(recording);
  }
  // A lost message may have carried this member's recording flag: the next step tells the
  // room again. The room's own messages are repeated by its upkeep.
  void outgoing_lost(uint64_t count) override {
    if (count > 0) resend_rec_.store(true, std::memory_order_relaxed);
  }
  std::vector<Bytes> tick() override {
    std::vector<Bytes> out = link_->tick();
    const int rec = rec_.load(std::memory_order_relaxed);
    if (rec != kRecUnknown && resend_rec_.exchange(false, std::memory_order_relaxed)) {
      for (Bytes& m : link_->send_rec(rec == kRecOn)) out.push_back(std::move(m));
    }
    return out;
  }

 private:
  static constexpr int kRecUnknown = -1, kRecOff = 0, kRecOn = 1;
  std::shared_ptr<e2e_link::E2eLink> link_;
  std::atomic<int> rec_{kRecUnknown};  // the flag last told, if any
  std::atomic<bool> resend_rec_{false};
  std::atomic<bool> plain_{false};  // the link's mode is Off, as of the last welcome
};

}  // namespace

std::shared_ptr<session::E2eLink> session_port(std::shared_ptr<E2eLink> link) {
  return std::make_shared<SessionPort>(std::move(link));
}

}  // namespace qv_engine::e2e_link
