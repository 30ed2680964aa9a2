// The session's side of an end-to-end room: what it sends through the end-to-end link
// and the link's step in the control loop. Receiving goes through the link in the event
// loop (lifecycle.cpp); the welcome and the roster reach it from roster.cpp and
// control.cpp.

#include <utility>

#include "qv_engine/session/session.hpp"

namespace qv_engine::session {

void Session::send_voice(Bytes packet) {
  if (!n_.e2e) {
    sender_.send(net::Lane::kVoice, std::move(packet));
    return;
  }
  // Nothing leaves unsealed: a packet the link will not seal is not sent.
  if (auto sealed = n_.e2e->protect_voice(packet)) sender_.send(net::Lane::kVoice, std::move(*sealed));
}

void Session::send_sealed_appdata(ByteView data) {
  if (auto sealed = n_.e2e->protect_appdata(data)) sender_.send(net::Lane::kAppData, std::move(*sealed));
}

void Session::send_e2e(std::vector<Bytes> messages) {
  for (Bytes& m : messages) sender_.send(net::Lane::kAppData, std::move(m));
}

std::optional<E2eView> Session::unsealed_refusal() const {
  if (n_.e2e || !sender_.media_held()) return std::nullopt;
  E2eView v;
  v.state = "refused";
  v.refusal = std::string(kNoDeviceKeyText);
  return v;
}

void Session::tick_e2e(bool every_tenth) {
  if (!n_.e2e) return;
  send_e2e(n_.e2e->tick());
  if (!every_tenth) return;
  std::optional<E2eView> view = n_.e2e->view();
  {
    auto own = owned();
    if (own.sh.ui.e2e == view) return;
    own.sh.ui.e2e = std::move(view);
  }
  notify_ui();
}

}  // namespace qv_engine::session
