/*
 * Runs the live translator of the joined session and keeps what outlasts it: settings, mutes and
 * the checked pack. A join goes through start_on_join to a thread that stops the previous
 * translator, spawns the engine, builds the new translator and records it in st->running; only
 * then is the session attached and consent asked for. Page changes reach the translator as
 * messages through running->control, and its output comes back through AppOutlet. The engine watch
 * and the CPU guard run beside it and use `current` to tell whether their translator is still the
 * recorded one. Functions release running_mutex before calling others that lock it.
 */
#include "app/translate/translate.hpp"

#include "app/core/app.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "qv_engine/translate/guard.hpp"
#include "qv_engine/translate/lazy.hpp"
#include "support/json/floats.hpp"
#include "support/json/lenient.hpp"
#include "support/json/write.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <thread>

namespace qv_app::translate {

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

using qv_json::dump;  // the JSON layer's writer, as for everything the pages receive

const std::string kFileName = "translate.json";

// Saving is best effort: without a support folder nothing is written, and errors from the folder
// or the file are dropped. The caller still updates the cache, so a failed save costs the choice
// only at the next run.
void write_settings(TrState& st, const TrSettings& s) {
  if (!st.hooks.support_dir) return;
  const std::string dir = st.hooks.support_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Through a temporary name and a rename: a crash mid-write never leaves a torn file.
  (void)core::write_file_atomic((std::filesystem::path(dir) / kFileName).string(), settings_text(s), 0600);
}

void emit(TrState& st, std::string_view event, std::string_view payload) {
  if (st.hooks.emit) st.hooks.emit(event, payload);
}

// The application's receiver of the translator's output.
class AppOutlet final : public pipeline::Outlet {
 public:
  // Holds the state by shared pointer, so the state lives at least as long as the translator that
  // writes to it. As the state owns that translator through `running`, the ring opens when
  // stop_running takes the record out.
  AppOutlet(std::shared_ptr<TrState> st, std::function<void(std::vector<uint8_t>)> send)
      : st_(std::move(st)), send_(std::move(send)) {}
  void line(const pipeline::TrLine& l) override { emit(*st_, "tr_line", l.to_json()); }
  void status(const pipeline::TrStatus& s) override { emit(*st_, "tr_status", s.to_json()); }
  // Caption messages go to the room over the session's application data; without a
  // session they are dropped.
  void send(std::vector<uint8_t> bytes) override {
    if (send_) send_(std::move(bytes));
  }

 private:
  std::shared_ptr<TrState> st_;
  std::function<void(std::vector<uint8_t>)> send_;
};

std::unique_ptr<pipeline::Compute> make_backend(const InstalledPack& pack, std::unique_ptr<engine::Engine> e) {
  return std::make_unique<engine::Lazy>(pack.files, std::move(e));
}

}  // namespace

// The lock is held across the file read, so that concurrent first callers read the file once. A
// missing or unparsable file gives the defaults, and these are cached too: the file is not looked
// at again in this run. Callers must not hold settings_mutex.
TrSettings load_settings(TrState& st) {
  std::lock_guard lock(st.settings_mutex);
  if (st.settings) return *st.settings;
  TrSettings s;
  if (st.hooks.support_dir) {
    const auto text =
        core::read_file((std::filesystem::path(st.hooks.support_dir()) / kFileName).string(), 1 << 20);
    if (text)
      if (auto parsed = parse_settings(*text)) s = std::move(*parsed);
  }
  st.settings = s;
  return s;
}

// Unknown text falls back instead of failing: a mode outside the two known ones is off, to_lang
// becomes "ru" and my_lang "en". A per-session server choice beats the stored quality, so quality
// "server" with a session choice of false gives server = false. A voice_gain of 3.5 comes out as
// 2.0.
pipeline::Options engine_config(const TrSettings& s, std::optional<bool> session_server) {
  pipeline::Options o;
  o.mode = s.mode == "subtitles" ? pipeline::kModeSubtitles
           : s.mode == "voice"   ? pipeline::kModeVoice
                                 : pipeline::kModeOff;
  o.to_lang = s.to_lang == "en" ? "en" : "ru";
  o.my_lang = s.my_lang == "ru" ? "ru" : "en";
  o.server = session_server ? *session_server : s.quality == "server";
  o.share_speech = s.share_speech;
  // std::clamp passes a NaN through; a gain that is not a number is silence.
  o.voice_gain = std::isnan(s.voice_gain) ? 0.0f : std::clamp(s.voice_gain, 0.0f, 2.0f);
  o.classic_asr = s.asr == "classic";
  return o;
}

// Fields that are absent or hold an unknown value leave the setting as it was, so a patch with
// to_lang "fr" and mode "voice" changes the mode alone. The stored settings are updated whether or
// not a translator runs; the server choice of a session has no place in them and is kept only in
// the running record.
std::string apply_patch(const std::shared_ptr<TrState>& st, const core::dispatch::TrPatch& p) {
  TrSettings s = load_settings(*st);
  bool quality_changed = false;
  if (p.mode && (*p.mode == "subtitles" || *p.mode == "voice" || *p.mode == "off")) s.mode = *p.mode;
  if (p.to_lang && (*p.to_lang == "en" || *p.to_lang == "ru")) s.to_lang = *p.to_lang;
  if (p.quality && (*p.quality == "server" || *p.quality == "device")) {
    // Compared before the assignment below, which would otherwise make the two equal and hide the
    // change that calls for a new consent request.
    quality_changed = *p.quality != s.quality;
    s.quality = *p.quality;
  }
  if (p.share_speech) s.share_speech = *p.share_speech;
  if (p.my_lang && (*p.my_lang == "en" || *p.my_lang == "ru")) s.my_lang = *p.my_lang;
  if (p.asr && (*p.asr == "classic" || *p.asr == "streaming")) s.asr = *p.asr;
  if (p.voice_gain && !std::isnan(*p.voice_gain)) s.voice_gain = std::clamp(*p.voice_gain, 0.0f, 2.0f);
  write_settings(*st, s);
  {
    std::lock_guard lock(st->settings_mutex);
    st->settings = s;
  }
  bool choice_changed = false;
  {
    std::lock_guard lock(st->running_mutex);
    if (st->running) {
      if (p.session_server) {
        // session_server starts empty, and an empty optional differs from both true and false. The
        // first explicit choice therefore counts as a change even when it matches what the quality
        // setting already implied.
        choice_changed = st->running->session_server != *p.session_server;
        st->running->session_server = *p.session_server;
      }
      st->running->control.send(pipeline::SetOptions{engine_config(s, st->running->session_server)});
    }
  }
  // Must come after running_mutex is released, since send_consent locks it again and the mutex is
  // not recursive. Without a running translator the call does nothing.
  if (quality_changed || choice_changed) send_consent(st);
  return state_view(*st);
}

// The set is updated even when no translator runs, so that state_view shows the mute; a running
// translator is told by message as well. Muting the same peer twice leaves one entry, and unmuting
// an unknown peer changes nothing in the set.
void mute_peer(TrState& st, uint32_t peer, bool muted) {
  {
    std::lock_guard lock(st.mute_mutex);
    if (muted) st.muted.insert(peer);
    else st.muted.erase(peer);
  }
  std::lock_guard lock(st.running_mutex);
  if (st.running) st.running->control.send(pipeline::Mute{peer, muted});
}

// Three outcomes: a good pack is kept and returned from then on; a pack that is present but failed
// its check sets pack_checked and is not verified again; an absent pack leaves pack_checked false,
// so one installed later is found by the next call. The lock spans the verification, so callers
// arriving meanwhile wait for its result instead of repeating it.
std::optional<InstalledPack> check_pack(TrState& st) {
  std::lock_guard lock(st.pack_mutex);
  if (!st.pack && !st.pack_checked) {
    if (st.hooks.verify_pack) st.pack = st.hooks.verify_pack();
    st.pack_checked = st.pack || !st.hooks.pack_present || st.hooks.pack_present();
  }
  return st.pack;
}

// Each record is copied under its own lock, one after another, so no two locks are held together.
// The parts may thus come from slightly different moments.
std::string state_view(TrState& st) {
  const TrSettings s = load_settings(st);
  std::optional<InstalledPack> pack;
  {
    std::lock_guard lock(st.pack_mutex);
    pack = st.pack;
  }
  bool running = false;
  std::optional<bool> session_server;
  {
    std::lock_guard lock(st.running_mutex);
    if (st.running) {
      running = true;
      session_server = st.running->session_server;
    }
  }
  json settings = {{"mode", s.mode},       {"to_lang", s.to_lang},
                   {"quality", s.quality}, {"share_speech", s.share_speech},
                   {"my_lang", s.my_lang}, {"asr", s.asr == "classic" ? "classic" : "streaming"}};
  // JSON has no NaN or infinity, so a gain that is not finite is written as null.
  settings["voice_gain"] =
      std::isfinite(s.voice_gain) ? json(qv_json::shortest_double(s.voice_gain)) : json(nullptr);
  // Stays null without a kept pack, which the page can tell from an installed one. Sizes are whole
  // decimal megabytes, rounded down: 1,999,999 bytes show as 1.
  json installed = nullptr;
  if (pack)
    installed = {{"version", pack->version},
                 {"mb", pack->bytes / 1'000'000},
                 {"streaming", engine::Lazy::files_have_stream(pack->files)}};
  const bool downloading = st.hooks.downloading && st.hooks.downloading();
  const uint64_t progress = st.hooks.progress_bytes ? st.hooks.progress_bytes() : 0;
  const bool has_engine = st.hooks.engine_exe && st.hooks.engine_exe().has_value();
  const bool en = st.hooks.voices && st.hooks.voices->has_voice("en");
  const bool ru = st.hooks.voices && st.hooks.voices->has_voice("ru");
  json muted = json::array();
  {
    std::lock_guard lock(st.mute_mutex);
    for (uint32_t p : st.muted) muted.push_back(p);
  }
  json out = {{"settings", std::move(settings)},
              {"pack",
               {{"installed", std::move(installed)},
                {"configured", st.hooks.pack_configured},
                {"downloading", downloading},
                {"progress_mb", progress / 1'000'000}}},
              {"engine", has_engine},
              {"running", running},
              {"voices", {{"en", en}, {"ru", ru}}},
              {"muted", std::move(muted)}};
  // Null means that no translator runs or that no choice was made for this session; false is an
  // explicit choice against the server.
  out["session_server"] = running && session_server ? json(*session_server) : json(nullptr);
  return dump(out);
}

// Seven processors give one thread and eight give two; 0, the unknown count, also gives one.
uint32_t engine_threads(unsigned cpus) { return cpus >= 8 ? 2 : 1; }

std::expected<std::unique_ptr<engine::Engine>, std::pair<std::string, std::string>> spawn_engine(
    const std::filesystem::path& exe, const std::filesystem::path& pack_folder, unsigned cpus,
    engine::EventSender events) {
  engine::ignore_sigpipe();  // a write to an engine that has gone fails instead of ending us
  auto e = engine::Engine::spawn(exe, pack_folder, engine_threads(cpus), std::move(events));
  if (!e) return std::unexpected(std::make_pair(std::string("error"), e.error()));
  return std::move(*e);
}

namespace {

// Takes the running translator out and stops it; `counted` stops count against starts
// asked for before them.
void stop_running(TrState& st, bool counted) {
  // Swapped out under the lock and destroyed after it. The translator's end waits for its thread,
  // and other threads need running_mutex meanwhile, for instance through `current`.
  std::optional<Running> taken;
  {
    std::lock_guard lock(st.running_mutex);
    taken.swap(st.running);
    if (counted) ++st.stops;
  }
  // The session lets go of the translator first (and clears its dubbing); dropping the
  // translator then stops its thread and waits for it, outside every lock.
  if (taken && taken->detach) taken->detach();
  taken.reset();
  std::lock_guard lock(st.mute_mutex);
  st.muted.clear();
}

// One of translation's threads, on the application's threads when the program gave them.
void launch_thread(const std::shared_ptr<TrState>& st, std::string name,
                   std::function<void(std::stop_token)> body) {
  // Copied because the name is moved into the launch call, yet is still needed for the warning.
  const std::string shown = name;
  const bool started = st->hooks.launch ? st->hooks.launch(std::move(name), std::move(body))
                                        : st->threads.launch_stoppable(std::move(name), std::move(body));
  if (!started) qv_base::log::warn(kLogTarget, "{} not started", shown);
}

}  // namespace

void stop_translator(TrState& st) { stop_running(st, true); }

uint64_t stop_count(TrState& st) {
  std::lock_guard lock(st.running_mutex);
  return st.stops;
}

void start_translator(const std::shared_ptr<TrState>& st, std::shared_ptr<void> session,
                      const std::string& session_id, std::optional<uint64_t> asked_at) {
  // Not counted as a stop: start_translator compares the count with asked_at further down, so a
  // counted replacement would make the start cancel itself. With asked_at 4, this leaves stops at
  // 4, while a leave in the meantime makes it 5 and drops the start. The previous translator is
  // gone from here on, even if this start goes no further.
  stop_running(*st, false);
  const TrSettings settings = load_settings(*st);
  if (!st->hooks.emit) return;
  auto [ev_tx, ev_rx] = qv_engine::translate::channel::make_channel<engine::Event>();
  const std::optional<InstalledPack> pack = check_pack(*st);
  const std::optional<std::filesystem::path> exe =
      st->hooks.engine_exe ? st->hooks.engine_exe() : std::optional<std::filesystem::path>();
  // Stays null when the pack or the engine program is absent or the engine does not start. The
  // translator is built all the same and is given no engine backend.
  std::unique_ptr<pipeline::Compute> compute;
  std::optional<std::string> failure;
  if (pack && exe) {
    auto e = spawn_engine(*exe, pack->folder, st->hooks.cpus ? st->hooks.cpus() : 0, ev_tx);
    if (e) {
      compute = make_backend(*pack, std::move(*e));
    } else {
      qv_base::log::error(kLogTarget, "translate engine not started ({}): {}", e.error().first, e.error().second);
      failure = e.error().first;
    }
  }
  ev_tx.reset();  // the engine's reader holds the only sender of the channel
  const std::optional<SessionLink> link = st->hooks.link ? st->hooks.link(session) : std::nullopt;
  std::shared_ptr<qv_engine::translate::server::Brain> brain =
      st->hooks.brain ? st->hooks.brain(session_id) : nullptr;
  // The service requests and spoken lines go to the application's threads, so that a
  // stop never waits out a request; they hold only what they were given.
  pipeline::Launch helpers;
  // Adapts the hook, whose bodies take a stop token, to helpers that take none; the token is
  // ignored. Without a launch hook `helpers` stays empty.
  if (st->hooks.launch) {
    helpers = [launch = st->hooks.launch](std::string name, std::function<void()> body) {
      return launch(std::move(name), [body = std::move(body)](std::stop_token) { body(); });
    };
  }
  auto translator = std::make_unique<pipeline::Translator>(pipeline::Translator::start(
      engine_config(settings, std::nullopt),
      std::make_unique<AppOutlet>(st, link ? link->send : std::function<void(std::vector<uint8_t>)>()),
      std::move(compute), st->hooks.voices, link ? link->dub : nullptr, std::string(kVersion), *st->hooks.clock,
      std::move(brain), std::move(helpers)));
  pipeline::InputSender control = translator->sender();
  // Goes through the translator's own queue, since the spawn failed before there was a translator
  // to tell.
  if (failure) control.send(pipeline::EngineFailed{*failure});

  std::weak_ptr<void> weak = session;
  // True while the recorded translator serves this same session and the session is alive. Neither
  // weak pointer owning before the other means that both share one owner, which compares sessions
  // without locking them or prolonging their life. The state is held weakly too, so the test
  // itself keeps nothing alive.
  auto current = [wst = std::weak_ptr<TrState>(st), weak]() {
    const auto s = wst.lock();
    if (!s || weak.expired()) return false;
    std::lock_guard lock(s->running_mutex);
    return s->running && !s->running->session.owner_before(weak) && !weak.owner_before(s->running->session);
  };
  {
    // Held by a shared pointer: a thread body must be copyable.
    auto rx = std::make_shared<engine::EventReceiver>(std::move(ev_rx));
    launch_thread(st, "qv-tr-events", [st, rx, control, current](std::stop_token stop) {
      engine_watch_thread(st, std::move(*rx), control, current, stop);
    });
  }

  {
    std::lock_guard lock(st->mute_mutex);
    // stop_running emptied the set at the top, so what is found here was muted while this start
    // was under way, with no running record for mute_peer to send to.
    for (uint32_t p : st->muted) control.send(pipeline::Mute{p, true});
  }
  if (st->hooks.late_callbacks) {
    launch_thread(st, "qv-tr-guard",
                  [st, control, current](std::stop_token stop) { cpu_guard_thread(st, control, current, stop); });
  }
  // Built before the record so that it can be stored there; stop_running calls it to empty the
  // session's slot before the translator is destroyed.
  std::function<void()> detach;
  if (link && link->attach) detach = [attach = link->attach] { attach(std::nullopt); };
  {
    std::lock_guard lock(st->running_mutex);
    // Stopped while it was starting (the session was left): this translator never runs. It
    // stops as it goes out of scope, outside the lock; its engine watch and guard end on
    // their own, finding no running translator of theirs.
    if (asked_at && st->stops != *asked_at) return;
    st->running = Running{std::move(translator), control, weak, session_id, std::nullopt, detach};
  }
  // The session feeds the translator from now on: its identity, members, voice and the
  // members' caption messages.
  if (link && link->attach) link->attach(control);
  send_consent(st);
}

// Returns at once; the pack check and the engine start happen on the new thread. The thread holds
// the session by shared pointer, so the session lives at least until the start is done.
void start_on_join(const std::shared_ptr<TrState>& st, std::shared_ptr<void> session, std::string session_id) {
  // Counted now, on the join's path: a leave after this point wins over the start.
  const uint64_t asked_at = stop_count(*st);
  launch_thread(st, "qv-tr-start",
                [st, session = std::move(session), sid = std::move(session_id), asked_at](std::stop_token) {
                  start_translator(st, session, sid, asked_at);
                });
}

// Copies what it needs under the lock and asks the service on another thread, so neither the
// caller nor running_mutex waits for the network. An answer that arrives after a stop goes to the
// old translator's queue through the copied sender, not to its successor.
void send_consent(const std::shared_ptr<TrState>& st) {
  std::string sid;
  pipeline::InputSender tx;
  std::optional<bool> choice;
  {
    std::lock_guard lock(st->running_mutex);
    if (!st->running) return;
    sid = st->running->session_id;
    tx = st->running->control;
    choice = st->running->session_server;
  }
  // The session's own choice wins and the stored quality fills in when there is none: quality
  // "server" with a choice of false asks with wish = false.
  const bool wish = choice ? *choice : load_settings(*st).quality == "server";
  launch_thread(st, "qv-tr-consent", [st, sid = std::move(sid), tx = std::move(tx), wish](std::stop_token) {
    // Without a token no message is sent at all, so the translator keeps the access it had. A
    // failed request, in contrast, is reported as no access, together with the note.
    const std::optional<std::string> token = st->hooks.token ? st->hooks.token() : std::nullopt;
    if (!token) return;
    const auto answer =
        st->hooks.consent
            ? st->hooks.consent(*token, sid, wish)
            : std::expected<std::pair<std::string, bool>, std::string>(std::unexpected(std::string("no service")));
    // Access needs both sides: a service that allows it while the wish is false still yields
    // false. The reason is passed on in either case.
    if (answer) tx.send(pipeline::ServerAccess{answer->first, wish && answer->second});
    else tx.send(pipeline::ServerAccess{std::string(kNoServerNote), false});
  });
}

// The counter runs for the whole process, so the guard is given its present value and time as the
// starting point; lateness from before this translator is not new to it. Needs
// hooks.late_callbacks, which start_translator checks before launching. A failed send means that
// the translator no longer listens, and ends the loop.
void cpu_guard_thread(const std::shared_ptr<TrState>& st, pipeline::InputSender tx, std::function<bool()> current,
                      std::stop_token stop) {
  const qv_base::Clock& clock = *st->hooks.clock;
  qv_engine::translate::guard::CpuGuard guard(st->hooks.late_callbacks(), clock.now_us());
  for (;;) {
    if (st->hooks.sleep_us) st->hooks.sleep_us(1'000'000);
    else if (!qv_base::sleep_unless_stopped(stop, std::chrono::seconds(1))) return;
    // Checked after the wait because a stop or a new translator may have come during it, and the
    // sleep_us hook does not see the stop token.
    if (stop.stop_requested() || (current && !current())) return;
    if (const std::optional<bool> verdict = guard.tick(st->hooks.late_callbacks(), clock.now_us()))
      if (!tx.send(pipeline::Strained{*verdict})) return;
  }
}

// The wait is measured from the engine's last start, not from its stop. An engine started at 0 s
// that stops at 10 s waits 20 s more; one that stops at 45 s has passed the 30 s and restarts at
// once. The fourth stop gets nothing, however far apart the stops were. Each granted restart is
// counted here, even if the caller then gives up on it.
std::optional<int64_t> RestartRule::on_stop(int64_t now_us) {
  if (restarts_ >= kMaxRestarts) return std::nullopt;
  ++restarts_;
  const int64_t up = now_us - start_us_;
  return up >= kRestartSpacingUs ? 0 : kRestartSpacingUs - up;
}

// Serves one translator through several engines: each restart brings a new channel and a new
// compute backend, while `tx` stays the same. The rule lives in this call, so a new translator
// starts with a full set of restarts.
void engine_watch_thread(const std::shared_ptr<TrState>& st, engine::EventReceiver events,
                         pipeline::InputSender tx, std::function<bool()> current, std::stop_token stop) {
  const qv_base::Clock& clock = *st->hooks.clock;
  RestartRule rule(clock.now_us());
  // A pack that the engine cannot use stays unusable: the translator shows "pack_error",
  // and the engine's end that follows is neither forwarded (it would read "restarting")
  // nor answered with a restart.
  bool pack_failed = false;
  for (;;) {
    std::optional<engine::Event> ev = events.recv();
    // A receive that gives nothing counts as a stopped engine, just like an Exited event, so an
    // engine that ends without reporting it is handled too.
    bool stopped = !ev;
    if (ev) {
      stopped = std::holds_alternative<engine::Exited>(*ev);
      if (stopped && pack_failed) break;
      if (const auto* e = std::get_if<engine::Error>(&*ev); e && e->kind == engine::Error::Kind::kPack)
        pack_failed = true;
      // The event is moved away here, so whether it is an exit or a pack error has to be read
      // before this line. `stopped` carries that answer on.
      if (!tx.send(pipeline::EngineEvent{std::move(*ev)})) return;
    }
    // Covers the end that comes as an empty receive; the check above catches only the Exited
    // event.
    if (stopped && pack_failed) break;
    if (!stopped) continue;
    const std::optional<int64_t> wait = rule.on_stop(clock.now_us());
    if (!wait) {
      qv_base::log::warn(kLogTarget, "translate engine stopped {} times: not restarted again in this session",
                         kMaxRestarts);
      // Without another restart the engine stays gone: the status says "error" instead of
      // "restarting" for the rest of the session.
      tx.send(pipeline::EngineFailed{"stopped"});
      return;
    }
    if (*wait > 0) {
      if (st->hooks.sleep_us) st->hooks.sleep_us(*wait);
      else (void)qv_base::sleep_unless_stopped(stop, std::chrono::microseconds(*wait));
    }
    // The wait can last up to 30 seconds, long enough for the session to be left or its translator
    // replaced. Without this check an engine would be started for nobody.
    if (stop.stop_requested() || (current && !current())) return;
    const std::optional<InstalledPack> pack = check_pack(*st);
    const std::optional<std::filesystem::path> exe =
        st->hooks.engine_exe ? st->hooks.engine_exe() : std::optional<std::filesystem::path>();
    if (!pack || !exe) return;
    auto [next_tx, next_rx] = qv_engine::translate::channel::make_channel<engine::Event>();
    auto e = spawn_engine(*exe, pack->folder, st->hooks.cpus ? st->hooks.cpus() : 0, std::move(next_tx));
    if (!e) {
      qv_base::log::error(kLogTarget, "translate engine not restarted ({}): {}", e.error().first,
                          e.error().second);
      tx.send(pipeline::EngineFailed{e.error().first});
      return;
    }
    qv_base::log::info(kLogTarget, "translate engine restarted ({})", rule.restarts());
    // The new backend goes to the translator before its events are forwarded. If the send fails
    // the translator is gone, and the watch ends with it.
    if (!tx.send(pipeline::SetCompute{make_backend(*pack, std::move(*e))})) return;
    // Dropping the old receiver also drops what was still in it. Otherwise the old channel's end,
    // following its Exited event, would count as a second stop and use up another restart.
    events = std::move(next_rx);
    // Restarts the spacing from this start, so that the next stop is measured against the engine
    // now running.
    rule.started(clock.now_us());
  }
  qv_base::log::warn(kLogTarget, "translate engine stopped after a language-pack error: not restarted");
}

}  // namespace qv_app::translate
