#pragma once
// program::Program: decides what the viewers of a session hear and runs the program mix.
// From the facts the session and the application report (live link, host, watchers, who
// sends DAW audio, the local DAW capture, whether it hears anything, whether a relay copy
// of the user's own DAW arrives) it derives whether to send, which DAW source to mix,
// whether to capture the DAW application and whether a relay copy is wanted, with a
// status note for the page. Its worker thread "qv-program" runs the mixing core every
// 20 ms on an absolute grid while the mix is needed and hands each packet to the sink.
//
// Threads: one lock guards the state; the worker takes it twice a step and never while it
// pulls the feeds, encodes or calls the sink. The program owns its worker: stop() wakes
// it and destroying the program joins it, after at most the step under way.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "qv_engine/audio/program.hpp"
#include "qv_engine/session/ports/neighbours.hpp"

namespace qv_engine::program {

using DawSender = session::DawSender;
using CaptureState = session::CaptureState;
using session::text_of;

using ProgramView = session::ProgramView;

// The facts and what they decide.
struct Facts {
  bool connected = false, host = false, unwatchable = false, deaf = false, relay_arriving = false;
  uint32_t watchers = 0;
  CaptureState daw_local = CaptureState::kIdle;
  DawSender daw_sender = DawSender::kUnknown;
};
struct Decision {
  std::string_view note = "not connected";
  DawSource source = DawSource::kNone;
  bool sending = false, want_capture = false, want_relay = false;
  bool operator==(const Decision&) const = default;
};
Decision status_note(const Facts& f);

class Program final : public session::ProgramMix, public std::enable_shared_from_this<Program> {
 public:
  using Sink = std::function<void(Bytes packet)>;
  using MediaClock = std::function<uint64_t()>;  // session time, microseconds

  // Starts the worker; fails with "program thread" when it cannot be started (the
  // caller reports it; nothing would ever be mixed).
  [[nodiscard]] static std::expected<std::shared_ptr<Program>, std::string> start(Sink sink, MediaClock clock,
                                                                                  const qv_base::Clock& mono);
  // A program without a worker; tests drive `Worker` themselves.
  static std::shared_ptr<Program> make(Sink sink, MediaClock clock, const qv_base::Clock& mono);
  ~Program() override;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void update_facts(bool connected, bool host, uint32_t watchers, bool unwatchable, DawSender daw_sender);
  void set_daw_local(CaptureState state);
  bool want_capture();
  ProgramView view_record();
  Feeds& feeds() { return feeds_; }

  // session::ProgramMix
  void update(bool live, bool i_am_host, uint32_t watchers, bool locked, uint8_t daw_code) override {
    update_facts(live, i_am_host, watchers, locked, daw_code <= 3 ? DawSender(daw_code) : DawSender::kUnknown);
  }
  bool want_relay() override;
  ProgramView view() override { return view_record(); }
  void stop() override;
  void note_transport(bool playing) override;
  void push_voice(std::span<const float> voices, std::span<const float> mic) override;

  // The worker's state and one step; the thread runs it on a 20 ms grid.
  class Worker {
   public:
    enum class Step { kGone, kIdle, kRan };
    // One step at monotonic `now_us`.
    Step step(const std::weak_ptr<Program>& weak, int64_t now_us);
    Step step(Program& program, int64_t now_us);
    // After a stall of more than 200 ms: the skipped steps are lost frames.
    void skip(uint64_t steps);
    Core core;
    int64_t start_us = 0;
    uint64_t n = 0;

   private:
    std::deque<std::pair<int64_t, size_t>> window_;
    bool prev_active_ = false, prev_capturing_ = false;
  };

 private:
  Program(Sink sink, MediaClock clock, const qv_base::Clock& mono)
      : feeds_(mono), sink_(std::move(sink)), clock_(std::move(clock)), mono_(mono) {}
  void recompute();                // under mu_
  void run(std::stop_token stop);  // the worker's body

  Feeds feeds_;
  Sink sink_;
  MediaClock clock_;
  const qv_base::Clock& mono_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  ProgramView view_;                                   // guarded by mu_
  std::optional<std::pair<bool, int64_t>> transport_;  // (playing, noted at), guarded by mu_
  Facts facts_;                                        // guarded by mu_
  Decision decision_;                                  // guarded by mu_
  qv_base::Pause pause_;                               // the worker's
  qv_base::NamedThread worker_;                        // last: joined before the state it uses goes
};

// The DAW application to capture: the index of the first known DAW whose display name
// contains the preferred text (or is contained in it), else the first known DAW.
struct RunningApp {
  std::string id;  // a bundle identifier or an executable path
  std::string name;
};
std::optional<size_t> pick_daw_app(const std::vector<RunningApp>& apps, std::string_view preferred);
std::optional<std::string> daw_app_name(std::string_view id, std::string_view name);

}  // namespace qv_engine::program
