#pragma once
// applink_read: how the application link reads what a local process writes to it: the
// request line and the DAW transport report. Pure; the link's own files and the fuzz
// targets use them.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qv_app::voice::applink {

// One request line (without its line feed). Texts are empty when absent or not texts.
struct Request {
  nlohmann::json body;    // the whole object, for the requests that read more of it
  nlohmann::json client;  // the plug-in's "client" object, or null
  std::string secret, op, sid;
  bool e2e = false;  // "e2e" is the integer 2: the plug-in speaks the sealed watch
};
// None unless the line, white space around it allowed, is one JSON object.
std::optional<Request> read_request(std::string_view line);

}  // namespace qv_app::voice::applink
