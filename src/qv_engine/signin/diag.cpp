// Diagnostics and connection-quality reports: both hand the raw status back to the
// caller, which decides whether to stop, back off, drop or read the answer.

#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "qv_engine/signin/api.hpp"

namespace qv_engine::signin {

std::expected<uint16_t, ApiError> Api::post_diag(std::string_view token, std::span<const uint8_t> body) const {
  if (!valid_token(token)) return std::unexpected(ApiError::unexpected("token"));
  RawCall call{.method = "POST",
               .path = "/session/api/diag",
               .headers = {"Content-Type: application/json", "Cache-Control: no-store",
                           "Authorization: Bearer " + std::string(token)},
               .body = body,
               // A report sent while the application quits must not hold it up.
               .timeout_ms = uint32_t(diag_limit_.count())};
  const RawOutcome out = QV_TRY(raw(call));
  // The body is not looked at: an answer head is an answer.
  if (out.status == 0) return std::unexpected(ApiError::network(out.error.value_or("no answer")));
  return out.status;
}

std::expected<Answer, ApiError> Api::quality(std::string_view token, std::string_view sid,
                                             const Json& body) const {
  if (!valid_sid(sid)) return std::unexpected(ApiError::unexpected("sid"));
  auto answer = QV_TRY(request("POST", "/session/api/sessions/" + std::string(sid) + "/quality", &body, token));
  if (answer.first == 401) return std::unexpected(ApiError::signed_out());
  return answer;
}

}  // namespace qv_engine::signin
