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
  if (!j.is_object()) return;
  (void)dl::text_at(j, "sid", 64);
  if (const auto host = j.find("host"); host != j.end()) st.host_peer = dl::as_u32(*host).value_or(0);
  if (const auto codec = j.find("codec"); codec != j.end() && codec->is_object()) st.label = dl::clean_label(*codec);
  if (const auto peers = j.find("peers"); peers != j.end()) dl::apply_roster(st, *peers);
  st.label = dl::clean_label(j);
  if (const auto peer = j.find("peer"); peer != j.end()) {
    st.host_peer = dl::as_u32(*peer).value_or(0);
    const auto known = st.peers.find(st.host_peer);
    st.host_uid = known != st.peers.end() ? known->second : 0;
    st.host_name = dl::text_at(j, "name", dl::kNameChars);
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
