#pragma once
// A stand-in for the DAW plug-in's end of the watch connection: sends the "e2e_watch"
// request with its nonce, checks the application's proof, proves itself, sends the sealed
// hello and then reads and writes sealed lines. Every read waits at most `read_cap`, as
// a safety cap. Tests only.

#include <chrono>
#include <cstdint>
#include <array>
#include <optional>
#include <span>
#include <vector>
#include <string>

#include "qv_e2e/local.hpp"

namespace testkit {

class WatchClient {
 public:
  // Takes over a connected socket; secret is the link secret the plug-in read.
  WatchClient(int fd, std::string secret, std::chrono::milliseconds read_cap = std::chrono::milliseconds(10000));
  ~WatchClient();
  WatchClient(const WatchClient&) = delete;
  WatchClient& operator=(const WatchClient&) = delete;

  // A TCP connection to 127.0.0.1:port; -1 on failure.
  static int connect_loopback(uint16_t port);

  // Line 1; extra is added to the object as is (for example ",\"secret\":\"...\"").
  bool send_request(const std::string& np_text, const std::string& extra = {});
  bool send_request() { return send_request(qv_e2e::local::hex(np_)); }
  // Reads line 2 and checks the application's proof; false when it is missing or wrong.
  bool read_app_proof();
  // Line 3 with our proof (or the given "mac" text).
  bool send_proof(std::optional<std::string> mac_text = std::nullopt);
  // The sealed hello (counter 0 of our direction).
  bool send_hello(const std::string& mode, const std::string& sid);
  // All four steps.
  bool handshake(const std::string& mode, const std::string& sid);

  // The next line opened, as text; nothing when the connection ended, the cap passed or
  // the line did not open.
  std::optional<std::string> next();
  // The next line opened whose "t" is not "ping".
  std::optional<std::string> next_not_ping();
  // True when a line (or the end) can be read within `wait`.
  bool readable(std::chrono::milliseconds wait);
  bool send(const std::string& json_text);
  bool send_raw_line(const std::string& line);
  // True when the application closed the connection (end of stream) within the cap.
  bool closed();
  // Raw bytes received until the application closes or the cap passes.
  std::string drain();

  // Seals one DAW audio frame the way a sending plug-in does, from the class-1 secret
  // of a keys update ("daw", 64 hex digits): the 24-byte header followed by the SFrame
  // frame of KID (epoch, leaf, class 1, inst) and counter ctr, the header as metadata.
  // Nothing when the secret text is not 32 bytes of hex.
  struct SealedDaw {
    std::vector<uint8_t> message;
    std::array<uint8_t, 16> hash{};
    uint32_t kid = 0;
  };
  static std::optional<SealedDaw> seal_daw(const std::string& daw_hex, uint64_t epoch, uint32_t leaf,
                                           uint16_t inst, uint64_t ctr, std::span<const uint8_t> header24,
                                           std::span<const uint8_t> payload);

  const qv_e2e::local::Nonce& np() const { return np_; }
  // Our proof as hex, once the application's nonce is known.
  std::string proof_text() const;
  uint64_t opened_count() const { return opener_ ? opener_->counter : 0; }

 private:
  std::optional<std::string> read_line();

  int fd_ = -1;
  std::string secret_;
  qv_e2e::local::Nonce np_{};
  qv_e2e::local::Nonce na_{};
  std::optional<qv_e2e::local::Sealer> sealer_;
  std::optional<qv_e2e::local::Opener> opener_;
  std::string buf_;
};

}  // namespace testkit
