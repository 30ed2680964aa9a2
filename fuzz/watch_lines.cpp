// What a watching DAW plug-in says to the application over the application link: the
// request that names the watch (its nonce), the proof line, the opened hello and, once
// watching, its frame reports for the room. Whatever is taken must hold what was read.
// The input is also opened as a sealed line, and sealed as the plug-in seals it, which the
// application's side must open to the same bytes before reading it as a hello and a report.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "qv_e2e/local.hpp"
#include "qv_engine/e2e/e2e_watch_read.hpp"
#include "support/json/lenient.hpp"

namespace {

namespace local = qv_e2e::local;

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr local::Nonce kNp{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr local::Nonce kNa{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace watch = qv_engine::e2e_watch;
  const qv_base::ByteView secret = qv_base::as_bytes(kSecret);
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

  auto channel = local::Channel::app(secret, kNp, kNa);
  if (!channel) std::abort();
  (void)channel->opener.open(text);  // a forged line: refused, the counter left alone
  const auto key = local::derive_key(secret, local::kPluginToApp, kNp, kNa);
  if (!key) std::abort();
  if (const auto line = local::seal_line(*key, channel->opener.counter, qv_base::ByteView(data, size))) {
    const auto plain = channel->opener.open(*line);
    if (!plain || qv_base::as_text(*plain) != text) std::abort();
    (void)watch::read_hello(text);
    (void)watch::read_watch_report(text, 256);
  } else if (size <= local::kMaxPayloadBytes) {
    std::abort();
  }
  return 0;
}
