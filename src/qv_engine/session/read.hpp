#pragma once
// Typed reads of received control JSON (the lenient getters of support/json) and the
// session's small text filters. Internal to the session's .cpp files (it includes
// nlohmann-json). Every key is optional; a value of another JSON type counts as absent.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/json/lenient.hpp"

namespace qv_engine::session::read {

using Json = nlohmann::json;
using qv_json::lenient::boolean;
using qv_json::lenient::field;
using qv_json::lenient::i64;
using qv_json::lenient::number;
using qv_json::lenient::opt_u64;
using qv_json::lenient::str;
using qv_json::lenient::u32;
using qv_json::lenient::u64;

}  // namespace qv_engine::session::read

namespace qv_engine::session {

using Json = nlohmann::json;

// Point tags: '0'-'9', '.' and ':' only, in order, at most n of them.
std::string keep_tag_chars(std::string_view text, size_t n);
// Versions: ASCII digits and dots only, in order, at most n of them.
std::string keep_digits_dots(std::string_view text, size_t n);
// Roles: ASCII letters only, in order, at most n of them.
std::string keep_letters(std::string_view text, size_t n);
// Names that reach the pages: control characters removed, first n characters.
std::string clean_name(std::string_view text, size_t n);
// The relay lock pair (screen, control) from a "lock" value.
std::pair<bool, bool> lock_words(const nlohmann::json& value);
// Whether a received message of type `t` is in a form the relay itself sends. The relay
// names the sender of every member's text it forwards: always by "peer", often with its
// "uid" and "name" too. The messages only the relay makes (the roster, the host, the
// control holder, the answers to requests, locks, refusals, the back-to-back plan) carry
// no member's "uid", and those that name nobody carry no "peer" either. Such a type in a
// member's form is a forgery and is dropped; every other type is taken as it comes. A
// member's own "host" or "control" naming itself, stamped with its "peer" alone, reads as
// the relay's: their handlers check it against what this member knows.
bool relay_form(std::string_view t, const nlohmann::json& m);

}  // namespace qv_engine::session
