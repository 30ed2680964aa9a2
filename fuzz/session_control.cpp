// The relay's control messages as a session reads them into its state: the welcome, the
// roster, hosting, speaking and hands, remote control and its requests, the viewers'
// receive statistics and the back-to-back plan. A JSON array is a run of messages applied
// in order to one state, first as the host who owns the room, then as a viewer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qv_engine/audio/b2b.hpp"
#include "qv_engine/session/features.hpp"
#include "qv_engine/session/media.hpp"
#include "qv_engine/session/read.hpp"
#include "qv_engine/session/session.hpp"

namespace ss = qv_engine::session;
using Json = nlohmann::json;

namespace {

constexpr int64_t kStepUs = 20'000'000;  // timers run out between some messages

void apply(ss::Shared& sh, qv_engine::b2b::Gains& gains, const Json& m, int64_t now_us) {
  const std::string t = ss::read::str(m, "t");
  const ss::WelcomeRecord w = ss::read_welcome(m);
  if (w.peers != nullptr) (void)ss::Session::apply_peers(sh, *w.peers);
  if (w.b2b != nullptr) gains.apply(*w.b2b, now_us);
  if (const Json* lock = ss::read::field(m, "lock")) (void)ss::lock_words(*lock);
  (void)(ss::features::on_hosting(sh, t, m, now_us) || ss::features::on_remote(sh, t, m, now_us));
  (void)ss::read_rx_stats(m);
  if (t == "b2b") gains.apply(m, now_us);
  (void)gains.view(now_us);
  (void)gains.program(sh.ui.me, now_us);
  (void)gains.listen(sh.ui.host, now_us);
  (void)ss::tick_ctrl(sh.control_requests, sh.ui, now_us);
}

void run(const Json& input, bool host) {
  ss::Shared sh;
  sh.ui.me = host ? 1 : 2;
  sh.ui.my_role = host ? "owner" : "musician";
  sh.set_host(1, "Ann");
  sh.ui.control_requested = !host;
  qv_engine::b2b::Gains gains;
  gains.set_me(sh.ui.me);
  int64_t now_us = 1'000'000;
  if (input.is_array()) {
    for (const Json& m : input) {
      apply(sh, gains, m, now_us);
      now_us += kStepUs;
    }
  } else {
    apply(sh, gains, input, now_us);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Json input = Json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (input.is_discarded()) return 0;
  run(input, true);
  run(input, false);
  return 0;
}
