// The DAW link's readers of the relay's JSON: numbers, texts, the roster, the welcome and
// the relay's messages.
#include "qv_engine/audio/dawlink_read.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "base/text.hpp"

namespace qv_engine::dawlink {

using Json = nlohmann::json;

// Refuses negative, fractional and oversized values instead of converting them: 4294967296 gives
// nullopt, where a plain cast would wrap to 0.
std::optional<uint32_t> as_u32(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const uint64_t n = v.get<uint64_t>();
  if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return uint32_t(n);
}

// A JSON integer that fits a signed 64-bit value.
std::optional<int64_t> as_i64(const Json& v) {
  // The library counts unsigned values as integers too, so this branch must come first: 2^63 read
  // directly as int64_t would turn negative instead of being refused.
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(n);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::string text_at(const Json& obj, const char* key, size_t chars) {
  // `find` on anything but an object returns end(), so such a value reads as an absent key.
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return qv_base::first_chars(it->get_ref<const std::string&>(), chars);
}

std::string clean_label(const Json& obj) {
  const auto it = obj.find("label");
  if (it == obj.end() || !it->is_string()) return {};
  return qv_base::clean_text(it->get_ref<const std::string&>(), kLabelChars);
}

// The roster: the uids of the first 64 entries, and the DAW host among all of them.
void apply_roster(State& st, const Json& list) {
  // Anything but an array leaves the known roster as it was; an array, even an empty one, replaces
  // it whole.
  if (!list.is_array()) return;
  st.peers.clear();
  size_t seen = 0;
  for (const Json& e : list) {
    // The count includes malformed entries, so the cap bounds the entries examined, not the peers
    // stored.
    if (seen++ == kRosterEntries) break;
    if (!e.is_object()) continue;
    const auto peer = e.find("peer");
    const auto uid = e.find("uid");
    if (peer == e.end() || uid == e.end()) continue;
    const auto p = as_u32(*peer);
    const auto u = as_i64(*uid);
    // A peer listed twice keeps the uid of its later entry.
    if (p && u) st.peers[*p] = *u;
  }
  // A separate pass without the cap finds a host placed beyond it. The first entry marked as host
  // wins and ends the search.
  for (const Json& e : list) {
    if (!e.is_object()) continue;
    const auto host = e.find("host");
    if (host == e.end() || !host->is_boolean() || !host->get<bool>()) continue;
    const auto uid = e.find("uid");
    st.host_uid = uid != e.end() ? as_i64(*uid).value_or(0) : 0;
    st.host_name = text_at(e, "name", kNameChars);
    // A peer already set by the welcome or a "host" message stands; the roster only fills in an
    // unknown one, held as 0.
    if (st.host_peer == 0) {
      const auto peer = e.find("peer");
      st.host_peer = peer != e.end() ? as_u32(*peer).value_or(0) : 0;
    }
    return;
  }
  st.host_uid = 0;
}

void read_welcome(State& st, const Json& welcome) {
  st.sid = welcome.is_object() ? text_at(welcome, "sid", 64) : std::string();
  if (welcome.is_object()) {
    const auto host = welcome.find("host");
    // Must be set before the roster is applied, because apply_roster keeps a host peer that is not
    // 0.
    st.host_peer = host != welcome.end() ? as_u32(*host).value_or(0) : 0;
    const auto codec = welcome.find("codec");
    if (codec != welcome.end() && codec->is_object()) st.label = clean_label(*codec);
    if (const auto peers = welcome.find("peers"); peers != welcome.end()) apply_roster(st, *peers);
  } else {
    st.host_peer = 0;
  }
  // Runs for a malformed welcome too, so no decoder state or sequence position carries over.
  st.relay.reset();
}

void read_message(State& st, const Json& m) {
  if (!m.is_object()) return;
  const auto t = m.find("t");
  if (t == m.end() || !t->is_string()) return;
  const std::string& type = t->get_ref<const std::string&>();
  if ((type == "peers" || type == "host") && m.contains("uid")) return;  // a member's text
  if (type == "peers") {
    if (m.contains("peer")) return;  // the relay's roster names no sender
    if (const auto peers = m.find("peers"); peers != m.end()) apply_roster(st, *peers);
  } else if (type == "codec") {
    st.label = clean_label(m);
  } else if (type == "host") {
    const auto peer = m.find("peer");
    st.host_peer = peer != m.end() ? as_u32(*peer).value_or(0) : 0;
    // The message gives only the peer, so its uid comes from the stored roster. An unlisted host
    // gets 0 until a later roster supplies it.
    const auto known = st.peers.find(st.host_peer);
    st.host_uid = known != st.peers.end() ? known->second : 0;
    st.relay.reset();
    st.host_name = text_at(m, "name", kNameChars);
    // The label described the previous host's codec; it stays empty until a "codec" message brings
    // a new one.
    st.label.clear();
  }
}

}  // namespace qv_engine::dawlink
