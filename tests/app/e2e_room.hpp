#pragma once
// Two application cores in an end-to-end room: the local service, relay and delivery
// service in this process, each member a core of its own signed in with its device key,
// and the members' voice driven by the test block by block.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "app/desktop/async_commands.hpp"
#include "app/session/joining.hpp"
#include "app/session/live/e2e_join.hpp"
#include "app/core/e2e_key.hpp"
#include "app/session/live_wiring.hpp"
#include "base/seams.hpp"
#include "home.hpp"
#include "quiet_handle.hpp"
#include "service_app.hpp"
#include "qv_e2e/member_fixture.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "testkit/ds.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"
#include "tone_meter.hpp"

namespace qv_app::testing {

struct RoomMember {
  std::shared_ptr<core::App> app;
  std::shared_ptr<session::CommandContext> ctx;
  std::shared_ptr<voice::audio::VoiceSession> voice;  // the session as the voice audio sees it
  std::string ticket;
  std::array<uint8_t, 32> device_key{};
  double tone_hz = 0;
  uint64_t sample = 0;
  qv_test::ToneMeter meter;

  std::shared_ptr<qv_engine::session::Session> session() const { return app->current_session().value(); }
  std::optional<nlohmann::json> e2e() const {
    // As the page gets it: the "e2e" object of the state event.
    const auto state = session()->state();
    if (!state.e2e) return std::nullopt;
    return nlohmann::json::parse(qv_engine::session::state_json(state))["e2e"];
  }
};

class E2eRoom : public PrivateHome {
 protected:
  // The room: session `sid` titled `title`, every relay connection end-to-end.
  void open_room(const std::string& sid, const std::string& title) {
    sid_ = sid;
    relay_.route_here();
    service_.route_here();
    relay_.require_tokens();
    testkit::host(relay_, ds_);
    testkit::RelayPlan plan;
    plan.e2e = true;
    relay_.set_default_plan(plan);
    service_.add_session(nlohmann::json{{"sid", sid}, {"title", title}}.dump());
    session::e2e_join::set_site_keys({qv_e2e::ed25519::public_from_seed(qv_e2e::testing::kSiteSeed)});
  }
  // Both members leave and their runtimes stop.
  void close_room() {
    for (RoomMember* m : {&ann_, &bea_}) {
      if (!m->ctx) continue;
      session::leave_current(*m->ctx);
      m->app->runtime->stop();
    }
    session::e2e_join::set_site_keys({});
    qv_base::seams::reset();
  }

  // A core for relay peer n (uid 100 + n) signed in with `token`, its device key in its
  // keychain unless `with_keychain` is false; the service's next token answers carry that
  // device's ticket (made with `ticket`, for this room) and the fields of `extra`.
  void make(RoomMember& m, uint8_t n, const std::string& token, qv_e2e::testing::TicketOptions ticket = {},
            nlohmann::json extra = nlohmann::json::object(), bool with_keychain = true) {
    service_.add_token(token);
    m.app = qv_test::service_app(
        with_keychain ? core::keychain::file_keychain(root() + "/keychain-" + token + ".json") : nullptr);
    m.app->token = core::DeviceToken{token, token, token};
    m.app->set_handle(std::make_shared<QuietHandle>());
    const auto dev = qv_e2e::testing::device(100 + n, n);
    m.device_key = dev.key.public_key();
    if (with_keychain) {
      core::e2e_key::DeviceSecret key;
      key.seed = qv_e2e::testing::seed_of(uint8_t(n * 7));
      key.id = dev.id.did;
      ASSERT_TRUE(m.app->keychain->store(core::keychain::kDeviceKeyAccount, core::e2e_key::device_key_text(key)));
    }
    m.ctx = desktop::program_context(m.app, nullptr, nullptr, nullptr);
    m.app->services.add(desktop::context_services(m.ctx));
    m.ctx->start_voice = nullptr;  // the test drives the voice adapter itself
    ticket.sid = sid_;
    m.ticket = qv_e2e::testing::ticket_for(dev, ticket);
    extra["e2e"] = "required";
    extra["e2e_ticket"] = m.ticket;
    service_.set_token_extra(sid_, extra.dump());
  }

  // What a member played in one block; the tests that listen look at it here.
  virtual void played(RoomMember& m, std::span<const float> voices) { (void)m, (void)voices; }

  // One 20 ms voice block of each joined member, paced as a device paces it. The tone comes
  // in bursts, as a voice does: noise suppression takes a steady tone for noise.
  void step() {
    next_ += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next_);
    for (RoomMember* m : {&ann_, &bea_}) {
      if (!m->voice) continue;
      std::array<float, voice::audio::kBlock> mic{}, voices{}, dub{};
      const double w = 2 * std::numbers::pi * m->tone_hz / 48000.0;
      for (float& x : mic) {
        const bool on = (m->sample % 19200) < 14400;
        x = m->tone_hz > 0 && on ? float(0.3 * std::sin(w * double(m->sample))) : 0.0f;
        ++m->sample;
      }
      m->voice->audio_tick_dub(mic, nullptr, voices, dub);
      played(*m, voices);
    }
  }
  bool run_until(const std::function<bool()>& pred) {
    next_ = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {  // 20 s: a safety cap
      if (pred()) return true;
      step();
    }
    return pred();
  }
  void run_for(int steps) {
    next_ = std::chrono::steady_clock::now();
    for (int i = 0; i < steps; ++i) step();
  }

  // Both members in the room, agreed on its first epoch.
  void meet(const std::string& title) {
    make(ann_, 1, "tok-ann", ticket_options_, token_extra_);
    ASSERT_EQ(session::join(*ann_.ctx, sid_, title), core::dispatch::reply_null());
    ann_.voice = session::session_voice(ann_.session());
    ASSERT_TRUE(run_until([&] {
      const auto v = ann_.e2e();
      return v && v->value("state", "") == "encrypted";
    }));
    make(bea_, 2, "tok-bea", ticket_options_, token_extra_);
    ASSERT_EQ(session::join(*bea_.ctx, sid_, title), core::dispatch::reply_null());
    bea_.voice = session::session_voice(bea_.session());
    ASSERT_TRUE(run_until([&] {
      const auto a = ann_.e2e(), b = bea_.e2e();
      return a && b && b->value("state", "") == "encrypted" && a->value("epoch", 0) == 1 &&
             b->value("epoch", 0) == 1 && (*a)["members"].size() == 2;
    }));
  }

  testkit::Service service_;
  testkit::Relay relay_;
  std::shared_ptr<testkit::DeliveryService> ds_ = std::make_shared<testkit::DeliveryService>();
  RoomMember ann_, bea_;
  std::string sid_;
  qv_e2e::testing::TicketOptions ticket_options_;          // meet()'s tickets
  nlohmann::json token_extra_ = nlohmann::json::object();  // meet()'s extra token fields
  std::chrono::steady_clock::time_point next_;
};

}  // namespace qv_app::testing
