// The DAW link's relay JSON as it reads it: the welcome's session, host, codec label and
// roster, and the "peers", "codec" and "host" messages, applied to one link state in order
// (an array is a run of them).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qv_engine/audio/dawlink.hpp"
#include "qv_engine/audio/dawlink_read.hpp"

namespace dl = qv_engine::dawlink;
using Json = nlohmann::json;

namespace {

void apply(dl::State& st, const Json& j) {
  // The welcome's reader takes any object; the messages' reader acts on their "t".
  if (j.is_object() && (!j.contains("t") || j["t"] == "welcome")) {
    dl::read_welcome(st, j);
  } else {
    dl::read_message(st, j);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Json input = Json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (input.is_discarded()) return 0;
  dl::State st;
  if (input.is_array()) {
    for (const Json& m : input) apply(st, m);
  } else {
    apply(st, input);
  }
  return 0;
}
