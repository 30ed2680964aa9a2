#include "vt/protocol.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "base/b64.hpp"
#include "base/text.hpp"
#include "support/json/write.hpp"

namespace vt {

using nlohmann::json;

Args parseArgs(int argc, const char* const* argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) break;  // an option with nothing after it is ignored
    if (arg == "--pack") {
      a.pack = argv[++i];
    } else if (arg == "--threads") {
      a.threads = std::clamp(std::atoi(argv[++i]), 1, 4);
    }
  }
  return a;
}

std::optional<json> parseLine(std::string_view line) {
  // The depth is bounded by a linear scan of the brackets before the reader recurses; the
  // reader's own per-value callback would make some shapes (many empty objects) quadratic.
  if (!qv_base::json_depth_within(line, kMaxJsonDepth)) return std::nullopt;
  json value;
  try {
    // Comments are not JSON; the reader itself refuses ill-formed UTF-8, empty input and
    // anything after the value, and skips a byte-order mark at the start.
    value = json::parse(line.begin(), line.end(), /*cb=*/nullptr, /*allow_exceptions=*/true,
                        /*ignore_comments=*/false);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return value;
}

std::string eventLine(const json& event) { return qv_json::dump(event); }

std::optional<std::vector<int16_t>> decodePcm(std::string_view pcm) {
  std::string_view text = pcm.substr(0, pcm.find('='));
  // A lone final character carries 6 bits, no whole byte: it is dropped once checked.
  if (text.size() % 4 == 1) {
    const char c = text.back();
    const bool alpha =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alpha) return std::nullopt;
    text.remove_suffix(1);
  }
  if (text.size() / 4 * 3 > kMaxPcmBytes + 3) return std::nullopt;
  const qv_base::B64Rules rules{
      .alphabet = qv_base::B64Alphabet::kStandard, .padding = qv_base::B64Padding::kForbidden, .canonical = false};
  const auto bytes = qv_base::b64_decode(text, rules);
  if (!bytes || bytes->size() % 2 != 0 || bytes->size() > kMaxPcmBytes) return std::nullopt;
  std::vector<int16_t> samples(bytes->size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = int16_t(uint16_t((*bytes)[2 * i]) | uint16_t((*bytes)[2 * i + 1]) << 8);
  return samples;
}

}  // namespace vt
