#pragma once
// A stand-in for the DAW plug-in: reads the application link's file, sends one request
// line over the link and reads the reply; and makes the audio frames a plug-in sends
// (24-bit PCM behind the 24-byte audio frame header) and sends them to the session's relay
// over a relay link of its own, as the plug-in in the DAW host's DAW does. Tests only.

#include <cstdint>
#include <expected>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv_engine::net {
class Link;
class TokenSource;
}  // namespace qv_engine::net
namespace qv_engine::runtime {
class Runtime;
}

namespace testkit {

struct LinkFile {
  uint16_t port = 0;
  std::string secret;
};

class DawClient {
 public:
  // Reads "applink.json" in `dir`.
  [[nodiscard]] static std::expected<LinkFile, std::string> read_link_file(const std::filesystem::path& dir);

  explicit DawClient(LinkFile link) : link_(std::move(link)) {}
  // Sends `request` (a JSON object text without the secret; the link's secret is added
  // unless `secret` overrides it) and returns the reply line, or none when the
  // application closed the connection without one.
  std::optional<std::string> request(const std::string& request_json,
                                     std::optional<std::string> secret = std::nullopt) const;
  // Sends raw bytes and returns whatever comes back before the connection closes.
  std::optional<std::string> raw(const std::string& bytes) const;
  // A connection that stays open until the object is destroyed (nothing sent).
  int open_idle() const;

  // One 20 ms stereo frame of 24-bit PCM at a constant level.
  static std::vector<uint8_t> pcm_frame(uint32_t stream, uint32_t seq, int32_t level);
  // One 20 ms stereo frame of 24-bit PCM holding a sine of `freq_hz` at `amplitude`
  // (0..1 of full scale), continuous from frame to frame.
  static std::vector<uint8_t> tone_frame(uint32_t stream, uint32_t seq, double freq_hz, double amplitude);

 private:
  LinkFile link_;
};

// The plug-in's side of the relay: a relay link of its own (client id `cid`, `query`
// appended to the relay address) that sends the DAW's audio frames as binary messages.
// Leaves on destruction.
class DawRelaySender {
 public:
  DawRelaySender(qv_engine::runtime::Runtime& rt, std::shared_ptr<qv_engine::net::TokenSource> tokens,
                 const std::string& cid, const std::string& query = "&ver=0.4.12");
  ~DawRelaySender();
  DawRelaySender(const DawRelaySender&) = delete;
  DawRelaySender& operator=(const DawRelaySender&) = delete;
  // Whether the relay welcomed the link (waits up to the safety cap).
  bool wait_connected();
  void send(std::vector<uint8_t> frame);

 private:
  std::unique_ptr<qv_engine::net::Link> link_;
};

}  // namespace testkit
