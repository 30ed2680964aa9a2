// Command arguments from the pages: one call's JSON read against every kind of argument
// the command table uses (alone, optional and in a row).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/dispatch_args.hpp"

namespace d = qv_app::core::dispatch;

namespace {

using K = d::ArgKind;
// The loop below covers just the kinds listed here, so a new kind has to be added by hand to be
// tried alone.
constexpr K kKinds[] = {K::kText,   K::kBool,      K::kU32,       K::kI64,     K::kU64,     K::kUsize, K::kF32,
                        K::kF64,    K::kTextOpt,   K::kBoolOpt,   K::kI64Opt,  K::kRectOpt, K::kJson,  K::kJsonOpt,
                        K::kInputs, K::kSoundSpec, K::kViewStats, K::kTrPatch, K::kChannel};

// Builds a fresh call with its own copy of the JSON for each spec list, so nothing done to one
// call carries into the next.
void read(std::string_view json, std::span<const d::ArgSpec> specs) {
  d::CommandCall call{.name = "fuzz",
                      .json = std::string(json),
                      .responder = d::Responder("fuzz", [](bool, std::string, std::string) {})};
  auto args = d::read_args("fuzz", specs, call);
  if (args) (void)args->size();
  // Reached whether or not the arguments were read; the responder's callback drops the reply.
  call.responder.resolve("null");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (K kind : kKinds) {
    // The name stays "a" for each kind, so one input is tried as all 19 in turn.
    const d::ArgSpec one[] = {{"a", kind}};
    read(text, one);
  }
  // Four specs in one call exercise reading several arguments together, which the single-spec loop
  // cannot.
  const d::ArgSpec row[] = {{"a", K::kText}, {"b", K::kU32}, {"c", K::kJsonOpt}, {"d", K::kInputs}};
  read(text, row);
  return 0;
}
