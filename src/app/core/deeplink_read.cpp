// Join links and rejoin records as the program reads them back: pure, apart from the
// files and windows of deeplink.cpp.
#include <nlohmann/json.hpp>

#include "app/core/deeplink.hpp"
#include "app/core/dispatch_args.hpp"
#include "base/text.hpp"
#include "qv_engine/signin/api.hpp"
#include "support/json/write.hpp"

namespace qv_app::core::deeplink {
namespace {

using Json = nlohmann::json;

constexpr size_t kTitleChars = 120;

}  // namespace

std::optional<std::string> parse_join_link(std::string_view link) {
  if (!link.starts_with(kJoinPrefix)) return std::nullopt;
  std::string_view rest = link.substr(kJoinPrefix.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (!qv_engine::signin::valid_sid(rest)) return std::nullopt;
  return std::string(rest);
}

std::string read_rejoin(std::string_view text, int64_t now_ms) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends in "null" like other bad records.
  const Json v = Json::parse(text, nullptr, false);
  if (!v.is_object()) return dispatch::reply_null();
  // Only a non-negative integer written as one (no fraction, no exponent) dates the record.
  const auto ts = v.find("ts");
  if (ts == v.end() || !(ts->is_number_unsigned() || (ts->is_number_integer() && ts->get<int64_t>() >= 0)))
    return dispatch::reply_null();
  const uint64_t written = ts->is_number_unsigned() ? ts->get<uint64_t>() : uint64_t(ts->get<int64_t>());
  const uint64_t now = now_ms < 0 ? 0 : uint64_t(now_ms);
  // A stamp ahead of the clock counts as age 0; the unsigned subtraction would otherwise wrap to a
  // huge age.
  const uint64_t age = written > now ? 0 : now - written;
  // A record written at 1 000 000 is still taken at 1 299 999 (age 299 999) and refused at 1 300
  // 000.
  if (age >= uint64_t(kRejoinFreshMs)) return dispatch::reply_null();
  const auto sid = v.find("sid");
  if (sid == v.end() || !sid->is_string() || !qv_engine::signin::valid_sid(sid->get<std::string>()))
    return dispatch::reply_null();
  const auto title = v.find("title");
  const auto share = v.find("share");
  // Only "ts" and "sid" can fail the record. A missing or wrongly typed title becomes empty, and
  // share becomes false.
  const Json reply{{"sid", sid->get<std::string>()},
                   {"title", title != v.end() && title->is_string()
                                 ? qv_base::first_chars(title->get<std::string>(), kTitleChars)
                                 : std::string()},
                   {"share", share != v.end() && share->is_boolean() && share->get<bool>()}};
  return qv_json::dump(reply);
}

}  // namespace qv_app::core::deeplink
