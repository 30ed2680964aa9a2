// The service's records: sessions, users, invitations and members read strictly and
// leniently from any JSON the service sends, then cleaned for the pages; and the text checks
// of invitation links, handles, avatars, identifiers and time stamps.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qv_engine/signin/records.hpp"
#include "support/json/lenient.hpp"

namespace sg = qv_engine::signin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sg::valid_invite_url(text);
  (void)sg::clean_handle(text);
  (void)sg::avatar_path(text);
  (void)sg::clean_id(text, 40);
  (void)sg::stamp_shape(text);
  (void)sg::valid_sid(text);

  nlohmann::json v;
  if (!qv_json::parse_lenient(text, v)) return 0;
  if (auto s = sg::read_session(v)) s->sanitize();
  if (auto u = sg::read_user(v)) sg::sanitize_user(*u);
  (void)sg::parse_user(v);
  (void)sg::parse_invite(v);
  (void)sg::parse_member(v);
  (void)sg::Allowed::from_value(v);
  (void)sg::BroadcastInfo::from_value(v);
  if (v.is_array()) {
    (void)sg::parse_list(v, 50, &sg::parse_invite);
    (void)sg::parse_list(v, 50, &sg::parse_member);
  }
  return 0;
}
