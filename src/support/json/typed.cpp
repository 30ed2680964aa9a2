#include "support/json/typed.hpp"

#include <charconv>
#include <cmath>

#include "support/json/lenient.hpp"

namespace qv_json::typed {
namespace {

// Builds the tree, keeping repeated keys visible (the library's own reader keeps the last).
class DomBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit DomBuilder(Json& root) : root_(root) {}
  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    Json& obj = *stack_.back();
    // Every later occurrence shares one marked slot: one look-up a key, however often a
    // sender repeats it.
    key_ = obj.contains(k) ? std::string(kRepeatMark) + k : k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  Json& root_;
  std::vector<Json*> stack_;
  std::string key_;
};

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::optional<Json> try_parse_keeping_repeats(std::string_view text, int max_depth) {
  Json root;
  if (!depth_within(text, max_depth)) return std::nullopt;
  DomBuilder b(root);
  try {
    if (!Json::sax_parse(text, &b)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return root;
}

Json parse_keeping_repeats(std::string_view text, int max_depth) {
  auto v = try_parse_keeping_repeats(text, max_depth);
  return v ? std::move(*v) : Json::object();
}

std::string found(const Json& v, std::string_view null_word) {
  switch (v.type()) {
    case Json::value_t::null: return std::string(null_word);
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: {
      std::string out = "string \"";
      for (char c : v.get_ref<const std::string&>()) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out += c;
      }
      return out + "\"";
    }
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string type_error(const Json& v, std::string_view wanted, std::string_view null_word) {
  return "invalid type: " + found(v, null_word) + ", expected " + std::string(wanted);
}

std::expected<double, std::string> number(const Json& v, std::string_view wanted, std::string_view null_word) {
  if (v.is_number()) return v.get<double>();
  return std::unexpected(type_error(v, wanted, null_word));
}

std::expected<std::string, std::string> text(const Json& v, std::string_view null_word) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(type_error(v, "a string", null_word));
}

std::expected<bool, std::string> boolean(const Json& v, std::string_view null_word) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(type_error(v, "a boolean", null_word));
}

std::expected<std::vector<std::string>, std::string> text_list(const Json& v, std::string_view null_word) {
  if (!v.is_array()) return std::unexpected(type_error(v, "a sequence", null_word));
  std::vector<std::string> out;
  for (const Json& e : v) {
    auto t = text(e, null_word);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace qv_json::typed
