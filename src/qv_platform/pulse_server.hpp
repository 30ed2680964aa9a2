#pragma once
// pulse_server: one connection to the sound server (PulseAudio, or PipeWire's PulseAudio
// server) on a loop thread of its own, for this layer's clients of it (application sound
// capture, the audio devices). Never starts a server: where none runs, connecting fails.
//
// Threads: connect from any thread; afterwards every call on the context runs with the
// loop's lock held (`Lock`), either by the caller or, in callbacks, by the loop thread
// itself. Destroying the server stops its loop thread first, so no callback runs after.

#include <pulse/pulseaudio.h>

#include <expected>
#include <string>

namespace qv_platform::pulse {

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Connects and starts the loop thread under `thread_name`; the error text says why not.
  [[nodiscard]] std::expected<void, std::string> connect(const char* thread_name);

  // The loop's lock, for calls from outside the loop thread.
  struct Lock {
    explicit Lock(Server& s) : s_(s) { pa_threaded_mainloop_lock(s_.loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(s_.loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Server& s_;
  };

  // Waits (lock held) until `done` holds or `limit_us` pass; false on the time-out.
  template <class Pred>
  bool wait(Pred done, pa_usec_t limit_us = kWaitUs) {
    bool late = false;
    Alarm alarm{&late, loop_};
    pa_time_event* ev = pa_context_rttime_new(ctx_, pa_rtclock_now() + limit_us, &Server::on_alarm, &alarm);
    while (!done() && !late) pa_threaded_mainloop_wait(loop_);
    if (ev) pa_threaded_mainloop_get_api(loop_)->time_free(ev);
    return !late || done();
  }

  // Waits (lock held) for an operation to finish; false (and cancelled) on the time-out or
  // when the server refused to start it.
  bool finish(pa_operation* op, bool& done);

  std::string error() const { return pa_strerror(pa_context_errno(ctx_)); }

  // Callbacks that only wake a waiter; `u` is the Server.
  static void on_signal(pa_context*, void* u) { pa_threaded_mainloop_signal(static_cast<Server*>(u)->loop_, 0); }
  static void on_stream_signal(pa_stream*, void* u) {
    pa_threaded_mainloop_signal(static_cast<Server*>(u)->loop_, 0);
  }

  static constexpr pa_usec_t kWaitUs = 10 * PA_USEC_PER_SEC;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;

 private:
  struct Alarm {
    bool* late;
    pa_threaded_mainloop* loop;
  };
  static void on_alarm(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u);
};

}  // namespace qv_platform::pulse
