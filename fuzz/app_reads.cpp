// What other local processes and earlier runs hand the application as text: the request
// line of the application link with its transport report, a join link (from the command
// line or a second start), and the rejoin record read back after a relaunch. Whatever is
// taken must name a valid session and read back as JSON.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/core/deeplink.hpp"
#include "app/voice/applink.hpp"
#include "app/voice/applink_read.hpp"
#include "qv_engine/signin/api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace applink = qv_app::voice::applink;
  namespace deeplink = qv_app::core::deeplink;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto req = applink::read_request(text)) {
    if (const auto t = applink::parse_transport(req->body)) {
      if (!(t->bpm >= 1 && t->bpm <= 999) || !std::isfinite(t->ppq)) std::abort();
      if (t->num < 1 || t->num > 32 || t->den < 1 || t->den > 32) std::abort();
    }
  }
  if (const auto sid = deeplink::parse_join_link(text); sid && !qv_engine::signin::valid_sid(*sid)) std::abort();

  const nlohmann::json reply =
      nlohmann::json::parse(deeplink::read_rejoin(text, 1'700'000'000'000), nullptr, false);
  if (reply.is_discarded()) std::abort();
  if (!reply.is_null() && !qv_engine::signin::valid_sid(reply.value("sid", ""))) std::abort();
  return 0;
}
