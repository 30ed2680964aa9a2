/*
 * Turns the pages' control commands into calls on the live session, bringing loose page input into
 * range on the way: lengths are capped, characters filtered, numbers clamped before they are
 * narrowed. A command reaches its body through the dispatcher, the body asks the context for the
 * session of that moment, and the call goes through an adapter that forwards to the running
 * session. Several commands do without a session: they answer from the application record, or
 * quietly do nothing. Shared application fields are touched under their own mutexes, which are
 * released before the session is called. The program's context is built at the end and supplies
 * the real session, clock and recorder.
 */
#include "app/session/control.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "app/voice/audio.hpp"
#include "app/voice/audio_watch.hpp"
#include "app/session/session_commands.hpp"
#include "app/record/recording.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "qv_engine/session/ports/sound_send.hpp"
#include "support/json/write.hpp"

namespace qv_app::session {
namespace {

using core::dispatch::Args;
using core::dispatch::Env;
using core::dispatch::Result;
using Json = nlohmann::json;
namespace proto = qv_engine::proto;

// Counts the records looked at, not the events produced, so skipped records use up the allowance
// too.
constexpr size_t kMaxRecords = 32;
constexpr size_t kMaxTextChars = 32;
// Must stay within int16_t, since the clamped wheel deltas are narrowed to that type.
constexpr int32_t kMaxWheel = 3000;
// In seconds, while the request's own time stamp and the clock are in microseconds.
constexpr int64_t kRequestShownS = 60;

using qv_json::dump;

// The running session behind the commands.
class RunningControl final : public ControlSession {
 public:
  // Shares ownership, so a session that is replaced or left while a command runs stays alive until
  // that command lets go of the adapter.
  explicit RunningControl(std::shared_ptr<qv_engine::session::Session> s) : s_(std::move(s)) {}
  void send_input(std::span<const proto::InputEvent> events) override { s_->send_input(events); }
  void send_point(uint16_t x, uint16_t y, std::string_view tag) override { s_->send_point(x, y, tag); }
  bool allow_control_scoped(uint32_t peer, bool mouse_only) override {
    return s_->allow_control_scoped(peer, mouse_only);
  }
  void revoke_control(std::string_view reason) override { s_->revoke_control(reason); }
  void cancel_control_request() override { s_->cancel_control_request(); }
  void give_host(uint32_t peer) override { s_->give_host(peer); }
  void host_ask() override { s_->host_ask(); }
  void set_view(uint32_t w, uint32_t h, std::optional<qv_engine::video::Viewport> view) override {
    s_->set_view(w, h, view);
  }
  void set_view_stats(const qv_engine::session::ViewStats& stats) override { s_->set_view_stats(stats); }
  void send_camera(qv_base::ByteView chunk, bool key, uint32_t w, uint32_t h) override {
    s_->send_camera(chunk, key, w, h);
  }
  std::shared_ptr<qv_engine::session::SoundSend> my_sound() override { return s_->my_sound(); }
  void set_sound_policy(std::string_view who) override { s_->set_sound_policy(who); }
  void set_sound_volume(uint32_t peer, bool muted, float volume) override {
    s_->set_sound_volume(peer, muted, volume);
  }
  qv_engine::session::B2bPlan b2b_plan(uint32_t bars) override { return s_->b2b_plan(bars); }
  std::string b2b_hand(uint32_t bars) override { return s_->b2b_hand(bars); }
  qv_engine::session::UiState state() override { return s_->state(); }
  std::pair<std::vector<qv_engine::diag::Sample>, std::vector<qv_engine::diag::DiagEvent>> diag_recent() override {
    return s_->diag_recent();
  }

 private:
  std::shared_ptr<qv_engine::session::Session> s_;
};

// Keeps the characters `keep` accepts, at most `n` of them; the others are skipped.
template <class Keep>
std::string keep_chars(std::string_view text, size_t n, Keep keep) {
  std::string out;
  for (char c : text) {
    // The limit is on kept characters and is checked before each one: with digits accepted and n =
    // 2, "a1b2c3" gives "12".
    if (out.size() >= n) break;
    if (keep(c)) out.push_back(c);
  }
  return out;
}

// A header's decimal u16 value; 0 when missing or not a number.
uint16_t header_u16(const std::map<std::string, std::string>& headers, const std::string& name) {
  auto it = headers.find(name);
  if (it == headers.end()) return 0;
  const std::string& v = it->second;
  uint16_t out = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  // Both tests are needed: the error code catches an empty value or one beyond 65535, such as
  // "70000", and the end pointer catches a number with a tail, such as "640px", which from_chars
  // would otherwise accept as 640.
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return 0;
  return out;
}

// Whole milliseconds, still as a double; NaN and infinity become null because JSON has no number
// for them.
Json rounded_ms(double ms) {
  if (!std::isfinite(ms)) return nullptr;
  return double(std::round(ms));
}

// Finds the user id behind a peer number in one snapshot of the state; none when that peer is not
// in it.
std::optional<uint64_t> uid_of_peer(const qv_engine::session::UiState& state, uint32_t peer) {
  for (const auto& p : state.peers) {
    if (p.peer == peer) return uint64_t(p.uid);
  }
  return std::nullopt;
}

// Grants control to a peer, after the system permission and the session have been checked in that
// order. Arguments are the peer, an optional mouse-only flag and an optional flag to remember the
// choice; both flags count as false when absent.
Result allow_control(ControlContext& ctx, const Args& a) {
  if (ctx.control_permitted && !ctx.control_permitted())
    return std::unexpected(std::string(kNeedControlPermission));
  auto s = ctx.session();
  if (!s) return std::unexpected(s.error());
  const uint32_t peer = a.u32(0);
  const bool mouse_only = a.flag_opt(1).value_or(false);
  if (a.flag_opt(2).value_or(false)) {
    // The choice is remembered by user id, not by peer number. A peer missing from the state still
    // has the grant passed on below, but nothing is remembered. The state is read before the lock
    // is taken, and the lock ends with this block, so the mutex is never held across a session
    // call.
    if (auto uid = uid_of_peer((*s)->state(), peer)) {
      std::lock_guard lock(ctx.app->auto_allow_mutex);
      ctx.app->auto_allow[*uid] = mouse_only;
    }
  }
  (*s)->allow_control_scoped(peer, mouse_only);
  return core::dispatch::reply_null();
}

// Takes one encoded camera chunk as the raw request body, with its key flag and size in the
// headers, so it works from the call itself instead of the parsed arguments.
Result send_camera(ControlContext& ctx, Env& env) {
  if (!env.call.raw_body) return std::unexpected(std::string("raw body expected"));
  const auto& headers = env.call.headers;
  auto key_it = headers.find("x-key");
  const bool key = key_it != headers.end() && key_it->second == "1";
  const uint16_t w = header_u16(headers, "x-w");
  const uint16_t h = header_u16(headers, "x-h");
  // Missing or malformed size headers were read as 0, so they fail here as well.
  if (w < 1 || w > 1920 || h < 1 || h > 1080) return std::unexpected(std::string("bad camera size"));
  auto s = ctx.session();
  if (!s) return std::unexpected(s.error());
  // Only a view of the request body: it is valid no longer than this call's body is.
  const qv_base::ByteView chunk(env.call.body.data(), env.call.body.size());
  // The recording gets the same chunk the session sends, filed under the user's own peer number.
  // The state is fetched only while recording, which spares the other chunks that cost.
  if (ctx.is_recording && ctx.is_recording() && ctx.push_camera) ctx.push_camera((*s)->state().me, chunk);
  (*s)->send_camera(chunk, key, w, h);
  return core::dispatch::reply_null();
}

// Answers without a session too: the network summary is still reported, with no samples or events
// and a closing line that says so.
Result diag_recent(ControlContext& ctx) {
  const qv_engine::diag::NetInfo net = ctx.net_summary ? ctx.net_summary() : qv_engine::diag::NetInfo{};
  if (auto s = ctx.session()) {
    auto [samples, events] = (*s)->diag_recent();
    return core::dispatch::reply_text(qv_engine::diag::copy_text(samples, events, net));
  }
  return core::dispatch::reply_text(qv_engine::diag::copy_text({}, {}, net) + "(not in a session)\n");
}

}  // namespace

std::vector<proto::InputEvent> input_events(std::span<const core::dispatch::UiInput> records) {
  std::vector<proto::InputEvent> out;
  out.reserve(std::min(records.size(), kMaxRecords));
  // The count is cut first because span::first with more than the span holds is undefined. Of 40
  // records the first 32 are read, in order, and the rest are dropped.
  for (const core::dispatch::UiInput& r : records.first(std::min(records.size(), kMaxRecords))) {
    if (r.k == "move") {
      out.push_back(proto::MoveEvent{r.x, r.y});
    } else if (r.k == "btn") {
      if (r.b <= 4) out.push_back(proto::ButtonEvent{r.x, r.y, r.b, r.d});
    } else if (r.k == "wheel") {
      // Clamping comes before the narrowing: 40000 becomes 3000, where a bare cast to int16_t
      // would wrap to -25536 and scroll the other way.
      out.push_back(proto::WheelEvent{int16_t(std::clamp(r.dx, -kMaxWheel, kMaxWheel)),
                                      int16_t(std::clamp(r.dy, -kMaxWheel, kMaxWheel))});
    } else if (r.k == "key") {
      if (auto usage = proto::dom_code_to_hid(r.code)) out.push_back(proto::KeyEvent{*usage, r.d});
    } else if (r.k == "text") {
      if (!r.s.empty()) out.push_back(proto::TextEvent{qv_base::first_chars(r.s, kMaxTextChars)});
    } else if (r.k == "release") {
      out.push_back(proto::ReleaseAllEvent{});
    }
  }
  return out;
}

// Unwanted characters are dropped without ending the scan: "12:34 x.5" becomes "12:34.5".
std::string clean_point_tag(std::string_view tag) {
  return keep_chars(tag, 16, [](char c) { return (c >= '0' && c <= '9') || c == ':' || c == '.'; });
}

// Spaces and punctuation vanish instead of being replaced: "user left!" becomes "userleft".
std::string clean_revoke_reason(std::string_view reason) {
  return keep_chars(reason, 24, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string control_request_info(const ControlContext& ctx) {
  core::App& app = *ctx.app;
  // Copied out under the lock, so that the session and the avatar table are consulted with this
  // mutex free.
  std::optional<core::ShownControlRequest> request;
  {
    std::lock_guard lock(app.control_request_mutex);
    request = app.control_request;
  }
  if (!request) return core::dispatch::reply_null();
  std::string display;
  // Stays 0 when there is no session or the peer has gone; the answer is still given, with
  // whatever the avatar table holds for 0, normally an empty text.
  uint64_t uid = 0;
  if (auto s = ctx.session()) {
    const auto state = (*s)->state();
    display = state.screen_label;
    uid = uid_of_peer(state, request->peer).value_or(0);
  }
  std::string avatar;
  {
    std::lock_guard lock(app.avatars_mutex);
    if (auto it = app.avatars_by_uid.find(int64_t(uid)); it != app.avatars_by_uid.end()) avatar = it->second;
  }
  const int64_t now = ctx.now_us ? ctx.now_us() : qv_base::SystemClock::instance().now_us();
  int64_t left = kRequestShownS;
  // A request stamped later than now keeps the full 60 seconds. Otherwise whole elapsed seconds
  // are subtracted: shown 12.9 s ago counts as 12 and leaves 48, and from 60 s on the answer is 0,
  // never negative.
  if (now >= request->shown_us) {
    const int64_t elapsed_s = (now - request->shown_us) / 1'000'000;
    left = elapsed_s > kRequestShownS ? 0 : kRequestShownS - elapsed_s;
  }
  return dump(Json{
      {"avatar", avatar}, {"display", display}, {"left", left}, {"name", request->name}, {"peer", request->peer}});
}

std::string audio_status(core::App& app) {
  // What the status reads is fixed when the voice audio starts; a copy does.
  const std::shared_ptr<voice::audio::VoiceAudio> va = voice::audio_watch::voice_of(app);
  // Without voice audio the answer has just these four keys; the Bluetooth, channel and rate keys
  // appear only when it runs, so a reader must allow for their absence.
  if (!va) return dump(Json{{"mic", ""}, {"mic_missing", false}, {"out_missing", false}, {"output", ""}});
  return dump(Json{{"bt_mono", va->hands_free},
                   {"mic", va->mic_name},
                   {"mic_missing", va->mic_missing},
                   {"out_bluetooth", va->bluetooth},
                   {"out_channels", va->out_channels},
                   {"out_missing", va->out_missing},
                   {"out_rate", va->out_rate},
                   {"output", va->out_name}});
}

void add_control_commands(core::dispatch::Dispatcher& d, std::shared_ptr<ControlContext> ctx) {
  // A body that takes the session first and replies null.
  auto on_session = [&d, &ctx](std::string_view name, void (*body)(ControlSession&, const Args&)) {
    // The stored body copies the shared context, so it outlives this function; the helper's own
    // references are used only while registering. The local result holds the session for the
    // length of the call.
    d.set_body(name, [ctx, body](Env&, const Args& a) -> Result {
      auto s = ctx->session();
      if (!s) return std::unexpected(s.error());
      body(**s, a);
      return core::dispatch::reply_null();
    });
  };
  on_session("send_input", [](ControlSession& s, const Args& a) { s.send_input(input_events(a.inputs(0))); });
  on_session("send_point", [](ControlSession& s, const Args& a) {
    // Capped before the cast: 70000 becomes 65535, the far edge, where a bare cast would wrap to
    // 4464.
    s.send_point(uint16_t(std::min<uint32_t>(a.u32(0), 65535)), uint16_t(std::min<uint32_t>(a.u32(1), 65535)),
                 clean_point_tag(a.text_opt(2).value_or("")));
  });
  on_session("revoke_control",
             [](ControlSession& s, const Args& a) { s.revoke_control(clean_revoke_reason(a.text(0))); });
  on_session("cancel_control_request", [](ControlSession& s, const Args&) { s.cancel_control_request(); });
  on_session("give_host", [](ControlSession& s, const Args& a) { s.give_host(a.u32(0)); });
  on_session("host_ask", [](ControlSession& s, const Args&) { s.host_ask(); });
  on_session("sound_level", [](ControlSession& s, const Args& a) {
    // NaN needs its own test because std::clamp would hand it back unchanged; it counts as
    // silence, and 3.5 becomes 2.0. When the user shares no sound the level is dropped and the
    // reply is still null.
    const float level = a.f32(1);
    if (auto sound = s.my_sound())
      sound->set_input_level(a.u64(0), std::isnan(level) ? 0.0f : std::clamp(level, 0.0f, 2.0f));
  });
  // The page sends peer, volume, muted, while the session takes peer, muted, volume: hence the
  // crossed indexes.
  on_session("sound_volume",
             [](ControlSession& s, const Args& a) { s.set_sound_volume(a.u32(0), a.flag(2), a.f32(1)); });

  d.set_body("allow_control", [ctx](Env&, const Args& a) { return allow_control(*ctx, a); });
  // Needs no session; it empties the table that allow_control fills.
  d.set_body("clear_auto_allow", [ctx](Env&, const Args&) -> Result {
    std::lock_guard lock(ctx->app->auto_allow_mutex);
    ctx->app->auto_allow.clear();
    return core::dispatch::reply_null();
  });
  d.set_body("control_request_info", [ctx](Env&, const Args&) -> Result { return control_request_info(*ctx); });
  d.set_body("set_view_need", [ctx](Env&, const Args& a) -> Result {
    std::optional<qv_engine::video::Viewport> view;
    // While recording, the page's rectangle is ignored and the session is told of no viewport; the
    // wanted width and height are still passed on.
    if (auto r = a.rect_opt(2); r && !(ctx->is_recording && ctx->is_recording()))
      view = qv_engine::video::Viewport{(*r)[0], (*r)[1], (*r)[2], (*r)[3]};
    auto s = ctx->session();
    if (!s) return std::unexpected(s.error());
    (*s)->set_view(a.u32(0), a.u32(1), view);
    return core::dispatch::reply_null();
  });
  d.set_body("diag_view", [ctx](Env&, const Args& a) -> Result {
    // Figures that arrive outside a session are dropped and answered with success, unlike most
    // commands here that act on the session.
    if (auto s = ctx->session()) {
      const core::dispatch::ViewStats& v = a.view_stats(0);
      (*s)->set_view_stats({.w = v.w,
                            .h = v.h,
                            .fps_decoded = v.fps_decoded,
                            .decode_ms = v.decode_ms,
                            .fps_rendered = v.fps_rendered});
    }
    return core::dispatch::reply_null();
  });
  d.set_body("send_camera", [ctx](Env& env, const Args&) { return send_camera(*ctx, env); });
  d.set_body("sound_policy", [ctx](Env&, const Args& a) -> Result {
    const std::string& who = a.text(0);
    // Checked before the session is looked up, so a wrong word gives "bad choice" even outside a
    // session; the match is exact, including case.
    if (who != "musicians" && who != "everyone" && who != "host")
      return std::unexpected(std::string("bad choice"));
    auto s = ctx->session();
    if (!s) return std::unexpected(s.error());
    (*s)->set_sound_policy(who);
    return core::dispatch::reply_null();
  });
  d.set_body("b2b_plan", [ctx](Env&, const Args& a) -> Result {
    auto s = ctx->session();
    if (!s) return std::unexpected(s.error());
    const auto plan = (*s)->b2b_plan(a.u32(0));
    // Either time is null in the reply when the plan has no finite value for it.
    return dump(Json{{"by", plan.at}, {"fade_ms", rounded_ms(plan.fade_ms)}, {"in_ms", rounded_ms(plan.in_ms)}});
  });
  d.set_body("b2b_hand", [ctx](Env&, const Args& a) -> Result {
    auto s = ctx->session();
    if (!s) return std::unexpected(s.error());
    return core::dispatch::reply_text((*s)->b2b_hand(a.u32(0)));
  });
  d.set_body("audio_status", [ctx](Env&, const Args&) -> Result { return audio_status(*ctx->app); });
  d.set_body("diag_recent", [ctx](Env&, const Args&) { return diag_recent(*ctx); });
}

std::shared_ptr<ControlContext> program_control_context(std::shared_ptr<core::App> app) {
  auto ctx = std::make_shared<ControlContext>();
  ctx->app = app;
  // The closures below hold the application weakly: one called after it has gone answers "not in a
  // session" or an empty summary instead of reaching into it.
  std::weak_ptr<core::App> weak = app;
  ctx->session = [weak]() -> std::expected<std::shared_ptr<ControlSession>, core::CommandError> {
    auto a = weak.lock();
    if (!a) return std::unexpected(core::CommandError::not_in_session());
    auto s = a->current_session();
    if (!s) return std::unexpected(s.error());
    // A fresh adapter for each command, so a command that starts after a new join acts on the new
    // session.
    return std::make_shared<RunningControl>(std::move(*s));
  };
  // Input is injected through the X server's test extension, which needs no grant.
  ctx->control_permitted = [] { return true; };
  ctx->is_recording = [] { return record::recorder::is_recording(); };
  ctx->push_camera = [](uint32_t peer, qv_base::ByteView chunk) { record::recorder::push_camera(peer, chunk); };
  // The request's shown time is compared with this clock, so the two must share one time base.
  ctx->now_us = [] { return qv_base::SystemClock::instance().now_us(); };
  ctx->net_summary = [weak] {
    auto a = weak.lock();
    return a && a->services.diag_network ? a->services.diag_network() : qv_engine::diag::NetInfo{};
  };
  return ctx;
}

}  // namespace qv_app::session
