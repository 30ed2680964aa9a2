#include "support/json/strict.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <limits>

namespace qv_json {
namespace {

using Type = Value::Type;

JsonError error(JsonError::Code code, std::string_view key = {}, std::string detail = {}) {
  JsonError e;
  e.code = code;
  e.key = std::string(key);
  e.detail = std::move(detail);
  return e;
}
JsonError bad_type(std::string_view key, const char* want) { return error(JsonError::Code::kType, key, want); }

// The input as nlohmann's parser reads it, byte by byte, noting how far it has read: a
// SAX event comes right after the parser has read its token (a number's first byte after
// it too), so the note tells where each value ends.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = uint8_t;
  using difference_type = std::ptrdiff_t;
  using pointer = const uint8_t*;
  using reference = const uint8_t&;

  CountingIterator(const uint8_t* at, const uint8_t* base, size_t* read) : at_(at), base_(base), read_(read) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *read_ = size_t(at_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& o) const { return at_ == o.at_; }
  bool operator!=(const CountingIterator& o) const { return at_ != o.at_; }

 private:
  const uint8_t* at_;
  const uint8_t* base_;
  size_t* read_;
};

bool number_byte(uint8_t c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Builds the tree from the SAX events of nlohmann's (iterative) parser.
class Builder {
 public:
  using binary_t = nlohmann::json::binary_t;

  Builder(size_t max_depth, std::span<const uint8_t> in, const size_t* read)
      : max_depth_(max_depth), in_(in), read_(read) {}

  bool null() { return add(Value{}); }
  bool boolean(bool b) { return add(Value{.type = Type::kBool, .boolean = b}); }
  // Only a leading minus makes the parser report a signed integer (-0 included).
  bool number_integer(int64_t i) { return add(Value{.type = Type::kNegative, .negative = i}, true); }
  bool number_unsigned(uint64_t u) { return add(Value{.type = Type::kUnsigned, .number = u}, true); }
  bool number_float(double, const std::string&) { return add(Value{.type = Type::kFloat}, true); }
  bool string(std::string& s) { return add(Value{.type = Type::kString, .text = std::move(s)}); }
  bool binary(binary_t&) { return false; }
  bool start_object(size_t) { return open(Type::kObject); }
  bool key(std::string& k) {
    if (skipped_ == 0) key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(Type::kArray); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Value take() { return std::move(root_); }
  std::string& error_text() { return error_; }

 private:
  // Appends to the open container (or sets the root); returns where the value went.
  Value* place(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.type == Type::kObject) parent.keys.push_back(std::move(key_));
    parent.items.push_back(std::move(v));
    return &parent.items.back();
  }
  // Where the token just read ends; a number's end is found by stepping back over the
  // byte the parser read past it.
  size_t token_end(bool number) const {
    size_t end = std::min(*read_, in_.size());
    if (number)
      while (end > 0 && !number_byte(in_[end - 1])) --end;
    return end;
  }
  bool add(Value v, bool number = false) {
    if (skipped_ > 0) return true;
    v.end = token_end(number);
    place(std::move(v));
    return true;
  }
  bool open(Type type) {
    if (skipped_ > 0 || open_.size() >= max_depth_) {
      if (skipped_++ == 0) place(Value{.type = Type::kDeep});
      return true;
    }
    // A container's address stays valid while it is open: its parent grows only after
    // it closes.
    open_.push_back(place(Value{.type = type}));
    return true;
  }
  bool close() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      open_.back()->end = token_end(false);
      open_.pop_back();
    }
    return true;
  }

  const size_t max_depth_;
  const std::span<const uint8_t> in_;
  const size_t* read_;
  Value root_;
  std::vector<Value*> open_;
  std::string key_;
  size_t skipped_ = 0;  // depth inside a placeholder
  std::string error_;
};

template <class T, class Read>
std::expected<std::vector<T>, JsonError> as_list(const Value* v, Read read) {
  std::vector<T> out;
  if (!v) return out;
  if (v->type != Type::kArray) return std::unexpected(bad_type({}, "an array"));
  out.reserve(v->items.size());
  for (const Value& item : v->items) {
    auto x = read(&item);
    if (!x) return std::unexpected(std::move(x).error());
    out.push_back(std::move(*x));
  }
  return out;
}

}  // namespace

std::string JsonError::text() const {
  switch (code) {
    case Code::kSyntax: return detail.empty() ? std::string("invalid JSON") : detail;
    case Code::kNotObject: return "expected a JSON object";
    case Code::kMissing: return "missing field `" + key + "`";
    case Code::kType: return "invalid type for `" + key + "`, expected " + detail;
    case Code::kDuplicate: return "duplicate field `" + key + "`";
    case Code::kLength: return "wrong number of fields";
  }
  return "invalid JSON";
}

std::expected<Value, JsonError> parse(std::span<const uint8_t> in, size_t max_depth) {
  // nlohmann skips a leading byte-order mark; the records allow only white space.
  if (in.size() >= 3 && in[0] == 0xEF && in[1] == 0xBB && in[2] == 0xBF)
    return std::unexpected(error(JsonError::Code::kSyntax, {}, "byte-order mark"));
  size_t read = 0;
  Builder b(max_depth, in, &read);
  try {
    const CountingIterator first(in.data(), in.data(), &read), last(in.data() + in.size(), in.data(), &read);
    if (!nlohmann::json::sax_parse(first, last, &b, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false)) {
      return std::unexpected(error(JsonError::Code::kSyntax, {}, std::move(b.error_text())));
    }
  } catch (const std::exception& e) {
    return std::unexpected(error(JsonError::Code::kSyntax, {}, e.what()));
  }
  return b.take();
}

std::expected<Value, JsonError> parse(std::string_view text, size_t max_depth) {
  return parse(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), max_depth);
}

std::string line_and_column(std::string_view text, size_t end) {
  const size_t last = std::min(end, text.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i + 1 < last; ++i)
    if (text[i] == '\n') ++line, line_start = i + 1;
  const size_t column = last > line_start ? last - line_start : 1;
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Fields, JsonError> Fields::of(const Value& value) {
  if (value.type != Type::kObject) return std::unexpected(error(JsonError::Code::kNotObject));
  return Fields(value);
}

std::expected<const Value*, JsonError> Fields::find(std::string_view key) const {
  const Value* found = nullptr;
  for (size_t i = 0; i < obj_->keys.size(); ++i) {
    if (obj_->keys[i] != key) continue;
    if (found) return std::unexpected(error(JsonError::Code::kDuplicate, key));
    found = &obj_->items[i];
  }
  return found;
}

std::expected<std::string, JsonError> Fields::text(std::string_view key) const {
  const auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(error(JsonError::Code::kMissing, key));
  if ((*v)->type != Type::kString) return std::unexpected(bad_type(key, "a string"));
  return (*v)->text;
}

std::expected<uint64_t, JsonError> Fields::u64(std::string_view key) const {
  const auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(error(JsonError::Code::kMissing, key));
  if ((*v)->type == Type::kUnsigned) return (*v)->number;
  if ((*v)->type == Type::kNegative && (*v)->negative == 0) return 0;
  return std::unexpected(bad_type(key, "an unsigned integer"));
}

std::expected<uint32_t, JsonError> Fields::u32(std::string_view key) const {
  const auto v = u64(key);
  if (!v) return std::unexpected(v.error());
  if (*v > std::numeric_limits<uint32_t>::max())
    return std::unexpected(bad_type(key, "an unsigned 32-bit integer"));
  return uint32_t(*v);
}

std::expected<const Value*, JsonError> Fields::object(std::string_view key) const {
  const auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(error(JsonError::Code::kMissing, key));
  if ((*v)->type != Type::kObject) return std::unexpected(bad_type(key, "an object"));
  return *v;
}

std::expected<const Value*, JsonError> Fields::array(std::string_view key) const {
  const auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(error(JsonError::Code::kMissing, key));
  if ((*v)->type != Type::kArray) return std::unexpected(bad_type(key, "an array"));
  return *v;
}

std::expected<std::string, JsonError> Fields::text_or(std::string_view key, std::string dflt) const {
  const auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return dflt;
  if ((*v)->type != Type::kString) return std::unexpected(bad_type(key, "a string"));
  return (*v)->text;
}

std::expected<const Value*, JsonError> Fields::object_or_null(std::string_view key) const {
  const auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->type == Type::kNull) return nullptr;
  if ((*v)->type != Type::kObject) return std::unexpected(bad_type(key, "an object or null"));
  return *v;
}

std::expected<std::vector<std::string>, JsonError> Fields::texts_or_empty(std::string_view key) const {
  const auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::vector<std::string>{};
  if ((*v)->type != Type::kArray) return std::unexpected(bad_type(key, "an array"));
  return texts_of(**v, key);
}

std::expected<std::vector<std::string>, JsonError> texts_of(const Value& array, std::string_view key) {
  std::vector<std::string> out;
  out.reserve(array.items.size());
  for (const Value& e : array.items) {
    if (e.type != Type::kString) return std::unexpected(bad_type(key, "an array of strings"));
    out.push_back(e.text);
  }
  return out;
}

std::expected<std::vector<const Value*>, JsonError> match(const Value& v, std::span<const Field> fields,
                                                          bool may_stop_early) {
  std::vector<const Value*> out(fields.size(), nullptr);
  if (v.type == Type::kArray) {
    if (v.items.size() > fields.size() || (v.items.size() < fields.size() && !may_stop_early))
      return std::unexpected(error(JsonError::Code::kLength));
    for (size_t i = 0; i < v.items.size(); ++i) {
      const Value& item = v.items[i];
      if (fields[i].presence == Presence::kOptional && item.type == Type::kNull) continue;
      out[i] = &item;
    }
    return out;
  }
  if (v.type != Type::kObject) return std::unexpected(error(JsonError::Code::kNotObject));
  std::vector<bool> seen(fields.size(), false);
  for (size_t k = 0; k < v.keys.size(); ++k) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != v.keys[k]) continue;
      // A repeated key is refused even with the same value.
      if (seen[i]) return std::unexpected(error(JsonError::Code::kDuplicate, fields[i].key));
      seen[i] = true;
      const Value& item = v.items[k];
      if (!(fields[i].presence == Presence::kOptional && item.type == Type::kNull)) out[i] = &item;
      break;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Presence::kRequired)
      return std::unexpected(error(JsonError::Code::kMissing, fields[i].key));
  }
  return out;
}

std::expected<uint64_t, JsonError> as_u64(const Value* v) {
  if (!v || v->type != Type::kUnsigned) return std::unexpected(bad_type({}, "an unsigned integer"));
  return v->number;
}

std::expected<uint32_t, JsonError> as_u32(const Value* v) {
  const auto n = as_u64(v);
  if (!n || *n > std::numeric_limits<uint32_t>::max())
    return std::unexpected(bad_type({}, "an unsigned 32-bit integer"));
  return uint32_t(*n);
}

std::expected<bool, JsonError> as_bool(const Value* v) {
  if (!v || v->type != Type::kBool) return std::unexpected(bad_type({}, "a boolean"));
  return v->boolean;
}

std::expected<std::string, JsonError> as_string(const Value* v) {
  if (!v || v->type != Type::kString) return std::unexpected(bad_type({}, "a string"));
  return v->text;
}

std::expected<std::vector<std::string>, JsonError> as_string_list(const Value* v) {
  return as_list<std::string>(v, as_string);
}
std::expected<std::vector<uint64_t>, JsonError> as_u64_list(const Value* v) {
  return as_list<uint64_t>(v, as_u64);
}
std::expected<std::vector<uint32_t>, JsonError> as_u32_list(const Value* v) {
  return as_list<uint32_t>(v, as_u32);
}

}  // namespace qv_json
