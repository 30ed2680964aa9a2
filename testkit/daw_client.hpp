#pragma once
// A stand-in for the DAW plug-in: reads the application link's file, sends one request
// line over the link and reads the reply; and makes the audio frames a plug-in sends
// (24-bit PCM behind the 24-byte audio frame header). Tests only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

 private:
  LinkFile link_;
};

}  // namespace testkit
