/*
 * Carries out the system-side steps of an update: installing the application's package, installing
 * its plug-ins, reading plug-in versions and finding the programs that have a plug-in loaded.
 * install_update and install_plugins each build a shell script and hand it to run_as_admin, which
 * starts pkexec through run_captured and turns the exit status into a result. The plug-in
 * functions share no state; they work on the folders in PluginPlaces and go through kFormats.
 * Files are verified before root is asked for, and a user's own plug-in copies are deleted only
 * after the root step has succeeded.
 */
#include "app/update/update_setup.hpp"

#include "base/b64.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_update/manifest.hpp"
#include "qv_update/pluginver.hpp"
#include "qv_update/version.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

// Passed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace qv_app::update::setup {

namespace fs = std::filesystem;
namespace version = qv_update::version;

namespace {

inline constexpr std::string_view kInstalledProgram = "/usr/bin/QuorvelSession";
inline constexpr size_t kPlistLimit = 1 << 20;

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Decodes bytes as UTF-8, invalid sequences replaced.
std::string utf8(std::string_view bytes) { return qv_base::to_valid_utf8(bytes); }

struct Ran {
  int status = -1;  // the exit status, or -1 when killed by a signal
  std::string err;
};

// Runs argv with its standard output and error captured; waits for it to end.
std::expected<Ran, std::string> run_captured(const std::vector<std::string>& argv) {
  // Close-on-exec keeps these ends out of other children started at the same time. A stray write
  // end held elsewhere would keep the reads below from ever seeing the end. The dup2 actions clear
  // the flag on the child's descriptors 1 and 2.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(sys_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(sys_text(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // A tool that tries to read input gets end of file at once instead of waiting on a terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers lead into argv, which has to stay unchanged until the spawn. argv[0] must be a
  // path, since posix_spawn does not search PATH.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  // The parent's write ends must be closed as well, or the pipes would never report their end and
  // the loop below would not finish.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself; errno is not used.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(sys_text(rc));
  }
  Ran ran;
  // Both pipes are drained together. Reading one to its end first could block forever while the
  // child waits for room in the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      // poll skips entries whose descriptor is -1, so a finished pipe stays in the array. A
      // hang-up also leads to a read, which delivers what is still buffered before it returns 0.
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      // Standard output is read and dropped. The size is tested before appending, so the text can
      // end up to one buffer over: at most 65535 + 4096 = 69631 bytes.
      if (n > 0) {
        // Only the error text matters; its size is bounded to keep a chatty tool in check.
        if (p.fd == err[0] && ran.err.size() < 65536) ran.err.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      ::close(p.fd);
      p.fd = -1;
      --open_fds;
    }
  }
  // Finds something to close only when poll itself failed and ended the loop early.
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int wst = 0;
  // Waits even after a failed poll, so the child does not remain as a zombie; an interrupting
  // signal just repeats the wait.
  while (::waitpid(pid, &wst, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(wst) ? WEXITSTATUS(wst) : -1;
  return ran;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return qv_base::hex(std::span<const uint8_t>(md, len));
}

// Links are followed, so a link whose target is gone counts as missing, and so does a path that
// cannot be examined.
bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Removes a copy with the user's own rights; a link is removed as a link.
bool remove_copy(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return !ec;
}

}  // namespace

// An unset or empty HOME leaves `home` empty; user_copy then gives nothing and the per-user
// folders are passed over.
PluginPlaces system_places() {
  PluginPlaces p;
  if (const char* home = std::getenv("HOME"); home && *home) p.home = fs::path(home);
  return p;
}

fs::path system_copy(const PluginPlaces& places, const PluginFormat& format) {
  const fs::path& root = format.user_folder == ".vst3" ? places.system_vst3 : places.system_clap;
  return root / format.bundle;
}

std::optional<fs::path> user_copy(const PluginPlaces& places, const PluginFormat& format) {
  if (!places.home) return std::nullopt;
  return *places.home / format.user_folder / format.bundle;
}

// Inside single quotes the shell treats nothing as special except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

// The script travels as one argument to "/bin/sh -c", so its parts must already be quoted. Status
// 0 is success and kPkexecDismissed means the user declined; for other statuses the tool's error
// text goes only to the log and the caller gets a fixed sentence.
std::expected<void, std::string> run_as_admin(const std::string& script, std::string_view prompt,
                                              const AdminRunner& runner) {
  if (::access(runner.pkexec.c_str(), X_OK) != 0) return std::unexpected(std::string(kNoPkexec));
  // pkexec shows its own fixed question; what is asked for goes to the log.
  qv_base::log::info(kLogTarget, "asking for administrator rights: {}", prompt);
  auto ran = run_captured({runner.pkexec.string(), "/bin/sh", "-c", script});
  if (!ran) return std::unexpected(ran.error());
  if (ran->status == 0) return {};
  if (ran->status == kPkexecDismissed) return std::unexpected(std::string(kCancelled));
  qv_base::log::warn(kLogTarget, "admin step failed: {}", qv_base::trim_white_space(utf8(ran->err)));
  return std::unexpected(std::string(kAdminFailed));
}

// Root first copies the package into a fresh folder of its own, then checks the hash of that copy
// and installs that copy. Checking the user's file instead would leave time for it to change
// before apt-get reads it.
std::string install_script(const fs::path& package, std::string_view sha256) {
  std::string s = "set -e; d=$(/usr/bin/mktemp -d /var/cache/quorvel-update.XXXXXX); /bin/cp ";
  s += shell_quote(utf8(package.native()));
  s += " \"$d/u.deb\"; echo '";
  s += sha256;
  // "sha256sum -c -" expects a line of hash, two spaces and path. On a mismatch it exits non-zero,
  // and "set -e" ends the script before apt-get runs.
  s += "  '\"$d/u.deb\" | /usr/bin/sha256sum -c - >/dev/null; "
       "/usr/bin/apt-get install -y \"$d/u.deb\" >/dev/null; /bin/rm -rf \"$d\"";
  return s;
}

std::expected<void, std::string> install_update(std::string_view file_name, std::span<const uint8_t> bytes,
                                                std::string_view signature, std::string_view version,
                                                const std::optional<qv_update::sshsig::PublicKey>& key,
                                                const AdminRunner& runner) {
  // The name becomes part of a path below, so it is checked before anything is written.
  if (!qv_update::manifest::is_installer_name(file_name) || !file_name.ends_with(".deb"))
    return std::unexpected(std::string("unexpected installer name"));
  if (auto ok = qv_update::manifest::verify_installer(bytes, signature, key); !ok)
    return std::unexpected(ok.error());

  // A folder only this user can enter, under a name nobody can guess or take first.
  std::string tmpl = (fs::temp_directory_path() / "quorvel-update-XXXXXX").string();
  // mkdtemp replaces the X characters in tmpl itself, so the real folder name is known only after
  // this call.
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(sys_text(errno));
  const fs::path dir = tmpl;
  const fs::path package = dir / std::string(file_name);
  if (auto w = qv_base::replace_file(
          package, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0644);
      !w) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return std::unexpected(w.error().message());
  }
  // The hash is taken from the bytes in memory whose signature was just verified, not from the
  // file on disk. This ties root's copy to the verified content.
  const std::string script = install_script(package, sha256_hex(bytes));
  const std::string prompt = "Quorvel Session wants to install version " + std::string(version) + ".";
  auto outcome = run_as_admin(script, prompt, runner);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return outcome;
}

std::optional<std::string> plist_version(const fs::path& info_plist) {
  auto text = qv_base::read_small_file(info_plist, kPlistLimit);
  if (!text) return std::nullopt;
  // The binary form would need "plutil", which this system does not have.
  if (auto v = qv_update::pluginver::plist_short_version(*text)) return v->to_string();
  return std::nullopt;
}

std::optional<std::string> bundle_version(const fs::path& bundle) {
  return plist_version(bundle / "Contents" / "Info.plist");
}

// The first entry of kFormats speaks for all shipped plug-ins; other formats are not asked.
std::optional<std::string> shipped_version(const PluginPlaces& places) {
  return bundle_version(places.shipped / kFormats[0].bundle);
}

// Takes the highest version among the system and per-user copies. Copies without a readable
// version are passed over, the shipped one is not considered, and empty text means none was found.
std::string installed_plugin_version(const PluginPlaces& places) {
  std::optional<version::Version> best;
  const auto consider = [&](const fs::path& copy) {
    const auto text = bundle_version(copy);
    if (!text) return;
    const auto v = version::Version::parse(*text);
    if (v && (!best || *v > *best)) best = v;
  };
  for (const PluginFormat& f : kFormats) consider(system_copy(places, f));
  for (const PluginFormat& f : kFormats)
    if (const auto u = user_copy(places, f)) consider(*u);
  return best ? best->to_string() : std::string();
}

// Lists system copies, then per-user ones, then the shipped one. A copy with unreadable version is
// still listed, with empty text. The shipped path carries kShippedNote at its end, which
// daws_with_plugin has to cut off again.
std::vector<PluginCopy> plugin_copies(const PluginPlaces& places) {
  std::vector<PluginCopy> out;
  const auto add = [&](const fs::path& copy, bool shipped) {
    if (!exists_following(copy)) return;
    std::string path = utf8(copy.native());
    if (shipped) path += kShippedNote;
    out.push_back({std::move(path), bundle_version(copy).value_or(""), shipped});
  };
  for (const PluginFormat& f : kFormats) add(system_copy(places, f), false);
  for (const PluginFormat& f : kFormats)
    if (const auto u = user_copy(places, f)) add(*u, false);
  add(places.shipped / kFormats[0].bundle, true);
  return out;
}

// Exact names are tried before prefixes, both in lower case. "Cubase 13" matches the prefix
// "cubase" and gives "Cubase", while "live" must match whole so that other names starting with it
// are left alone. An unknown name comes back trimmed, in its own case.
std::string daw_name(std::string_view process_name) {
  static constexpr std::pair<std::string_view, std::string_view> kExact[] = {
      {"osxfl", "FL Studio"},           {"fl studio", "FL Studio"},         {"fl64.exe", "FL Studio"},
      {"fl.exe", "FL Studio"},          {"live", "Ableton Live"},           {"logic pro x", "Logic Pro"},
      {"logic pro", "Logic Pro"},       {"garageband", "GarageBand"},       {"reaper", "REAPER"},
      {"reaper.exe", "REAPER"},         {"bitwig studio", "Bitwig Studio"}, {"bitwig studio.exe", "Bitwig Studio"},
      {"studio one.exe", "Studio One"},
  };
  static constexpr std::pair<std::string_view, std::string_view> kPrefix[] = {
      {"ableton live", "Ableton Live"},
      {"cubase", "Cubase"},
      {"nuendo", "Nuendo"},
      {"studio one", "Studio One"},
      {"auhostingservice", "Logic Pro or GarageBand"},
  };
  const std::string trimmed(qv_base::trim_white_space(process_name));
  const std::string key = qv_base::ascii_lower(trimmed);
  for (const auto& [k, name] : kExact)
    if (key == k) return std::string(name);
  for (const auto& [k, name] : kPrefix)
    if (key.starts_with(k)) return std::string(name);
  return trimmed;
}

// A copy can be a single file or a bundle folder. For a folder, the first entry the system lists
// in the binary folder is taken, so that folder is expected to hold just one.
std::optional<fs::path> copy_executable(const fs::path& copy) {
  std::error_code ec;
  if (fs::is_regular_file(copy, ec)) return copy;
  fs::directory_iterator it(copy / "Contents" / "x86_64-linux", ec);
  if (ec || it == fs::directory_iterator()) return std::nullopt;
  return it->path();
}

std::vector<std::string> daws_with_plugin(const PluginPlaces& places, const fs::path& proc) {
  std::vector<std::string> exes;
  for (const PluginCopy& c : plugin_copies(places)) {
    std::string path = c.path;
    if (c.shipped) path.resize(path.size() - kShippedNote.size());
    if (const auto exe = copy_executable(path)) {
      std::error_code ec;
      // The kernel lists mapped files by their resolved path, so a copy reached through a link
      // would not match without this.
      const fs::path canon = fs::canonical(*exe, ec);
      exes.push_back((ec ? *exe : canon).string());
    }
  }
  std::vector<std::string> names;
  if (exes.empty()) return names;
  // A loaded plug-in is a mapped file: its path ends a line of the process's maps.
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    // Folders under proc with purely numeric names are processes; the rest is skipped.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream maps(it->path() / "maps");
    // The process may have ended meanwhile or belong to another user; it is then left out.
    if (!maps) continue;
    bool holds = false;
    // The character before the matched path must be the space that separates it from the other
    // columns. Otherwise "/a/p.so" would also match a line ending in "/x/a/p.so". One matching
    // line is enough.
    for (std::string line; !holds && std::getline(maps, line);)
      for (const std::string& exe : exes)
        if (line.size() > exe.size() && line.ends_with(exe) && line[line.size() - exe.size() - 1] == ' ') {
          holds = true;
          break;
        }
    if (!holds) continue;
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) continue;
    if (const std::string daw = daw_name(utf8(name)); !daw.empty()) names.push_back(daw);
  }
  // unique drops only neighbouring duplicates, so several processes of one program need the sort
  // first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Each target is removed before the copy, because "cp -R" onto an existing folder would put the
// new bundle inside the old one. Formats that are not shipped are left out, so their installed
// copies stay as they are.
std::string plugins_script(const PluginPlaces& places) {
  std::string s = "set -e; /bin/mkdir -p " + shell_quote(places.system_vst3.string()) + " " +
                  shell_quote(places.system_clap.string());
  for (const PluginFormat& f : kFormats) {
    const fs::path shipped = places.shipped / f.bundle;
    if (!exists_following(shipped)) continue;
    const std::string target = shell_quote(system_copy(places, f).string());
    s += "; /bin/rm -rf " + target + "; /bin/cp -R " + shell_quote(utf8(shipped.native())) + " " + target;
  }
  return s;
}

// Gives the shipped version on success, which is empty text when the bundle is there but its
// version cannot be read.
std::expected<std::string, std::string> install_plugins(const PluginPlaces& places, const AdminRunner& runner) {
  const std::string shipped = shipped_version(places).value_or("");
  if (!exists_following(places.shipped / kFormats[0].bundle))
    return std::unexpected("This copy has no plugin inside. Install QuorvelSession.deb from " +
                           std::string(qv_engine::policy::SERVICE_DOMAIN) + ".");
  if (auto ok = run_as_admin(plugins_script(places), "Quorvel Session wants to install its plugin for your DAWs.",
                             runner);
      !ok)
    return std::unexpected(ok.error());
  // Only now: a cancelled or failed root step leaves the user's DAWs their own copies.
  for (const PluginFormat& f : kFormats) {
    // symlink_status looks at the entry itself, so a link with a missing target is found and
    // removed too.
    const auto u = user_copy(places, f);
    std::error_code ec;
    if (u && (fs::exists(fs::symlink_status(*u, ec)))) (void)remove_copy(*u);
  }
  return shipped;
}

// Acts only when a system copy of the first format exists, so the user is not left without a
// plug-in. Unlike install_plugins it leaves links alone.
void remove_user_plugin_copies(const PluginPlaces& places) {
  if (!exists_following(system_copy(places, kFormats[0])) || !places.home) return;
  for (const PluginFormat& f : kFormats) {
    const auto u = user_copy(places, f);
    std::error_code ec;
    const auto st = fs::symlink_status(*u, ec);
    if (ec || !fs::exists(st) || fs::is_symlink(st)) continue;
    if (remove_copy(*u))
      qv_base::log::info(kLogTarget, "removed an old per-user plugin copy: {}", utf8(u->native()));
  }
}

// The comparison is exact. Once the running file has been replaced on disk, Linux adds "
// (deleted)" to the link's text and the answer becomes false.
bool in_installed_place() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return !ec && exe == fs::path(kInstalledProgram);
}

}  // namespace qv_app::update::setup
