// The updater's two records in the support folder: the pending install record
// ("update-pending.json") and the update memory ("update-memory.json"). Each is read from
// the input; a record taken must be written and read back as the same record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/scratch.hpp"
#include "qv_update/install.hpp"

namespace {

const std::filesystem::path& dir() { return qv_fuzz::scratch_dir("install"); }

void write(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace install = qv_update::install;
  const auto given = dir() / "given.json";
  write(given, data, size);

  if (auto pending = install::read_pending(given)) {
    pending->layout.state = dir() / "update-pending.json";
    if (pending->layout.state.empty()) std::abort();
    if (!install::write_pending(*pending)) std::abort();
    const auto back = install::read_pending(pending->layout.state);
    if (!back || back->new_version != pending->new_version || back->old_version != pending->old_version ||
        back->phase != pending->phase || back->exe_rel != pending->exe_rel ||
        back->layout.install != pending->layout.install || back->layout.staging != pending->layout.staging ||
        back->layout.backup != pending->layout.backup)
      std::abort();
  }
  if (auto memory = install::Memory::read(given)) {
    const auto saved = dir() / "update-memory.json";
    if (!memory->save(saved)) std::abort();
    const auto back = install::Memory::read(saved);
    if (!back || !(*back == *memory)) std::abort();
  }
  return 0;
}
