// The end-to-end calls of the service: a fresh membership ticket, the latest session
// statement, the report of a removed member, the device-key registration and the upload
// of an abuse report's evidence. The service signs tickets and statements; this client
// only carries their text.

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/try.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/door.hpp"
#include "support/json/lenient.hpp"

namespace qv_engine::signin {
namespace {

constexpr size_t kMaxTicketBytes = 2048;
constexpr size_t kMaxStatementBytes = 4096;

std::string e2e_path(std::string_view sid, std::string_view rest) {
  return "/session/api/sessions/" + std::string(sid) + "/e2e/" + std::string(rest);
}

ApiError refusal(uint16_t status) {
  if (status == 401) return ApiError::signed_out();
  if (status == 403) return ApiError::removed();
  return ApiError::http_status(status);
}

// The characters of `text` that `keep` accepts, in order, at most n of them.
template <class Keep>
std::string kept(std::string_view text, size_t n, Keep keep) {
  std::string out;
  for (char c : text) {
    if (out.size() >= n) break;
    if (keep(c)) out.push_back(c);
  }
  return out;
}

}  // namespace

std::expected<std::string, ApiError> Api::e2e_ticket(std::string_view token, std::string_view sid) const {
  if (!valid_sid(sid)) return std::unexpected(ApiError::unexpected("sid"));
  const std::optional<Json> body = client_info();
  auto [status, answer] = QV_TRY(request("POST", e2e_path(sid, "ticket"), body ? &*body : nullptr, token));
  if (status != 200) return std::unexpected(refusal(status));
  auto ticket = id_field(answer, "ticket", kMaxTicketBytes);
  if (!ticket) return std::unexpected(ApiError::unexpected("ticket"));
  return std::move(*ticket);
}

std::expected<std::string, ApiError> Api::e2e_state(std::string_view token, std::string_view sid) const {
  if (!valid_sid(sid)) return std::unexpected(ApiError::unexpected("sid"));
  auto [status, answer] = QV_TRY(request("GET", e2e_path(sid, "state"), nullptr, token));
  if (status != 200) return std::unexpected(refusal(status));
  auto statement = id_field(answer, "statement", kMaxStatementBytes);
  if (!statement) return std::unexpected(ApiError::unexpected("statement"));
  return std::move(*statement);
}

std::expected<void, ApiError> Api::e2e_removed(std::string_view token, std::string_view sid, uint64_t uid,
                                               uint64_t epoch) const {
  if (!valid_sid(sid)) return std::unexpected(ApiError::unexpected("sid"));
  const Json body{{"uid", uid}, {"epoch", epoch}};
  auto [status, answer] = QV_TRY(request("POST", e2e_path(sid, "removed"), &body, token));
  if (status != 200) return std::unexpected(ApiError::http_status(status));
  return {};
}

std::expected<DeviceKeyAnswer, ApiError> Api::e2e_register_key(std::string_view token, std::string_view key,
                                                               std::string_view device_id,
                                                               std::string_view inst) const {
  const Json body{{"key", std::string(key)}, {"did", std::string(device_id)}, {"inst", std::string(inst)}};
  auto [status, answer] = QV_TRY(request("POST", "/session/api/e2e/device-key", &body, token));
  if (status == 401) return std::unexpected(ApiError::signed_out());
  if (status != 200 && status != 201) return std::unexpected(ApiError::http_status(status));
  DeviceKeyAnswer out;
  // The status word reaches the page: no control characters.
  out.status = clean_text(qv_json::lenient::str(answer, "status"), 10);
  out.code = kept(qv_json::lenient::str(answer, "code"), 9,
                  [](char c) { return qv_base::is_ascii_alnum(c) || c == '-'; });
  out.fingerprint = kept(qv_json::lenient::str(answer, "fingerprint"), 24, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ' ';
  });
  return out;
}

std::expected<bool, ApiError> Api::report_evidence(std::string_view token, std::string_view report_id,
                                                   const Json& bundle) const {
  // The same rule as the report ids of clip offers, so evidence for an offered report
  // can always be sent.
  if (!door::valid_report_id(report_id)) return std::unexpected(ApiError::unexpected("rid"));
  const std::string path = "/session/api/door/reports/" + std::string(report_id) + "/evidence";
  auto [status, answer] = QV_TRY(request("POST", path, &bundle, token));
  if (status != 201) return std::unexpected(ApiError::http_status(status));
  const Json* verified = qv_json::lenient::field(answer, "verified");
  return verified && verified->is_boolean() && verified->get<bool>();
}

}  // namespace qv_engine::signin
