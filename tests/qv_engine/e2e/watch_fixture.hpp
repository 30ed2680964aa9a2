#pragma once
// Test helpers for the watch endpoint: a loopback listener that serves every accepted
// connection on its own thread, as the application link does, and a capped wait.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "qv_engine/e2e/e2e_watch.hpp"
#include "testkit/watch_client.hpp"

namespace qv_engine::e2e_watch::testing {

using testkit::WatchClient;
using Result = std::expected<void, std::error_code>;

inline constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Waits (polling, with a cap) until pred holds.
template <class Pred>
inline bool eventually(Pred pred) {
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > cap) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A loopback listener; each accepted connection gets its request line read (as the
// application link does) and is served on its own thread.
class Endpoint {
 public:
  explicit Endpoint(std::shared_ptr<WatchHub> hub, Options options = {})
      : hub_(std::move(hub)), options_(options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Endpoint() {
    for (auto& f : served_)
      if (f.valid()) f.wait();
    ::close(fd_);
  }

  // Connects a client and starts serving its connection.
  std::unique_ptr<WatchClient> connect() {
    auto client = std::make_unique<WatchClient>(WatchClient::connect_loopback(port_), std::string(kSecret));
    const int server = ::accept(fd_, nullptr, nullptr);
    served_.push_back(std::async(std::launch::async, [this, server] {
      std::string line;
      char c;
      while (::read(server, &c, 1) == 1 && c != '\n') line.push_back(c);
      return serve(nlohmann::json::parse(line, nullptr, false), server, kSecret, hub_, options_);
    }));
    return client;
  }
  Result result(size_t i) { return served_.at(i).get(); }

 private:
  std::shared_ptr<WatchHub> hub_;
  Options options_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::future<Result>> served_;
};

}  // namespace qv_engine::e2e_watch::testing
