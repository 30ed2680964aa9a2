#pragma once
// dawlink_read: how the DAW link reads the relay's JSON (welcome, "peers", "codec",
// "host"): typed field reads and the roster. Pure; internal to the DAW link's files.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "qv_engine/audio/dawlink.hpp"

namespace qv_engine::dawlink {

// A JSON unsigned integer that fits 32 bits.
std::optional<uint32_t> as_u32(const nlohmann::json& v);
// A JSON integer that fits a signed 64-bit value.
std::optional<int64_t> as_i64(const nlohmann::json& v);
// The string at `key`, its first `chars` characters; empty when absent or not a string.
std::string text_at(const nlohmann::json& obj, const char* key, size_t chars);
// The "label" string of `obj`, control characters removed, at most 48 characters.
std::string clean_label(const nlohmann::json& obj);
// The roster: the uids of the first 64 entries, and the DAW host among all of them.
void apply_roster(State& st, const nlohmann::json& list);
// The relay's welcome (any JSON value) into the link state: the session, the host, the
// codec label and the roster. Forgets the relay copy of the own DAW.
void read_welcome(State& st, const nlohmann::json& welcome);
// One relay message: "peers", "codec" or "host"; anything else changes nothing. The
// relay names the sender ("uid") of every member's text it forwards; a roster or a host
// in that form is a member's, not the relay's, and changes nothing either.
void read_message(State& st, const nlohmann::json& message);

}  // namespace qv_engine::dawlink
