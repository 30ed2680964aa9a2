// Reading and writing rules shared by every end-to-end JSON record.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qv_e2e/group.hpp"
#include "qv_e2e/json.hpp"
#include "qv_e2e/signed.hpp"
#include "qv_e2e/signing.hpp"

namespace qv_e2e {
namespace {

using group::CommitAd;
using group::QvLeaf;
using group::QvPolicy;
using signed_::Revoke;
using signed_::Statement;
using signed_::Ticket;
using testing::bytes;

// A ticket object with `extra` spliced in after the opening brace.
std::string ticket_with(const std::string& extra) {
  // The ticket text starts with its opening brace, so cutting one character and putting a new
  // brace in front leaves room for `extra`. `extra` must bring its own trailing comma: `"x":1,`
  // gives `{"x":1,` followed by the ticket's first key. Splicing text rather than setting a key
  // lets a case hold repeated keys and broken JSON.
  std::string s = testing::ticket_json().dump();
  return "{" + extra + s.substr(1);
}

// Unknown keys are skipped, repeats included, but their values must still be well-formed JSON with
// valid UTF-8 and paired surrogates. A known key may come once only, and names match by exact
// case, so "UID" counts as unknown. In the array form position names the field: the 14 elements of
// "array_full" are read, while 13 or 15 fail.
TEST(RecordRead, TicketCases) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  const std::string base = testing::ticket_json().dump();
  const Case kCases[] = {
      {"plain", base, true},
      {"white_space_around", " \t\r\n" + base + "\n", true},
      {"nested_unknown_key", ticket_with(R"("x":{"a":[1,{"b":null}],"c":"d"},)"), true},
      {"unknown_key_malformed", ticket_with(R"("x":{"a":[1,},)"), false},
      {"unknown_key_repeated", ticket_with(R"("x":1,"x":2,)"), true},
      {"uid_twice_same_value", ticket_with(R"("uid":42,)"), false},
      {"key_case_differs", ticket_with(R"("UID":42,)"), true},
      {"second_object", base + "{}", false},
      {"trailing_garbage", base + " x", false},
      {"byte_order_mark", "\xEF\xBB\xBF" + base, false},
      {"comment", "/* c */" + base, false},
      {"string_instead", "\"ticket\"", false},
      {"number_instead", "2", false},
      {"empty", "", false},
      {"array_too_short", R"([2,"s",42,"musician","d","i",1,2,"n","required",false,[],1])", false},
      {"array_full", R"([2,"s",42,"musician","d","i",1,2,"n","required",false,[],1,2])", true},
      {"array_lock_null", R"([2,"s",42,"musician","d","i",1,2,"n","required",false,null,1,2])", false},
      {"array_too_long", R"([2,"s",42,"musician","d","i",1,2,"n","required",false,[],1,2,3])", false},
      {"invalid_utf8_in_unknown_value", ticket_with("\"x\":\"\xC3\x28\","), false},
      {"overlong_utf8", ticket_with("\"x\":\"\xC0\xAF\","), false},
      {"utf8_surrogate", ticket_with("\"x\":\"\xED\xA0\x80\","), false},
      {"lone_surrogate_escape", ticket_with(R"("x":"\ud800",)"), false},
      {"escaped_text", ticket_with(R"("x":"\u00e9\n\"",)"), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only success or failure is compared here; the decoded text and numbers are checked by the
    // tests below.
    EXPECT_EQ(Ticket::read(bytes(c.json)).has_value(), c.ok);
  }
}

TEST(RecordRead, DuplicateRecordKeyFailsEvenInsideUnknownValue) {
  // A repeated key inside an unknown key's value is not a key of the record.
  EXPECT_TRUE(Ticket::read(bytes(ticket_with(R"("x":{"uid":1,"uid":1},)"))));
  // A repeated key of a nested record fails.
  auto j = testing::statement_json().dump();
  // Position 1 is just behind the opening brace. The inserted object repeats "bid" with the same
  // value, so equal values do not excuse a repeated key.
  j.insert(1, R"("broadcast":{"bid":"b","bid":"b","owner_uid":1,"started_at":2},)");
  EXPECT_FALSE(Statement::read(bytes(j)));
}

TEST(RecordRead, EscapesDecode) {
  auto j = testing::ticket_json();
  // A plain placeholder that is easy to find in the dumped text. The search takes the first quoted
  // x, so no earlier part of the ticket may hold that string.
  j["inst"] = "x";
  std::string s = j.dump();
  s.replace(s.find("\"x\""), 3, R"("a\u00e9\\\"\/b")");
  const auto t2 = Ticket::read(bytes(s));
  ASSERT_TRUE(t2);
  // Seven bytes are left: a, the two UTF-8 bytes of U+00E9, a backslash, a quote, a slash and b.
  EXPECT_EQ(t2->inst, "a\xC3\xA9\\\"/b");
}

TEST(RecordRead, NumberRules) {
  struct Case {
    const char* name;
    std::string seq;
    // Empty means that the whole record must fail to read, not just this field.
    std::optional<uint64_t> value;
  };
  const Case kCases[] = {
      {"zero", "0", 0},
      {"u64_max", "18446744073709551615", UINT64_MAX},
      {"u64_max_plus_one", "18446744073709551616", std::nullopt},
      {"fraction", "17.0", std::nullopt},
      {"exponent", "2e0", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"negative_zero", "-0", std::nullopt},
      {"plus_sign", "+1", std::nullopt},
      {"leading_zero", "01", std::nullopt},
      {"text", "\"2\"", std::nullopt},
      {"bool", "true", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The number goes in as raw text, so spellings such as 01, +1 or 2e0 reach the reader
    // unchanged.
    const std::string j = R"({"v":1,"type":"revoke","uid":1,"dev":"d","seq":)" + c.seq + R"(,"at":2})";
    const auto r = Revoke::read(bytes(j));
    // This must stop the test on a mismatch: the comparison below reads `*c.value`, which is there
    // only if both sides agree.
    ASSERT_EQ(r.has_value(), c.value.has_value());
    if (r) {
      EXPECT_EQ(r->seq, *c.value);
    }
  }
  // u32 fields stop at 2^32 - 1.
  EXPECT_TRUE(Revoke::read(bytes(R"({"v":4294967295,"type":"","uid":1,"dev":"","seq":1,"at":2})")));
  // 4294967296 is 2^32, one past the limit; it has to fail rather than wrap to 0.
  EXPECT_FALSE(Revoke::read(bytes(R"({"v":4294967296,"type":"","uid":1,"dev":"","seq":1,"at":2})")));
}

TEST(RecordRead, StatementOptionalAndDefaults) {
  const auto s = Statement::read(
      bytes(R"({"v":1,"sid":"s","ts":5,"members":[],"ended":false,"broadcast":null,"e2e":"required"})"));
  ASSERT_TRUE(s);
  // An explicit null reads as no broadcast, and the two lists left out of the text read as empty.
  EXPECT_FALSE(s->broadcast);
  EXPECT_TRUE(s->removed.empty());
  EXPECT_TRUE(s->revoked.empty());
  // "members" is required: an empty list is fine, a missing one is not.
  EXPECT_FALSE(Statement::read(bytes(R"({"v":1,"sid":"s","ts":5,"ended":false,"e2e":"required"})")));
  EXPECT_FALSE(Statement::read(
      bytes(R"({"v":1,"sid":"s","ts":5,"members":[],"revoked":null,"ended":false,"e2e":"required"})")));
  // Nested records may come as arrays too.
  const auto a = Statement::read(bytes(R"([1,"s",5,[1],[[2,3]],["r"],true,["b",4,6],"required"])"));
  ASSERT_TRUE(a);
  // The fifth element is the list of removed entries, and its one entry is itself an array, [2,3],
  // filled by position like the outer record.
  EXPECT_EQ(a->removed, (std::vector<signed_::Removed>{{2, 3}}));
  EXPECT_EQ(a->broadcast, (signed_::Broadcast{"b", 4, 6}));
}

TEST(RecordRead, DeepNestingIsSkippedNotBuilt) {
  // With 100,000 levels, a reader that called itself once for each level could run out of stack.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_TRUE(Ticket::read(bytes(ticket_with("\"x\":" + deep + ","))));
  // Dropping the first character leaves 99,999 opening brackets against 100,000 closing ones, so
  // skipping an unknown value still has to match its brackets.
  EXPECT_FALSE(Ticket::read(bytes(ticket_with("\"x\":" + deep.substr(1) + ","))));
  // A deep value where the record wants a list is a type failure, not a crash.
  EXPECT_FALSE(json::parse(bytes(deep.substr(0, 50000))));
  // The balanced text parses, so depth alone is no reason to fail.
  const auto v = json::parse(bytes(deep));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, json::Value::Type::kArray);
}

// Both forms must give the same policy, and each field is required in both. "door" takes only a
// JSON boolean: 1 is not read as true.
TEST(RecordRead, Policy) {
  const QvPolicy want{2, "s-1", 8, "required", false};
  EXPECT_EQ(QvPolicy::read(bytes(R"({"v":2,"sid":"s-1","room_cap":8,"e2e":"required","door":false})")), want);
  EXPECT_EQ(QvPolicy::read(bytes(R"([2,"s-1",8,"required",false])")), want);
  EXPECT_FALSE(QvPolicy::read(bytes(R"([2,"s-1",8,"required"])")));
  EXPECT_FALSE(QvPolicy::read(bytes(R"({"v":2,"sid":"s-1","room_cap":8,"e2e":"required"})")));
  EXPECT_FALSE(QvPolicy::read(bytes(R"({"v":2,"sid":"s-1","room_cap":8,"e2e":"required","door":1})")));
}

TEST(RecordRead, Leaf) {
  const QvLeaf want{"t.s", "app 1", 3};
  EXPECT_EQ(QvLeaf::read(bytes(R"({"t":"t.s","app":"app 1","pr":3})")), want);
  EXPECT_EQ(QvLeaf::read(bytes(R"(["t.s","app 1",3])")), want);
  EXPECT_FALSE(QvLeaf::read(bytes(R"({"t":"t.s","app":"app 1"})")));
  EXPECT_FALSE(QvLeaf::read(bytes(R"({"t":null,"app":"app 1","pr":3})")));
}

TEST(RecordRead, CommitAd) {
  struct Case {
    const char* name;
    std::string json;
    // An empty `want` means that reading fails. That differs from a CommitAd whose statement is
    // empty, which is a good result.
    std::optional<CommitAd> want;
  };
  // Unlike a ticket, this record may leave out any field, and its array form may stop early:
  // ["s.t"] leaves the two lists empty. Null stands for a missing statement but not for a missing
  // list.
  const Case kCases[] = {
      {"empty_object", "{}", CommitAd{}},
      {"array_one_statement", R"(["s.t"])", CommitAd{"s.t", {}, {}}},
      {"array_empty", "[]", CommitAd{}},
      {"array_full", R"(["s.t",["r.1"],[3,4]])", CommitAd{"s.t", {"r.1"}, {3, 4}}},
      {"array_null_statement", R"([null,["r.1"]])", CommitAd{std::nullopt, {"r.1"}, {}}},
      {"array_too_long", R"(["s.t",[],[],1])", std::nullopt},
      {"array_rev_null", R"(["s.t",null])", std::nullopt},
      {"stmt_null", R"({"stmt":null,"pres":[1]})", CommitAd{std::nullopt, {}, {1}}},
      {"pres_over_u32", R"({"pres":[4294967296]})", std::nullopt},
      {"rev_numbers", R"({"rev":[1]})", std::nullopt},
      {"stmt_twice", R"({"stmt":"a","stmt":"a"})", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommitAd::read(bytes(c.json)), c.want);
  }
}

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(RecordWrite, CompactInFieldOrder) {
  EXPECT_EQ(text(QvPolicy{2, "s-1", 8, "required", true}.write().value()),
            R"({"v":2,"sid":"s-1","room_cap":8,"e2e":"required","door":true})");
  // Quotes, backslashes and control characters below 0x20 are escaped, while 0x7F and the UTF-8
  // bytes of U+00E9 go out as they are.
  EXPECT_EQ(text(QvLeaf{"a.b", "Quorvel 1.0 \"\xC3\xA9\" \\ \x01\n\x7F", 0}.write().value()),
            "{\"t\":\"a.b\",\"app\":\"Quorvel 1.0 \\\"\xC3\xA9\\\" \\\\ \\u0001\\n\x7F\",\"pr\":0}");
  // The byte 0xFF cannot occur in UTF-8, so writing gives no value. The extra parentheses keep the
  // macro from splitting its argument at the commas inside the braces.
  EXPECT_FALSE((QvLeaf{"a", "\xFF", 0}.write()));

  // What is written reads back.
  const QvLeaf leaf{"x.y", "app", 7};
  EXPECT_EQ(QvLeaf::read(leaf.write().value()), leaf);
}

TEST(RecordWrite, CommitAdEncode) {
  // With nothing set the result is zero bytes, not "{}".
  EXPECT_TRUE(CommitAd{}.encode().empty());
  EXPECT_EQ(text(CommitAd{std::nullopt, {}, {3}}.encode()), R"({"pres":[3]})");
  EXPECT_EQ(text(CommitAd{"s", {"r1", "r2"}, {1, 2}}.encode()), R"({"stmt":"s","rev":["r1","r2"],"pres":[1,2]})");
  EXPECT_EQ(text(CommitAd{"s", {}, {}}.encode()), R"({"stmt":"s"})");
  // A statement that is present but empty is still written; only an absent one is left out.
  EXPECT_EQ(text(CommitAd{"", {}, {}}.encode()), R"({"stmt":""})");
  // Text that is not UTF-8 also encodes to zero bytes, the same result as for a CommitAd with
  // nothing set.
  EXPECT_TRUE((CommitAd{"\xFF", {}, {}}.encode().empty()));
  const CommitAd ad{"s", {"r"}, {9}};
  EXPECT_EQ(CommitAd::read(ad.encode()), ad);
}

}  // namespace
}  // namespace qv_e2e
