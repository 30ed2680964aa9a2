#pragma once
// langpack: the English-Russian language pack on disk. Downloads it from the service into a
// staging folder, checks every file against the signed manifest before anything is
// installed, swaps it into place (putting the old pack back when the swap fails), records
// the installed version as a floor so an older pack is never accepted again, removes it on
// request, and checks the installed pack for the translation side. Progress and outcome
// reach the pages as "tr_pack" events.
//
// Everything lives in "packs" of the application-support folder: the pack folder (the pack
// id), the staging folder (id + ".part"), the old folder (id + ".old") and "floors.json".
//
// Threads: the download runs on its own thread ("qv-tr-pack"); the commands only touch the
// slot. The slot and the translation side's pack cache have their own locks, taken one at
// a time.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/translate/translate.hpp"
#include "base/app_version.hpp"
#include "base/thread.hpp"
#include "qv_update/pack.hpp"

namespace qv_engine::signin {
class Api;
}

namespace qv_app::update::langpack {

inline constexpr std::string_view kPackId = "translate-en-ru";
inline constexpr std::string_view kServicePath = "/session/packs/translate-en-ru/";
inline constexpr size_t kManifestLimit = 1'048'576;
inline constexpr size_t kSignatureLimit = 16'384;
inline constexpr std::string_view kNotSetUp = "Language packs are not set up in this build yet.";

struct PackEnv {
  std::shared_ptr<const qv_engine::signin::Api> api;
  std::optional<qv_update::sshsig::PublicKey> key;  // the build's pack key, if any
  std::filesystem::path support_dir;
  std::string running = std::string(qv_base::app_version());
  // "tr_pack" and the other events to the pages.
  std::function<void(std::string_view event, std::string_view json)> emit;
  // Starts translation again for the current session, if there is one.
  std::function<void()> restart_translation;
  // The swap's renames; std::filesystem::rename when empty (tests make one fail).
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec)>
      rename;
  // Starts the download's thread as one of the application's, asked to stop (the download
  // is then cancelled) and joined when the application ends; false when nothing started.
  // Empty: the packs' own group runs it.
  std::function<bool(std::string name, std::function<void(std::stop_token)> body)> launch;
};

// The running download: its cancel flag, and the bytes received so far.
struct PackSlot {
  std::mutex mutex;
  std::shared_ptr<std::atomic<bool>> cancel;  // guarded by mutex; none while idle
  std::shared_ptr<std::atomic<uint64_t>> progress = std::make_shared<std::atomic<uint64_t>>(0);
};

// The language pack side of the application.
struct Packs {
  PackEnv env;
  PackSlot slot;
  std::shared_ptr<translate::TrState> tr;
  // The download's thread when env.launch is empty; joined when the packs go.
  qv_base::ThreadGroup threads;
};

std::filesystem::path packs_dir(const PackEnv& env);
// The floor of this pack: 0 when "floors.json" is missing, unreadable or has no usable value.
uint32_t read_floor(const PackEnv& env);
// Writes the floor under a temporary name and renames it into place; false on failure.
bool write_floor(const PackEnv& env, uint32_t version);

std::string pack_error_text(const qv_update::pack::PackError& error);
// pack::check with the rule that the manifest names this pack.
[[nodiscard]] std::expected<qv_update::pack::PackManifest, qv_update::pack::PackError> check_manifest(
    const PackEnv& env, std::span<const uint8_t> manifest, std::string_view signature, uint32_t have);

// The installed pack when its manifest, signature, version and every file pass.
std::optional<translate::InstalledPack> verify_installed(const PackEnv& env);
// Whether the installed pack's manifest and signature can be read at all.
bool pack_present(const PackEnv& env);
translate::InstalledPack installed_record(const std::filesystem::path& folder,
                                          const qv_update::pack::PackManifest& manifest);

// Downloads, checks and installs. Stops the translator (tr may be null) just before the
// swap. On success the new pack is in place and its floor written.
[[nodiscard]] std::expected<qv_update::pack::PackManifest, std::string> download_pack(
    const PackEnv& env, const std::atomic<bool>& cancel, const std::shared_ptr<std::atomic<uint64_t>>& progress,
    translate::TrState* tr);

// The commands' work. start: success (also when one runs already) or kNotSetUp; the
// download thread empties the slot and emits {"done": true} or {"error": text}.
[[nodiscard]] std::expected<void, std::string> start_pack_download(const std::shared_ptr<Packs>& packs);
// The body of the download thread (start_pack_download runs it on "qv-tr-pack").
void download_thread(const std::shared_ptr<Packs>& packs, std::shared_ptr<std::atomic<bool>> cancel);
void cancel_pack_download(Packs& packs);
bool downloading(Packs& packs);
// Stops the translator, removes the pack folder and empties the cache (the floor stays);
// gives the translation state record.
std::string remove_pack(Packs& packs);

}  // namespace qv_app::update::langpack
