#pragma once
// Strict JSON: the reader behind every signed or typed record (end-to-end records, the
// update list, pack manifests).
//
// parse() accepts one JSON value with optional surrounding white space (space, tab, line
// feed, carriage return) and nothing else: no byte-order mark, no comments, no trailing
// data. Strings must decode to valid UTF-8. Numbers keep their lexical kind, so that 2.0,
// 2e0 and -0 can be told from 2. Objects keep every key in order, duplicates included, so
// that a record reader can refuse a repeated key without reserving any key for itself.
//
// Values nested deeper than max_depth are kept as Type::kDeep placeholders: they are still
// checked for well-formedness but never built, so a hostile nesting costs no stack and
// little memory. No record field lies that deep.
//
// Two ways to read a record, both refusing a repeated key of the record and skipping keys
// the record does not list (repeated or not):
//   - Fields: by key, with typed errors naming the key (the update list, pack manifests);
//   - match(): a record's fields in order, from an object or a positional array (the
//     end-to-end records).
// Pure functions; the tree is owned by the caller. Any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv_json {

inline constexpr size_t kMaxDepth = 16;

struct Value {
  enum class Type : uint8_t {
    kNull,
    kBool,
    kUnsigned,  // a plain integer from 0 to 2^64-1
    kNegative,  // an integer written with a leading minus, -0 included
    kFloat,     // a fraction, an exponent, or an integer beyond 64 bits
    kString,
    kArray,
    kObject,
    kDeep,  // nested deeper than the parse's max_depth: checked, not built
  };
  Type type = Type::kNull;
  bool boolean = false;
  uint64_t number = 0;   // kUnsigned only
  int64_t negative = 0;  // kNegative only
  std::string text;      // kString only
  // kArray: the elements. kObject: the values, with their keys in `keys` (same order).
  std::vector<Value> items;
  std::vector<std::string> keys;
  // Where the value ends in the parsed text: the byte offset just past its last character
  // (a container's closing bracket). For naming the place of a refused value.
  size_t end = 0;
};

// The line and column (both from 1) of the byte just before `end` in `text`, as "line L
// column C": where a value that ends at `end` has its last character.
std::string line_and_column(std::string_view text, size_t end);

// The failure of a strict read. `key` names the record's field where there is one.
struct JsonError {
  enum class Code : uint8_t {
    kSyntax,     // not one well-formed JSON value; detail says where
    kNotObject,  // a record was expected and this is not an object
    kMissing,    // a required key is absent
    kType,       // a value of the wrong JSON type or range; detail says what was expected
    kDuplicate,  // a key of the record given more than once
    kLength,     // a positional record with too many or too few elements
  };
  Code code = Code::kSyntax;
  std::string key;
  std::string detail;

  // "missing field `k`", "invalid type for `k`, expected a string", "duplicate field `k`",
  // "expected a JSON object", "wrong number of fields", or the syntax error.
  std::string text() const;
  bool operator==(const JsonError&) const = default;
};

[[nodiscard]] std::expected<Value, JsonError> parse(std::string_view text, size_t max_depth = kMaxDepth);
[[nodiscard]] std::expected<Value, JsonError> parse(std::span<const uint8_t> bytes, size_t max_depth = kMaxDepth);

// The keys of one JSON object, read by name. A key the record asks for must occur at most
// once; other keys are never looked at.
class Fields {
 public:
  [[nodiscard]] static std::expected<Fields, JsonError> of(const Value& value);

  // The key's value; nullptr when absent; kDuplicate when given twice.
  [[nodiscard]] std::expected<const Value*, JsonError> find(std::string_view key) const;

  // Required keys.
  [[nodiscard]] std::expected<std::string, JsonError> text(std::string_view key) const;
  // An unsigned integer; "-0" reads as 0, any other negative or fraction is refused.
  [[nodiscard]] std::expected<uint64_t, JsonError> u64(std::string_view key) const;
  [[nodiscard]] std::expected<uint32_t, JsonError> u32(std::string_view key) const;
  [[nodiscard]] std::expected<const Value*, JsonError> object(std::string_view key) const;
  [[nodiscard]] std::expected<const Value*, JsonError> array(std::string_view key) const;
  // Optional keys: absent gives the default (or nullptr); null is allowed only where the
  // name says "or null".
  [[nodiscard]] std::expected<std::string, JsonError> text_or(std::string_view key, std::string dflt) const;
  [[nodiscard]] std::expected<const Value*, JsonError> object_or_null(std::string_view key) const;
  [[nodiscard]] std::expected<std::vector<std::string>, JsonError> texts_or_empty(std::string_view key) const;

 private:
  explicit Fields(const Value& obj) : obj_(&obj) {}
  const Value* obj_;
};

// Every element of a JSON array of strings; `key` names the field in the error.
[[nodiscard]] std::expected<std::vector<std::string>, JsonError> texts_of(const Value& array,
                                                                          std::string_view key);

// How a record's key may be given to match().
enum class Presence : uint8_t {
  kRequired,      // must occur; null is a type failure of the field
  kOptional,      // absent or null means empty
  kDefaultEmpty,  // a list; absent means empty, null is a failure
};

struct Field {
  std::string_view key;
  Presence presence;
};

// Matches an object or an array against a record's fields (in the record's order).
// Returns one entry per field: the field's value, or nullptr when an optional field is
// absent or null or a default-empty field is absent. Fails on any other value type, a
// repeated key of the record, a missing required key, an array of the wrong length (an
// array may stop early only when may_stop_early; the missing fields are then empty, even
// required ones, which the caller must accept). Unknown keys are skipped.
[[nodiscard]] std::expected<std::vector<const Value*>, JsonError> match(const Value& v,
                                                                        std::span<const Field> fields,
                                                                        bool may_stop_early = false);

// Canonical reads of one value, as signed records want them: kUnsigned only for the
// integers (-0 is refused), exact types otherwise. nullptr (an empty field) is a failure
// for the scalars and an empty list for the lists.
[[nodiscard]] std::expected<uint64_t, JsonError> as_u64(const Value* v);
[[nodiscard]] std::expected<uint32_t, JsonError> as_u32(const Value* v);
[[nodiscard]] std::expected<bool, JsonError> as_bool(const Value* v);
[[nodiscard]] std::expected<std::string, JsonError> as_string(const Value* v);
[[nodiscard]] std::expected<std::vector<std::string>, JsonError> as_string_list(const Value* v);
[[nodiscard]] std::expected<std::vector<uint64_t>, JsonError> as_u64_list(const Value* v);
[[nodiscard]] std::expected<std::vector<uint32_t>, JsonError> as_u32_list(const Value* v);

}  // namespace qv_json
