#include "app/session/joining.hpp"

#include <algorithm>
#include <thread>
#include <utility>
#include <nlohmann/json.hpp>

#include "app/voice/audio_watch.hpp"
#include "app/core/dispatch.hpp"
#include "app/door/door.hpp"
#include "app/session/live/e2e_join.hpp"
#include "app/session/live/e2e_links.hpp"
#include "app/session/live_wiring.hpp"
#include "app/voice/program.hpp"
#include "app/session/lifecycle.hpp"
#include "base/commit_gate.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "qv_engine/audio/dawlink.hpp"
#include "qv_engine/audio/sound_send.hpp"
#include "qv_engine/e2e/session_port.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"

namespace qv_app::session {
namespace {

constexpr size_t kTitleChars = 120;
constexpr size_t kMaxExcluded = 32;
constexpr std::string_view kTooLate = core::dispatch::kTooLateText;
constexpr std::string_view kE2eSoundText = "Sharing sound isn't available in an end-to-end encrypted session";

// The sharing commands' view of the running session: the capture's pictures go to the
// session's screen encoder, the captured application sound to its sound sender.
class SessionPorts final : public session::ShareSession, public voice::SoundSession {
 public:
  explicit SessionPorts(std::shared_ptr<qv_engine::session::Session> s) : s_(std::move(s)) {}

  bool screen_locked() override { return s_->locks().first; }
  bool sharing() override { return s_->state().sharing; }
  std::expected<void, std::string> start_share_with(const std::string& label, uint32_t width, uint32_t height,
                                                    const std::optional<std::string>& daw_area) override {
    return s_->start_share_with(label, width, height, daw_area);
  }
  void send_cursor(std::optional<std::pair<uint16_t, uint16_t>> at) override {
    if (at) {
      s_->send_cursor(std::array<uint16_t, 2>{at->first, at->second});
    } else {
      s_->send_cursor(std::nullopt);
    }
  }
  void set_screen_paused(std::string_view reason) override { s_->set_screen_paused(std::string(reason)); }
  void set_share_note(std::string_view note) override { s_->set_share_note(std::string(note)); }
  void stop_share() override { s_->stop_share(); }
  void push_screen_frame(qv_base::ByteView pixels, size_t width, size_t height, size_t bytes_per_row) override {
    if (width > UINT32_MAX || height > UINT32_MAX || bytes_per_row > UINT32_MAX) return;
    s_->push_screen_frame(pixels, uint32_t(width), uint32_t(height), uint32_t(bytes_per_row));
  }

  // The session's sound sender takes the captures' rings (the first two), encodes their
  // mix on the sound lane and feeds the program mix; the session checks the room's rule.
  std::expected<void, std::string> start_sound(std::vector<std::shared_ptr<voice::SoundRing>> rings,
                                               const std::string& label) override {
    // The sender writes on the sound lane unsealed: in an encrypted room it would carry
    // the sound past the encryption.
    if (s_->audio_only()) return std::unexpected(std::string(kE2eSoundText));
    std::vector<std::shared_ptr<qv_engine::musicsend::InputRing>> inputs;
    for (const auto& r : rings) inputs.push_back(r->input());
    const qv_app::voice::program::OwnSoundParts parts = qv_app::voice::program::own_sound_parts(*s_);
    return s_->start_sound(
        [s = s_, inputs = std::move(inputs), label,
         parts]() mutable -> std::expected<std::shared_ptr<qv_engine::session::SoundSend>, std::string> {
          auto sender = qv_engine::musicsend::SoundSender::start_b2b(
              s->sender(), std::move(inputs), label,
              [c = &s->clock()] { return uint64_t(std::max<int64_t>(c->now_us(), 0)); }, parts.feed, parts.gains);
          if (!sender) return std::unexpected(sender.error());
          return std::shared_ptr<qv_engine::session::SoundSend>(std::move(*sender));
        });
  }
  void stop_sound() override { s_->stop_sound(); }

  void host_release() { s_->host_release(); }

 private:
  std::shared_ptr<qv_engine::session::Session> s_;
};

std::expected<LivePorts, core::CommandError> live(CommandContext& ctx) {
  if (ctx.live) return ctx.live();
  auto session = ctx.app->current_session();
  if (!session) return std::unexpected(session.error());
  return ports_of(std::move(*session));
}

session::ShareContext share_context(CommandContext& ctx) {
  return session::ShareContext{
      .session = [&ctx]() -> std::expected<std::shared_ptr<session::ShareSession>, core::CommandError> {
        auto ports = live(ctx);
        if (!ports) return std::unexpected(ports.error());
        return ports->share;
      },
      .platform = ctx.share_platform,
      .state = ctx.share.get(),
      .runner = ctx.share_runner,
      .controlled = &ctx.app->controlled,
  };
}

// Takes the running screen capture out of its slot and stops it; ends its companions.
void stop_capture(session::ShareState& share) {
  share.generation.fetch_add(1, std::memory_order_acq_rel);
  std::unique_ptr<qv_platform::Capture> capture;
  {
    std::lock_guard lock(share.capture_mutex);
    capture = std::move(share.capture);
    if (capture) capture->stop();
  }
  capture.reset();
  share.share_target->set(std::nullopt);
}

// Closing a capture can wait on the sound server; the caller does not.
void drop_captures_apart(core::App& app, std::vector<std::unique_ptr<voice::SoundCapture>> captures) {
  if (captures.empty()) return;
  auto owned = std::make_shared<std::vector<std::unique_ptr<voice::SoundCapture>>>(std::move(captures));
  (void)app.background.launch("qv-sound-teardown", [owned] { owned->clear(); });
}

void leave_locked(CommandContext& ctx) {
  core::App& app = *ctx.app;
  stop_sound_sharing(ctx);
  // The own camera sends to this session only; the page may be gone before it could say
  // stop, so leaving closes the device too. Destroyed outside the lock: that joins its thread.
  std::unique_ptr<session::CameraSender> camera;
  {
    std::lock_guard lock(ctx.camera->mutex);
    camera = std::exchange(ctx.camera->sender, nullptr);
  }
  camera.reset();
  {
    std::shared_ptr<core::LiveSlot> leaving = app.live_slot();
    session::release_session_watchers(leaving ? leaving->session : nullptr);
  }
  std::optional<core::DiagReport> report = session::leave_session(app);
  if (report && app.services.diag_final_upload) {
    (void)app.background.launch_stoppable("qv-diag-end",
                                          [&app, report = std::move(*report)](std::stop_token stop) {
                                            app.services.diag_final_upload(app, report, stop);
                                          });
  }
}

}  // namespace

LivePorts ports_of(std::shared_ptr<qv_engine::session::Session> session) {
  auto ports = std::make_shared<SessionPorts>(std::move(session));
  return LivePorts{.share = ports, .sound = ports, .host_release = [ports] { ports->host_release(); }};
}

std::string sound_label(const core::dispatch::SoundSpec& spec) {
  std::string label = spec.mode == "computer" ? std::string("Computer sound") : spec.app_name;
  if (!spec.app2.empty()) label += " + " + spec.app2_name;
  return label;
}

float sound_gain(float level) { return std::clamp(level, 0.0f, 2.0f); }

void drop_sound_share(core::App& app, voice::SoundShare& sound) {
  {
    std::lock_guard lock(sound.spec_mutex);
    sound.spec.reset();
  }
  std::vector<std::unique_ptr<voice::SoundCapture>> captures;
  {
    std::lock_guard lock(sound.captures_mutex);
    captures.swap(sound.captures);
  }
  drop_captures_apart(app, std::move(captures));
}

void stop_sound_sharing(CommandContext& ctx) {
  if (auto ports = live(ctx); ports && ports->sound) ports->sound->stop_sound();
  drop_sound_share(*ctx.app, *ctx.sound);
}

bool leave_current(CommandContext& ctx) {
  std::lock_guard serial(*ctx.join_leave);
  // A leave that waited for a join past its limit was answered as not answering: the
  // session the page still shows stays.
  if (!qv_base::claim_commit()) return false;
  leave_locked(ctx);
  return true;
}

Result join(CommandContext& ctx, const std::string& sid, const std::optional<std::string>& title) {
  if (!qv_engine::signin::valid_sid(sid)) return std::unexpected(std::string("bad session"));
  core::App& app = *ctx.app;
  std::lock_guard serial(*ctx.join_leave);
  // A join that replaces a session also ends its sound share: the captures would go on
  // feeding the old session's rings.
  leave_locked(ctx);

  auto token = app.current_token();
  if (!token) return std::unexpected(token.error());
  const core::Settings settings = app.settings_copy();
  std::shared_ptr<qv_engine::net::TokenSource> tokens =
      ctx.make_tokens ? ctx.make_tokens(app.api, *token, sid) : nullptr;
  if (!tokens) return std::unexpected(core::dispatch::not_built_text("join"));
  if (!app.handle()) return std::unexpected(std::string("app not ready"));

  qv_engine::session::Neighbours neighbours;
  neighbours.locked_media = [tokens] { return tokens->locked_media(); };
  // Granted remote input reaches this screen through the gate, at the capture target.
  neighbours.gate = session::make_control_gate(
      ctx.make_injector ? ctx.make_injector(ctx.share->share_target) : nullptr, ctx.session_limits.escape_hold_us);
  // Every session carries its traffic through the link made from this installation's
  // device key: the link decides at each relay welcome, from the service's grant and the
  // pins, whether the room is sealed or in the clear, and refuses a pinned room that lost
  // its encryption rather than sending in the clear. Without a key only a session that
  // the service's answer shows to be in the clear is joined: no answer, a failed one or a
  // late one counts as encrypted. Should a later answer mark it, the relay link holds
  // every media message from then on.
  std::shared_ptr<qv_engine::e2e_link::E2eLink> e2e_link;
  if (auto api_tokens = std::dynamic_pointer_cast<qv_engine::signin::ApiTokens>(tokens)) {
    // The poll thread is the application's, so that a leave never waits for a service call.
    e2e_link =
        session::e2e_join::make_link(app.keychain.get(), app.api, *token, api_tokens,
                                     [&app](std::string name, std::function<void(std::stop_token)> body) {
                                       return app.background.launch_stoppable(std::move(name), std::move(body));
                                     });
    if (e2e_link) {
      door::set_room_link(sid, e2e_link);  // report evidence
      neighbours.e2e = qv_engine::e2e_link::session_port(e2e_link);
    } else if (session::e2e_join::pinned(sid) ||
               session::e2e_join::read_grant(*api_tokens, ctx.session_limits.grant_wait) !=
                   session::e2e_join::Grant::kPlain) {
      return std::unexpected(std::string(qv_engine::session::Session::kNoDeviceKeyText));
    }
  }
  auto live_audio = qv_app::voice::program::attach_live_audio(neighbours, *app.runtime, tokens,
                                                              {.cid = settings.cid,
                                                               .proxy = settings.proxy,
                                                               .low_delay = settings.low_delay,
                                                               .daw_audio = settings.daw_audio,
                                                               .daw_volume = settings.daw_volume});
  // In an end-to-end room the DAW's sound arrives sealed by the plug-in: the link opens
  // it (or drops it) before it is played.
  if (e2e_link && live_audio.daw) {
    live_audio.daw->set_guard([weak = std::weak_ptr<qv_engine::e2e_link::E2eLink>(e2e_link)](
                                  qv_base::ByteView frame, int64_t host_uid) -> std::vector<qv_base::Bytes> {
      auto link = weak.lock();
      if (!link) return {};
      return link->daw_filter(frame, host_uid);
    });
  }
  qv_engine::session::StartParams params{.cid = settings.cid,
                                         .proxy = settings.proxy,
                                         .aec = settings.aec,
                                         .low_delay = settings.low_delay,
                                         .open_daw = true,
                                         .quality = settings.quality,
                                         .encoder_factory = session::make_video_encoder(settings.hw_encoder),
                                         .link_limits = ctx.session_limits.link,
                                         .quic_limits = ctx.session_limits.quic};
  // Off once this session is left: its last states are not the next session's.
  auto to_pages = std::make_shared<std::atomic<bool>>(true);
  // A session that ends by itself (the relay ends it) takes the sound share with it: the
  // session stops its sender, and the captures would go on feeding rings nobody reads.
  auto on_state = [pages = session::on_session_state(app, ctx.sync_windows, to_pages), to_pages, sound = ctx.sound,
                   &app](const qv_engine::session::UiState& state) {
    pages(state);
    if (state.status == "stopped" && to_pages->load(std::memory_order_acquire)) drop_sound_share(app, *sound);
  };
  auto started = qv_engine::session::Session::start(*app.runtime, std::move(params), tokens, std::move(neighbours),
                                                    std::move(on_state), {}, *ctx.session_clock);
  if (!started) return std::unexpected(started.error().text);
  std::shared_ptr<qv_engine::session::Session> session = std::move(*started);
  // The DAW plug-in's watch connections reach the link through the application link.
  session::keep_session_link(session, e2e_link);
  live_audio.bind(session);
  session->set_video_sink(session::session_pictures(ctx.pictures, ctx.picture_taps));
  // A share the session ends by itself (the host role or a screen lock went) stops the
  // capture behind it. The share state outlives every session.
  session->set_on_share_lost([share = ctx.share](std::string_view why) {
    qv_base::log::info(core::kTarget, "share ended by the session: {}", why);
    stop_capture(*share);
  });
  session->set_ptt_mode(settings.ptt);
  session->set_quic_enabled(settings.fast_path);
  session->set_muted(true);  // every join starts with the microphone muted
  session->notify_ui();

  // The slot is made whole before anyone can see it.
  auto slot = std::make_shared<core::LiveSlot>();
  slot->session = session;
  slot->to_pages = to_pages;
  slot->knobs = session::session_knobs(session);
  slot->joined = core::JoinedSession{sid, qv_base::first_chars(title.value_or(std::string()), kTitleChars)};
  auto watch_tokens = std::dynamic_pointer_cast<qv_engine::signin::ApiTokens>(tokens);
  slot->tokens = std::move(tokens);
  // Voice audio on the chosen devices; without it the join still goes on.
  if (ctx.start_voice) {
    auto audio = ctx.start_voice(session, settings.mic, settings.output);
    if (audio) {
      slot->voice = std::shared_ptr<voice::audio::VoiceAudio>(std::move(*audio));
    } else {
      qv_base::log::warn(core::kTarget, "voice audio did not start: {}", audio.error());
    }
  }
  // Installed whole; the leave above emptied the place, so nothing comes back to release.
  app.set_live_slot(std::move(slot)).reset();
  // The DAW capture's loop ends as soon as it finds its session absent: it starts now that
  // the session is in place, however long the voice devices took to open.
  qv_app::voice::program::start_capture_for_app(live_audio, session, sid, ctx.app, ctx.sound);
  if (ctx.start_voice) {
    voice::audio_watch::Deps deps = voice::audio_watch::machine_deps();
    deps.start = ctx.start_voice;
    voice::audio_watch::start_audio_watch(ctx.app, session, std::move(deps));
  }
  if (app.services.start_translator) app.services.start_translator(app, session, sid);
  door::start_watch(ctx.app, sid, std::move(watch_tokens), session, ctx.watch_timing);
  return core::dispatch::reply_null();
}

Result leave(CommandContext& ctx) {
  if (!leave_current(ctx)) return std::unexpected(std::string(kTooLate));
  if (ctx.sync_windows) ctx.sync_windows({});  // the session's windows close
  return core::dispatch::reply_null();
}

Result start_share(CommandContext& ctx, const std::string& monitor) {
  if (!ctx.share_platform || !ctx.share_runner)
    return std::unexpected(core::dispatch::not_built_text("start_share"));
  auto started = session::start_screen_share(share_context(ctx), monitor);
  if (!started) return std::unexpected(started.error());
  // leave_session stops whatever capture runs then; a session left meanwhile stops it now.
  std::shared_ptr<core::LiveSlot> slot = ctx.app->live_slot();
  bool kept = false;
  if (slot) {
    std::lock_guard lock(slot->capture_mutex);
    if (!slot->left.load(std::memory_order_acquire)) {
      slot->capture_stop = [share = ctx.share] { stop_capture(*share); };
      kept = true;
    }
  }
  if (!kept) {
    stop_capture(*ctx.share);
    return std::unexpected(core::CommandError::not_in_session());
  }
  return core::dispatch::reply_null();
}

Result stop_share(CommandContext& ctx) {
  if (!qv_base::claim_commit()) return std::unexpected(std::string(kTooLate));
  stop_capture(*ctx.share);
  auto ports = live(ctx);
  if (!ports) return std::unexpected(ports.error());
  ports->share->stop_share();
  return core::dispatch::reply_null();
}

Result host_release(CommandContext& ctx) {
  if (!qv_base::claim_commit()) return std::unexpected(std::string(kTooLate));
  stop_capture(*ctx.share);
  auto ports = live(ctx);
  if (!ports) return std::unexpected(ports.error());
  if (ports->host_release) ports->host_release();
  return core::dispatch::reply_null();
}

Result sound_start(CommandContext& ctx, const core::dispatch::SoundSpec& spec) {
  auto ports = live(ctx);
  if (!ports) return std::unexpected(ports.error());
  voice::SoundPlatform* platform = ctx.sound_platform;
  if (!platform) return std::unexpected(core::dispatch::not_built_text("sound_start"));
  if (!platform->access())
    return std::unexpected(
        std::string("Sharing sound needs the Screen Recording permission (System Settings > Privacy & Security)"));
  {
    std::lock_guard lock(ctx.sound->captures_mutex);
    for (auto& c : ctx.sound->captures) c.reset();
    ctx.sound->captures.clear();
  }
  // From here on the earlier share's captures are gone: a failure must not leave the
  // session announcing a share that is silent now.
  auto fail = [&](std::string text) -> Result {
    if (ports->sound) ports->sound->stop_sound();
    std::lock_guard lock(ctx.sound->spec_mutex);
    ctx.sound->spec.reset();
    return std::unexpected(std::move(text));
  };

  std::vector<std::pair<voice::SoundTarget, float>> targets;
  if (spec.mode == "computer") {
    voice::SoundTarget t{.computer = true};
    t.exclude.assign(spec.exclude.begin(), spec.exclude.begin() + std::min(spec.exclude.size(), kMaxExcluded));
    targets.emplace_back(std::move(t), spec.level1);
  } else if (spec.mode == "app" && !spec.app.empty()) {
    targets.emplace_back(voice::SoundTarget{.app = spec.app}, spec.level1);
  } else {
    return fail("Pick an app or the whole computer");
  }
  if (!spec.app2.empty() && spec.app2 != spec.app)
    targets.emplace_back(voice::SoundTarget{.app = spec.app2}, spec.level2);

  std::vector<std::unique_ptr<voice::SoundCapture>> captures;
  std::vector<std::shared_ptr<voice::SoundRing>> rings;
  for (const auto& [target, level] : targets) {
    auto ring = std::make_shared<voice::SoundRing>(sound_gain(level));
    auto capture = platform->start(target, ring);
    if (!capture) return fail(capture.error());
    captures.push_back(std::move(*capture));
    rings.push_back(std::move(ring));
  }
  if (!ports->sound) return fail(core::dispatch::not_built_text("sound_start"));
  // A page told that the start is not answering shows no shared sound: nothing is shared.
  if (!qv_base::claim_commit()) return fail(std::string(kTooLate));
  if (auto ok = ports->sound->start_sound(rings, sound_label(spec)); !ok) return fail(ok.error());
  {
    std::lock_guard lock(ctx.sound->captures_mutex);
    ctx.sound->captures = std::move(captures);
  }
  {
    std::lock_guard lock(ctx.sound->spec_mutex);
    ctx.sound->spec = spec;
  }
  return core::dispatch::reply_null();
}

Result sound_stop(CommandContext& ctx) {
  if (!qv_base::claim_commit()) return std::unexpected(std::string(kTooLate));
  stop_sound_sharing(ctx);
  return core::dispatch::reply_null();
}

}  // namespace qv_app::session
