#pragma once
// codes: what members compare to know they share one epoch of one group, made from the
// MLS epoch authenticator. security_code is the text people compare by voice or on
// screen; epoch_auth_hash is what the members' epoch checks carry. Pure functions.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace qv_e2e::codes {

// Five groups of three decimal digits, 19 characters ("012 345 678 901 234"): the
// first 6 bytes of HKDF-Expand(authenticator, "quorvel security code v1", 6) read as a
// big-endian 48-bit number, written with 15 digits.
std::string security_code(std::span<const uint8_t> authenticator);

// The first 16 bytes of SHA-256("qv-epoch-auth" | authenticator).
std::array<uint8_t, 16> epoch_auth_hash(std::span<const uint8_t> authenticator);

}  // namespace qv_e2e::codes
