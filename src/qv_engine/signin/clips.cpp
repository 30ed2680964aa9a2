// The evidence clip of an abuse report: reading the service's offer of an upload place,
// which must lie under the service's own reports path, and the upload itself.

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/signin/door.hpp"
#include "support/json/lenient.hpp"

namespace qv_engine::signin {
namespace door {

constexpr std::string_view kReportsPath = "/session/api/door/reports/";
constexpr std::string_view kClipTail = "/clip";

// The allowed characters leave out slash, dot and question mark, so an id stays a single segment
// of the path it is put into.
bool valid_report_id(std::string_view id) {
  if (id.size() < 6 || id.size() > 64) return false;
  for (char c : id)
    if (!qv_base::is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

std::vector<std::string> clip_types(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list)
    if (item.is_string() && (item == "video/mp4" || item == "video/webm")) out.push_back(item.get<std::string>());
  return out;
}

// The prefix runs on past the domain into the reports path, so a longer host that merely begins
// with the domain does not match. Only the path is returned: the id "abc123" gives
// "/session/api/door/reports/abc123/clip", the form that put_clip takes.
std::optional<std::string> valid_clip_url(std::string_view url) {
  const std::string prefix = "https://" + std::string(policy::SERVICE_DOMAIN) + std::string(kReportsPath);
  if (!url.starts_with(prefix)) return std::nullopt;
  std::string_view rest = url.substr(prefix.size());
  if (!rest.ends_with(kClipTail)) return std::nullopt;
  rest.remove_suffix(kClipTail.size());
  const std::string_view id = rest;
  if (!valid_report_id(id)) return std::nullopt;
  return std::string(kReportsPath) + std::string(id) + std::string(kClipTail);
}

std::optional<ClipOffer> parse_clip_offer(const Json& answer) {
  const Json* clip = qv_json::lenient::field(answer, "clip");
  if (!clip || !clip->is_object()) return std::nullopt;
  const Json& c = *clip;
  const Json& url = arg(c, "upload_url");
  if (!url.is_string()) return std::nullopt;
  auto path = valid_clip_url(url.get_ref<const std::string&>());
  if (!path) return std::nullopt;
  // A missing method is accepted, but a string other than "PUT" is refused, since put_clip sends
  // nothing else.
  if (const Json& method = arg(c, "method"); method.is_string() && method != "PUT") return std::nullopt;
  ClipOffer offer;
  offer.path = std::move(*path);
  const Json& types = arg(c, "types");
  // No list at all means both formats, while a list that names neither known format gives an empty
  // one.
  offer.types = types.is_array() ? clip_types(types) : std::vector<std::string>{"video/webm", "video/mp4"};
  const auto max_bytes = qv_json::lenient::as_u64(arg(c, "max_bytes"));
  offer.max_bytes = max_bytes && *max_bytes < kMaxClipBytes ? *max_bytes : kMaxClipBytes;
  const auto seconds = qv_json::lenient::as_u64(arg(c, "seconds"));
  // The cap is applied in 64 bits before narrowing; casting first would turn 4294967297 into 1.
  offer.seconds = seconds ? uint32_t(std::min<uint64_t>(*seconds, kMaxClipSeconds)) : kMaxClipSeconds;
  return offer;
}

}  // namespace door

ApiError upload_error(std::string_view transport_text) { return ApiError::network(std::string(transport_text)); }

std::expected<uint16_t, ApiError> Api::put_clip(std::string_view token, std::string_view path,
                                                std::string_view content_type, uint32_t seconds,
                                                std::span<const uint8_t> clip) const {
  // The path arrives as plain text, not as a ClipOffer, so its form is tested again before the
  // token is sent with it.
  if (path.size() < 26 || !path.starts_with(door::kReportsPath) || !path.ends_with(door::kClipTail) ||
      path.find("..") != std::string_view::npos)
    return std::unexpected(ApiError::unexpected("clip path"));
  if ((content_type != "video/webm" && content_type != "video/mp4") || clip.empty() ||
      clip.size() > door::kMaxClipBytes)
    return std::unexpected(ApiError::unexpected("clip"));
  if (!valid_token(token)) return std::unexpected(ApiError::unexpected("token"));
  // The call refers to the caller's clip bytes, which must stay valid until raw returns. The
  // content type and token are checked above because they are pasted into header lines.
  RawCall call{.method = "PUT",
               .path = path,
               .headers = {"Content-Type: " + std::string(content_type), "Cache-Control: no-store",
                           "X-Clip-Seconds: " + std::to_string(std::min(seconds, door::kMaxClipSeconds)),
                           "Authorization: Bearer " + std::string(token)},
               .body = clip,
               .large = true,
               .secret_body = true};
  auto out = raw(call);
  if (!out) return std::unexpected(out.error());
  // Status 0 stands for no HTTP answer and becomes a network error. Other statuses, 4xx and 5xx
  // included, are returned as plain values, so the caller must test for success.
  if (out->status == 0) return std::unexpected(upload_error(out->error.value_or("no answer")));
  return out->status;
}

}  // namespace qv_engine::signin
