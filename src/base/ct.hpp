#pragma once
// Comparisons of secrets (MACs, hashes, keys, shared secrets, fingerprints) whose time
// does not depend on where the inputs first differ, so that a peer timing the answer
// learns nothing of the stored value. Only the lengths may show: inputs of different
// length compare unequal at once. Pure functions, any thread.

#include <cstdint>
#include <span>
#include <string_view>

namespace qv_base {

// True when both hold the same bytes; every byte is compared without an early exit.
// Two empty inputs are equal.
bool same_bytes_ct(std::span<const uint8_t> a, std::span<const uint8_t> b);
// The same for texts (tokens, hex or base64 forms of secrets).
bool same_text_ct(std::string_view a, std::string_view b);

}  // namespace qv_base
