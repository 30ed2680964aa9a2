#include "qv_e2e/guard.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <vector>
#include <system_error>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "qv_e2e/b64.hpp"
#include "qv_e2e/json.hpp"

namespace qv_e2e::guard {

namespace {

constexpr std::string_view kCrumbLabel = "qv-crumb";
constexpr size_t kMaxCheckChars = 25;

// The value of the last occurrence of key in an object (a repeated key keeps its last).
const json::Value* last_field(const json::Value& o, std::string_view key) {
  const json::Value* found = nullptr;
  for (size_t i = 0; i < o.keys.size(); ++i)
    if (o.keys[i] == key) found = &o.items[i];
  return found;
}

}  // namespace

Check check_of(std::span<const uint8_t> input) {
  std::vector<uint8_t> buf(kCrumbLabel.begin(), kCrumbLabel.end());
  buf.insert(buf.end(), input.begin(), input.end());
  std::array<uint8_t, 32> digest{};
  SHA256(buf.data(), buf.size(), digest.data());
  Check check{};
  std::copy_n(digest.begin(), check.size(), check.begin());
  return check;
}

void Breadcrumb::enter(std::string_view sid, uint64_t epoch, uint32_t s, std::span<const uint8_t> input) {
  std::string text = "{\"e\":" + std::to_string(epoch) + ",\"h\":\"" + b64::enc(check_of(input)) +
                     "\",\"s\":" + std::to_string(s) + ",\"sid\":";
  json::put_string(text, sid);
  text.push_back('}');
  // A missing application folder is made private, as the application makes it.
  if (!path_.parent_path().empty()) ::mkdir(path_.parent_path().c_str(), 0700);
  (void)qv_base::replace_file(path_, text, 0600);
}

void Breadcrumb::leave() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::optional<LeftOver> Breadcrumb::take_left_over() {
  // One byte over the limit is enough to tell an oversized file.
  auto text = qv_base::read_small_file(path_, kMaxBreadcrumbBytes + 1);
  if (!text && text.error() != std::make_error_code(std::errc::file_too_large)) return std::nullopt;
  leave();
  if (!text || text->size() > kMaxBreadcrumbBytes) return std::nullopt;
  const auto v = json::parse(qv_base::as_bytes(*text));
  if (!v || v->type != json::Value::Type::kObject) return std::nullopt;

  const json::Value* h = last_field(*v, "h");
  if (!h || h->type != json::Value::Type::kString || h->text.size() > kMaxCheckChars) return std::nullopt;
  const auto check = b64::dec_array<16>(h->text);
  if (!check) return std::nullopt;
  const json::Value* sid = last_field(*v, "sid");
  if (!sid || sid->type != json::Value::Type::kString) return std::nullopt;
  const json::Value* e = last_field(*v, "e");
  if (!e || e->type != json::Value::Type::kUnsigned) return std::nullopt;
  const json::Value* s = last_field(*v, "s");
  if (!s || s->type != json::Value::Type::kUnsigned) return std::nullopt;
  return LeftOver{.sid = qv_base::first_chars(sid->text, kMaxSidChars),
                  .epoch = e->number,
                  .check = *check,
                  .s = uint32_t(s->number)};
}

}  // namespace qv_e2e::guard
