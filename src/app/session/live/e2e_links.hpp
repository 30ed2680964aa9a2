#pragma once
// e2e_links: which running session has which end-to-end link, so that the application
// link can hand the DAW plug-in's watch connections and reports to the link of the
// current session. Entries hold both sides weakly; those of ended sessions are dropped
// as new ones are kept.
//
// Threads: any; one process-wide mutex, never held while a link is called.

#include <memory>

namespace qv_engine::e2e_link {
class E2eLink;
}
namespace qv_engine::session {
class Session;
}

namespace qv_app::session {

void keep_session_link(const std::shared_ptr<qv_engine::session::Session>& session,
                       const std::shared_ptr<qv_engine::e2e_link::E2eLink>& link);
// The session's end-to-end link, or none when the session is not end-to-end protected
// (or is none itself). Gives up the session handle it was handed.
std::shared_ptr<qv_engine::e2e_link::E2eLink> session_e2e_link(
    std::shared_ptr<qv_engine::session::Session> session);
// The session is over: its link lets every watching plug-in go (each gets its last
// "wipe") and is forgotten here.
void release_session_watchers(const std::shared_ptr<qv_engine::session::Session>& session);

}  // namespace qv_app::session
