// qv-webshell-host: the built-in pages and the real core in the test kit's browser shell,
// for the browser tests. The application's own dispatcher, commands and App run here
// against the test kit's service and relay (both in this process, routed by the test
// seams), with the user's files in $XDG_DATA_HOME (the test gives a fresh folder). It
// prints "webshell <base url>" once it listens and serves until its standard input
// closes.
//
// The program's commands are wired as the desktop shell wires them (the live-session
// commands, the picture channel and each joined session's picture sink included), without
// screen capture, voice audio or an injector on this machine; folders and web addresses
// the core would open are reported instead. Saved chat files go to $XDG_DOWNLOAD_DIR;
// revealing one and opening a chat link are reported instead of done.
//
// The test plays the other member and the relay's room logic through standard input, one
// JSON object a line:
//   {"op":"approve"}                 the service approves the pending pairing ("Ada")
//   {"op":"add_session","session":S} the service lists S for the signed-in user
//   {"op":"member","name":N}         a second member joins the joined session with its
//                                    own engine session; the relay's roster then names
//                                    both members ("Ada", the owner, and N, a musician)
//   {"op":"host"}                    the relay names that member host; it shares a
//                                    640x360 screen
//   {"op":"screen","frames":K}       K captured pictures go through its real encoder loop
//                                    (the first after a key-frame request)
//   {"op":"grant"}                   it grants remote control to the user, and the relay
//                                    says so to everyone
//   {"op":"end"}                     the relay ends the session (close 4011)
//   {"op":"still_joined"}            auth_status answers as if the ended session were
//                                    still joined (a reloaded page then shows it)
//   {"op":"service","call":C,"json":J}  the service's people and chat records: C is
//                                    "add_user", "add_contact", "add_invite",
//                                    "add_reminder", "request_in" or "request_out" (a
//                                    contact request, J its record), "chat_file" (J:
//                                    {"sid","name","bytes"}; reported as {"file":record}),
//                                    "cut_download" (J: {"id","cut_after"}) or
//                                    "chunk_size" (J: bytes)
//   {"op":"emit","name":N,"payload":P}  the shell sends event N to every page: for the
//                                    states a live core on this machine cannot reach
//                                    (a long round trip), once the session has ended
// and reports on its standard output, one JSON object a line:
//   {"call":NAME,"args":{...}}       every command a page called
//   {"open":URL}                     a web address the core asked the system to open
//   {"inject":[E]}                   each event the member's gate let through to its
//                                    (recording) injector
//   {"member":{"peer":P,"you":Y}}    the second member's peer id and the user's
//   {"done":OP}                      an order carried out (or {"error":TEXT} first)
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/applog.hpp"
#include "app/commands/account.hpp"
#include "app/commands/async_commands.hpp"
#include "app/commands/chat.hpp"
#include "app/commands/control.hpp"
#include "app/commands/control_app.hpp"
#include "app/commands/door.hpp"
#include "app/commands/updates.hpp"
#include "app/commands/joining.hpp"
#include "app/commands/session_commands.hpp"
#include "app/config.hpp"
#include "app/dispatch.hpp"
#include "app/keychain.hpp"
#include "app/settings.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/proto/input.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/gate.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"
#include "testkit/webshell/webshell.hpp"

namespace {

using Json = nlohmann::json;
using qv_app::dispatch::Args;
using qv_app::dispatch::Env;
using qv_app::dispatch::Result;
namespace proto = qv_engine::proto;
namespace session = qv_engine::session;
using namespace std::chrono_literals;

constexpr const char* kMyName = "Ada";
constexpr const char* kDeviceToken = "web-device-1";
constexpr uint32_t kScreenW = 640, kScreenH = 360;

std::mutex out_mu;
void report(const Json& line) {
  std::lock_guard l(out_mu);
  std::printf("%s\n", line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

// Polls `pred` until it holds; the cap only keeps a broken run from hanging.
bool wait_for(const std::function<bool()>& pred) { return testkit::Relay::wait_until(pred, 20s); }

// The application handle over the browser shell.
class WebHandle final : public qv_app::ShellHandle {
 public:
  explicit WebHandle(testkit::WebShell& web) : web_(web) {}
  bool emit(std::string_view event, std::string_view json) override {
    web_.emit(event, json);
    return true;
  }
  bool set_zoom(std::string_view, double) override { return false; }
  bool apply_window_glass(bool) override { return false; }
  void exit(int) override {}

 private:
  testkit::WebShell& web_;
};

// The second member's injector: reports each event its gate lets through.
class ReportingInjector final : public qv_engine::control::Injector {
 public:
  void inject(const proto::InputEvent& e) override {
    std::visit([](const auto& v) { report({{"inject", Json::array({describe(v)})}}); }, e);
  }
  bool local_escape_down() override { return false; }

 private:
  static Json describe(const proto::MoveEvent& m) { return {{"k", "move"}, {"x", m.x}, {"y", m.y}}; }
  static Json describe(const proto::ButtonEvent& b) {
    return {{"k", "btn"}, {"b", b.button}, {"d", b.down}, {"x", b.x}, {"y", b.y}};
  }
  static Json describe(const proto::WheelEvent& w) { return {{"k", "wheel"}, {"dx", w.dx}, {"dy", w.dy}}; }
  static Json describe(const proto::KeyEvent& k) { return {{"k", "key"}, {"usage", k.usage}, {"d", k.down}}; }
  static Json describe(const proto::TextEvent& t) { return {{"k", "text"}, {"s", t.text}}; }
  static Json describe(const proto::ReleaseAllEvent&) { return {{"k", "release"}}; }
};

// The second member's way onto the relay: the local relay's address, any token.
class RelayTokens final : public qv_engine::net::TokenSource {
 public:
  void get(GetDone done) override { done(qv_engine::net::RelayToken{testkit::Relay::ws_url(), "member"}); }
  uint64_t generation() const override { return 1; }
  std::pair<std::string, uint64_t> relay_info() const override { return {"r1", 1}; }
  bool moved(uint64_t, const std::string&, const std::string&) override { return false; }
  void refresh() override {}
};

// The second member: a real engine session of its own, with a gate over a reporting
// injector, sharing a synthetic screen when it hosts.
class Member {
 public:
  ~Member() { leave(); }
  std::expected<void, std::string> join(qv_engine::runtime::Runtime& rt) {
    session::Neighbours n;
    n.gate = gate_;
    session::StartParams p{.cid = "web-member"};
    auto s = session::Session::start(rt, p, std::make_shared<RelayTokens>(), std::move(n), {});
    if (!s) return std::unexpected(s.error().text);
    session_ = *s;
    return {};
  }
  void leave() {
    if (session_) session_->leave();
    session_.reset();
  }
  session::Session* get() const { return session_.get(); }

  // One captured picture: eight vertical colour bars and a white square that moves.
  void push_picture() {
    static constexpr uint8_t kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                            {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    pixels_.resize(size_t(kScreenW) * kScreenH * 4);
    const size_t at = (n_++ * 16) % (kScreenW - 64);
    for (size_t y = 0; y < kScreenH; ++y)
      for (size_t x = 0; x < kScreenW; ++x) {
        uint8_t* px = pixels_.data() + (y * kScreenW + x) * 4;
        const bool square = y >= 148 && y < 212 && x >= at && x < at + 64;
        const auto& c = kBars[x * 8 / kScreenW];
        // BGRA, as the capture gives it.
        px[0] = square ? 255 : c[2];
        px[1] = square ? 255 : c[1];
        px[2] = square ? 255 : c[0];
        px[3] = 255;
      }
    session_->push_screen_frame(pixels_, kScreenW, kScreenH, kScreenW * 4);
  }

 private:
  std::shared_ptr<session::Session> session_;
  std::shared_ptr<qv_engine::control::ControlGate> gate_ = std::make_shared<qv_engine::control::ControlGate>(
      std::make_unique<ReportingInjector>(), int64_t(session::now_us()));
  qv_base::Bytes pixels_;
  size_t n_ = 0;
};

// The relay's roster of the two members: the user ("Ada", the owner) and the member. The
// relay keeps it for every later roster it sends (a reconnect must not rename anyone) and
// sends it now.
void send_roster(testkit::Relay& relay, uint32_t me, uint32_t member, const std::string& name, bool member_hosts) {
  const Json peers = {{{"peer", me}, {"uid", 1}, {"name", kMyName}, {"role", "owner"}, {"talk", true}},
                      {{"peer", member},
                       {"uid", 2},
                       {"name", name},
                       {"role", "musician"},
                       {"talk", true},
                       {"host", member_hosts}}};
  relay.set_roster(peers.dump());
  relay.send_text_all(Json{{"t", "peers"}, {"peers", peers}}.dump());
}

std::shared_ptr<session::Session> joined(qv_app::App& app) {
  auto s = app.current_session();
  return s ? *s : nullptr;
}

}  // namespace

int main() {
  auto ctx = qv_app::config::app_context();
  if (!ctx) {
    std::fprintf(stderr, "qv-webshell-host: %s\n", ctx.error().c_str());
    return 1;
  }
  if (!qv_app::ensure_support_dir()) {
    std::fprintf(stderr, "qv-webshell-host: no application folder (set XDG_DATA_HOME)\n");
    return 1;
  }
  qv_app::applog::init(qv_app::kVersion);

  testkit::Service service;
  testkit::Relay relay;
  service.route_here();
  relay.route_here();
  relay.stamp_text_sender(true);  // as the service's relay, which names each sender
  service.set_pair_timing(1, 90);
  service.set_me(Json{{"uid", 1}, {"name", kMyName}, {"handle", "ada"}}.dump());

  auto app = std::make_shared<qv_app::App>();
  app->runtime = std::make_shared<qv_engine::runtime::Runtime>("qv-rt", 2);
  app->api = qv_engine::signin::Api::with_base(testkit::Service::base_url()).value();
  app->keychain = qv_app::keychain::file_keychain(qv_app::support_dir() + "/keychain.json");

  auto runner = qv_app::dispatch::make_pool_runner(4);
  std::unique_ptr<qv_app::dispatch::Dispatcher> dispatcher;
  auto web = testkit::WebShell::start({
      .assets = &ctx->assets,
      .policy = ctx->policy,
      .grants = &ctx->grants,
      .handler =
          [&dispatcher](shell::CommandCall& call) {
            report({{"call", call.name}, {"args", Json::parse(call.raw_body ? "{}" : call.json, nullptr, false)}});
            return dispatcher->invoke_handler(call);
          },
  });
  if (!web) {
    std::fprintf(stderr, "qv-webshell-host: %s\n", web.error().c_str());
    return 1;
  }
  dispatcher = std::make_unique<qv_app::dispatch::Dispatcher>(*runner, web->get());
  app->set_handle(std::make_shared<WebHandle>(**web));

  // The program's commands, as the desktop shell wires them (no screen capture here).
  std::unique_ptr<qv_app::commands::SoundPlatform> sound = qv_app::commands::make_linux_sound_platform();
  auto cctx = qv_app::commands::program_context(app, nullptr, nullptr, sound.get());
  cctx->open_url = [](const std::string& url) { report({{"open", url}}); };
  cctx->make_injector = {};  // the user's own screen is not shared here
  cctx->start_voice = {};    // no sound devices
  qv_app::commands::add_async_commands(*dispatcher, cctx);
  qv_app::commands::add_session_commands(*dispatcher, qv_app::commands::app_session_source(app));
  qv_app::commands::add_update_commands(*dispatcher, qv_app::commands::program_updates(app, nullptr));
  // The start-up question, as the core answers it, or (after {"op":"still_joined"}) as if
  // the ended session were still joined, so that a reloaded page shows that session for
  // the states the shell sends it.
  auto still_joined = std::make_shared<std::atomic<bool>>(false);
  dispatcher->set_body("auth_status", [app, still_joined](Env&, const Args&) -> Result {
    auto reply = qv_app::commands::auth_status(*app);
    if (!reply || !still_joined->load()) return reply;
    Json j = Json::parse(*reply);
    std::lock_guard lock(app->joined_mutex);
    if (app->joined) {
      j["joined"] = app->joined->id;
      j["title"] = app->joined->title;
    }
    return j.dump();
  });
  qv_app::commands::add_control_commands(*dispatcher, qv_app::commands::program_control_context(app));
  auto actx = qv_app::commands::program_app_context(app);
  actx->open_url = [](const std::string& url) { report({{"open", url}}); };
  actx->open_folder = [](const std::string& dir) { report({{"open", dir}}); };
  qv_app::commands::add_app_commands(*dispatcher, actx);
  qv_app::chat::FileDeps files = qv_app::chat::machine_file_deps();
  files.reveal = [](const std::string& path) { report({{"reveal", path}}); };
  files.open = [](const std::string& url) { report({{"open", url}}); };
  qv_app::chat::add_people_and_chat_commands(*dispatcher, app, std::move(files));
  qv_app::commands::door::add_door_commands(*dispatcher, app);

  std::printf("webshell http://127.0.0.1:%u/\n", unsigned((*web)->port()));
  std::fflush(stdout);

  Member member;
  std::string member_name;
  uint32_t member_peer = 0, my_peer = 0;
  auto fail = [](const std::string& why) { report({{"error", why}}); };
  std::string line;
  while (std::getline(std::cin, line)) {
    const Json m = Json::parse(line, nullptr, false);
    if (!m.is_object()) continue;
    const std::string op = m.value("op", "");
    if (op == "approve") {
      service.approve_pairing({.device_token = kDeviceToken, .name = kMyName, .handle = "ada"});
    } else if (op == "add_session" && m.contains("session")) {
      service.add_session(m["session"].dump());
    } else if (op == "member") {
      auto mine = joined(*app);
      member_name = m.value("name", "");
      if (!mine) {
        fail("not in a session");
      } else if (auto ok = member.join(*app->runtime); !ok) {
        fail(ok.error());
      } else if (!wait_for([&] {
                   return mine->state().peers.size() == 2 && member.get()->state().peers.size() == 2;
                 })) {
        fail("the member never met the user");
      } else {
        my_peer = mine->state().me;
        member_peer = member.get()->state().me;
        // The service's relay names members by their accounts.
        send_roster(relay, my_peer, member_peer, member_name, false);
        wait_for([&] {
          const auto peers = mine->state().peers;
          return std::any_of(peers.begin(), peers.end(), [&](const auto& p) { return p.name == member_name; });
        });
        report({{"member", {{"peer", member_peer}, {"you", my_peer}}}});
      }
    } else if (op == "host") {
      // The relay announces the new host, then the roster that marks it.
      relay.send_text_all(Json{{"t", "host"}, {"peer", member_peer}, {"name", member_name}}.dump());
      send_roster(relay, my_peer, member_peer, member_name, true);
      if (!member.get() || !wait_for([&] { return member.get()->state().i_am_host; })) {
        fail("the member is not host");
      } else if (auto ok = member.get()->start_share_with("Display 1", kScreenW, kScreenH); !ok) {
        fail(ok.error());
      } else if (auto mine = joined(*app); !mine || !wait_for([&] {
                   const auto peers = mine->state().peers;
                   return std::any_of(peers.begin(), peers.end(), [&](const auto& p) { return p.host; });
                 })) {
        fail("the user never saw the member host");
      }
    } else if (op == "screen") {
      if (!member.get()) {
        fail("no member");
      } else {
        member.get()->want_keyframe();
        const int frames = m.value("frames", 1);
        for (int i = 0; i < frames; ++i) {
          // One picture at a time, each once the encoder loop has sent the one before.
          const uint64_t sent = member.get()->frames_sent();
          member.push_picture();
          if (!wait_for([&] { return member.get()->frames_sent() > sent; })) {
            fail("the encoder loop sent nothing");
            break;
          }
        }
      }
    } else if (op == "grant") {
      if (!member.get() || !member.get()->allow_control_scoped(my_peer, false)) {
        fail("control not granted");
      } else {
        relay.send_text_all(Json{{"t", "control"}, {"peer", my_peer}, {"name", kMyName}}.dump());
        auto mine = joined(*app);
        if (!mine || !wait_for([&] { return mine->state().i_have_control; })) fail("control never arrived");
      }
    } else if (op == "still_joined") {
      still_joined->store(true);
    } else if (op == "service") {
      const std::string call = m.value("call", "");
      const Json j = m.value("json", Json());
      if (call == "add_user") service.add_user(j.dump());
      else if (call == "add_contact") service.add_contact(j.dump());
      else if (call == "add_invite") service.add_invite(j.dump());
      else if (call == "add_reminder") service.add_reminder(j.dump());
      else if (call == "request_in" || call == "request_out") service.add_contact_request(call == "request_in", j.dump());
      else if (call == "chat_file")
        report({{"file", Json::parse(service.add_chat_file(j.value("sid", ""), j.value("name", ""), j.value("bytes", "")))}});
      else if (call == "cut_download")
        service.script_download(j.value("id", ""), {.cut_after = j.value("cut_after", size_t(0))});
      else if (call == "chunk_size" && j.is_number_unsigned()) service.set_chunk_size(j.get<uint64_t>());
      else fail("unknown service call " + call);
    } else if (op == "emit") {
      (*web)->emit(m.value("name", ""), m.value("payload", Json()).dump());
    } else if (op == "end") {
      relay.close_all(4011);
      member.leave();
    }
    report({{"done", op}});
  }
  member.leave();
  qv_app::commands::leave_current(*cctx);
  web->reset();  // no call arrives after this
  dispatcher.reset();
  runner.reset();
  app->runtime->stop();
  qv_app::applog::shutdown();
  return 0;
}
