#include "qv_e2e/ds.hpp"

namespace qv_e2e::ds {

bool kind_accepted(uint8_t kind) { return (kind >= 1 && kind <= 7) || (kind >= 129 && kind <= 137); }

std::expected<Bytes, E2eError> encode(uint8_t kind, uint64_t epoch, ByteView payload) {
  if (payload.size() > kMaxPayloadBytes) return std::unexpected(E2eError::malformed("ds length"));
  Bytes out;
  out.reserve(kHeaderBytes + payload.size());
  out.push_back(kind);
  qv_base::put_be<uint64_t>(out, epoch);
  qv_base::put_be<uint32_t>(out, uint32_t(payload.size()));
  qv_base::put_bytes(out, payload);
  return out;
}

std::expected<Message, E2eError> decode(ByteView bytes) {
  if (bytes.size() < kHeaderBytes) return std::unexpected(E2eError::malformed("ds short"));
  qv_base::LeReader r(bytes);
  Message m;
  m.kind = r.get<uint8_t>();
  if (!kind_accepted(m.kind)) return std::unexpected(E2eError::malformed("ds op"));
  m.epoch = r.get_be<uint64_t>();
  const uint32_t len = r.get_be<uint32_t>();
  if (len > kMaxPayloadBytes || r.remaining() != len) return std::unexpected(E2eError::malformed("ds length"));
  m.payload = r.rest();
  return m;
}

std::expected<Bytes, E2eError> encode_log(const std::vector<LogEntry>& entries) {
  if (entries.size() > kMaxLogEntries) return std::unexpected(E2eError::malformed("log count"));
  Bytes out;
  qv_base::put_be<uint16_t>(out, uint16_t(entries.size()));
  for (const auto& e : entries) {
    qv_base::put_be<uint64_t>(out, e.epoch);
    qv_base::put_be<uint32_t>(out, uint32_t(e.message.size()));
    qv_base::put_bytes(out, e.message);
  }
  return out;
}

std::expected<std::vector<LogEntry>, E2eError> decode_log(ByteView payload) {
  if (payload.size() < 2) return std::unexpected(E2eError::malformed("log short"));
  qv_base::LeReader r(payload);
  const uint16_t count = r.get_be<uint16_t>();
  if (count > kMaxLogEntries) return std::unexpected(E2eError::malformed("log count"));
  std::vector<LogEntry> out;
  out.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    if (r.remaining() < 12) return std::unexpected(E2eError::malformed("log entry"));
    LogEntry e;
    e.epoch = r.get_be<uint64_t>();
    const uint32_t len = r.get_be<uint32_t>();
    if (r.remaining() < len) return std::unexpected(E2eError::malformed("log entry"));
    e.message = r.take(len);
    out.push_back(e);
  }
  if (r.remaining() != 0) return std::unexpected(E2eError::malformed("log trailing"));
  return out;
}

}  // namespace qv_e2e::ds
