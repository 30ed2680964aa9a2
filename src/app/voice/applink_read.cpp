// The application link's readers of a local process's request line and transport report.
#include "app/voice/applink_read.hpp"

#include <cmath>

#include "app/voice/applink.hpp"
#include "base/text.hpp"
#include "support/json/lenient.hpp"

namespace qv_app::voice::applink {

using Json = nlohmann::json;

namespace {

std::string text_or_empty(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<Request> read_request(std::string_view line) {
  Request r;
  if (!qv_json::parse_lenient(qv_base::trim_white_space(line), r.body, qv_json::kMaxHelperDepth) ||
      !r.body.is_object())
    return std::nullopt;
  r.secret = text_or_empty(r.body, "secret");
  r.op = text_or_empty(r.body, "op");
  r.sid = text_or_empty(r.body, "sid");
  const auto e2e = r.body.find("e2e");
  r.e2e = e2e != r.body.end() && e2e->is_number_integer() && e2e->get<int64_t>() == 2;
  if (const auto client = r.body.find("client"); client != r.body.end() && client->is_object()) r.client = *client;
  return r;
}

std::optional<Transport> parse_transport(const Json& req) {
  const auto bpm = req.find("bpm"), ppq = req.find("ppq");
  if (bpm == req.end() || ppq == req.end() || !bpm->is_number() || !ppq->is_number()) return std::nullopt;
  Transport t{.bpm = bpm->get<double>(), .ppq = ppq->get<double>()};
  if (!(t.bpm >= 1 && t.bpm <= 999) || !std::isfinite(t.ppq)) return std::nullopt;
  const auto flag = [&](const char* key) {
    const auto it = req.find(key);
    return it != req.end() && it->is_boolean() && it->get<bool>();
  };
  const auto sig = [&](const char* key) -> uint32_t {
    const auto it = req.find(key);
    if (it == req.end() || !it->is_number_integer()) return 4;  // fractional or missing
    if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return 4;
    const uint64_t v = it->get<uint64_t>();
    return v == 0 ? 1 : v > 32 ? 32 : uint32_t(v);
  };
  t.playing = flag("playing");
  t.loop = flag("loop");
  t.num = sig("num");
  t.den = sig("den");
  return t;
}

}  // namespace qv_app::voice::applink
