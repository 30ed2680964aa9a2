#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/json/lenient.hpp"
#include "support/json/strict.hpp"
#include "support/json/typed.hpp"
#include "support/json/write.hpp"

namespace {

using qv_json::Fields;
using qv_json::JsonError;
using qv_json::Value;
using Type = Value::Type;
using Code = JsonError::Code;

template <class T>
std::optional<JsonError> error_of(const std::expected<T, JsonError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST(StrictParse, Syntax) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Type> type;  // nothing: refused
  };
  const Case kCases[] = {
      {"surrounding_white_space", " \t\r\n{} \n", Type::kObject},
      {"byte_order_mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"trailing_text", "{} x", std::nullopt},
      {"two_values", "{}{}", std::nullopt},
      {"comment", "{} // c", std::nullopt},
      {"invalid_utf8_in_string", "\"\xFF\"", std::nullopt},
      {"form_feed_is_not_white_space", "\f{}", std::nullopt},
      {"empty", "", std::nullopt},
      {"unsigned", "2", Type::kUnsigned},
      {"negative_zero", "-0", Type::kNegative},
      {"fraction", "2.0", Type::kFloat},
      {"exponent", "2e0", Type::kFloat},
      {"beyond_64_bits", "18446744073709551616", Type::kFloat},
      {"largest_unsigned", "18446744073709551615", Type::kUnsigned},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto v = qv_json::parse(c.text);
    ASSERT_EQ(v.has_value(), c.type.has_value());
    if (v) {
      EXPECT_EQ(v->type, *c.type);
    } else {
      EXPECT_EQ(v.error().code, Code::kSyntax);
    }
  }
}

TEST(StrictParse, KeepsRepeatedKeysInOrderWithoutAddingAny) {
  const auto v = qv_json::parse(R"({"a":1,"b":{"c":1,"c":2},"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->keys, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(v->items[1].keys, (std::vector<std::string>{"c", "c"}));
}

TEST(StrictParse, DeepValuesAreCheckedButNotBuilt) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto v = qv_json::parse(deep);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, Type::kArray);
  const Value* at = &*v;
  for (size_t depth = 1; depth < qv_json::kMaxDepth; ++depth) at = &at->items.at(0);
  ASSERT_EQ(at->items.size(), 1u);
  EXPECT_EQ(at->items[0].type, Type::kDeep);
  EXPECT_FALSE(qv_json::parse(deep.substr(1)));
}

TEST(StrictFields, TypedErrorsNameTheKey) {
  const auto doc = qv_json::parse(
      R"({"s":"x","n":5,"neg":-1,"zero":-0,"frac":1.5,"big":4294967296,"o":{},"a":["x"],
          "nul":null,"twice":1,"twice":1,"other":1,"other":2})");
  ASSERT_TRUE(doc);
  const auto f = Fields::of(*doc);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text("s"), "x");
  EXPECT_EQ(f->u64("n"), 5u);
  EXPECT_EQ(f->u64("zero"), 0u);  // a signed zero is still zero
  EXPECT_EQ(f->u32("n"), 5u);
  EXPECT_EQ(f->text_or("absent", "d"), "d");
  EXPECT_EQ(f->object_or_null("nul"), nullptr);
  EXPECT_EQ(f->object_or_null("absent"), nullptr);
  EXPECT_EQ(f->texts_or_empty("a"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(f->texts_or_empty("absent"), std::vector<std::string>{});

  struct Case {
    const char* name;
    std::optional<JsonError> (*read)(const Fields&);
    std::string text;
  };
  const Case kCases[] = {
      {"missing", [](const Fields& f) { return error_of(f.text("absent")); }, "missing field `absent`"},
      {"number_as_text", [](const Fields& f) { return error_of(f.text("n")); },
       "invalid type for `n`, expected a string"},
      {"negative", [](const Fields& f) { return error_of(f.u64("neg")); },
       "invalid type for `neg`, expected an unsigned integer"},
      {"fraction", [](const Fields& f) { return error_of(f.u64("frac")); },
       "invalid type for `frac`, expected an unsigned integer"},
      {"beyond_u32", [](const Fields& f) { return error_of(f.u32("big")); },
       "invalid type for `big`, expected an unsigned 32-bit integer"},
      {"null_text", [](const Fields& f) { return error_of(f.text_or("nul", "")); },
       "invalid type for `nul`, expected a string"},
      {"repeated", [](const Fields& f) { return error_of(f.text_or("twice", "")); }, "duplicate field `twice`"},
      {"object_as_list", [](const Fields& f) { return error_of(f.texts_or_empty("o")); },
       "invalid type for `o`, expected an array"},
      {"list_of_numbers", [](const Fields& f) { return error_of(f.texts_or_empty("s")); },
       "invalid type for `s`, expected an array"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = c.read(*f);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text(), c.text);
  }
  EXPECT_EQ(Fields::of(doc->items[0]).error().code, Code::kNotObject);
}

// A key that the reader once reserved for itself is an ordinary key like any other.
TEST(StrictFields, NoKeyIsReserved) {
  const std::string key("\\u0000dup");
  const auto doc = qv_json::parse("{\"" + key + "\":[\"v\"],\"v\":1,\"o\":{\"" + key + "\":2}}");
  ASSERT_TRUE(doc);
  const auto f = Fields::of(*doc);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->u64("v"), 1u);
  EXPECT_TRUE(f->object("o"));
}

TEST(StrictMatch, RecordsFromObjectsOrArrays) {
  using qv_json::Presence;
  const qv_json::Field kFields[] = {
      {"a", Presence::kRequired}, {"b", Presence::kOptional}, {"c", Presence::kDefaultEmpty}};
  struct Case {
    const char* name;
    std::string text;
    std::optional<Code> error;
  };
  const Case kCases[] = {
      {"object", R"({"a":1,"b":null,"x":1,"x":2})", std::nullopt},
      {"array", R"([1,null,[]])", std::nullopt},
      {"missing_required", R"({"b":1})", Code::kMissing},
      {"repeated_same_value", R"({"a":1,"a":1})", Code::kDuplicate},
      {"array_too_short", R"([1,null])", Code::kLength},
      {"array_too_long", R"([1,null,[],4])", Code::kLength},
      {"scalar", "1", Code::kNotObject},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto v = qv_json::parse(c.text);
    ASSERT_TRUE(v);
    const auto m = qv_json::match(*v, kFields);
    ASSERT_EQ(m.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(m.error().code, *c.error);
    } else {
      EXPECT_EQ(qv_json::as_u64((*m)[0]), 1u);
      EXPECT_EQ((*m)[1], nullptr);
    }
  }
  // The canonical reads refuse -0, unlike Fields::u64.
  const auto negative_zero = qv_json::parse("-0");
  ASSERT_TRUE(negative_zero);
  EXPECT_FALSE(qv_json::as_u64(&*negative_zero));
  EXPECT_EQ(qv_json::as_u64_list(nullptr), std::vector<uint64_t>{});
}

TEST(Lenient, GettersFallBack) {
  const nlohmann::json o =
      nlohmann::json::parse(R"({"u":5,"neg":-2,"big":18446744073709551615,"f":1.5,"s":"x","b":true,"n":null})");
  namespace l = qv_json::lenient;
  EXPECT_EQ(l::opt_u64(o, "u"), 5u);
  EXPECT_EQ(l::opt_u64(o, "neg"), std::nullopt);
  EXPECT_EQ(l::opt_u64(o, "f"), std::nullopt);
  EXPECT_EQ(l::u64(o, "s"), 0u);
  EXPECT_EQ(l::u32(o, "big"), 0xFFFFFFFFu);  // the low 32 bits
  EXPECT_EQ(l::i64(o, "neg"), -2);
  EXPECT_EQ(l::i64(o, "big"), 0);  // beyond the signed range
  EXPECT_EQ(l::capped(o, "u", 3), 3u);
  EXPECT_TRUE(l::boolean(o, "b"));
  EXPECT_TRUE(l::boolean(o, "n", true));
  EXPECT_EQ(l::str(o, "s"), "x");
  EXPECT_EQ(l::str(o, "u", "d"), "d");
  EXPECT_EQ(l::number(o, "f"), 1.5);
  EXPECT_EQ(l::field(nlohmann::json::array(), "u"), nullptr);
}

TEST(Lenient, ParseGuardsDepth) {
  nlohmann::json out;
  EXPECT_TRUE(qv_json::parse_lenient(R"({"a":[1]})", out));
  EXPECT_EQ(out["a"][0], 1);
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  EXPECT_FALSE(qv_json::parse_lenient(deep, out));
  EXPECT_TRUE(out.is_discarded());
  EXPECT_TRUE(qv_json::parse_lenient(deep, out, 65));
  EXPECT_FALSE(qv_json::parse_lenient("{", out));
  // Brackets inside strings do not count.
  EXPECT_TRUE(qv_json::parse_lenient("[\"" + std::string(100, '[') + "\"]", out, 1));
}

TEST(Lenient, MendStrings) {
  const std::string kRepl = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case kCases[] = {
      {"well_formed_untouched",
       R"({"a":"h\u00e9 \ud83c\udfb5 \"q\" \\"})"
       "\xC3\xA9",
       R"({"a":"h\u00e9 \ud83c\udfb5 \"q\" \\"})"
       "\xC3\xA9"},
      {"four_byte_kept", "[\"\xF0\x9F\x8E\xB5\"]", "[\"\xF0\x9F\x8E\xB5\"]"},
      {"stray_byte",
       "[\"ab\xFF"
       "cd\"]",
       "[\"ab" + kRepl + "cd\"]"},
      {"cut_sequence", "[\"\xE2\x82\"]", "[\"" + kRepl + kRepl + "\"]"},
      {"overlong", "[\"\xC0\xAF\"]", "[\"" + kRepl + kRepl + "\"]"},
      {"encoded_surrogate", "[\"\xED\xA0\x80\"]", "[\"" + kRepl + kRepl + kRepl + "\"]"},
      {"past_unicode", "[\"\xF4\x90\x80\x80\"]", "[\"" + kRepl + kRepl + kRepl + kRepl + "\"]"},
      {"lone_high_escape", R"(["a\ud800b"])", R"(["a\uFFFDb"])"},
      {"high_then_other_escape", R"(["\ud800\u0041"])", R"(["\uFFFD\u0041"])"},
      {"lone_low_escape", R"(["\udc00"])", R"(["\uFFFD"])"},
      {"high_at_end", "[\"\\ud800", "[\"\\uFFFD"},
      {"backslash_at_end", "[\"\\", "[\"\\"},
      {"outside_strings_untouched", "[1,\xFF]", "[1,\xFF]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qv_json::mend_strings(c.in), c.out);
  }
  // A mended list reads, and only the broken text changed.
  nlohmann::json out;
  const std::string list = "[{\"sid\":\"bad\xFF\"},{\"sid\":\"\\udfff\"},{\"sid\":\"good\"}]";
  EXPECT_FALSE(qv_json::parse_lenient(list, out));
  ASSERT_TRUE(qv_json::parse_lenient(qv_json::mend_strings(list), out));
  EXPECT_EQ(out[0]["sid"], "bad" + kRepl);
  EXPECT_EQ(out[1]["sid"], kRepl);
  EXPECT_EQ(out[2]["sid"], "good");
}

TEST(Write, CompactSortedAndNeverThrows) {
  nlohmann::json j;
  j["b"] = 1250.0;
  j["a"] = std::nan("");
  j["\xC3\xA9"] = "bad \xFF text";
  j["B"] = true;
  EXPECT_EQ(qv_json::dump(j), "{\"B\":true,\"a\":null,\"b\":1250.0,\"\xC3\xA9\":\"bad \xEF\xBF\xBD text\"}");
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = nlohmann::ordered_json::array({1, "x"});
  EXPECT_EQ(qv_json::dump(o), R"({"z":1,"a":[1,"x"]})");
  EXPECT_EQ(qv_json::dump_indented(nlohmann::ordered_json{{"p", "\xFF"}}, 2), "{\n  \"p\": \"\xEF\xBF\xBD\"\n}");
}

TEST(Write, QuotedAndExact) {
  EXPECT_EQ(qv_json::quoted("a\"b\\\n"), R"("a\"b\\\n")");
  EXPECT_EQ(qv_json::quoted("\xFF"), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(qv_json::dump_exact(nlohmann::ordered_json{{"z", 1}, {"a", "x"}}), R"({"z":1,"a":"x"})");
  EXPECT_EQ(qv_json::dump_exact(nlohmann::ordered_json{{"p", "\xFF"}}), std::nullopt);
}

struct Pair {
  int64_t a = 0;
  std::string b;
  bool operator==(const Pair&) const = default;
};

const qv_json::typed::Field<Pair> kPairFields[] = {
    {"a", true,
     [](const nlohmann::json& v, Pair& p) -> std::expected<void, std::string> {
       auto n = qv_json::typed::integer<int8_t>(v, "i8", "null");
       if (!n) return std::unexpected(n.error());
       p.a = *n;
       return {};
     }},
    {"b", false,
     [](const nlohmann::json& v, Pair& p) -> std::expected<void, std::string> {
       auto t = qv_json::typed::text(v, "null");
       if (!t) return std::unexpected(t.error());
       p.b = *t;
       return {};
     }},
};

TEST(Typed, RecordsAndTheirFailureTexts) {
  struct Case {
    const char* text;
    std::expected<Pair, std::string> want;
  };
  const Case kCases[] = {
      {R"({"a": 5, "b": "x", "c": 1})", Pair{5, "x"}},
      {R"([-3])", Pair{-3, ""}},
      {R"({"b": "x"})", std::unexpected("missing field `a`")},
      {R"({"a": 1, "a": 2})", std::unexpected("duplicate field `a`")},
      {R"({"a": 1, "a": 2, "a": 3})", std::unexpected("duplicate field `a`")},
      {R"({"a": 128})", std::unexpected("invalid value: integer `128`, expected i8")},
      {R"({"a": -129})", std::unexpected("invalid value: integer `-129`, expected i8")},
      {R"({"a": 1.5})", std::unexpected("invalid type: floating point `1.5`, expected i8")},
      {R"({"a": 1, "b": null})", std::unexpected("invalid type: null, expected a string")},
      {R"({"a": 1, "b": "q\"\n"})", Pair{1, "q\"\n"}},
      {R"({"a": "q\"\n"})", std::unexpected(R"(invalid type: string "q\"\n", expected i8)")},
      {R"([1, "x", 3])", std::unexpected("invalid length 3, expected fewer elements in array")},
      {R"([])", std::unexpected("invalid length 0, expected struct Pair with 2 elements")},
      {R"(true)", std::unexpected("invalid type: boolean `true`, expected struct Pair")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto tree = qv_json::typed::parse_keeping_repeats(c.text, qv_json::kMaxPageDepth);
    EXPECT_EQ(qv_json::typed::read_record(tree, "Pair", kPairFields), c.want);
  }
}

TEST(Typed, UnreadableOrTooDeepHasNoMembers) {
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  for (const std::string& text : {std::string("{"), std::string("[1,]"), deep}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(qv_json::typed::parse_keeping_repeats(text, 64), nlohmann::json::object());
  }
  EXPECT_TRUE(qv_json::typed::parse_keeping_repeats(deep, 65).is_array());
  // A plain look-up finds the first occurrence; the repeat sits under its mark.
  const auto tree = qv_json::typed::parse_keeping_repeats(R"({"k": 1, "k": 2})", 8);
  EXPECT_EQ(tree["k"], 1);
  EXPECT_EQ(tree[std::string(qv_json::typed::kRepeatMark) + "k"], 2);
}

}  // namespace
