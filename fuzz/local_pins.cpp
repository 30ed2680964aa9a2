// The pins file this installation reads back ("e2e-pins.json"): loaded as the link loads
// it, then a session pinned and the file read again, which must hold what was kept.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/scratch.hpp"
#include "qv_e2e/policy.hpp"

namespace {

const std::filesystem::path& dir() { return qv_fuzz::scratch_dir("pins"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qv_e2e::policy::LocalPins;
  const auto path = dir() / "e2e-pins.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  LocalPins pins = LocalPins::load(path);
  pins.pin("FuzzPinnedSession00022", 1'700'000'000);
  const LocalPins back = LocalPins::load(path);
  // A pin written must read back; a file that did not read is left as it was, and
  // still leaves every session maybe pinned.
  if (pins.unreadable != back.unreadable) std::abort();
  if (pins.unreadable ? !back.pinned("AnyOtherSession") : back.pins != pins.pins) std::abort();
  return 0;
}
