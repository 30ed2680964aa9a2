/*
 * Moves buffered diagnostic records from a live session to the service and lets the service's
 * answer set the pace. The periodic thread runs round, which takes a snapshot of the current
 * session and calls upload once enough time has passed since the last attempt. A session that ends
 * goes through final_upload, which waits and then calls the same upload. Both paths share the
 * last-attempt time, the back-off interval and the stop flag, so an answer to one changes how the
 * other behaves.
 */
#include "app/diag/diagup.hpp"

#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/signin/api.hpp"

namespace qv_app::diag {
namespace {

constexpr std::string_view kLog = "QuorvelSession::diagup";

// Coarser durations convert on the way in, so 20 s comes out as 20,000,000.
int64_t us(std::chrono::microseconds d) { return d.count(); }

}  // namespace

Uploader::Uploader(Deps deps) : deps_(std::move(deps)) {}

// A duration of zero or less skips the wait and just reports whether a stop was asked. With a
// sleeper supplied in Deps, the stop is looked at after the full wait.
bool Uploader::sleep(std::chrono::microseconds d, std::stop_token stop) const {
  if (d.count() > 0) {
    if (!deps_.sleep) return qv_base::sleep_unless_stopped(stop, d);
    deps_.sleep(d);
  }
  return !stop.stop_requested();
}

std::chrono::seconds Uploader::interval() const {
  std::lock_guard lock(interval_mutex_);
  return interval_;
}

bool Uploader::stopped() const {
  std::lock_guard lock(stop_mutex_);
  return stopped_;
}

void Uploader::upload(core::App& app, const Snapshot& snapshot) {
  if (!snapshot.session) return;
  qv_engine::session::Session& session = *snapshot.session;
  // Emptying the buffer here keeps records gathered while uploads are off from being sent when
  // they are turned on again.
  if (!app.settings_copy().diag_upload || stopped() || !app.current_token()) {
    (void)session.diag_take_pending();  // nothing leaves: the records are dropped
    return;
  }
  const auto token = app.current_token();
  // The token was fetched a second time and so is tested again. Nothing has been taken from the
  // session yet, so returning here loses no records.
  if (!token || !app.api) return;
  auto [samples, events] = session.diag_take_pending();
  // Returning before last_us_ is set means that an empty buffer does not use up the spacing.
  if (samples.empty() && events.empty()) return;
  qv_engine::diag::NetInfo net;
  {
    std::lock_guard lock(net_mutex_);
    net = net_;
  }
  const qv_engine::diag::Payload payload = qv_engine::diag::build_payload(
      snapshot.sid, core::kVersion, deps_.platform, snapshot.role, net, samples, events);
  // What the payload took in are the most recent records; only those go back on a retry.
  auto give_back = [&] {
    // If 50 samples were taken and the payload holds 30, the first 20 are erased and the last 30
    // go back. min keeps the iterator arithmetic within the vector. The vectors are moved out at
    // the end, so this may run once per upload.
    samples.erase(samples.begin(), samples.end() - std::ptrdiff_t(std::min(payload.samples, samples.size())));
    events.erase(events.begin(), events.end() - std::ptrdiff_t(std::min(payload.events, events.size())));
    session.diag_put_back(std::move(samples), std::move(events));
  };
  {
    std::lock_guard lock(last_mutex_);
    // Set before the request is sent, so a failed attempt counts toward the spacing as well.
    last_us_ = now_us();
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.text.data());
  const auto answer = app.api->post_diag(*token, std::span<const uint8_t>(bytes, payload.text.size()));
  // Status 0 stands for no answer at all and ends in the last branch, where the batch is kept.
  const uint16_t status = answer ? *answer : 0;
  if (status >= 200 && status <= 299) {
    std::lock_guard lock(interval_mutex_);
    // One success ends the back-off at once, whatever the interval had grown to.
    interval_ = kInterval;
  } else if (status == 401) {
    qv_base::log::warn(kLog, "diag upload: 401, stopping for this run");
    std::lock_guard lock(stop_mutex_);
    // Nothing here sets this back, so later calls of upload drop what they find.
    stopped_ = true;
  } else if (status == 413) {
    qv_base::log::warn(kLog, "diag upload: 413 ({} samples), dropped", payload.samples);
  } else if (status == 429) {
    std::chrono::seconds next;
    {
      std::lock_guard lock(interval_mutex_);
      // Repeated 429 answers give 40, 80, 160 and then 160 s again. The new value is copied out so
      // that logging happens without the lock.
      interval_ = std::min(interval_ * 2, kMaxInterval);
      next = interval_;
    }
    qv_base::log::info(kLog, "diag upload: 429, next try in {} s", next.count());
    give_back();
  } else {
    qv_base::log::info(kLog, "diag upload failed ({}): kept for the next try",
                       answer ? std::to_string(status) : answer.error().text);
    give_back();
  }
}

void Uploader::check_network(core::App& app) {
  const qv_engine::diag::NetInfo now = deps_.read_network();
  bool had_before = false;
  {
    std::lock_guard lock(net_mutex_);
    if (now.vpn == net_.vpn && now.link == net_.link && now.vpn_kind == net_.vpn_kind) return;
    // The first reading is compared with an empty one and stored, but not reported as a change,
    // since there was no network to change from.
    had_before = !net_.link.empty() || net_.vpn;
    net_ = now;
  }
  qv_base::log::info(kLog, "network: link {} vpn {} {}", now.link, now.vpn, now.vpn_kind);
  if (!had_before) return;
  if (auto session = app.current_session())
    (*session)->diag_event("net_change", fmt::format("link {} vpn {} {}", now.link.empty() ? "unknown" : now.link,
                                                     now.vpn, now.vpn_kind));
}

qv_engine::diag::NetInfo Uploader::network() const {
  std::lock_guard lock(net_mutex_);
  return net_;
}

void Uploader::round(core::App& app) {
  // At one round every 2 s, every fifth makes a check each 10 s. The count is raised first, so
  // round one does not check; run has already done so at its start.
  if (++rounds_ % 5 == 0) check_network(app);
  const std::optional<Snapshot> snapshot = session_role(app);
  if (!snapshot) {
    // Without a session the stretch ends, so the next one starts its own wait.
    stretch_us_.reset();
    return;
  }
  if (!stretch_us_) stretch_us_ = now_us();
  const std::chrono::seconds wait = std::max(interval(), std::chrono::seconds(kSpacing));
  std::optional<int64_t> last;
  {
    std::lock_guard lock(last_mutex_);
    last = last_us_;
  }
  // Before any upload the wait counts from the first round that saw the session: seen at 100 s
  // with a 20 s interval, it uploads in the first round at or after 120 s.
  const int64_t base = last.value_or(*stretch_us_);
  if (now_us() - base >= us(wait)) upload(app, *snapshot);
}

// The lock on the last-upload time must be given up before upload is called, because upload takes
// the same mutex and would otherwise block on itself. That is why the waits sit in a scope of
// their own.
void Uploader::final_upload(core::App& app, const Snapshot& snapshot, std::stop_token stop) {
  bool waited = sleep(kFinalPause, stop);
  if (waited) {
    // Held while waiting: the periodic thread's next check waits for this upload's turn.
    std::lock_guard lock(last_mutex_);
    if (last_us_) {
      const int64_t since = now_us() - *last_us_;
      // With the last upload 4 s ago, this waits the 6 s that are left of the 10.
      if (since < us(kSpacing)) waited = sleep(std::chrono::microseconds(us(kSpacing) - since), stop);
    }
  }
  if (!waited) {
    qv_base::log::info(kLog, "diag upload: the session's last report is dropped as the application ends");
    return;
  }
  upload(app, snapshot);
}

void Uploader::run(const std::weak_ptr<core::App>& app, std::stop_token stop) {
  if (auto a = app.lock()) check_network(*a);
  for (;;) {
    if (!sleep(kRound, stop)) return;
    // The App is locked for one round at a time, so this thread does not keep it alive while it
    // sleeps.
    const std::shared_ptr<core::App> a = app.lock();
    if (!a) return;
    round(*a);
  }
}

// The snapshot shares ownership of the session, so it stays usable after the App has let go of its
// slot. An empty joined id leaves sid at its default.
std::optional<Snapshot> session_role(core::App& app) {
  const std::shared_ptr<core::LiveSlot> slot = app.live_slot();
  if (!slot || !slot->session) return std::nullopt;
  Snapshot snap;
  if (!slot->joined.id.empty()) snap.sid = slot->joined.id;
  snap.role = slot->session->state().i_am_host ? "host" : "viewer";
  snap.session = slot->session;
  return snap;
}

// The entries that need the uploader capture the same one, which is how periodic, final and direct
// uploads come to share one back-off and one stop flag.
core::Services services(std::shared_ptr<Uploader> uploader) {
  core::Services services;
  services.diag_session_role = [](core::App& a) { return session_role(a); };
  services.diag_upload = [uploader](core::App& a, const core::DiagReport& r) { uploader->upload(a, r); };
  services.diag_network = [uploader] { return uploader->network(); };
  services.diag_final_upload = [uploader](core::App& a, const core::DiagReport& r, std::stop_token stop) {
    uploader->final_upload(a, r, stop);
  };
  services.diag_start = [uploader](const std::shared_ptr<core::App>& a) {
    // A thread that cannot start leaves the diagnostics unsent, nothing more.
    (void)a->background.launch_stoppable("qv-diag", [uploader, weak = std::weak_ptr<core::App>(a)](
                                                        std::stop_token stop) { uploader->run(weak, stop); });
  };
  return services;
}

}  // namespace qv_app::diag
