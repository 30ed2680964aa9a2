/*
 * Keeps a process-wide table from sessions to their end-to-end links. keep_session_link adds
 * entries and sweeps dead ones, session_e2e_link looks one up, and release_session_watchers
 * removes it when the session ends. Lookups hand out a strong link, which the caller may use after
 * the mutex is released.
 */
#include "app/session/live/e2e_links.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "qv_engine/e2e/e2e_link.hpp"

namespace qv_app::session {
namespace {

using qv_engine::e2e_link::E2eLink;
using qv_engine::session::Session;

std::mutex g_mu;
std::vector<std::pair<std::weak_ptr<Session>, std::weak_ptr<E2eLink>>> g_links;  // guarded by g_mu

// The caller must hold g_mu. The address is compared while the entry's session is locked alive, so
// a freed session's reused address cannot match.
std::shared_ptr<E2eLink> find_locked(const Session* s) {
  for (const auto& [ws, wl] : g_links)
    if (auto live = ws.lock(); live && live.get() == s) return wl.lock();
  return nullptr;
}

}  // namespace

void keep_session_link(const std::shared_ptr<Session>& session, const std::shared_ptr<E2eLink>& link) {
  if (!session || !link) return;
  std::lock_guard lock(g_mu);
  std::erase_if(g_links, [](const auto& e) { return e.first.expired() || e.second.expired(); });
  g_links.emplace_back(session, link);
}

std::shared_ptr<E2eLink> session_e2e_link(std::shared_ptr<Session> session) {
  if (!session) return nullptr;
  const Session* s = session.get();
  std::shared_ptr<E2eLink> link;
  {
    std::lock_guard lock(g_mu);
    link = find_locked(s);
  }
  session.reset();
  return link;
}

void release_session_watchers(const std::shared_ptr<Session>& session) {
  if (!session) return;
  std::shared_ptr<E2eLink> link;
  {
    std::lock_guard lock(g_mu);
    // Looked up before the erase below, which removes the entry.
    link = find_locked(session.get());
    std::erase_if(g_links, [&](const auto& e) {
      auto s = e.first.lock();
      return !s || s == session;
    });
  }
  if (link) link->release_watchers();
}

}  // namespace qv_app::session
