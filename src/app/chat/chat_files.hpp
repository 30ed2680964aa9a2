#pragma once
// chat files: the application's side of the files shared in a session's chat. Saving a
// file into the Downloads folder (the name checked and fitted, the place chosen, a clash
// put to the page), the download thread that fetches it into a partial file of its own
// (created exclusively, 0600), retries after 1, 2 and 4 s, resumes with a byte range,
// checks the whole file against the digest of the service's record of it (in the joined
// session's chat), marks the finished file with its origin and moves it into place without
// replacing a file that appeared meanwhile, reporting through the "chat-dl" event;
// cancelling it; revealing a saved file in the file manager; opening a chat link in the
// browser; and the SHA-256 of a file the page is about to upload, slice by slice.
//
// One ChatFiles is made while the program is wired and shared by the commands and the
// download threads (each thread holds a reference). Threads: the commands on the shell's
// call threads, one thread per running download. The running downloads, the saved files
// and the running hashes each have their own lock, held only to look up, add or remove,
// never nested and never across I/O.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app.hpp"
#include "base/clock.hpp"
#include "qv_engine/signin/files.hpp"
#include "support/shell/call.hpp"

namespace qv_app::chat {

using Result = std::expected<std::string, core::CommandError>;

inline constexpr uint64_t kMaxDownloadBytes = 1'073'741'824;  // 1 GiB
inline constexpr size_t kMaxHashSliceBytes = 8'388'608;       // 8 MiB
inline constexpr size_t kMaxRunningHashes = 33;
inline constexpr int kDownloadRetries = 3;
inline constexpr int64_t kProgressEveryMs = 120;
inline constexpr int64_t kWaitSliceMs = 100;
inline constexpr int kMaxRecordPages = 100;
inline constexpr int kMaxNumbered = 999;  // "name (999).ext" is the last numbered name
// A saved name leaves room for " (999)" and ".part" within a file name's 255 bytes.
inline constexpr size_t kMaxSavedNameBytes =
    255 - 6 - 5;  // chat pages read to find a file's record  // how soon a cancel is seen during a wait
inline constexpr std::string_view kOriginAttr = "user.xdg.origin.url";

// What the file chores reach outside the process; tests replace each.
struct FileDeps {
  // Drives the waits between attempts and the pace of progress events.
  const qv_base::Clock* clock = &qv_base::SystemClock::instance();
  // Sleeps one slice of a wait (real: the thread sleeps; tests advance their clock).
  std::function<void(int64_t ms)> sleep_ms;
  // Runs a download thread's body (real: a thread of the App's, asked to stop when the
  // App ends; the body then cancels its download).
  std::function<void(std::function<void(std::stop_token)>)> launch;
  // The Downloads folder; empty when there is none.
  std::function<std::string()> downloads_dir;
  // Shows a saved file in the file manager, and opens a checked link in the browser;
  // neither waits.
  std::function<void(const std::string& path)> reveal;
  std::function<void(const std::string& url)> open;
};

// The machine's: real sleeps and threads, the XDG Downloads folder ($HOME/Downloads by
// default), the file manager's ShowItems call (the folder through xdg-open when there is
// no file manager to ask) and xdg-open.
FileDeps machine_file_deps(std::weak_ptr<core::App> app);

class ChatFiles : public std::enable_shared_from_this<ChatFiles> {
 public:
  ChatFiles(std::shared_ptr<core::App> app, FileDeps deps);

  // chat_download: {"started": true}, {"busy": true} or {"clash": name}; or a refusal.
  // `mode`: "replace", "keep" or (anything else) ask the page.
  Result start_download(const std::string& fid, const std::string& name, uint64_t size, const std::string& mode);
  // chat_download_cancel: sets the cancel flag of a running download; never fails.
  void cancel_download(const std::string& fid);
  // chat_show_file: only files a download of this run saved.
  Result show_file(const std::string& path);
  // chat_open_link
  Result open_link(const std::string& url);
  // chat_hash: the raw body under the key of "x-key"; {"sha256"} on the last slice.
  Result hash_chunk(const shell::CommandCall& call);
  // chat_hash_drop
  void drop_hash(const std::string& key);

  // The body of a download's thread; public for tests that run it directly.
  // `replace`: the user chose to replace the file at `final_path`; otherwise the file goes
  // to the first free name from `final_path` on.
  void download_thread(std::string fid, uint64_t size, std::shared_ptr<std::atomic<bool>> cancel,
                       std::string final_path, std::string token, bool replace = false);

  bool running(const std::string& fid);
  size_t running_hashes();

 private:
  void emit(const std::string& json);
  // The file's record in the joined session's chat, as the service gives it; else the
  // download's outcome ("code|text").
  std::expected<qv_engine::signin::chat::ChatFile, std::string> service_record(const std::string& token,
                                                                               const std::string& fid);

  std::shared_ptr<core::App> app_;
  FileDeps deps_;
  std::mutex downloads_mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> downloads_;  // guarded by downloads_mutex_
  std::mutex saved_mutex_;
  std::vector<std::string> saved_;  // guarded by saved_mutex_
  std::mutex hashes_mutex_;
  std::map<std::string, qv_engine::signin::chat::Hasher> hashes_;  // guarded by hashes_mutex_
};

// Marks a downloaded file with where it came from, as file managers read it: the
// extended attribute "user.xdg.origin.url" holding `url`.
std::expected<void, std::string> set_quarantine(const std::string& path, const std::string& url);

// The downloaded name's place in the folder: Downloads/name, or for "keep" the first of
// "stem (2).ext" ... "stem (999).ext" that is free. Empty when all are taken.
std::string keep_both_name(const std::string& dir, const std::string& name);
// A cleaned name shortened to kMaxSavedNameBytes: the stem loses its end (never inside a
// character), the extension stays.
std::string fit_name(const std::string& name);

// Splits a download's outcome into the event's code and detail ("retry|text"). A download
// that the service refused as signed out has the code "signed_out", which the page decides on.
std::pair<std::string, std::string> split_outcome(const std::string& outcome);

}  // namespace qv_app::chat
