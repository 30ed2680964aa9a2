// qv-webshell-host: the built-in pages and the real dispatcher in the test kit's browser
// shell, for the browser tests. It prints "webshell <base url>" once it listens and
// serves until its standard input closes.
//
// The parts of the core that the pages reach and that do not run here (the service, the
// session's media) are stood in for by a scripted core, driven by the test through this
// program's standard input, one JSON object a line:
//   {"op":"reply","cmd":NAME,"v":VALUE}     NAME answers VALUE from now on
//   {"op":"reply","cmd":NAME,"error":TEXT}  NAME fails with TEXT from now on
//   {"op":"state","state":{...}}            the stand-in session takes these UiState
//                                           fields and sends the real "state" event
//   {"op":"emit","name":N,"payload":P}      any other event
//   {"op":"screen","frames":N,"key":B}      N frames of a test picture, H.264-encoded by
//                                           the real encoder, to every picture channel
//                                           (decoded by the real decoder into RGBA for a
//                                           page that asked the core to decode)
// and reports on its standard output, one JSON object a line:
//   {"call":NAME,"args":{...}}              every command a page called
//   {"inject":[...]}                        what a send_input call played into the
//                                           sharer's (recording) injector, after the
//                                           events went through the wire encoding
// Commands without a scripted reply fail as in a build that lacks them. `app_info`
// answers the built-in version and `chat_hash` its body's length and "x-key" header.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "app/commands/session_commands.hpp"
#include "app/commands/state_event.hpp"
#include "app/config.hpp"
#include "app/dispatch.hpp"
#include "qv_engine/proto/input.hpp"
#include "qv_engine/video/video.hpp"
#include "qv_platform/inject.hpp"
#include "testkit/webshell/webshell.hpp"

namespace {

using Json = nlohmann::json;
using qv_app::dispatch::Args;
using qv_app::dispatch::Env;
using qv_app::dispatch::Result;
namespace proto = qv_engine::proto;

std::mutex out_mu;
void report(const Json& line) {
  std::lock_guard l(out_mu);
  std::printf("%s\n", line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

// The fields of a UiState that the test gives; others keep their value.
void apply_state(qv_engine::session::UiState& s, const Json& j) {
  auto take = [&j](const char* key, auto& field) {
    if (!j.contains(key)) return;
    try { j.at(key).get_to(field); } catch (const Json::exception&) {}
  };
  take("status", s.status); take("stop_reason", s.stop_reason); take("me", s.me); take("my_role", s.my_role);
  take("can_host", s.can_host); take("can_talk", s.can_talk); take("host", s.host); take("host_name", s.host_name);
  take("i_am_host", s.i_am_host); take("screen_on", s.screen_on); take("screen_w", s.screen_w);
  take("screen_h", s.screen_h); take("screen_label", s.screen_label); take("screen_os", s.screen_os);
  take("screen_daw", s.screen_daw); take("screen_paused", s.screen_paused); take("sharing", s.sharing);
  take("control_holder", s.control_holder); take("control_holder_name", s.control_holder_name);
  take("i_have_control", s.i_have_control); take("control_requested", s.control_requested);
  take("control_request_left", s.control_request_left); take("control_note", s.control_note);
  take("muted", s.muted); take("ptt", s.ptt); take("ptt_held", s.ptt_held); take("mic_level", s.mic_level);
  take("mute_all", s.mute_all); take("my_hand", s.my_hand); take("screen_locked", s.screen_locked);
  take("control_locked", s.control_locked); take("host_lock", s.host_lock); take("host_asked", s.host_asked);
  if (j.contains("peers") && j["peers"].is_array()) {
    s.peers.clear();
    for (const Json& p : j["peers"]) {
      qv_engine::session::PeerView v;
      v.peer = p.value("peer", 0u); v.uid = p.value("uid", int64_t{0}); v.name = p.value("name", "");
      v.role = p.value("role", ""); v.host = p.value("host", false); v.muted = p.value("muted", true);
      v.talk = p.value("talk", false); v.control = p.value("control", false); v.hand = p.value("hand", false);
      v.ver = p.value("ver", ""); v.level = p.value("level", 0.0f); v.volume = p.value("volume", 1.0f);
      v.me = p.value("me", false);
      s.peers.push_back(std::move(v));
    }
  }
  if (j.contains("control_requests") && j["control_requests"].is_array()) {
    s.control_requests.clear();
    for (const Json& r : j["control_requests"])
      if (r.is_array() && r.size() == 2) s.control_requests.emplace_back(r[0].get<uint32_t>(), r[1].get<std::string>());
  }
  if (j.contains("quality") && j["quality"].is_object()) {
    const Json& q = j["quality"];
    s.quality.level = q.value("level", s.quality.level);
    s.quality.words = q.value("words", s.quality.words);
    s.quality.rtt_ms = q.value("rtt_ms", s.quality.rtt_ms);
    s.quality.down_kbps = q.value("down_kbps", s.quality.down_kbps);
  }
}

// The stand-in live session: its state is what the test says, and the commands that
// change the own state (hand, microphone) change it here and send it again.
class ScriptedSession final : public qv_app::commands::LiveSession {
 public:
  explicit ScriptedSession(shell::AppHandle& pages) : pages_(pages) {}
  void apply(const Json& j) {
    {
      std::lock_guard l(mu_);
      apply_state(state_, j);
    }
    notify_ui();
  }
  void raise_hand(bool up) override { change([up](auto& s) { s.my_hand = up; }); }
  void set_muted(bool muted) override { change([muted](auto& s) { s.muted = muted; }); }
  void notify_ui() override {
    qv_engine::session::UiState copy;
    {
      std::lock_guard l(mu_);
      copy = state_;
    }
    if (auto e = qv_app::commands::state_event(qv_app::commands::kStateEvent, copy)) pages_.emit(e->name, e->payload);
  }
  void b2b_start(uint32_t) override {}
  void b2b_stop() override {}
  void camera_off() override {}
  void deny_control(uint32_t) override {}
  void dismiss_hand(uint32_t) override {}
  void dismiss_host_ask(uint32_t) override {}
  void dismiss_note() override {}
  void grant_speak(int64_t, bool) override {}
  void host_request() override {}
  void lower_all_hands() override {}
  void mute_all(bool) override {}
  void request_control() override {}
  void request_keyframe() override {}
  void set_volume(uint32_t, float) override {}
  void stop_peer_sound(uint32_t) override {}
  void voice_permit(int64_t, bool) override {}
  void set_b2b_cue(bool) override {}

 private:
  template <class F>
  void change(F f) {
    {
      std::lock_guard l(mu_);
      f(state_);
    }
    notify_ui();
  }
  shell::AppHandle& pages_;
  std::mutex mu_;
  qv_engine::session::UiState state_;
};

// The sharer's injector, keeping what it was asked to play.
class RecordingInjector final : public qv_platform::Injector {
 public:
  void inject(const proto::InputEvent& e) override {
    std::visit([this](const auto& v) { played.push_back(describe(v)); }, e);
  }
  bool local_escape_down() override { return false; }
  Json played = Json::array();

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

// The page's input records as the controller's session puts them on the wire.
std::vector<proto::InputEvent> to_wire(const std::vector<qv_app::dispatch::UiInput>& in) {
  std::vector<proto::InputEvent> out;
  for (const auto& e : in) {
    if (e.k == "move") out.push_back(proto::MoveEvent{e.x, e.y});
    else if (e.k == "btn") out.push_back(proto::ButtonEvent{e.x, e.y, e.b, e.d});
    else if (e.k == "wheel")
      out.push_back(proto::WheelEvent{int16_t(std::clamp(e.dx, -32768, 32767)),
                                      int16_t(std::clamp(e.dy, -32768, 32767))});
    else if (e.k == "key") {
      if (auto usage = proto::dom_code_to_hid(e.code)) out.push_back(proto::KeyEvent{*usage, e.d});
    } else if (e.k == "text") out.push_back(proto::TextEvent{e.s});
    else if (e.k == "release") out.push_back(proto::ReleaseAllEvent{});
  }
  return out;
}

// The picture channels pages opened, and the test picture sent on them.
class Screen {
 public:
  void add(shell::PageChannel ch, bool core_decodes) {
    std::lock_guard l(mu_);
    channels_.push_back({std::move(ch), core_decodes});
  }
  // Encodes `frames` pictures (the first a keyframe when `key`) and sends each.
  void send(int frames, bool key) {
    std::lock_guard l(mu_);
    if (!encoder_) {
      auto made = qv_engine::video::OpenH264Encoder::create(2'000'000, 30, 36);
      if (!made) return report({{"error", made.error()}});
      encoder_ = std::move(*made);
      auto dec = qv_engine::video::Decoder::create();
      if (!dec) return report({{"error", dec.error()}});
      decoder_ = std::move(*dec);
    }
    for (int i = 0; i < frames; ++i) {
      paint(picture_, frame_id_);
      qv_engine::video::EncodedFrame out;
      auto r = encoder_->encode(picture_, key && i == 0, 0, out);
      if (!r || !*r) continue;
      std::vector<uint8_t> rgba;
      const bool decoded = decoder_->decode(out.data, &rgba, nullptr).value_or(false);
      for (const auto& [ch, core] : channels_) {
        if (core && !decoded) continue;
        const auto msg = core ? message(2, out.key, uint16_t(decoder_->width()), uint16_t(decoder_->height()), rgba)
                              : message(1, out.key, uint16_t(kW), uint16_t(kH), out.data);
        ch.send(msg);
      }
      ++frame_id_;
    }
  }

 private:
  static constexpr size_t kW = 640, kH = 360;
  std::vector<uint8_t> message(uint8_t type, bool key, uint16_t w, uint16_t h, std::span<const uint8_t> payload) const {
    std::vector<uint8_t> m(24 + payload.size(), 0);
    m[0] = type;
    m[1] = key ? 1 : 0;
    m[2] = uint8_t(w); m[3] = uint8_t(w >> 8);
    m[4] = uint8_t(h); m[5] = uint8_t(h >> 8);
    for (int i = 0; i < 4; ++i) m[8 + i] = uint8_t(frame_id_ >> (8 * i));
    std::copy(payload.begin(), payload.end(), m.begin() + 24);
    return m;
  }
  // Eight vertical colour bars (limited-range I420) with a bright square that moves.
  static void paint(qv_engine::video::Picture& p, uint32_t n) {
    static constexpr uint8_t kBars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                            {106, 202, 222}, {81, 90, 240}, {41, 240, 110}, {16, 128, 128}};
    p.resize(kW, kH);
    for (size_t y = 0; y < kH; ++y)
      for (size_t x = 0; x < kW; ++x) p.y[y * kW + x] = kBars[x * 8 / kW][0];
    for (size_t y = 0; y < p.chroma_height(); ++y)
      for (size_t x = 0; x < p.chroma_width(); ++x) {
        p.u[y * p.chroma_width() + x] = kBars[x * 2 * 8 / kW][1];
        p.v[y * p.chroma_width() + x] = kBars[x * 2 * 8 / kW][2];
      }
    const size_t at = (n * 16) % (kW - 64);
    for (size_t y = 148; y < 212; ++y)
      for (size_t x = at; x < at + 64; ++x) p.y[y * kW + x] = 235;
  }

  std::mutex mu_;
  std::vector<std::pair<shell::PageChannel, bool>> channels_;
  std::unique_ptr<qv_engine::video::OpenH264Encoder> encoder_;
  std::unique_ptr<qv_engine::video::Decoder> decoder_;
  qv_engine::video::Picture picture_{kW, kH};
  uint32_t frame_id_ = 0;
};

}  // namespace

int main() {
  auto ctx = qv_app::config::app_context();
  if (!ctx) {
    std::fprintf(stderr, "qv-webshell-host: %s\n", ctx.error().c_str());
    return 1;
  }
  auto runner = qv_app::dispatch::make_pool_runner(2);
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
  auto session = std::make_shared<ScriptedSession>(**web);

  // Scripted replies for every other command of the main page.
  struct Canned {
    bool ok;
    std::string value;
  };
  std::mutex canned_mu;
  std::map<std::string, Canned, std::less<>> canned;
  const std::set<std::string_view> own = {"app_info", "chat_hash", "video_channel", "send_input"};
  for (std::string_view name : qv_app::config::main_commands()) {
    if (own.contains(name)) continue;
    dispatcher->set_body(name, [&canned_mu, &canned, cmd = std::string(name)](Env&, const Args&) -> Result {
      std::lock_guard l(canned_mu);
      auto it = canned.find(cmd);
      if (it == canned.end()) return std::unexpected(cmd + " is not available in this build");
      if (!it->second.ok) return std::unexpected(it->second.value);
      return it->second.value;
    });
  }
  // The session commands keep their real bodies over the stand-in session.
  qv_app::commands::add_session_commands(
      *dispatcher, [session]() -> std::expected<std::shared_ptr<qv_app::commands::LiveSession>, std::string> {
        return session;
      });

  const std::string version = ctx->version.to_string();
  dispatcher->set_body("app_info", [version](Env&, const Args&) -> Result {
    return "{\"version\":\"" + version + "\"}";
  });
  Screen screen;
  dispatcher->set_body("video_channel", [&screen](Env&, const Args& a) -> Result {
    screen.add(a.channel(0), a.flag(1));
    return qv_app::dispatch::reply_null();
  });
  dispatcher->set_body("chat_hash", [](Env& env, const Args&) -> Result {
    auto key = env.call.headers.find("x-key");
    return "{\"key\":" + qv_app::dispatch::reply_text(key == env.call.headers.end() ? "" : key->second) +
           ",\"len\":" + std::to_string(env.call.body.size()) + "}";
  });
  dispatcher->set_body("send_input", [](Env&, const Args& a) -> Result {
    qv_base::Bytes wire;
    proto::encode_input(to_wire(a.inputs(0)), wire);
    RecordingInjector injector;
    for (const auto& e : proto::decode_input_geom(wire).events) injector.inject(e);
    report({{"inject", injector.played}});
    return qv_app::dispatch::reply_null();
  });

  std::printf("webshell http://127.0.0.1:%u/\n", unsigned((*web)->port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    const Json m = Json::parse(line, nullptr, false);
    if (!m.is_object()) continue;
    const std::string op = m.value("op", "");
    if (op == "reply" && m.contains("cmd")) {
      std::lock_guard l(canned_mu);
      canned[m["cmd"].get<std::string>()] = m.contains("error") ? Canned{false, m["error"].get<std::string>()}
                                                                 : Canned{true, m.value("v", Json()).dump()};
    } else if (op == "state" && m.contains("state")) {
      session->apply(m["state"]);
    } else if (op == "emit") {
      (*web)->emit(m.value("name", ""), m.value("payload", Json()).dump());
    } else if (op == "screen") {
      screen.send(m.value("frames", 1), m.value("key", true));
    }
    report({{"done", op}});
  }
  web->reset();  // no call arrives after this
  runner.reset();
  return 0;
}
