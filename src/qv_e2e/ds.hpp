#pragma once
// ds: the frame of the messages between an encrypted room's members and the delivery
// service that orders the room's commits. Knows the frame only; what each kind means is
// the room's business (room.hpp).
//
// Message (big-endian):
//
//   +------+-----------+-------------+-------------+
//   | kind | epoch u64 | length L u32| L bytes     |
//   +------+-----------+-------------+-------------+
//    0      1           9             13
//
// Kinds 1-7 are sent by members, 129-137 by the service; nothing may follow the payload.
//
// Log payload (the service's answer of several epochs' commits at once):
//
//   | count N u16 (<= 32) | N x ( epoch u64 | length M u32 | M bytes ) |
//
// The entries fill the payload exactly.
//
// Pure functions: no state, no allocation when decoding (results view the input).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "base/bytes.hpp"
#include "qv_e2e/error.hpp"
#include "qv_e2e/member.hpp"

namespace qv_e2e::ds {

using qv_base::Bytes;
using qv_base::ByteView;

inline constexpr size_t kHeaderBytes = 13;
// The largest payload either side accepts. A group info carries the whole tree and may
// be as large as the membership layer accepts (group::kMaxGroupInfoBytes); every other
// payload is far smaller.
inline constexpr size_t kMaxPayloadBytes = group::kMaxGroupInfoBytes;
inline constexpr size_t kMaxLogEntries = 32;

struct Message {
  uint8_t kind = 0;
  uint64_t epoch = 0;
  ByteView payload;  // borrows the decoded input
};

struct LogEntry {
  uint64_t epoch = 0;
  ByteView message;  // borrows the decoded payload
};

// True for kinds 1-7 and 129-137.
bool kind_accepted(uint8_t kind);

// The message of (kind, epoch, payload). A payload that no receiver would accept (longer
// than kMaxPayloadBytes) is refused here: Malformed "ds length".
[[nodiscard]] std::expected<Bytes, E2eError> encode(uint8_t kind, uint64_t epoch, ByteView payload);
// Failures (Malformed), checked in this order: "ds short", "ds op", "ds length".
[[nodiscard]] std::expected<Message, E2eError> decode(ByteView bytes);

// A log payload of the entries, in order; for the delivery service. Malformed "log count"
// beyond 32 entries.
[[nodiscard]] std::expected<Bytes, E2eError> encode_log(const std::vector<LogEntry>& entries);
// Failures (Malformed), in this order: "log short", "log count", "log entry",
// "log trailing".
[[nodiscard]] std::expected<std::vector<LogEntry>, E2eError> decode_log(ByteView payload);

}  // namespace qv_e2e::ds
