// The session's life on the runtime: start, its three tasks and two threads, and the
// relay link's events.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>
#include <variant>

#include "base/app_version.hpp"
#include "base/log.hpp"
#include "qv_engine/net/event_pump.hpp"
#include "qv_engine/net/link.hpp"
#include "qv_engine/quic/quic.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/audio/voice.hpp"

namespace qv_engine::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kTarget = "qv_engine::session";
// The relay is told the release it talks to.
std::string query_suffix() { return "&ver=" + std::string(qv_base::app_version()); }
constexpr auto kControlPeriod = 50ms;
constexpr uint64_t kFullTickEvery = 10;  // intervals: every 500 ms
constexpr auto kMediaPeriod = 5ms;
// A media loop with nothing in hand looks again this often, unless a picture wakes it.
constexpr auto kMediaRest = 250ms;
// The event loop wakes on every event; this only bounds how long a stop that comes
// without a final close from the link goes unnoticed.
constexpr auto kStopCheck = 50ms;
constexpr auto kSoundMixSleep = 3ms;

std::string close_text(const net::CloseReason& reason) {
  switch (reason.kind) {
    case net::CloseReason::Kind::kLeft: return "You left the session";
    case net::CloseReason::Kind::kRemoved: return "You were removed from this session";
    case net::CloseReason::Kind::kEnded: return "The session has ended";
    case net::CloseReason::Kind::kSignedOut: return "You were signed out - sign in with Quorvel again";
    case net::CloseReason::Kind::kOther: return reason.text;
  }
  return reason.text;
}

std::expected<std::unique_ptr<voice::VoiceTx>, std::string> real_voice_tx(bool aec) {
  voice::VoiceDsp dsp(aec, true, true);
  auto enc = voice::OpusEnc::create(32000);
  if (!enc) return std::unexpected(enc.error());
  return std::make_unique<voice::VoiceTx>(std::move(dsp), std::move(*enc));
}

// Marks a task ended when its frame goes, after the session reference it held (declared
// after the guard, so destroyed first) is released.
struct TaskGuard {
  std::shared_ptr<Session::Tasks> tasks;
  ~TaskGuard() { tasks->end(); }
};

}  // namespace

struct LinkAdapter final : Session::LinkPort {
  explicit LinkAdapter(net::Link l) : link(std::move(l)) {}
  void leave() override { link.leave(); }
  net::Link link;
};

struct Loops {
  // Hands the link's events to the session one at a time; ends after the final close
  // (or once the session stopped without one).
  static asio::awaitable<void> event_loop(std::shared_ptr<Session> owner, net::EventQueue* events) {
    TaskGuard guard{owner->tasks_};
    std::shared_ptr<Session> s = std::move(owner);
    co_await net::pump_events(
        events, [&s](net::Event e) { s->on_net_event(std::move(e)); },
        [&s] { return s->stopped_flag_->load(std::memory_order_acquire); }, kStopCheck);
  }

  // A periodic timer whose first tick fires at once and which fires missed ticks back to
  // back; `step` runs once per interval, and the loop ends after an interval in which the
  // state text was "stopped".
  template <class Step>
  static asio::awaitable<void> periodic(std::shared_ptr<Session> owner, std::chrono::milliseconds period,
                                        Step step) {
    TaskGuard guard{owner->tasks_};
    std::shared_ptr<Session> s = std::move(owner);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The timer waits real time, so its schedule is kept on the process clock (a test's
    // fake session clock would stand still).
    const qv_base::Clock& real = qv_base::SystemClock::instance();
    const int64_t period_us = std::chrono::microseconds(period).count();
    int64_t next_us = real.now_us();
    for (uint64_t interval = 1;; ++interval) {
      step(*s, interval);
      if (s->stopped()) break;
      next_us += period_us;
      timer.expires_after(std::chrono::microseconds(std::max<int64_t>(next_us - real.now_us(), 0)));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // The media loop: every 5 ms while pictures arrive, are held or are awaited; otherwise
  // it rests until a picture's fragment wakes it (or a quarter second has passed).
  static asio::awaitable<void> media_loop(std::shared_ptr<Session> owner) {
    TaskGuard guard{owner->tasks_};
    std::shared_ptr<Session> s = std::move(owner);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const qv_base::Clock& real = qv_base::SystemClock::instance();
    const int64_t period_us = std::chrono::microseconds(kMediaPeriod).count();
    bool resting = false;
    s->wake_media_ = [&timer, &resting] {
      if (resting) timer.cancel();
    };
    int64_t next_us = real.now_us();
    for (;;) {
      s->media_intervals_.fetch_add(1, std::memory_order_relaxed);
      s->pump_receive();
      s->release_video();
      if (s->stopped()) break;
      resting = !s->media_busy();
      if (resting) {
        timer.expires_after(kMediaRest);
      } else {
        next_us += period_us;
        timer.expires_after(std::chrono::microseconds(std::max<int64_t>(next_us - real.now_us(), 0)));
      }
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (resting) next_us = real.now_us();  // a rest ends the missed intervals too
      resting = false;
    }
    s->wake_media_ = nullptr;
  }
};

void Session::on_net_event(net::Event event) {
  QV_DCHECK_SEQUENCE(sequence_);
  if (auto* w = std::get_if<net::Event::Welcome>(&event.item)) {
    static const Json kNoWelcome = Json::object();
    on_welcome(w->value ? *w->value : kNoWelcome);
    owned().sh.media.reset_screen();
    // What the relay knew of this member's recording went with the old connection.
    if (want_rec_.load(std::memory_order_relaxed)) {
      send_control({{"t", "rec"}, {"on", true}});
      // The end-to-end room hears it again as well: its members may have been told by a
      // message that never left.
      if (n_.e2e) send_e2e(n_.e2e->send_rec(true));
    }
    after_event();
  } else if (auto* m = std::get_if<net::Event::Message>(&event.item)) {
    static const Json kNoMessage;
    const Json& j = m->value ? *m->value : kNoMessage;
    if (!on_media_control(j)) on_control(j);
    after_event();
  } else if (auto* media = std::get_if<net::Event::Media>(&event.item)) {
    // A tap (tests, tools) sees a copy; the session itself takes every message.
    auto take = [this](Bytes b) {
      if (n_.on_media) n_.on_media(b);
      on_media(std::move(b));
    };
    if (n_.e2e) {
      E2eLink::Opened opened = n_.e2e->on_frame(std::move(media->bytes));
      for (Bytes& b : opened.to_send) sender_.send(net::Lane::kAppData, std::move(b));
      for (Bytes& b : opened.media) take(std::move(b));
    } else {
      take(std::move(media->bytes));
    }
  } else if (auto* down = std::get_if<net::Event::Down>(&event.item)) {
    on_down(down->reason, down->kind == net::Retry::Kind::kMoved);
  } else if (auto* closed = std::get_if<net::Event::Closed>(&event.item)) {
    on_closed(close_text(closed->reason));
  }
}

std::expected<std::shared_ptr<Session>, StartError> Session::start(runtime::Runtime& rt, StartParams params,
                                                                   std::shared_ptr<net::TokenSource> tokens,
                                                                   Neighbours neighbours, Notifier on_state,
                                                                   VoiceFactory make_voice_tx,
                                                                   const qv_base::Clock& clock) {
  if (!params.open_daw) neighbours.daw_link.reset();
  // The microphone path comes first: a failure here leaves nothing running, so no relay
  // link is left behind to keep reconnecting as a ghost member.
  auto voice_tx = make_voice_tx ? make_voice_tx(params.aec) : real_voice_tx(params.aec);
  if (!voice_tx) {
    // What the join command started for this session goes down with it.
    if (neighbours.program) neighbours.program->stop();
    if (neighbours.daw_link) neighbours.daw_link->leave();
    return std::unexpected(StartError{voice_tx.error()});
  }
  if (!neighbours.locked_media && tokens) {
    neighbours.locked_media = [t = tokens] { return t->locked_media(); };
  }

  // The link's QUIC media path lives as long as the link; the session reads and feeds it.
  auto quic_path = std::make_shared<quic::QuicCtl>(params.quic_limits);
  // Without an end-to-end link nothing is sealed: the link holds media wherever the
  // service calls the session encrypted.
  net::Link link = net::start_with(rt, tokens, params.cid, params.proxy, query_suffix(), clock, params.link_limits,
                                   quic_path, /*unsealed=*/!neighbours.e2e);
  const net::Sender sender = link.sender();
  std::shared_ptr<Session> s(
      new Session(std::move(params), std::move(neighbours), std::move(on_state), sender, clock));
  s->runtime_ = &rt;
  s->tokens_ = std::move(tokens);
  s->voice_tx_ = std::move(*voice_tx);
  s->link_stats_ = link.stats();
  s->quic_ = std::move(quic_path);
  {
    std::lock_guard lock(s->link_mutex_);
    s->link_slot_ = std::make_unique<LinkAdapter>(std::move(link));
  }
  if (auto launched = s->launch(rt); !launched) {
    s->leave();  // stops everything already started
    return std::unexpected(launched.error());
  }
  return s;
}

std::expected<void, StartError> Session::launch(runtime::Runtime& rt) {
  asio::io_context& io = rt.io();
  net::EventQueue* events = nullptr;
  {
    std::lock_guard lock(link_mutex_);
    events = &static_cast<LinkAdapter&>(*link_slot_).link.events();
  }
  auto self = shared_from_this();
  // Every session task runs on one strand: the relay events, the control loop and the
  // media loop never run at the same time, and the debug check holds them to it.
  const auto strand = asio::make_strand(io);
  sequence_.bind([strand] { return strand.running_in_this_thread(); });
  // The application's commands reach the state through the same strand.
  post_to_strand_ = [strand](std::function<void()> job) { asio::post(strand, std::move(job)); };
  tasks_->begin();
  asio::co_spawn(strand, Loops::event_loop(self, events), asio::detached);
  // The control loop: the full tick every tenth interval.
  tasks_->begin();
  asio::co_spawn(strand,
                 Loops::periodic(self, kControlPeriod,
                                 [prev_sent = uint64_t(0), prev_received = uint64_t(0)](
                                     Session& s, uint64_t interval) mutable {
                                   // The local Escape ends remote control; the relay hears of it here.
                                   if (s.poll_escape()) {
                                     s.send_control({{"t", "control_revoke"}, {"reason", "esc"}});
                                   }
                                   s.tick_e2e(interval % kFullTickEvery == 0);
                                   if (interval % kFullTickEvery == 0) {
                                     s.tick_control();
                                     s.tick(prev_sent, prev_received);
                                     s.tick_detail();
                                     s.tick_diag();
                                   }
                                 }),
                 asio::detached);
  try {
    sound_mix_thread_ =
        qv_base::NamedThread("qv-sound-mix", [mixer = n_.mixer, stopped = stopped_flag_](std::stop_token stop) {
          while (!stop.stop_requested() && !stopped->load(std::memory_order_acquire)) {
            if (mixer) {
              mixer->wait_for_sources(stop);
              if (stop.stop_requested()) break;
              mixer->tick();
            }
            std::this_thread::sleep_for(kSoundMixSleep);
          }
        });
  } catch (const std::system_error& e) {
    qv_base::log::warn(kTarget, "sound mix thread not started: {}", e.what());
  }
  // The media loop: NACKs and expiries of the reassemblers, then the held pictures due.
  tasks_->begin();
  asio::co_spawn(strand, Loops::media_loop(self), asio::detached);
  // The screen encoder: the newest captured picture, encoded and sent while sharing. The
  // thread's life is the slot's: it ends when the slot closes. It holds no session
  // reference; leave() and the destructor join it before anything it uses goes.
  try {
    encoder_thread_ = qv_base::NamedThread("qv-encoder", [this](std::stop_token) { encoder_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(StartError{e.what()});
  }
  return {};
}

}  // namespace qv_engine::session
