/*
 * Saves files shared in the chat into the Downloads folder, and hashes uploads slice by slice.
 * start_download settles the folder, the name and any clash, claims the file id in `downloads_`
 * and launches download_thread, which fetches into a partial file, retries, moves the result into
 * place and reports through "chat-dl" events. Failures travel as "code|words" strings that
 * split_outcome takes apart for the last event. Cancelling only sets a flag shared with the
 * thread. Finished paths go into `saved_`, the list that show_file accepts. Downloads, saved paths
 * and hashes each have their own mutex.
 */
#include "app/chat/chat_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/core/dispatch.hpp"
#include "app/record/recording.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/spawn.hpp"
#include "qv_engine/signin/chat.hpp"
#include "support/json/write.hpp"

namespace qv_app::chat {
namespace {

namespace fs = std::filesystem;
namespace signin = qv_engine::signin;
using Json = nlohmann::json;
using qv_engine::signin::chat::FetchFail;

constexpr std::string_view kLog = "QuorvelSession::chat";

using qv_json::dump;  // the JSON layer's writer, as for everything the pages receive

// The link itself is looked at, not its target, so a dangling link still counts as a taken name. A
// status that can't be read counts as absent.
bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". The apostrophe is escaped as well ("it's"
// gives "it%27s"), which matters because `reveal` puts the result between single quotes.
std::string file_uri(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// "stem" and ".ext" of a name: the extension is the tail from the last dot when that dot
// is not the first character and the tail is short.
std::pair<std::string, std::string> split_ext(const std::string& name) {
  // "a.tar.gz" gives "a.tar" and ".gz"; ".profile" has its only dot in front and stays whole. The
  // length limit counts the bytes after the dot.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot - 1 > signin::chat::kMaxExtensionBytes)
    return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// "stem (n).ext"; n 1 is the name itself.
std::string numbered(const std::string& name, int n) {
  // "notes.txt" with n 2 gives "notes (2).txt"; a name without an extension gets the number at its
  // end.
  if (n <= 1) return name;
  const auto [stem, ext] = split_ext(name);
  return fmt::format("{} ({}){}", stem, n, ext);
}

// The partial file of a download, beside its final place: "<name>.part", else
// "<name> (2).part" ... created here and now, so that it is this download's own and no
// file that was there (another download's, the user's) is written or removed.
std::expected<std::pair<qv_base::UniqueFd, std::string>, std::string> create_partial(
    const std::string& final_path) {
  const fs::path p(final_path);
  for (int n = 1; n <= kMaxNumbered; ++n) {
    // For "a.txt" the first try is "a.txt.part" and the second "a (2).txt.part".
    const std::string path = (p.parent_path() / (numbered(p.filename().string(), n) + ".part")).string();
    // O_NOFOLLOW with O_EXCL: a link planted under the name is never followed.
    qv_base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return std::pair{std::move(fd), path};
    // Only a taken name is worth another number. Any other error, such as a full disk or a missing
    // permission, would meet the next name too.
    if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  }
  return std::unexpected(std::string("Too many files with that name in Downloads."));
}

// Moves the finished partial file to its place: over `final_path` when the user chose to
// replace the file there, otherwise to `final_path` or the first free "stem (n).ext"
// beside it, never over a file that appeared during the download. The path it took.
std::expected<std::string, std::string> place_file(const std::string& part, const std::string& final_path,
                                                   bool replace) {
  // The rename swaps the old file for the new one in a single step, so the old one stays whole if
  // it fails. The partial file is then left for the caller to remove.
  if (replace) {
    std::error_code ec;
    fs::rename(part, final_path, ec);
    if (ec) return std::unexpected(ec.message());
    return final_path;
  }
  const fs::path p(final_path);
  for (int n = 1; n <= kMaxNumbered; ++n) {
    // Counting starts at the name itself. If `final_path` already carries a number and was taken
    // meanwhile, a second one is added: "a (2).txt" becomes "a (2) (2).txt".
    const std::string target = (p.parent_path() / numbered(p.filename().string(), n)).string();
    // The kernel checks the name and renames in one step. A separate existence check would leave a
    // gap in which another program's file could appear and be overwritten.
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(std::string(std::strerror(errno)));
    // A file system without the no-replace rename: a hard link fails the same way when
    // the name is taken.
    if (::link(part.c_str(), target.c_str()) == 0) {
      ::unlink(part.c_str());
      return target;
    }
    if (errno == EEXIST) continue;
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return std::unexpected(std::string("Too many files with that name in Downloads."));
}

// The code is the part of an outcome that split_outcome hands to the page. download_thread deals
// with kServer, kRestart and kSignedOut before it comes here, so those cases only keep the mapping
// complete.
std::string fetch_code(FetchFail::Kind k) {
  using K = FetchFail::Kind;
  switch (k) {
    case K::kGone: return "gone";
    case K::kNotReady: return "not_ready";
    case K::kEnded: return "ended";
    case K::kNotMember: return "not_member";
    case K::kCancelled: return "cancelled";
    case K::kServer: return "retry";
    case K::kRestart: return "retry";
    case K::kSignedOut: return "signed_out";
    case K::kFailed: return "failed";
  }
  // Reached only for a value outside the enumerators.
  return "failed";
}

constexpr std::string_view kNotTheSharedFile = "The file does not match the one that was shared.";

std::string save_error(std::string_view what) { return "Could not save into Downloads: " + std::string(what); }

}  // namespace

// The production set of outside effects: sleeping, threads, folder lookup and desktop programs.
// `launch` holds the app weakly, so these functions do not keep it alive, and a launch after it is
// gone does nothing.
FileDeps machine_file_deps(std::weak_ptr<core::App> app) {
  FileDeps d;
  d.sleep_ms = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  d.launch = [app = std::move(app)](std::function<void(std::stop_token)> body) {
    if (auto a = app.lock()) (void)a->background.launch_stoppable("qv-chat-file", std::move(body));
  };
  d.downloads_dir = [] {
    const char* home = std::getenv("HOME");
    // With neither variable to go by the result is empty, which start_download reports as a
    // missing Downloads folder. An empty HOME counts as unset.
    if ((!home || !*home) && !std::getenv("XDG_DOWNLOAD_DIR")) return std::string();
    return record::recorder::user_dir("XDG_DOWNLOAD_DIR", "Downloads");
  };
  d.reveal = [](const std::string& path) {
    // The file manager selects the file when one answers on the session bus; otherwise the
    // folder opens.
    const std::string folder = fs::path(path).parent_path().string();
    // Gets gdbus's wait status: a death by signal or a non-zero exit opens the folder instead. The
    // case where gdbus can't be started at all is handled by the `if` below.
    auto fallback = [folder](int status) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) qv_base::spawn_and_reap({"xdg-open", folder});
    };
    if (!qv_base::spawn_and_reap({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                                  "--object-path", "/org/freedesktop/FileManager1", "--method",
                                  "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(path) + "']", ""},
                                 fallback))
      qv_base::spawn_and_reap({"xdg-open", folder});
  };
  d.open = [](const std::string& url) { qv_base::spawn_and_reap({"xdg-open", url}); };
  return d;
}

std::expected<void, std::string> set_quarantine(const std::string& path, const std::string& url) {
  // Flags 0 create the attribute or replace an existing one. The name is copied into a std::string
  // because setxattr needs a null-terminated one. A file system without such attributes ends up in
  // the error return, which download_thread only logs.
  if (::setxattr(path.c_str(), std::string(kOriginAttr).c_str(), url.data(), url.size(), 0) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::string keep_both_name(const std::string& dir, const std::string& name) {
  // Begins at 2, since 1 would give back the name that already clashed. The result is only a
  // proposal: place_file settles the name again when the download is done. Empty when every number
  // is taken.
  for (int n = 2; n <= kMaxNumbered; ++n) {
    const std::string candidate = numbered(name, n);
    if (!exists_here(fs::path(dir) / candidate)) return candidate;
  }
  return {};
}

std::string fit_name(const std::string& name) {
  if (name.size() <= kMaxSavedNameBytes) return name;
  auto [stem, ext] = split_ext(name);
  // The limit counts bytes, and the extension is kept whole at the stem's expense. As the name is
  // over the limit, `cut` falls inside the stem, so indexing it below is valid.
  size_t cut = kMaxSavedNameBytes - ext.size();
  // Never inside a character.
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  // `cut` now stands at the start of a character: had it fallen on the second byte of "é", it
  // stepped back one and the whole letter goes. Blanks and dots left at the end are dropped next,
  // so no "name ..pdf" results.
  stem.resize(cut);
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
  return (stem.empty() ? std::string("file") : stem) + ext;
}

std::pair<std::string, std::string> split_outcome(const std::string& outcome) {
  // "retry|Some words" gives the code "retry" and the words. The part before the bar must be
  // lower-case letters and underscores, so an error text that happens to contain a bar is not cut
  // there and counts as "failed" in full.
  if (const size_t bar = outcome.find('|'); bar != std::string::npos && bar > 0) {
    const std::string code = outcome.substr(0, bar);
    if (code.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos)
      return {code, outcome.substr(bar + 1)};
  }
  if (outcome == "cancelled" || outcome == "signed_out") return {outcome, outcome};
  return {"failed", outcome};
}

ChatFiles::ChatFiles(std::shared_ptr<core::App> app, FileDeps deps)
    : app_(std::move(app)), deps_(std::move(deps)) {}

void ChatFiles::emit(const std::string& json) {
  // Without a handle there is no one to tell, and the event is dropped.
  if (auto h = app_->handle()) h->emit("chat-dl", json);
}

// True from the claim in start_download until the thread has finished its file work, just before
// the last event goes out.
bool ChatFiles::running(const std::string& fid) {
  std::lock_guard lock(downloads_mutex_);
  return downloads_.count(fid) > 0;
}

// Uploads that have sent a first slice and have been neither finished nor dropped.
size_t ChatFiles::running_hashes() {
  std::lock_guard lock(hashes_mutex_);
  return hashes_.size();
}

// Answers at once with "started", "busy" or "clash"; the outcome of the transfer comes later as
// events. After a clash the page is expected to call again with `mode` "keep" or "replace". The
// mode has no effect when the name is free.
Result ChatFiles::start_download(const std::string& fid, const std::string& name, uint64_t size,
                                 const std::string& mode) {
  if (!signin::chat::valid_file_id(fid) || size < 1 || size > kMaxDownloadBytes)
    return std::unexpected(std::string("bad file"));
  const std::string dir = deps_.downloads_dir ? deps_.downloads_dir() : std::string();
  if (dir.empty()) return std::unexpected(std::string("No Downloads folder found."));
  // A new account may have no Downloads folder yet; it is made, as a file manager would.
  // Anything already there (a file, a link, another user's folder) is left to the check.
  if (struct stat st{}; ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) qv_base::log::warn(kLog, "chat download: could not make the Downloads folder: {}", ec.message());
  }
  // Never a folder in a shared place that someone else owns or everyone may write to (a
  // Downloads that fell back into the temporary folder); a link to one's own folder counts.
  if (!qv_base::own_folder(dir, /*follow_link=*/true))
    return std::unexpected(std::string("No Downloads folder found."));
  // Another member chose this name: only its last part, without separators or control
  // characters and never "." or "..", names a file inside the folder.
  std::string clean = signin::chat::clean_file_name(name);
  if (clean == "." || clean == ".." || clean.find('/') != std::string::npos ||
      clean.find('\0') != std::string::npos)
    clean = "file";
  // Room within the folder's 255 bytes for " (999)" and ".part".
  clean = fit_name(clean);
  bool replace = false;
  std::string target = clean;
  if (exists_here(fs::path(dir) / clean)) {
    if (mode == "keep") {
      target = keep_both_name(dir, clean);
      if (target.empty()) return std::unexpected(std::string("Too many files with that name in Downloads."));
    } else if (mode == "replace") {
      replace = true;
    } else {
      return dump(Json{{"clash", clean}});
    }
  }
  // Judged on the name that will really be written, after cleaning, shortening and numbering, not
  // on the one the page sent.
  if (!signin::chat::allowed_file(target))
    return std::unexpected(
        std::string("This kind of file can't be saved here. Programs, installers and scripts are blocked."));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    // Lookup and claim share one lock, so two calls for the same file can't both start. The map
    // and the thread share the flag, which is how cancel_download reaches the transfer.
    std::lock_guard lock(downloads_mutex_);
    if (downloads_.count(fid)) return dump(Json{{"busy", true}});
    downloads_[fid] = cancel;
  }
  auto token = app_->current_token();
  if (!token) {
    // The id was claimed above and no thread will release it, so it must be released here, or the
    // file would stay "busy".
    std::lock_guard lock(downloads_mutex_);
    downloads_.erase(fid);
    return std::unexpected(token.error());
  }
  const std::string final_path = (fs::path(dir) / target).string();
  // Everything is captured by value because the body runs after this call has returned, and `self`
  // keeps the object alive until the thread ends.
  deps_.launch([self = shared_from_this(), fid, size, cancel, final_path, t = *token,
                replace](std::stop_token stop) mutable {
    // Turns a stop request into the same flag that a user's cancel sets, so the thread has one
    // thing to watch. It holds its own copy of the pointer, since the next line moves `cancel`
    // away.
    std::stop_callback on_stop(stop, [cancel] { cancel->store(true); });
    self->download_thread(std::move(fid), size, std::move(cancel), std::move(final_path), std::move(t), replace);
  });
  return dump(Json{{"started", true}});
}

void ChatFiles::cancel_download(const std::string& fid) {
  // The entry stays until the thread has noticed the flag and cleaned up, so the file still counts
  // as busy until then. An unknown id does nothing.
  std::lock_guard lock(downloads_mutex_);
  if (auto it = downloads_.find(fid); it != downloads_.end()) it->second->store(true);
}

// Reads the joined session's chat page by page to find the file's entry. The errors are already in
// the form split_outcome reads.
std::expected<signin::chat::ChatFile, std::string> ChatFiles::service_record(const std::string& token,
                                                                             const std::string& fid) {
  std::string sid;
  if (const std::shared_ptr<core::LiveSlot> slot = app_->live_slot()) sid = slot->joined.id;
  if (sid.empty())
    return std::unexpected("not_member|" + signin::chat::fetch_words({FetchFail::Kind::kNotMember, {}}));
  std::optional<signin::chat::ChatFile> found;
  // Below any id the cursor should skip, so the first request begins at the start of the chat.
  int64_t after = -1;
  for (int page = 0; page < kMaxRecordPages; ++page) {
    auto got = app_->api->chat_list(token, sid, after);
    if (!got) {
      if (got.error().kind == signin::ApiError::Kind::kSignedOut)
        return std::unexpected(std::string("signed_out"));
      return std::unexpected("retry|" + signin::chat::fetch_words({FetchFail::Kind::kServer, {}}));
    }
    for (const auto& m : got->messages) {
      // The search does not stop at a match: a later message with the same file id replaces it, so
      // the newest entry, perhaps a deleted one, decides.
      if (m.file && m.file->id == fid) found = *m.file;
      // Takes the highest id seen, so the order within a page does not matter and the cursor never
      // goes back.
      after = std::max(after, m.id);
    }
    // An empty page ends the loop even if more is promised, because the cursor would not move and
    // the same page would be asked for again.
    if (!got->more || got->messages.empty()) break;
  }
  if (!found || found->deleted)
    return std::unexpected("gone|" + signin::chat::fetch_words({FetchFail::Kind::kGone, {}}));
  return *found;
}

// An empty `outcome` means nothing has failed yet, and each stage runs only then. On every path
// the claim is released, and then exactly one closing event is sent: "done" or "error".
void ChatFiles::download_thread(std::string fid, uint64_t size, std::shared_ptr<std::atomic<bool>> cancel,
                                std::string final_path, std::string token, bool replace) {
  std::string part;
  std::string outcome;
  bool saved = false;
  // The bytes are checked against the digest of the service's own record of the file,
  // never one the page names.
  std::string digest;
  if (auto record = service_record(token, fid); !record) {
    outcome = record.error();
  } else if (record->size != size) {
    outcome = "failed|" + std::string(kNotTheSharedFile);
  } else {
    digest = record->sha256;
  }
  qv_base::UniqueFd fd;
  if (outcome.empty()) {
    if (auto made = create_partial(final_path); !made) {
      outcome = save_error(made.error());
    } else {
      fd = std::move(made->first);
      part = std::move(made->second);
    }
  }
  if (fd) {
    // Set a second back, so the first progress event need not wait a full interval.
    int64_t last_event_ms = deps_.clock->now_ms() - 1000;
    auto progress = [&](uint64_t total) {
      const int64_t now = deps_.clock->now_ms();
      // The last report, with `total` equal to `size`, gets through whatever the interval, so the
      // page sees the full count.
      if (now - last_event_ms < kProgressEveryMs && total != size) return;
      last_event_ms = now;
      emit(dump(Json{{"fid", fid}, {"got", total}, {"size", size}}));
    };
    // The digest of what the partial file holds, kept in step with every write.
    signin::chat::Hasher held;
    auto sink = [&fd, &held](std::span<const uint8_t> bytes) -> std::expected<void, std::string> {
      if (auto w = qv_base::write_all(fd.get(), bytes); !w) return std::unexpected(w.error().message());
      // Only after the write succeeded, so the hash never runs ahead of the file.
      held.update(bytes);
      return {};
    };
    // One budget for both kinds of retry below: restarts and server errors together may use
    // kDownloadRetries.
    int retries = 0;
    uint64_t have = 0;
    while (true) {
      std::optional<signin::chat::FetchCheck> check;
      // Made anew for each attempt, so that it starts from the hash of the bytes the file already
      // holds at offset `have`.
      if (!digest.empty()) check = signin::chat::FetchCheck{.sha256 = digest, .held = held};
      auto got = app_->api->file_fetch(token, fid, size, have, sink, *cancel, progress, check ? &*check : nullptr);
      if (got) {
        saved = true;
        break;
      }
      const FetchFail& f = got.error();
      const std::string detail = signin::chat::fetch_words(f);
      if (f.kind == FetchFail::Kind::kRestart) {
        // The service sent the whole file again: start the partial file over, at once.
        if (retries >= kDownloadRetries) {
          outcome = "retry|" + detail;
          break;
        }
        ++retries;
        int r;
        while ((r = ::ftruncate(fd.get(), 0)) != 0 && errno == EINTR) {
        }
        // Truncating leaves the write position where it was. Without the seek, the next write
        // would leave a gap of zeros at the front.
        if (r != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
          outcome = save_error(std::strerror(errno));
          break;
        }
        // File, offset and hash must go back to zero together, or the next attempt would resume at
        // the wrong place or check the wrong bytes.
        have = 0;
        held = signin::chat::Hasher();
        continue;
      }
      if (f.kind == FetchFail::Kind::kServer) {
        if (retries >= kDownloadRetries || cancel->load()) {
          outcome = "retry|" + detail;
          break;
        }
        ++retries;
        qv_base::log::info(kLog, "chat download {}: {}; trying again ({} of {})", fid, detail, retries,
                           kDownloadRetries);
        struct stat st {};
        // The file itself is asked how much arrived, and this becomes the offset of the next
        // request. If that fails, the count falls to 0 and the fetch begins again.
        const uint64_t held_bytes = ::fstat(fd.get(), &st) == 0 ? uint64_t(st.st_size) : 0;
        have = std::min(held_bytes, size);
        emit(
            dump(Json{{"fid", fid}, {"got", have}, {"size", size}, {"retry", retries}, {"of", kDownloadRetries}}));
        // Doubles with each retry: 1000 ms, then 2000, then 4000.
        const int64_t wait_ms = int64_t(1000) << (retries - 1);
        const int64_t began = deps_.clock->now_ms();
        bool cancelled = false;
        // Sleeps in short slices, so a cancel is noticed after about one slice instead of the
        // whole wait.
        while (deps_.clock->now_ms() - began < wait_ms) {
          if (cancel->load()) {
            cancelled = true;
            break;
          }
          deps_.sleep_ms(kWaitSliceMs);
        }
        if (cancelled || cancel->load()) {
          outcome = "cancelled";
          break;
        }
        // Writing goes on at the end of what the file holds.
        ::lseek(fd.get(), off_t(have), SEEK_SET);
        if (::ftruncate(fd.get(), off_t(have)) != 0) {
          outcome = save_error(std::strerror(errno));
          break;
        }
        continue;
      }
      // Being signed out carries no words, and split_outcome knows the bare code. The other kinds
      // get their code and text.
      outcome = f.kind == FetchFail::Kind::kSignedOut ? "signed_out" : fetch_code(f.kind) + "|" + detail;
      break;
    }
    // Flushed, closed and marked with its origin while still the partial file, so under its final
    // name the file is complete from the first moment. A missing mark does not stop the save.
    if (saved) {
      while (::fsync(fd.get()) != 0 && errno == EINTR) {
      }
      (void)fd.close();
      const std::string origin = app_->api->base() + "/session/api/files/" + fid;
      if (auto q = set_quarantine(part, origin); !q)
        qv_base::log::warn(kLog, "chat download: could not mark the file as downloaded: {}", q.error());
      if (auto placed = place_file(part, final_path, replace); !placed) {
        // Sends control to the failure path below, which also removes the partial file.
        saved = false;
        outcome = save_error(placed.error());
      } else {
        // place_file may have chosen another number, so the event and `saved_` must use the path
        // it returned.
        final_path = std::move(*placed);
      }
    }
  }
  {
    // Released before the closing event, so a page that starts the same file again on hearing it
    // is not told "busy".
    std::lock_guard lock(downloads_mutex_);
    downloads_.erase(fid);
  }
  if (saved) {
    {
      std::lock_guard lock(saved_mutex_);
      saved_.push_back(final_path);
    }
    emit(dump(Json{
        {"fid", fid}, {"done", true}, {"path", final_path}, {"name", fs::path(final_path).filename().string()}}));
    return;
  }
  fd.reset();
  // Empty when no partial file was created, in which case there is nothing of this download's to
  // remove.
  if (!part.empty()) {
    std::error_code ec;
    fs::remove(part, ec);
  }
  // For a cancel the page gets the bare word in "error" too, instead of the descriptive text.
  const auto [code, detail] = split_outcome(outcome);
  emit(dump(
      Json{{"fid", fid}, {"error", code == "cancelled" ? std::string("cancelled") : detail}, {"code", code}}));
}

// Only files saved by this object since it was made can be shown. Paths are also compared after
// tidying their text, so "/d/./a.txt" matches "/d/a.txt"; links are not resolved.
Result ChatFiles::show_file(const std::string& path) {
  bool known = false;
  {
    std::lock_guard lock(saved_mutex_);
    for (const std::string& s : saved_)
      known |= s == path || fs::path(s).lexically_normal() == fs::path(path).lexically_normal();
  }
  if (!known || !exists_here(path)) return std::unexpected(std::string("That file is no longer there."));
  if (deps_.reveal) deps_.reveal(path);
  return core::dispatch::reply_null();
}

Result ChatFiles::open_link(const std::string& url) {
  if (!signin::chat::link_ok(url)) return std::unexpected(std::string("That link can't be opened."));
  if (deps_.open) deps_.open(url);
  return core::dispatch::reply_null();
}

// Feeds one slice into the running hash of its key, creating it on the first slice, and answers
// with the digest on the slice marked "x-done: 1". Slices must come in file order, as the hash
// depends on it.
Result ChatFiles::hash_chunk(const shell::CommandCall& call) {
  auto plain = [](const std::string& v) {
    for (unsigned char c : v)
      if ((c < 32 || c > 126) && c != '\t') return false;
    return true;
  };
  const auto key_header = call.headers.find("x-key");
  if (key_header == call.headers.end() || !plain(key_header->second))
    return std::unexpected(std::string("missing x-key"));
  // Reduced to at most 40 letters and digits: "ab-12" becomes "ab12". Keys that differ only in
  // what is dropped would share one hash.
  std::string key;
  for (char c : key_header->second)
    if (std::isalnum(static_cast<unsigned char>(c)) && key.size() < 40) key += c;
  const auto done_header = call.headers.find("x-done");
  const bool last = done_header != call.headers.end() && done_header->second == "1";
  if (!call.raw_body) return std::unexpected(std::string("expected bytes"));
  if (call.body.size() > kMaxHashSliceBytes) return std::unexpected(std::string("slice too big"));
  std::lock_guard lock(hashes_mutex_);
  auto it = hashes_.find(key);
  if (it == hashes_.end()) {
    // The limit stops only new keys; uploads already running may go on. An abandoned one keeps its
    // place until drop_hash.
    if (hashes_.size() >= kMaxRunningHashes) return std::unexpected(std::string("too many uploads at once"));
    it = hashes_.emplace(key, signin::chat::Hasher()).first;
  }
  it->second.update(std::span<const uint8_t>(call.body));
  if (!last) return core::dispatch::reply_null();
  // Read before the erase, which destroys the hasher that `it` points to.
  const std::string hex = it->second.hex();
  hashes_.erase(it);
  return dump(Json{{"sha256", hex}});
}

void ChatFiles::drop_hash(const std::string& key) {
  std::lock_guard lock(hashes_mutex_);
  // Frees the place of an upload that will not finish; an unknown key changes nothing. The key is
  // looked up as given, so it must be in the reduced form that hash_chunk stores.
  hashes_.erase(key);
}

}  // namespace qv_app::chat
