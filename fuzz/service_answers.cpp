// The service's answers behind chat, files, contacts, the door and translation access, read
// leniently as the client reads them, and the page-made door requests; the texts the same
// client checks on their own: message texts, file names, Content-Range lines, clip URLs,
// people searches and picture sniffing.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qv_engine/signin/chat.hpp"
#include "qv_engine/signin/contacts.hpp"
#include "qv_engine/signin/door.hpp"
#include "qv_engine/signin/files.hpp"
#include "qv_engine/signin/tr_access.hpp"
#include "support/json/lenient.hpp"

namespace sg = qv_engine::signin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sg::chat::clean_message(text);
  (void)sg::chat::clean_file_name(text);
  (void)sg::chat::allowed_file(text);
  (void)sg::chat::content_range(text);
  (void)sg::door::valid_clip_url(text);
  (void)sg::door::link_ttl(text);
  (void)sg::door::clean_line(text, 200);
  (void)sg::social::search_text(text, 64);
  (void)sg::social::sniff_picture(std::span<const uint8_t>(data, size));

  nlohmann::json v;
  if (!qv_json::parse_lenient(text, v)) return 0;
  (void)sg::chat::parse_messages(v);
  (void)sg::chat::read_message(v);
  (void)sg::chat::read_file(v);
  (void)sg::chat::resume_point(v);
  (void)sg::social::parse_contacts(v);
  (void)sg::social::parse_blocks(v);
  (void)sg::social::parse_privacy(v);
  (void)sg::social::parse_inbox(v);
  (void)sg::social::read_request(v);
  (void)sg::social::read_reminder(v);
  (void)sg::door::clean_json(v, 0);
  (void)sg::door::parse_clip_offer(v);
  (void)sg::door::clip_types(v);
  (void)sg::door::contribution_list(v);
  (void)sg::door::destination_ids(v, 20);
  (void)sg::parse_tr_access(v);
  // The door's requests are built from what a page passes; the operation rides along.
  const std::string op = qv_json::lenient::str(v, "op");
  (void)sg::door::door_request(op, v);
  for (const char* each : {"door_open", "doors", "room_events", "ready_on", "profile_set", "receipt_split",
                           "receipt_contribution", "broadcast_start", "knock_report", "room_report"})
    (void)sg::door::door_request(each, v);
  return 0;
}
