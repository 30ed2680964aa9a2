#pragma once
// A loopback address for QUIC connections that tests and fuzz targets wire together in
// memory: no socket is ever bound to it.
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "qv_engine/quic/conn.hpp"

namespace qv_test {

inline qv_engine::quic::Addr loopback_addr(uint16_t port) {
  qv_engine::quic::Addr a;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(&a.storage, &in, sizeof in);
  a.len = sizeof in;
  return a;
}

}  // namespace qv_test
