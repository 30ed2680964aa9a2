#pragma once
// A token source that always hands out the local test relay's address with a fixed token,
// and, when given one, a QUIC media endpoint (the local one's): the live session tests
// join through it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "qv_engine/net/link.hpp"
#include "testkit/relay.hpp"

namespace qv_engine::session::fakes {

class RelayTokens final : public net::TokenSource {
 public:
  RelayTokens() = default;
  explicit RelayTokens(std::optional<std::string> quic) : quic_(std::move(quic)) {}
  void get(GetDone done) override { done(net::RelayToken{testkit::Relay::ws_url(), "tok"}); }
  std::optional<std::string> quic_endpoint() const override { return quic_; }
  uint64_t generation() const override { return 1; }
  std::pair<std::string, uint64_t> relay_info() const override { return {"r1", 1}; }
  bool moved(uint64_t, const std::string&, const std::string&) override { return false; }
  void refresh() override {}

 private:
  std::optional<std::string> quic_;
};

}  // namespace qv_engine::session::fakes
