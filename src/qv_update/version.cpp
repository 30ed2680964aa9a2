#include "qv_update/version.hpp"

#include "base/text.hpp"

namespace qv_update::version {
namespace {

// Six digits at most, so the value stays below 1,000,000 and fits any part.
constexpr size_t kMaxDigits = 6;

std::optional<uint32_t> parse_piece(std::string_view piece) {
  if (piece.empty() || piece.size() > kMaxDigits) return std::nullopt;
  if (piece.size() > 1 && piece[0] == '0') return std::nullopt;
  uint32_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  return v;
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  std::string_view rest = qv_base::trim_white_space(text);
  uint32_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t dot = rest.find('.');
    const bool last = i == 2;
    // The first two pieces need a dot after them; the third must have none.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto v = parse_piece(rest.substr(0, dot));
    if (!v) return std::nullopt;
    parts[i] = *v;
    if (!last) rest.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::string Version::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace qv_update::version
