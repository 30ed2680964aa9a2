#pragma once
// e2e_watch: the plug-in watch endpoint. The DAW plug-in watches the encrypted room of
// the session over the application link's local TCP connection; when its request names
// "e2e_watch" the link hands the socket here.
//
// Conversation (one "\n"-terminated line each; a sealed line is local.hpp's hex form):
//   1 plug-in -> app  {"op":"e2e_watch","np":"32 hex digits"}      (read by the app link)
//   2 app -> plug-in  {"mac":"hex app_mac(secret,np,na)","na":"32 hex digits"}
//   3 plug-in -> app  {"mac":"hex plugin_mac(secret,np,na)"}         (at most 512 bytes)
//   4 plug-in -> app  sealed {"t":"hello","mode":"send"|...,"sid":S} (at most 4096 bytes)
//   5 app -> plug-in  sealed {"t":"none"} and the end, or the stream of step 6
//   6 both ways       sealed lines: hub lines, {"t":"ping"} after 5 s of quiet, and a
//                     last {"t":"wipe"} when the hub lets the watcher go; from the
//                     plug-in, its messages for the hub (at most 65536 bytes a line)
// Nothing is sent before the connection is admitted (at most 16 at once, every one
// counted) and its nonce read; nothing but line 2 before the plug-in's proof checks out.
// Every read has a deadline (3 s for the proof and hello, 15 s of silence afterwards) and
// a length limit, and lines must be UTF-8.
//
// Threads: serve runs on the caller's thread (the app link's connection thread) for the
// whole watch, writing; one reader thread "qv-e2e-watch-rx" per registered watch reads,
// opens and hands lines to the hub. The link secret is never logged.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/clock.hpp"
#include "qv_engine/e2e/watch_hub.hpp"

namespace qv_engine::e2e_watch {

inline constexpr size_t kMaxWatches = 16;
inline constexpr size_t kMaxProofLineBytes = 512;
inline constexpr size_t kMaxHelloLineBytes = 4096;
inline constexpr size_t kMaxLineBytes = 65536;

struct Options {
  std::chrono::milliseconds proof_timeout{3000};  // each read and write up to the hello
  std::chrono::milliseconds idle_timeout{15000};  // the plug-in's silence after the hello
  std::chrono::milliseconds slice{100};           // the writer's wait for a hub line
  int64_t ping_every_us = 5'000'000;
  const qv_base::Clock* clock = &qv_base::SystemClock::instance();  // for pings
};

// Serves one watch connection on fd (taken over and closed in every case). A connection
// turned away (cap, bad nonce, wrong proof, bad hello, refused) ends in success; an I/O
// failure ends with its error. The caller discards the result.
std::expected<void, std::error_code> serve(const nlohmann::json& request, int fd, std::string_view secret,
                                           std::shared_ptr<WatchHub> hub, const Options& options = {});

// Connections inside serve right now.
size_t active_watches();

}  // namespace qv_engine::e2e_watch
