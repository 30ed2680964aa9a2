/*
 * Brings up and tears down one PulseAudio context that runs on a threaded main loop. connect()
 * builds the loop, then the context, starts the thread and sleeps until the context is ready, has
 * failed or the wait times out; callbacks on the loop thread wake such waits through the loop's
 * signal.
 */
#include "qv_platform/pulse_server.hpp"

#include "qv_platform/app_audio.hpp"

namespace qv_platform::pulse {

// The loop is stopped first, and without the lock held, because stopping joins the loop thread.
// The context goes before the loop whose API it uses.
Server::~Server() {
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (ctx_) {
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

std::expected<void, std::string> Server::connect(const char* thread_name) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return std::unexpected(std::string("no sound server is running"));
  pa_threaded_mainloop_set_name(loop_, thread_name);
  pa_proplist* pl = pa_proplist_new();
  pa_proplist_sets(pl, PA_PROP_APPLICATION_NAME, "Quorvel Session");
  pa_proplist_sets(pl, PA_PROP_APPLICATION_ID, std::string(app_audio::kOwnId).c_str());
  ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Quorvel Session", pl);
  pa_proplist_free(pl);
  if (!ctx_) return std::unexpected(std::string("no sound server is running"));
  pa_context_set_state_callback(ctx_, &Server::on_signal, this);
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected(std::string("no sound server is running"));
  if (pa_threaded_mainloop_start(loop_) < 0) return std::unexpected(std::string("sound thread"));
  Lock lock(*this);
  const bool ready = wait([this] {
    return !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) || pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  });
  if (pa_context_get_state(ctx_) == PA_CONTEXT_READY) return {};
  if (!ready) return std::unexpected(std::string("the sound server did not answer"));
  return std::unexpected(std::string("no sound server is running"));
}

// Cancelling on a time-out keeps the operation's callback from running later, when the caller's
// `done` may no longer exist.
bool Server::finish(pa_operation* op, bool& done) {
  if (!op) return false;
  const bool ok = wait([&] { return done; });
  if (!ok) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok;
}

void Server::on_alarm(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
  auto* a = static_cast<Alarm*>(u);
  *a->late = true;
  pa_threaded_mainloop_signal(a->loop, 0);
}

}  // namespace qv_platform::pulse
