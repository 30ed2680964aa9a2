// The watch endpoint's readers of the plug-in's first lines.
#include "qv_engine/e2e/e2e_watch_read.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/b64.hpp"
#include "base/text.hpp"
#include "support/json/lenient.hpp"

namespace qv_engine::e2e_watch {

namespace local = qv_e2e::local;
using Json = nlohmann::json;

namespace {

// Failure becomes null, which the callers' object test turns away together with texts, numbers and
// lists.
Json parse_or_null(std::string_view text) {
  Json j;
  return qv_json::parse_lenient(text, j, qv_json::kMaxHelperDepth) ? j : Json(nullptr);
}

}  // namespace

std::optional<local::Nonce> nonce_from(const Json& request) {
  if (!request.is_object()) return std::nullopt;
  const auto np = request.find("np");
  if (np == request.end() || !np->is_string()) return std::nullopt;
  const auto& text = np->get_ref<const std::string&>();
  // Unfit lengths go before any decoding; the 16-byte test below then fixes the length, so 30
  // digits give 15 bytes and are refused.
  if (text.size() % 2 != 0 || text.size() >= 131073) return std::nullopt;
  const auto bytes = qv_base::unhex(text);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  local::Nonce n{};
  std::copy(bytes->begin(), bytes->end(), n.begin());
  return n;
}

std::string proof_mac(std::string_view line) {
  const Json proof = parse_or_null(line);
  if (!proof.is_object()) return {};
  const auto m = proof.find("mac");
  return m != proof.end() && m->is_string() ? m->get<std::string>() : std::string();
}

std::optional<Hello> read_hello(std::string_view plain) {
  const Json hello = parse_or_null(plain);
  if (!hello.is_object()) return std::nullopt;
  if (const auto t = hello.find("t"); t == hello.end() || *t != "hello") return std::nullopt;
  Hello h;
  const auto mode = hello.find("mode");
  // A missing mode, or one other than the text "send", counts as not sending; it does not spoil
  // the hello.
  h.send = mode != hello.end() && *mode == "send";
  // A hello without a sid still stands, with an empty one; the hub decides whether to accept it.
  if (const auto s = hello.find("sid"); s != hello.end() && s->is_string())
    h.sid = qv_base::first_chars(s->get_ref<const std::string&>(), 32);
  return h;
}

namespace {

std::optional<FrameReport> frame_report(const Json& r) {
  // The unsigned tests keep negative and fractional numbers away from the conversions below.
  if (!r.is_array() || r.size() != 3 || !r[0].is_number_unsigned() || !r[1].is_number_unsigned() ||
      !r[2].is_string())
    return std::nullopt;
  const uint64_t kid = r[0].get<uint64_t>();
  // Tested in 64 bits before narrowing: 4294967296 would otherwise turn into KID 0 and report on
  // another key.
  if (kid >= (uint64_t(1) << 32)) return std::nullopt;
  const auto& text = r[2].get_ref<const std::string&>();
  if (text.size() != 32) return std::nullopt;
  const auto bytes = qv_base::unhex(text);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  FrameReport out{uint32_t(kid), r[1].get<uint64_t>(), {}};
  std::copy(bytes->begin(), bytes->end(), out.hash.begin());
  return out;
}

}  // namespace

std::optional<WatchReport> read_watch_report(std::string_view message, size_t max_frames) {
  Json m;
  if (!qv_json::parse_lenient(message, m, qv_json::kMaxHelperDepth) || !m.is_object()) return std::nullopt;
  const auto t = m.find("t");
  if (t == m.end() || !t->is_string()) return std::nullopt;
  WatchReport out;
  out.tx = *t == "tx";
  if (!out.tx && *t != "rx") return std::nullopt;
  // A missing "f", or one that is not a list, gives a report without frames, not a refusal.
  if (const auto f = m.find("f"); f != m.end() && f->is_array()) {
    // The cap counts entries looked at, not entries kept: with a cap of 2, one malformed entry
    // followed by two good ones yields a single report.
    const size_t n = std::min(f->size(), max_frames);
    for (size_t i = 0; i < n; ++i)
      if (auto r = frame_report((*f)[i])) out.frames.push_back(*r);
  }
  return out;
}

}  // namespace qv_engine::e2e_watch
