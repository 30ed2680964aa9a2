// What a watching DAW plug-in says to the application over the application link: the
// request that names the watch (its nonce), the proof line, the opened hello and, once
// watching, its frame reports for the room. Whatever is taken must hold what was read.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qv_e2e/local.hpp"
#include "qv_engine/e2e/e2e_watch_read.hpp"
#include "support/json/lenient.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace watch = qv_engine::e2e_watch;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  nlohmann::json request;
  if (qv_json::parse_lenient(text, request)) {
    if (const auto np = watch::nonce_from(request)) {
      // Taken only from 32 hex digits, which the nonce's hex form must spell again.
      std::string given = request["np"].get<std::string>();
      for (char& c : given) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (qv_e2e::local::hex(*np) != given) std::abort();
    }
  }
  (void)watch::proof_mac(text);
  if (const auto hello = watch::read_hello(text); hello && hello->sid.size() > 32 * 4) std::abort();
  if (const auto report = watch::read_watch_report(text, 256); report && report->frames.size() > 256) std::abort();
  return 0;
}
