/*
 * Installs, checks and removes one signed language pack under the "packs" folder.
 * start_pack_download claims the slot and launches download_thread, whose download_pack fetches
 * and verifies the manifest, fills a staging folder file by file and swaps it in with renames. The
 * floor kept in "floors.json" limits which versions are accepted, both for a download and when
 * verify_installed looks at the pack on disk. The slot's cancel flag doubles as the mark of a
 * running download, so it has to be cleared when the work ends or fails to start. The translator
 * is stopped before the pack folder is moved or deleted.
 */
#include "app/update/update_pack.hpp"

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "app/core/app.hpp"
#include "app/update/update_pack_read.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_update/version.hpp"
#include "support/json/write.hpp"

#include <nlohmann/json.hpp>

#include <thread>

namespace qv_app::update::langpack {

namespace fs = std::filesystem;
namespace pack = qv_update::pack;
using nlohmann::json;

namespace {

inline constexpr std::string_view kLogTarget = translate::kLogTarget;

std::string io_error_text(const std::error_code& ec) { return ec.message(); }

std::string download_stopped_text(const qv_engine::signin::ApiError& e) {
  return "Download stopped: " + core::api_error_text(e);
}

// The text written as a JSON string: quotes and backslashes escaped, controls as escapes.
std::string json_quoted(std::string_view text) { return qv_json::quoted(text); }

std::string_view kind_name(pack::PackError::Kind kind) {
  switch (kind) {
    case pack::PackError::Kind::kNotConfigured: return "NotConfigured";
    case pack::PackError::Kind::kSignature: return "Signature";
    case pack::PackError::Kind::kFormat: return "Format";
    case pack::PackError::Kind::kRollback: return "Rollback";
    case pack::PackError::Kind::kNeedsNewerApp: return "NeedsNewerApp";
    case pack::PackError::Kind::kBadFile: return "BadFile";
  }
  return "Format";
}

// Gives a view, not a copy: the vector has to outlive it.
std::string_view bytes_text(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A path that does not exist is no error to remove_all, and real failures are dropped, so callers
// can use this for leftovers that may or may not be there.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

void emit(const PackEnv& env, const json& payload) {
  if (env.emit) env.emit("tr_pack", qv_json::dump(payload));
}

}  // namespace

fs::path packs_dir(const PackEnv& env) { return env.support_dir / "packs"; }

// Reads at most 65536 bytes; a file that cannot be read counts as floor 0, the same as no recorded
// version.
uint32_t read_floor(const PackEnv& env) {
  const auto text = qv_base::read_small_file(packs_dir(env) / "floors.json", 1 << 16);
  return text ? floor_in(*text, kPackId) : 0;
}

// The file is written whole with this one entry. A failure is logged here, so a caller may ignore
// the result.
bool write_floor(const PackEnv& env, uint32_t version) {
  if (auto w = qv_base::replace_file(packs_dir(env) / "floors.json", floor_text(kPackId, version), 0600); !w) {
    qv_base::log::warn(kLogTarget, "could not record the language pack's version: {}", w.error().message());
    return false;
  }
  return true;
}

// Rollback and a too old application get plain sentences; for the latter e.text is shown as the
// version needed. Other kinds show the kind and the quoted detail: the wrong pack id found by
// check_manifest reads "... safety check (Format("pack")).".
std::string pack_error_text(const pack::PackError& e) {
  using K = pack::PackError::Kind;
  if (e.kind == K::kRollback) return "This language pack is already installed.";
  if (e.kind == K::kNeedsNewerApp) return "This language pack needs Quorvel Session " + e.text + " or newer.";
  // Built by appends: g++ 12 at -O2 takes a literal joined to a temporary for an overlapping copy.
  std::string text = "The language pack failed its safety check (";
  text += kind_name(e.kind);
  if (e.kind != K::kNotConfigured) {
    text += '(';
    text += json_quoted(e.text);
    text += ')';
  }
  text += ").";
  return text;
}

std::expected<pack::PackManifest, pack::PackError> check_manifest(const PackEnv& env,
                                                                  std::span<const uint8_t> manifest,
                                                                  std::string_view signature, uint32_t have) {
  // Version text that does not parse becomes a default Version, so the manifest is still checked
  // instead of being skipped.
  const auto running = qv_update::version::Version::parse(env.running).value_or(qv_update::version::Version{});
  auto m = pack::check(manifest, signature, env.key, have, running);
  if (!m) return m;
  // A pack signed for another id must not install under this one.
  if (m->pack != kPackId) return std::unexpected(pack::PackError{pack::PackError::Kind::kFormat, "pack", 0, 0});
  return m;
}

translate::InstalledPack installed_record(const fs::path& folder, const pack::PackManifest& m) {
  translate::InstalledPack p;
  p.folder = folder;
  p.version = m.version;
  for (const pack::PackFile& f : m.files) {
    p.files.push_back({f.path, f.sha256});
    p.bytes += f.size;
  }
  return p;
}

// Looks only at whether the two files can be read within their limits. This can be true while
// verify_installed refuses the same pack.
bool pack_present(const PackEnv& env) {
  const fs::path folder = packs_dir(env) / kPackId;
  return qv_base::read_small_file(folder / "pack.json", kManifestLimit).has_value() &&
         qv_base::read_small_file(folder / "pack.json.sig", kSignatureLimit).has_value();
}

std::optional<translate::InstalledPack> verify_installed(const PackEnv& env) {
  const fs::path folder = packs_dir(env) / kPackId;
  const auto manifest = qv_base::read_small_file(folder / "pack.json", kManifestLimit);
  const auto sig = qv_base::read_small_file(folder / "pack.json.sig", kSignatureLimit);
  if (!manifest || !sig) return std::nullopt;
  // The version now on disk normally equals the floor, and a version equal to `have` would count
  // as already installed. So floor 7 is passed as 6. Floor 0 stays 0, because the unsigned
  // subtraction would wrap to 4294967295.
  const uint32_t floor = read_floor(env);
  auto m = check_manifest(env, qv_base::as_bytes(*manifest), *sig, floor == 0 ? 0 : floor - 1);
  if (!m) {
    qv_base::log::warn(kLogTarget, "the installed language pack is not usable: {}", pack_error_text(m.error()));
    return std::nullopt;
  }
  // The signature covers the manifest alone; the files on disk have to be compared with it
  // separately.
  if (auto ok = pack::verify_dir(folder, *m); !ok) {
    qv_base::log::warn(kLogTarget, "the installed language pack is not usable: {}", pack_error_text(ok.error()));
    return std::nullopt;
  }
  return installed_record(folder, *m);
}

std::expected<pack::PackManifest, std::string> download_pack(
    const PackEnv& env, const std::atomic<bool>& cancel, const std::shared_ptr<std::atomic<uint64_t>>& progress,
    translate::TrState* tr) {
  const std::string base(kServicePath);
  auto manifest_bytes = env.api->get_bytes(base + "pack.json", kManifestLimit);
  if (!manifest_bytes)
    return std::unexpected("Could not load the pack list: " + core::api_error_text(manifest_bytes.error()));
  auto sig_bytes = env.api->get_bytes(base + "pack.json.sig", kSignatureLimit);
  if (!sig_bytes)
    return std::unexpected("Could not load the pack signature: " + core::api_error_text(sig_bytes.error()));
  // Points into sig_bytes, which is needed again when the signature is written to the staging
  // folder.
  const std::string_view sig = bytes_text(*sig_bytes);
  if (!qv_base::valid_utf8(sig)) return std::unexpected(std::string("Bad pack signature."));
  auto m = check_manifest(env, *manifest_bytes, sig, read_floor(env));
  if (!m) return std::unexpected(pack_error_text(m.error()));

  // The total comes from the verified manifest and is known before the first file, so progress can
  // run over the whole pack instead of restarting with each file.
  uint64_t total = 0;
  for (const pack::PackFile& f : m->files) total += f.size;
  uint64_t done = 0;
  const fs::path dir = packs_dir(env);
  const fs::path staging = dir / (std::string(kPackId) + ".part");
  const fs::path folder = dir / kPackId;
  const fs::path old = dir / (std::string(kPackId) + ".old");
  // An attempt that stopped midway can leave files behind; without this they would be swapped in
  // along with the new ones.
  remove_quietly(staging);

  std::error_code ec;
  for (const pack::PackFile& f : m->files) {
    const fs::path dest = staging / f.path;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return std::unexpected(io_error_text(ec));
    // `offset` is the size of the files already finished. With files of 100 and 50 bytes the total
    // is 150, and the second file starts counting at 100.
    qv_engine::signin::ProgressSink sink;
    sink.done = progress;
    sink.offset = done;
    sink.total = total;
    sink.emit = [&env](const json& payload) { emit(env, payload); };
    auto written = env.api->download_to_file(base + std::to_string(m->version) + "/" + f.path, dest.string(),
                                             f.size, cancel, sink);
    if (!written) return std::unexpected(download_stopped_text(written.error()));
    auto hashed = pack::sha256_file(dest);
    if (!hashed) return std::unexpected(io_error_text(hashed.error()));
    // The byte count reported by the download, the size read back from disk and the hash must all
    // agree with the manifest. One mismatch drops the whole staging folder, while the installed
    // pack is still untouched.
    if (*written != f.size || hashed->second != f.size || hashed->first != f.sha256) {
      remove_quietly(staging);
      return std::unexpected("A pack file failed its check (" + f.path + "). Nothing was installed.");
    }
    done += f.size;
  }
  // The bytes are stored exactly as received, since verify_installed checks the signature over
  // them again; writing the parsed manifest out anew could change them.
  if (auto w = qv_base::replace_file(staging / "pack.json", bytes_text(*manifest_bytes), 0644); !w)
    return std::unexpected(io_error_text(w.error()));
  if (auto w = qv_base::replace_file(staging / "pack.json.sig", sig, 0644); !w)
    return std::unexpected(io_error_text(w.error()));

  const auto rename = [&env](const fs::path& from, const fs::path& to, std::error_code& e) {
    if (env.rename) env.rename(from, to, e);
    else fs::rename(from, to, e);
  };
  // Up to here nothing has touched the installed pack, so a failed or cancelled download leaves
  // translation running. From here on its folder moves.
  if (tr) translate::stop_translator(*tr);
  // A folder cannot be renamed onto one that has content, so a leftover old copy would make the
  // next rename fail.
  remove_quietly(old);
  const bool had_pack = fs::exists(folder, ec);
  // On a first install there is nothing to move aside, and nothing to put back if the second
  // rename fails.
  if (had_pack) {
    rename(folder, old, ec);
    if (ec) return std::unexpected(io_error_text(ec));
  }
  rename(staging, folder, ec);
  if (ec) {
    // Put the last good pack back, so a failed swap costs nothing.
    std::error_code back;
    if (had_pack) rename(old, folder, back);
    if (back) qv_base::log::warn(kLogTarget, "could not put the old language pack back: {}", back.message());
    if (env.restart_translation) env.restart_translation();
    return std::unexpected(io_error_text(ec));
  }
  // The old copy is given up only once the new one is in place. Failing to record the floor
  // afterwards does not undo the install.
  remove_quietly(old);
  (void)write_floor(env, m->version);
  return std::move(*m);
}

std::expected<void, std::string> start_pack_download(const std::shared_ptr<Packs>& packs) {
  std::shared_ptr<std::atomic<bool>> cancel;
  {
    // Testing and claiming the slot under one lock keeps two commands from both starting a
    // download. The lock ends before the launch because the failure branch below and the new
    // thread take the same mutex.
    std::lock_guard lock(packs->slot.mutex);
    if (packs->slot.cancel) return {};
    if (!packs->env.key) return std::unexpected(std::string(kNotSetUp));
    cancel = std::make_shared<std::atomic<bool>>(false);
    packs->slot.cancel = cancel;
    packs->slot.progress->store(0);
  }
  auto body = [packs, cancel](std::stop_token stop) {
    // Turns the thread group's stop request into the download's own cancel flag. If the stop was
    // requested before this line, the callback runs at once.
    std::stop_callback on_stop(stop, [cancel] { cancel->store(true); });
    download_thread(packs, cancel);
  };
  const bool started = packs->env.launch ? packs->env.launch("qv-tr-pack", std::move(body))
                                         : packs->threads.launch_stoppable("qv-tr-pack", std::move(body));
  // No thread will run to empty the slot, so it is done here; otherwise later starts would report
  // success without downloading anything.
  if (!started) {
    std::lock_guard lock(packs->slot.mutex);
    packs->slot.cancel.reset();
    return std::unexpected(std::string("the download could not start"));
  }
  return {};
}

// The order matters: the cache gets the new pack first, then the slot is emptied, then translation
// restarts, and the event goes out last. A page that reacts to the event by starting another
// download therefore finds the slot free.
void download_thread(const std::shared_ptr<Packs>& packs, std::shared_ptr<std::atomic<bool>> cancel) {
  auto outcome = download_pack(packs->env, *cancel, packs->slot.progress, packs->tr.get());
  if (outcome && packs->tr) {
    // The record is built from the manifest just returned, without hashing again, because
    // download_pack has compared each file with it.
    std::lock_guard lock(packs->tr->pack_mutex);
    packs->tr->pack = installed_record(packs_dir(packs->env) / kPackId, *outcome);
    packs->tr->pack_checked = true;
  }
  {
    std::lock_guard lock(packs->slot.mutex);
    packs->slot.cancel.reset();
  }
  if (outcome) {
    qv_base::log::info(kLogTarget, "language pack {} installed", outcome->version);
    if (packs->env.restart_translation) packs->env.restart_translation();
    emit(packs->env, json{{"done", true}});
  } else {
    qv_base::log::warn(kLogTarget, "language pack download failed: {}", outcome.error());
    emit(packs->env, json{{"error", outcome.error()}});
  }
}

// Only raises the flag. The slot stays taken, and downloading() stays true, until the thread has
// noticed and finished.
void cancel_pack_download(Packs& packs) {
  std::lock_guard lock(packs.slot.mutex);
  if (packs.slot.cancel) packs.slot.cancel->store(true);
}

bool downloading(Packs& packs) {
  std::lock_guard lock(packs.slot.mutex);
  return packs.slot.cancel != nullptr;
}

// The translator is stopped before its files go. Without a translation side the answer is the JSON
// text "null".
std::string remove_pack(Packs& packs) {
  if (packs.tr) translate::stop_translator(*packs.tr);
  remove_quietly(packs_dir(packs.env) / kPackId);
  if (packs.tr) {
    {
      std::lock_guard lock(packs.tr->pack_mutex);
      packs.tr->pack.reset();
    }
    return translate::state_view(*packs.tr);
  }
  return "null";
}

}  // namespace qv_app::update::langpack
