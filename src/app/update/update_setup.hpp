#pragma once
// setup: everything the application does with administrator rights, and its DAW plug-ins
// on disk. Root work goes through one door, run_as_admin, which hands a one-line shell
// script to pkexec (the system asks for the password); without pkexec the work is refused
// with a clear text. Through it an update's Debian package is installed (install_update)
// and the shipped plug-ins are copied into the system plug-in folders (install_plugins).
// The rest finds the plug-in copies, reads their versions and names the DAWs that have
// one loaded.
//
// Plug-in folders: "/usr/lib/vst3" and "/usr/lib/clap" for the system, "~/.vst3" and
// "~/.clap" for the user. A copy's version is the CFBundleShortVersionString of its
// "Contents/Info.plist".
//
// Threads: any; nothing is kept between calls. install_update and install_plugins block
// until the password dialog and the root script have finished.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv_update/sshsig.hpp"

namespace qv_app::update::setup {

inline constexpr std::string_view kLogTarget = "QuorvelSession::setup";
inline constexpr std::string_view kCancelled = "Cancelled.";
inline constexpr std::string_view kAdminFailed = "Linux did not complete the install (see the log).";
inline constexpr std::string_view kNoPkexec =
    "Installing needs administrator rights, and this system has no pkexec to ask for them.";
// pkexec's exit status when the user dismissed the password dialog.
inline constexpr int kPkexecDismissed = 126;

// How root scripts are run: `pkexec /bin/sh -c <script>`.
struct AdminRunner {
  std::filesystem::path pkexec = "/usr/bin/pkexec";
};

// Where the plug-ins live. The program's are system_places(); tests point every folder into
// a temporary one.
struct PluginPlaces {
  std::filesystem::path system_vst3 = "/usr/lib/vst3";
  std::filesystem::path system_clap = "/usr/lib/clap";
  std::optional<std::filesystem::path> home;  // from HOME; none when it is not set
  std::filesystem::path shipped = "/usr/lib/quorvel-session/plugins";
};
PluginPlaces system_places();

// One plug-in format: its bundle name and its folder in the system and under the home.
struct PluginFormat {
  std::string_view bundle;
  std::string_view user_folder;  // under the home
};
inline constexpr PluginFormat kFormats[] = {
    {"QuorvelSession.vst3", ".vst3"},
    {"QuorvelSession.clap", ".clap"},
};
std::filesystem::path system_copy(const PluginPlaces& places, const PluginFormat& format);
std::optional<std::filesystem::path> user_copy(const PluginPlaces& places, const PluginFormat& format);

// The text wrapped in single quotes for the shell, every ' written as '\''.
std::string shell_quote(std::string_view text);

// Runs the one-line script as root. Cancelled (the user dismissed the dialog), kNoPkexec,
// the system's text when pkexec cannot be started, kAdminFailed for any other failure
// (logged with pkexec's standard error).
[[nodiscard]] std::expected<void, std::string> run_as_admin(const std::string& script, std::string_view prompt,
                                                            const AdminRunner& runner = {});

// The root script that installs the package at `package` (already on disk) after checking
// that its own copy still has the digest `sha256_hex`.
std::string install_script(const std::filesystem::path& package, std::string_view sha256_hex);

// Checks the package's signature with `key`, writes it to a private temporary folder
// (mkdtemp), installs it through run_as_admin and removes the folder whatever came of it.
[[nodiscard]] std::expected<void, std::string> install_update(
    std::string_view file_name, std::span<const uint8_t> bytes, std::string_view signature,
    std::string_view version, const std::optional<qv_update::sshsig::PublicKey>& key,
    const AdminRunner& runner = {});

// The version in a bundle's Info.plist (major.minor.patch), or none.
std::optional<std::string> plist_version(const std::filesystem::path& info_plist);
// The version of a copy at `bundle` ("Contents/Info.plist" under it), or none.
std::optional<std::string> bundle_version(const std::filesystem::path& bundle);
// The shipped VST3's version, or none.
std::optional<std::string> shipped_version(const PluginPlaces& places);
// The highest version among the system's and the user's copies, or empty text.
std::string installed_plugin_version(const PluginPlaces& places);

// A copy on disk and its version (empty when it cannot be read).
struct PluginCopy {
  std::string path;
  std::string version;
  bool shipped = false;  // the copy inside the application's own install
};
inline constexpr std::string_view kShippedNote = " (inside the app install)";
// System copies first, then the user's, each in format order; then the shipped VST3 with
// kShippedNote after its path.
std::vector<PluginCopy> plugin_copies(const PluginPlaces& places);

// The DAW name of a process name: the known names and prefixes, else the name trimmed.
std::string daw_name(std::string_view process_name);
// The files through which a copy is loaded: the copy itself when it is a file, else the
// first entry of its "Contents/x86_64-linux" folder.
std::optional<std::filesystem::path> copy_executable(const std::filesystem::path& copy);
// The sorted, distinct names of the DAWs (processes under `proc`) that have one of the
// copies' executables mapped.
std::vector<std::string> daws_with_plugin(const PluginPlaces& places, const std::filesystem::path& proc = "/proc");

// The root script that replaces the system copies by the shipped ones.
std::string plugins_script(const PluginPlaces& places);
// Installs the shipped plug-ins system-wide; gives the shipped version (may be empty).
// The user's own copies are removed only after the root step succeeded.
[[nodiscard]] std::expected<std::string, std::string> install_plugins(const PluginPlaces& places,
                                                                      const AdminRunner& runner = {});
// At start: once a system VST3 copy exists, removes the user's copies that are not
// symbolic links.
void remove_user_plugin_copies(const PluginPlaces& places);

// Whether the running program is the installed one ("/usr/bin/quorvel-session").
bool in_installed_place();

}  // namespace qv_app::update::setup
