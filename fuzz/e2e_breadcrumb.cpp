// The crash breadcrumb ("e2e-breadcrumb.json") a room reads when it is set up: whatever
// the file holds, it is gone afterwards; a breadcrumb written reads back as written.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/scratch.hpp"
#include "qv_e2e/guard.hpp"

namespace {

const std::filesystem::path& dir() { return qv_fuzz::scratch_dir("crumb"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv_e2e::guard;
  const auto path = dir() / "e2e-breadcrumb.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  Breadcrumb crumb(path);
  const auto left = crumb.take_left_over();
  if (std::filesystem::exists(path)) std::abort();
  if (!left) return 0;
  if (left->sid.size() > kMaxSidChars * 4) std::abort();
  const std::span<const uint8_t> input(data, size);
  crumb.enter(left->sid, left->epoch, left->s, input);
  const auto again = crumb.take_left_over();
  if (!again || again->sid != left->sid || again->epoch != left->epoch || again->s != left->s ||
      again->check != check_of(input))
    std::abort();
  return 0;
}
