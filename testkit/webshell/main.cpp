// qv-webshell-host: the built-in pages and the real core in the test kit's browser shell,
// for the browser tests. The application's own dispatcher, commands and App run here
// against the test kit's service and relay (both in this process, routed by the test
// seams), with the user's files in $XDG_DATA_HOME (the test gives a fresh folder). It
// prints "webshell <base url>" once it listens and serves until its standard input
// closes.
//
// The program's commands are wired as the desktop shell wires them (the live-session
// commands, the picture channel and each joined session's picture sink included), without
// voice audio or an injector on this machine; the user's screens are three synthetic
// sources (two displays and a DAW window, each one still picture); folders and web
// addresses the core would open are reported instead. Saved chat files go to $XDG_DOWNLOAD_DIR;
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
//   {"op":"screen","frames":K}       K pictures sent by its real encoder loop (the first
//                                    after a key-frame request), fed as a capture feeds it
//   {"op":"echo_camera"}             from now on the member sends every camera picture
//                                    it receives from the user back as its own camera
//   {"op":"role","role":R}           the relay welcomes later connections with role R
//   {"op":"confirm_rec"}             once the user asked the room to record, the relay
//                                    says the user records, as the room would
//   {"op":"grant"}                   it grants remote control to the user, and the relay
//                                    says so to everyone
//   {"op":"host_me"}                 the relay names the user host (after its host_request)
//   {"op":"ask_control"}             the relay brings the member's control request to the
//                                    user (the host)
//   {"op":"watch"}                   waits until the member sees the user's screen shared;
//                                    reports {"watch":{"label":L}}
//   {"op":"end"}                     the relay ends the session (close 4011)
//   {"op":"still_joined"}            auth_status answers as if the ended session were
//                                    still joined (a reloaded page then shows it); an
//                                    ended session's own states no longer reach the pages
//   {"op":"service","call":C,"json":J}  the service's people and chat records: C is
//                                    "add_user", "add_contact", "add_invite",
//                                    "add_reminder", "request_in" or "request_out" (a
//                                    contact request, J its record), "chat_file" (J:
//                                    {"sid","name","bytes"}; reported as {"file":record}),
//                                    "cut_download" (J: {"id","cut_after"}),
//                                    "chunk_size" (J: bytes), "chat_messages" (J:
//                                    {"sid","texts","author"}: another member writes) or
//                                    "cut_chunk_answers" (J: {"n"}: the next n upload
//                                    chunks are kept but their answers cut off) or
//                                    "set_members" (J: {"sid","members"}: the session's
//                                    member records, whose roles the service changes)
//                                    or "answer_once" (J: {"method","path","status",
//                                    "b64"}: the next such request gets exactly these
//                                    bytes, broken text included)
//   {"op":"relay_saw","t":T}         waits until the relay got a room message of type T
//                                    from a member; reports {"relay_saw":J} (the last one)
//   {"op":"door_answer","key":K,"reply":R,"once":B}  the reply of a door command (K is
//                                    "door_room", "door_report", "door_refresh_token" or
//                                    "door_api:" + operation): standing, or once first
//   {"op":"answer","key":K,"reply":R,"once":B}  as door_answer, for the other commands
//                                    answered from the script first: "translate_get"
//   {"op":"door_service"}            door operations with no reply scripted go to the
//                                    test kit's service through the program's own command
//   {"op":"emit","name":N,"payload":P}  the shell sends event N to every page: for the
//                                    states a live core on this machine cannot reach
//                                    (a long round trip), once the session has ended
//   {"op":"relay","json":J}          the relay sends the room message J to both members
//                                    (hands, "only hosts can talk", who records, the
//                                    host's DAW transport)
//   {"op":"roster","me":A,"member":B}  the roster again, with A's and B's fields added to
//                                    the user's and the member's records ("ver", "talk")
//   {"op":"member_state"}            reports the member's own state as
//                                    {"member_state":S}
//   {"op":"role","role":R}           the relay welcomes every new connection in role R
//                                    ("musician" until then)
//   {"op":"daw_send","on":B}         the host's DAW plug-in (the test kit's stand-in, on
//                                    a relay link of its own) sends a tone every 20 ms
//                                    from now on, or stops and leaves
//   {"op":"plugin","client":C,"on":B}  the DAW plug-in on this computer reports itself
//                                    (its client record C: "daw", "mode", "ver") over
//                                    the application link every half second, or stops
// and reports on its standard output, one JSON object a line:
//   {"call":NAME,"args":{...}}       every command a page called
//   {"open":URL}                     a web address the core asked the system to open
//   {"inject":[E]}                   each event the member's gate let through to its
//                                    (recording) injector
//   {"member":{"peer":P,"you":Y}}    the second member's peer id and the user's
//   {"member_camera":{"from":P,"n":N,"key":K,"w":W,"h":H}}  the member's first camera
//                                    picture from peer P and every 15th after it
//   {"done":OP}                      an order carried out (or {"error":TEXT} first)
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/applog.hpp"
#include "base/b64.hpp"
#include "app/account/account.hpp"
#include "app/desktop/async_commands.hpp"
#include "app/chat/commands.hpp"
#include "app/session/control.hpp"
#include "app/desktop/app_commands.hpp"
#include "app/door/commands.hpp"
#include "app/update/commands.hpp"
#include "app/session/joining.hpp"
#include "app/record/commands.hpp"
#include "app/session/session_commands.hpp"
#include "app/translate/commands.hpp"
#include "app/core/config.hpp"
#include "app/core/dispatch.hpp"
#include "app/core/keychain.hpp"
#include "app/core/settings.hpp"
#include "app/desktop/startup.hpp"
#include "app/session/live/share.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/proto/input.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/gate.hpp"
#include "qv_engine/session/ports/ui_state.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"
#include "app/voice/applink.hpp"
#include "testkit/daw_client.hpp"
#include "testkit/relay.hpp"
#include "testkit/service.hpp"
#include "testkit/webshell/webshell.hpp"

namespace {

using Json = nlohmann::json;
using qv_app::core::dispatch::Args;
using qv_app::core::dispatch::Env;
using qv_app::core::dispatch::Result;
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

// Polls `pred` until it holds. The cap only keeps a broken run from hanging: it is far
// above what any order takes on a machine loaded by other tests (the engine runs under
// the sanitizers here), and below the test side's cap on an order (shellkit's
// ORDER_CAP_MS), so that a failure reported is this side's own.
constexpr auto kOrderCap = 60s;
bool wait_for(const std::function<bool()>& pred) { return testkit::Relay::wait_until(pred, kOrderCap); }

// How often a capture gives a picture while the member shares (10 a second).
constexpr auto kCaptureBeat = 100ms;

// The application handle over the browser shell.
class WebHandle final : public qv_app::core::ShellHandle {
 public:
  explicit WebHandle(testkit::WebShell& web) : web_(web) {}
  bool emit(std::string_view event, std::string_view json) override {
    web_.emit(event, json);
    return true;
  }
  bool set_zoom(std::string_view, double) override { return false; }
  bool apply_window_glass(bool) override { return false; }
  void exit(int) override {}
  // The page lives in one browser tab: window requests succeed and change nothing.
  std::expected<qv_app::core::WindowAnswer, std::string> window(std::string_view,
                                                                const qv_app::core::WindowOp&) override {
    return qv_app::core::WindowAnswer{.bounds = {0, 0, 1280, 800}};
  }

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

// The second member's camera: it reports the camera pictures it receives and, once asked,
// sends each back as its own camera from a thread of its own (the sink is called under
// the session's lock and may not call into it).
class CameraEcho final : public session::VideoSink {
 public:
  void frame(const proto::Frame&) override {}
  void refine(qv_base::ByteView) override {}
  void camera(uint32_t peer, const proto::Frame& f) override {
    if (seen_ % 15 == 0)
      report({{"member_camera", {{"from", peer}, {"n", seen_}, {"key", f.key}, {"w", f.width}, {"h", f.height}}}});
    ++seen_;
    std::lock_guard l(mu_);
    if (!echo_ || queue_.size() > 30) return;
    queue_.push_back({f.bytes, f.key, f.width, f.height});
    cv_.notify_one();
  }
  void start(std::shared_ptr<session::Session> s) {
    {
      std::lock_guard l(mu_);
      if (echo_) return;
      echo_ = true;
    }
    thread_ = std::thread([this, s] {
      std::unique_lock l(mu_);
      while (true) {
        cv_.wait(l, [&] { return !echo_ || !queue_.empty(); });
        if (!echo_) return;
        Picture p = std::move(queue_.front());
        queue_.pop_front();
        l.unlock();
        s->send_camera(p.bytes, p.key, p.w, p.h);
        l.lock();
      }
    });
  }
  void stop() {
    {
      std::lock_guard l(mu_);
      echo_ = false;
      queue_.clear();
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Picture {
    qv_base::Bytes bytes;
    bool key;
    uint32_t w, h;
  };
  uint64_t seen_ = 0;  // under the session's lock
  std::mutex mu_;
  std::condition_variable cv_;
  bool echo_ = false;
  std::deque<Picture> queue_;
  std::thread thread_;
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
    session_->set_video_sink(camera_);
    return {};
  }
  void echo_camera() {
    if (session_) camera_->start(session_);
  }
  void leave() {
    camera_->stop();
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
      std::make_unique<ReportingInjector>(), qv_base::SystemClock::instance().now_us());
  qv_base::Bytes pixels_;
  size_t n_ = 0;
  std::shared_ptr<CameraEcho> camera_ = std::make_shared<CameraEcho>();
};

// A stand-in that does one thing on a thread of its own every `every` until stopped.
class Repeater {
 public:
  ~Repeater() { stop(); }
  void start(std::chrono::milliseconds every, std::function<void()> step) {
    stop();
    thread_ = std::jthread([every, step = std::move(step)](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      while (!stop.stop_requested()) {
        step();
        cv.wait_for(lock, stop, every, [] { return false; });
      }
    });
  }
  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  std::jthread thread_;
};

// The user's screens: two displays and a window, each one still picture of its own colour,
// given once when a capture starts (a thumbnail, or the first frame of a share).
class SyntheticScreens final : public qv_app::session::SharePlatform {
 public:
  bool screen_access() override { return true; }
  std::vector<qv_app::session::Monitor> capture_targets() override {
    return {{.id = "1",
             .name = "Display 1",
             .width = kScreenW,
             .height = kScreenH,
             .w = kScreenW,
             .h = kScreenH,
             .primary = true},
            {.id = "2",
             .name = "Display 2",
             .width = kScreenW,
             .height = kScreenH,
             .x = kScreenW,
             .w = kScreenW,
             .h = kScreenH},
            {.id = "w:42",
             .name = "Ableton Live 12 - Mix review",
             .width = 480,
             .height = 300,
             .w = 480,
             .h = 300,
             .window = true,
             .app = "Ableton Live 12"}};
  }
  std::vector<qv_app::session::Monitor> windows() override { return {capture_targets().back()}; }
  std::optional<qv_platform::Bounds> window_bounds(std::string_view) override { return std::nullopt; }
  std::expected<std::unique_ptr<qv_platform::Capture>, std::string> start_capture(
      const qv_app::session::Monitor& m, uint32_t, qv_platform::FrameCallback cb) override {
    const uint8_t shade = m.id == "1" ? 0x30 : m.id == "2" ? 0x90 : 0xE0;
    std::vector<uint8_t> px(size_t(m.width) * m.height * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
      const size_t x = (i / 4) % m.width;
      px[i] = uint8_t(x * 255 / m.width);  // BGRA: a blue ramp over the source's own green
      px[i + 1] = shade;
      px[i + 2] = 0x40;
      px[i + 3] = 255;
    }
    cb(px, m.width, m.height, size_t(m.width) * 4);
    return std::make_unique<StillCapture>();
  }
  std::optional<std::pair<double, double>> pointer() override { return std::nullopt; }

 private:
  struct StillCapture final : qv_platform::Capture {
    void stop() override {}
    bool failed() const override { return false; }
    void resize(double, double) override {}
    void set_cursor(bool) override {}
    void set_region(double, double, double, double) override {}
  };
};

// The relay's roster of the two members: the user ("Ada", the owner) and the member. The
// relay keeps it for every later roster it sends (a reconnect must not rename anyone) and
// sends it now.
void send_roster(testkit::Relay& relay, uint32_t me, uint32_t member, const std::string& name, bool member_hosts,
                 const Json& me_extra = Json::object(), const Json& member_extra = Json::object()) {
  Json peers = {{{"peer", me}, {"uid", 1}, {"name", kMyName}, {"role", "owner"}, {"talk", true}},
                {{"peer", member},
                 {"uid", 2},
                 {"name", name},
                 {"role", "musician"},
                 {"talk", true},
                 {"host", member_hosts}}};
  if (me_extra.is_object()) peers[0].update(me_extra);
  if (member_extra.is_object()) peers[1].update(member_extra);
  relay.set_roster(peers.dump());
  relay.send_text_all(Json{{"t", "peers"}, {"peers", peers}}.dump());
}

std::shared_ptr<session::Session> joined(qv_app::core::App& app) {
  auto s = app.current_session();
  return s ? *s : nullptr;
}

}  // namespace

int main() {
  auto ctx = qv_app::core::config::app_context();
  if (!ctx) {
    std::fprintf(stderr, "qv-webshell-host: %s\n", ctx.error().c_str());
    return 1;
  }
  if (!qv_app::core::ensure_support_dir()) {
    std::fprintf(stderr, "qv-webshell-host: no application folder (set XDG_DATA_HOME)\n");
    return 1;
  }
  qv_app::core::applog::init(qv_app::core::kVersion);

  testkit::Service service;
  testkit::Relay relay;
  service.route_here();
  relay.route_here();
  relay.stamp_text_sender(true);  // as the service's relay, which names each sender
  service.set_pair_timing(1, 90);
  service.set_me(Json{{"uid", 1}, {"name", kMyName}, {"handle", "ada"}}.dump());

  auto app = std::make_shared<qv_app::core::App>(qv_app::core::AppServices{
      .runtime = std::make_shared<qv_engine::runtime::Runtime>("qv-rt", 2),
      .api = qv_engine::signin::Api::with_base(testkit::Service::base_url()).value(),
      .keychain = qv_app::core::keychain::file_keychain(qv_app::core::support_dir() + "/keychain.json")});
  // As the desktop program starts without a settings file: from the defaults (the built-in
  // app list to hide among them).
  app->settings = qv_app::core::Settings::defaults();

  auto runner = qv_app::core::dispatch::make_pool_runner(4);
  std::unique_ptr<qv_app::core::dispatch::Dispatcher> dispatcher;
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
  dispatcher = std::make_unique<qv_app::core::dispatch::Dispatcher>(*runner, web->get());
  app->set_handle(std::make_shared<WebHandle>(**web));

  // The program's commands, as the desktop shell wires them, over the synthetic screens.
  std::unique_ptr<qv_app::voice::SoundPlatform> sound = qv_app::voice::make_linux_sound_platform();
  SyntheticScreens screens;
  qv_app::session::ThreadShareRunner share_runner;
  auto cctx = qv_app::desktop::program_context(app, &screens, &share_runner, sound.get());
  cctx->open_url = [](const std::string& url) { report({{"open", url}}); };
  cctx->make_injector = {};  // the user's own screen is not shared here
  cctx->start_voice = {};    // no sound devices
  std::vector<qv_app::core::Services> services{qv_app::desktop::context_services(cctx)};
  qv_app::desktop::add_async_commands(*dispatcher, cctx);
  qv_app::session::add_session_commands(*dispatcher, qv_app::session::app_session_source(app));
  // Translation: the settings, the state record and muting; no translator runs with the
  // sessions here (no engine or pack on this machine), so its services stay out.
  const auto translation = qv_app::translate::program_translation(app);
  qv_app::translate::add_translation_commands(*dispatcher, translation);
  qv_app::update::add_update_commands(*dispatcher, qv_app::update::program_updates(app, nullptr));
  // The start-up question, as the core answers it, or (after {"op":"still_joined"}) as if
  // the ended session were still joined, so that a reloaded page shows that session for
  // the states the shell sends it.
  auto still_joined = std::make_shared<std::atomic<bool>>(false);
  dispatcher->set_body("auth_status", [app, still_joined](Env&, const Args&) -> Result {
    auto reply = qv_app::account::auth_status(*app);
    if (!reply || !still_joined->load()) return reply;
    Json j = Json::parse(*reply);
    if (const auto slot = app->live_slot()) {
      j["joined"] = slot->joined.id;
      j["title"] = slot->joined.title;
    }
    return j.dump();
  });
  qv_app::session::add_control_commands(*dispatcher, qv_app::session::program_control_context(app));
  qv_app::record::add_recording_commands(
      *dispatcher, qv_app::record::program_rec_context(app, qv_app::voice::audio::current_output_rate));
  auto actx = qv_app::desktop::program_app_context(app);
  actx->open_url = [](const std::string& url) { report({{"open", url}}); };
  actx->open_folder = [](const std::string& dir) { report({{"open", dir}}); };
  qv_app::desktop::add_app_commands(*dispatcher, actx);
  qv_app::chat::FileDeps files = qv_app::chat::machine_file_deps(app);
  files.reveal = [](const std::string& path) { report({{"reveal", path}}); };
  files.open = [](const std::string& url) { report({{"open", url}}); };
  qv_app::chat::add_people_and_chat_commands(*dispatcher, app, std::move(files));
  qv_app::door::add_door_commands(*dispatcher, app);
  services.push_back(qv_app::door::door_services());
  qv_app::desktop::wire_services(*app, {}, std::move(services));
  // Recording writes into the test's fresh home folder.
  qv_app::record::add_recording_commands(
      *dispatcher, qv_app::record::program_rec_context(app, qv_app::voice::audio::current_output_rate));

  // The door lobby's commands answered from the test's script, over the real bodies above
  // (which keep their quit and leave steps), so that the door pages can be driven through
  // every answer of the service. A key is a command ("door_room",
  // "door_report", "door_refresh_token", and "translate_get", whose reads the pages must
  // survive failing) or "door_api:" followed by the operation; a "door_answer" (or
  // "answer") order sets its standing reply or, with "once", queues one reply used
  // before it. A reply {"fail": TEXT} makes the command fail with TEXT, and with
  // {"fail": TEXT, "kind": K} the failure has that kind ("signed_out", ...). After a
  // "door_service" order, a door operation with no reply scripted goes the program's own
  // way (the service client to the test kit's service, whose forms' choices the pages
  // then show); before it, it is answered 200 with an empty object.
  struct ScriptedAnswers {
    std::mutex mutex;
    std::atomic<bool> service{false};
    std::map<std::string, Json> standing;
    std::map<std::string, std::deque<Json>> once;
    std::optional<Result> scripted(const std::string& key) {
      std::lock_guard lock(mutex);
      Json reply;
      if (auto q = once.find(key); q != once.end() && !q->second.empty()) {
        reply = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto s = standing.find(key); s != standing.end()) {
        reply = s->second;
      } else {
        return std::nullopt;
      }
      if (reply.is_object() && reply.contains("fail")) {
        qv_app::core::CommandError error(reply.value("fail", std::string()));
        const std::string kind = reply.value("kind", std::string());
        using qv_app::core::FailKind;
        for (auto k : {FailKind::kSignedOut, FailKind::kNotInSession, FailKind::kTimeout, FailKind::kNetwork,
                       FailKind::kGone, FailKind::kEnded, FailKind::kBlocked})
          if (qv_app::core::fail_kind_name(k) == kind) error.kind = k;
        return std::unexpected(std::move(error));
      }
      return reply.dump();
    }
    Result answer(const std::string& key, const Json& fallback) {
      if (auto r = scripted(key)) return std::move(*r);
      return fallback.dump();
    }
  };
  auto answers = std::make_shared<ScriptedAnswers>();
  dispatcher->set_body("door_api", [answers, app](Env&, const Args& args) -> Result {
    if (auto r = answers->scripted("door_api:" + args.text(0))) return std::move(*r);
    if (!answers->service.load()) return Json{{"status", 200}, {"body", Json::object()}}.dump();
    return qv_app::door::call_api(*app, args.text(0), args.json(1));
  });
  dispatcher->set_body("door_report", [answers](Env&, const Args&) -> Result {
    return answers->answer(
        "door_report", Json{{"status", 200}, {"body", Json::object()}, {"clip", "none"}, {"evidence", "none"}});
  });
  dispatcher->set_body("door_room", [answers](Env&, const Args&) -> Result {
    return answers->answer("door_room", Json{{"open_door", false}, {"buffering", false}});
  });
  dispatcher->set_body("door_refresh_token", [answers](Env&, const Args&) -> Result {
    return answers->answer("door_refresh_token", Json());
  });
  dispatcher->set_body("translate_get", [answers, translation](Env&, const Args&) -> Result {
    if (auto r = answers->scripted("translate_get")) return std::move(*r);
    return qv_app::translate::translate_get_status(*translation);
  });

  std::printf("webshell http://127.0.0.1:%u/\n", unsigned((*web)->port()));
  std::fflush(stdout);

  Member member;
  std::unique_ptr<testkit::DawRelaySender> daw_plugin;  // the host's plug-in on the relay
  Repeater daw_frames, plugin_reports;
  bool app_link = false;
  std::string member_name;
  uint32_t member_peer = 0, my_peer = 0;
  bool member_hosts = false;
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
      } else if (!wait_for(
                     [&] { return mine->state().peers.size() == 2 && member.get()->state().peers.size() == 2; })) {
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
      member_hosts = true;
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
          // One picture sent at a time. Until the encoder loop has sent one more, a new
          // picture comes every capture beat, as from a real capture: the loop may hold a
          // picture back (its pacing, a pause while a viewer is far behind) or let it go
          // (while the member is not live), and then sends the newest one it is given.
          const uint64_t sent = member.get()->frames_sent();
          auto pushed_at = std::chrono::steady_clock::now() - kCaptureBeat;
          if (!wait_for([&] {
                if (member.get()->frames_sent() > sent) return true;
                if (const auto now = std::chrono::steady_clock::now(); now - pushed_at >= kCaptureBeat) {
                  member.push_picture();
                  pushed_at = now;
                }
                return false;
              })) {
            {
              const auto st = member.get()->state();
              fail("the encoder loop sent nothing (member: status " + st.status + ", host " +
                   std::to_string(st.i_am_host) + ", sharing " + std::to_string(st.sharing) + ", paused '" +
                   st.screen_paused + "', stop '" + st.stop_reason + "')");
            }
            break;
          }
        }
      }
    } else if (op == "echo_camera") {
      if (!member.get()) fail("no member");
      else member.echo_camera();
    } else if (op == "role") {
      relay.set_default_plan(testkit::RelayPlan{.role = m.value("role", "musician")});
    } else if (op == "confirm_rec") {
      const bool asked = wait_for([&] {
        for (const std::string& t : relay.texts()) {
          const Json j = Json::parse(t, nullptr, false);
          if (j.is_object() && j.value("t", "") == "rec" && j.value("on", false)) return true;
        }
        return false;
      });
      if (!asked) fail("the user never asked to record");
      else
        relay.send_text_all(
            Json{{"t", "rec"}, {"peer", my_peer}, {"on", true}, {"uid", 1}, {"name", kMyName}}.dump());
    } else if (op == "grant") {
      if (!member.get() || !member.get()->allow_control_scoped(my_peer, false)) {
        fail("control not granted");
      } else {
        relay.send_text_all(Json{{"t", "control"}, {"peer", my_peer}, {"name", kMyName}}.dump());
        auto mine = joined(*app);
        if (!mine || !wait_for([&] { return mine->state().i_have_control; })) fail("control never arrived");
      }
    } else if (op == "host_me") {
      member_hosts = false;
      relay.send_text_all(Json{{"t", "host"}, {"peer", my_peer}, {"name", kMyName}}.dump());
      send_roster(relay, my_peer, member_peer, member_name, member_hosts, Json{{"host", true}});
      if (auto mine = joined(*app); !mine || !wait_for([&] { return mine->state().i_am_host; }))
        fail("the user is not host");
    } else if (op == "ask_control") {
      relay.send_text_all(Json{{"t", "control_request"}, {"peer", member_peer}, {"name", member_name}}.dump());
      if (auto mine = joined(*app); !mine || !wait_for([&] { return !mine->state().control_requests.empty(); }))
        fail("the request never reached the user");
    } else if (op == "watch") {
      if (!member.get() || !wait_for([&] { return member.get()->state().screen_on; }))
        fail("the member sees no screen");
      else report({{"watch", {{"label", member.get()->state().screen_label}}}});
    } else if (op == "relay_saw") {
      const std::string type = m.value("t", "");
      Json seen;
      const bool got = wait_for([&] {
        for (const std::string& t : relay.texts()) {
          Json j = Json::parse(t, nullptr, false);
          if (j.is_object() && j.value("t", "") == type) seen = std::move(j);
        }
        return !seen.is_null();
      });
      if (!got) fail("the relay never got " + type);
      else report({{"relay_saw", seen}});
    } else if (op == "still_joined") {
      still_joined->store(true);
      // An ended session's pages see only the states the shell sends them from now on: its
      // own late copies would otherwise replace them at random. A live one goes on as it is.
      const auto slot = app->live_slot();
      if (slot && slot->session && slot->to_pages && slot->session->state().status == "stopped")
        slot->to_pages->store(false, std::memory_order_release);
    } else if (op == "service") {
      const std::string call = m.value("call", "");
      const Json j = m.value("json", Json());
      if (call == "add_user") service.add_user(j.dump());
      else if (call == "add_contact") service.add_contact(j.dump());
      else if (call == "add_invite") service.add_invite(j.dump());
      else if (call == "add_reminder") service.add_reminder(j.dump());
      else if (call == "request_in" || call == "request_out")
        service.add_contact_request(call == "request_in", j.dump());
      else if (call == "chat_file")
        report({{"file", Json::parse(service.add_chat_file(j.value("sid", ""), j.value("name", ""),
                                                           j.value("bytes", "")))}});
      else if (call == "cut_download")
        service.script_download(j.value("id", ""), {.cut_after = j.value("cut_after", size_t(0))});
      else if (call == "chunk_size" && j.is_number_unsigned()) service.set_chunk_size(j.get<uint64_t>());
      else if (call == "chat_messages")
        service.add_chat_messages(j.value("sid", ""), j.value("texts", std::vector<std::string>{}),
                                  j.value("author", Json::object()).dump());
      else if (call == "cut_chunk_answers") service.cut_chunk_answers(j.value("n", 0));
      else if (call == "set_members")
        service.set_members(j.value("sid", ""), j.value("members", Json::array()).dump());
      else if (call == "answer_once") {
        const auto bytes = qv_base::b64_decode(j.value("b64", ""));
        if (!bytes) fail("answer_once: the body is not Base64");
        else
          service.push(
              j.value("method", "GET"), j.value("path", ""),
              testkit::Reply{.status = j.value("status", 200), .body = std::string(bytes->begin(), bytes->end())});
      } else fail("unknown service call " + call);
    } else if ((op == "door_answer" || op == "answer") && m.contains("key")) {
      std::lock_guard lock(answers->mutex);
      if (m.value("once", false)) answers->once[m.value("key", "")].push_back(m.value("reply", Json()));
      else answers->standing[m.value("key", "")] = m.value("reply", Json());
    } else if (op == "door_service") {
      answers->service.store(true);
    } else if (op == "emit") {
      (*web)->emit(m.value("name", ""), m.value("payload", Json()).dump());
    } else if (op == "relay") {
      relay.send_text_all(m.value("json", Json::object()).dump());
    } else if (op == "roster") {
      send_roster(relay, my_peer, member_peer, member_name, member_hosts, m.value("me", Json::object()),
                  m.value("member", Json::object()));
    } else if (op == "role") {
      testkit::RelayPlan plan;
      plan.role = m.value("role", "musician");
      relay.set_default_plan(plan);
    } else if (op == "member_state") {
      if (!member.get()) fail("no member");
      else report({{"member_state", Json::parse(session::state_json(member.get()->state()), nullptr, false)}});
    } else if (op == "daw_send") {
      daw_frames.stop();
      daw_plugin.reset();
      if (m.value("on", false)) {
        daw_plugin =
            std::make_unique<testkit::DawRelaySender>(*app->runtime, std::make_shared<RelayTokens>(), "web-daw");
        if (!daw_plugin->wait_connected()) {
          fail("the DAW plug-in was not welcomed");
        } else {
          daw_frames.start(std::chrono::milliseconds(20),
                           [plugin = daw_plugin.get(), seq = uint32_t(0)]() mutable {
                             plugin->send(testkit::DawClient::tone_frame(3, seq++, 440, 0.4));
                           });
        }
      }
    } else if (op == "plugin") {
      plugin_reports.stop();
      if (m.value("on", false)) {
        if (!app_link) {
          qv_app::voice::applink::start(*app);
          app_link = true;
        }
        auto link = testkit::DawClient::read_link_file(qv_app::core::support_dir());
        if (!link) {
          fail(link.error());
        } else {
          const std::string request = Json{{"op", "status"}, {"client", m.value("client", Json::object())}}.dump();
          plugin_reports.start(std::chrono::milliseconds(500),
                               [client = testkit::DawClient(*link), request] { (void)client.request(request); });
        }
      }
    } else if (op == "end") {
      relay.close_all(4011);
      member.leave();
    }
    report({{"done", op}});
  }
  plugin_reports.stop();
  daw_frames.stop();
  daw_plugin.reset();
  member.leave();
  qv_app::session::leave_current(*cctx);
  web->reset();  // no call arrives after this
  dispatcher.reset();
  runner.reset();
  app->runtime->stop();
  qv_app::core::applog::shutdown();
  return 0;
}
