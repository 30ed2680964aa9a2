/*
 * Tests the objects the site signs: a base64url payload, a dot and an Ed25519 signature over a
 * label followed by the payload in its encoded form. SiteKeys::open checks size, shape and
 * signature and then decodes the payload; the verify functions of Ticket, Statement and Revoke add
 * JSON reading and field rules on top. The case tables mostly edit a valid object from the signing
 * helpers, sign it and compare the exact error, so they also fix the order of the checks. read
 * skips the signature and serves the tests of binds_key and removes, which work on parsed values.
 */
#include "qv_e2e/signed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/b64.hpp"
#include "qv_e2e/signing.hpp"

namespace qv_e2e {
namespace {

using nlohmann::ordered_json;
using signed_::Revoke;
using signed_::SiteKeys;
using signed_::Statement;
using signed_::Ticket;
using namespace qv_e2e::testing;

const E2eError kTooLong = E2eError::malformed("base64 too long");
const E2eError kBad = E2eError::malformed("base64");
const E2eError kLength = E2eError::malformed("base64 length");
const E2eError kSiteSignature = E2eError::bad_signature("site signature");

std::string replace_first(std::string s, char c) {
  // Overwrites the first character after the dot, so the text keeps its length. s must hold a dot:
  // without one, npos + 1 is 0 and the payload would be hit instead.
  s[s.find('.') + 1] = c;
  return s;
}

TEST(SiteKeysOpen, Cases) {
  const SiteKeys keys = site_keys();
  const std::string label(signed_::kTicketLabel);
  const std::string good = sign_payload(label, "{\"x\":1}");
  const std::string p = good.substr(0, good.find('.'));
  struct Case {
    const char* name;
    std::string text;
    std::optional<E2eError> error;
  };
  // The table fixes the order of checks: text length, dot, signature form, signature, payload
  // form. The 1370-character payload shows the last step: signed with the wrong key it gives the
  // signature error, and its length matters after a good signature. 64 signature bytes make 86
  // characters without padding; 88 As decode to 66 bytes and are too long, whereas 88 characters
  // ending in padding are refused as base64.
  const Case kCases[] = {
      {"good", good, std::nullopt},
      {"2048_chars_pass_size", std::string(2048, 'A'), E2eError::malformed("signed object")},
      {"2049_chars", std::string(2048, 'A') + ".", E2eError::malformed("signed object too long")},
      {"no_dot", p, E2eError::malformed("signed object")},
      {"only_dot_at_end", p + ".", kLength},
      {"two_dots", good + ".x", kBad},
      {"signature_padded", good + "==", kBad},
      {"signature_standard_plus", replace_first(good, '+'), kBad},
      {"signature_standard_slash", replace_first(good, '/'), kBad},
      {"signature_90_chars", p + "." + std::string(90, 'A'), kTooLong},
      {"signature_88_chars", p + "." + std::string(88, 'A'), kTooLong},
      {"signature_zeroes", p + "." + std::string(86, 'A'), kSiteSignature},
      {"other_key", sign_payload(label, "{\"x\":1}", kOtherSeed), kSiteSignature},
      {"other_label", sign_payload(signed_::kStatementLabel, "{\"x\":1}"), kSiteSignature},
      {"signed_over_decoded_payload",
       [&] {
         // sign_p signs the text as given, here the bare JSON, and that signature is then put
         // behind the encoded payload. A verifier that checked the decoded bytes would accept it.
         const std::string s = sign_p(label, "{\"x\":1}");
         return p + s.substr(s.find('.'));
       }(),
       kSiteSignature},
      {"p_1370_chars_signed", sign_p(label, std::string(1370, 'A')), kTooLong},
      {"p_1370_chars_forged", sign_p(label, std::string(1370, 'A'), kOtherSeed), kSiteSignature},
      {"p_1368_chars_1026_bytes", sign_p(label, std::string(1368, 'A')), kTooLong},
      {"p_not_base64_signed", sign_p(label, "not base64!"), kBad},
      {"p_padded_signed", sign_p(label, "eyJ4IjoxfQ=="), kBad},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = keys.open(label, c.text, signed_::kTicketMaxBytes);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(std::string(got->begin(), got->end()), "{\"x\":1}");
    }
  }
}

TEST(SiteKeysOpen, KeyListRules) {
  const std::string text = sign_payload(signed_::kTicketLabel, "{}");
  std::array<uint8_t, 32> not_a_point{};
  // The bytes read as y = 2, which belongs to no point on the curve, so from_keys drops the key
  // instead of failing the whole list.
  not_a_point[0] = 2;
  const std::array<std::array<uint8_t, 32>, 1> bad{not_a_point};
  const SiteKeys none = SiteKeys::from_keys(bad);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.open(signed_::kTicketLabel, text, 1024).error(), kSiteSignature);
  // A list without keys refuses with the same error as a wrong signature; having no keys does not
  // switch the check off.
  EXPECT_EQ(SiteKeys().open(signed_::kTicketLabel, text, 1024).error(), kSiteSignature);

  // Keys are tried in order; any key that accepts will do.
  const std::array<std::array<uint8_t, 32>, 3> three{ed25519::public_from_seed(kOtherSeed), not_a_point,
                                                     ed25519::public_from_seed(kSiteSeed)};
  const SiteKeys keys = SiteKeys::from_keys(three);
  // Two of the three remain. The first is a valid key that did not sign, so the text opens only if
  // the search goes on to the last one.
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys.open(signed_::kTicketLabel, text, 1024));
}

TEST(SiteKeysOpen, SmallOrderKeyCannotForge) {
  // With the neutral point as key, R = neutral point and S = 0 satisfy the plain
  // verification equation for any payload; the strict check must refuse it.
  std::array<uint8_t, 32> neutral{};
  // The neutral point has y = 1, and y is stored little-endian, so the first byte is 1 and the
  // rest are 0.
  neutral[0] = 1;
  const std::array<std::array<uint8_t, 32>, 1> list{neutral};
  const SiteKeys keys = SiteKeys::from_keys(list);
  // The key is a valid point and gets into the list, unlike not_a_point in the test above, so the
  // refusal has to come from verification.
  ASSERT_EQ(keys.size(), 1u);
  std::array<uint8_t, 64> sig{};
  // The first half of the signature is R and the second is S. The equation S*B = R + k*A then
  // reads 0 = 0 + k*0, true for whatever k the payload gives.
  sig[0] = 1;
  const std::string text = b64::enc(bytes("{}")) + "." + b64::enc(sig);
  EXPECT_EQ(keys.open(signed_::kTicketLabel, text, 1024).error(), kSiteSignature);
}

TEST(SiteKeysOpen, SignatureMadeElsewhere) {
  // Signed with the openssl command-line tool (pkeyutl -sign -rawin) over the ticket
  // label followed by the base64url text, with the seed 01 02 .. 20.
  const std::string text =
      "eyJ2IjoyLCJzaWQiOiJhYmMiLCJ1aWQiOjcsInJvbGUiOiJvd25lciIsImRldiI6IngiLCJkaWQiOiJ5Iiwia2wiOjAs"
      "ImhlYWQiOjAsImluc3QiOiJpIiwiZTJlIjoicmVxdWlyZWQiLCJkb29yIjp0cnVlLCJpYXQiOjEwLCJleHAiOjIwfQ."
      "Rmp2wkOr-UT1MD-ZNsfWJH-c6UDJYhYevIRWOmsB6_P4LcflB_I66sNG5SHsKwIU1vIDVbv15hVc4-ZjZdKCBw";
  const auto pk = qv_base::unhex("79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664");
  std::array<std::array<uint8_t, 32>, 1> list{};
  std::copy(pk->begin(), pk->end(), list[0].begin());
  EXPECT_EQ(list[0], ed25519::public_from_seed(kSiteSeed));
  const SiteKeys keys = SiteKeys::from_keys(list);

  const auto payload = keys.open(signed_::kTicketLabel, text, signed_::kTicketMaxBytes);
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(std::string(payload->begin(), payload->end()),
            R"({"v":2,"sid":"abc","uid":7,"role":"owner","dev":"x","did":"y","kl":0,"head":0,)"
            R"("inst":"i","e2e":"required","door":true,"iat":10,"exp":20})");
  // The record and its fields pass; its "dev" is no fingerprint.
  EXPECT_EQ(Ticket::verify(keys, text).error(), kBad);
  // The same text and key under another label: the label is part of the signed bytes, so a ticket
  // cannot pass as a statement.
  EXPECT_EQ(keys.open(signed_::kStatementLabel, text, 2048).error(), kSiteSignature);
}

using Edit = std::function<void(ordered_json&)>;

TEST(TicketVerify, Cases) {
  const SiteKeys keys = site_keys();
  const E2eError kJson = E2eError::malformed("ticket json");
  const E2eError kFields = E2eError::malformed("ticket fields");
  const E2eError kRole = E2eError::malformed("ticket role");
  struct Case {
    const char* name;
    Edit edit;
    std::optional<E2eError> error;
  };
  // The base ticket has iat 1000. exp must be later, by at most 3600 seconds: 4600 passes, 4601
  // and 1000 do not. Wrong value types and missing required keys give the json error, a bad
  // version, sid, e2e or lifetime the fields error, and an unknown role or a fifth lock entry the
  // role error.
  const Case kCases[] = {
      {"valid", [](ordered_json&) {}, std::nullopt},
      {"exp_equals_iat", [](ordered_json& j) { j["exp"] = 1000; }, kFields},
      {"exp_one_hour", [](ordered_json& j) { j["exp"] = 4600; }, std::nullopt},
      {"exp_one_hour_and_a_second", [](ordered_json& j) { j["exp"] = 4601; }, kFields},
      {"exp_before_iat", [](ordered_json& j) { j["exp"] = 999; }, kFields},
      {"long_expired",
       [](ordered_json& j) {
         // Verification knows no current time: a ticket that ran from 1 to 3601 still passes, so a
         // caller has to compare exp with the clock itself.
         j["iat"] = 1;
         j["exp"] = 3601;
       },
       std::nullopt},
      {"version_1", [](ordered_json& j) { j["v"] = 1; }, kFields},
      {"version_1_and_bad_role",
       [](ordered_json& j) {
         // Two faults at once show that the fields are judged before the role.
         j["v"] = 1;
         j["role"] = "x";
       },
       kFields},
      {"sid_32", [](ordered_json& j) { j["sid"] = std::string(32, 'a'); }, std::nullopt},
      {"sid_33", [](ordered_json& j) { j["sid"] = std::string(33, 'a'); }, kFields},
      {"sid_empty", [](ordered_json& j) { j["sid"] = ""; }, kFields},
      {"sid_dot", [](ordered_json& j) { j["sid"] = "a.b"; }, kFields},
      {"sid_slash", [](ordered_json& j) { j["sid"] = "a/b"; }, kFields},
      {"sid_non_ascii", [](ordered_json& j) { j["sid"] = "caf\u00e9"; }, kFields},
      {"sid_all_classes", [](ordered_json& j) { j["sid"] = "Az09-_"; }, std::nullopt},
      {"e2e_trailing_blank", [](ordered_json& j) { j["e2e"] = "required "; }, kFields},
      {"role_owner", [](ordered_json& j) { j["role"] = "owner"; }, std::nullopt},
      {"role_cohost", [](ordered_json& j) { j["role"] = "cohost"; }, std::nullopt},
      {"role_listener", [](ordered_json& j) { j["role"] = "listener"; }, std::nullopt},
      {"role_case", [](ordered_json& j) { j["role"] = "Musician"; }, kRole},
      {"role_spelling", [](ordered_json& j) { j["role"] = "co-host"; }, kRole},
      {"lock_4",
       [](ordered_json& j) {
         j["lock"] = {"a", "b", "c", "d"};
       },
       std::nullopt},
      {"lock_5",
       [](ordered_json& j) {
         j["lock"] = {"a", "b", "c", "d", "e"};
       },
       kRole},
      {"lock_absent", [](ordered_json& j) { j.erase("lock"); }, std::nullopt},
      {"lock_null", [](ordered_json& j) { j["lock"] = nullptr; }, kJson},
      {"dev_padded", [](ordered_json& j) { j["dev"] = j["dev"].get<std::string>() + "="; }, kBad},
      {"dev_47_chars", [](ordered_json& j) { j["dev"] = std::string(47, 'A'); }, kTooLong},
      {"dev_31_bytes", [](ordered_json& j) { j["dev"] = std::string(42, 'A'); }, kLength},
      {"did_15_bytes", [](ordered_json& j) { j["did"] = std::string(20, 'A'); }, kLength},
      {"did_not_base64", [](ordered_json& j) { j["did"] = "AAAAAAAAAAAAAAAAAAAA+A"; }, kBad},
      {"uid_as_text", [](ordered_json& j) { j["uid"] = "42"; }, kJson},
      {"v_fraction", [](ordered_json& j) { j["v"] = 2.0; }, kJson},
      {"missing_inst", [](ordered_json& j) { j.erase("inst"); }, kJson},
      {"door_as_number", [](ordered_json& j) { j["door"] = 0; }, kJson},
  };
  // dev must decode to 32 bytes, which take 43 characters, and did to 16. 42 As give 31 bytes and
  // 20 As give 15, both a length error, while 47 characters are refused as too long.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ordered_json j = ticket_json();
    c.edit(j);
    const auto got = Ticket::verify(keys, sign_json(signed_::kTicketLabel, j));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->sid, j["sid"].get<std::string>());
      EXPECT_EQ(got->dev, j["dev"].get<std::string>());
      EXPECT_EQ(got->exp, j["exp"].get<uint64_t>());
    }
  }
}

TEST(TicketVerify, FieldsReadInFull) {
  ordered_json j = ticket_json();
  j["lock"] = {"x"};
  j["door"] = true;
  const auto t = Ticket::verify(site_keys(), sign_json(signed_::kTicketLabel, j));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->v, 2u);
  EXPECT_EQ(t->uid, 42u);
  EXPECT_EQ(t->role, "musician");
  EXPECT_EQ(t->did, b64::enc(kDid));
  EXPECT_EQ(t->kl, 1u);
  EXPECT_EQ(t->head, 2u);
  EXPECT_EQ(t->inst, "inst-1");
  EXPECT_EQ(t->e2e, "required");
  EXPECT_TRUE(t->door);
  EXPECT_EQ(t->lock, std::vector<std::string>{"x"});
  EXPECT_EQ(t->iat, 1000u);
}

TEST(TicketVerify, OpeningFailuresPassThrough) {
  const std::string text = sign_json(signed_::kTicketLabel, ticket_json(), kOtherSeed);
  // Errors of open come back unchanged. The second text is properly signed and fails as JSON; the
  // third is one character over the limit and is refused before its missing dot is noticed.
  EXPECT_EQ(Ticket::verify(site_keys(), text).error(), kSiteSignature);
  EXPECT_EQ(Ticket::verify(site_keys(), sign_payload(signed_::kTicketLabel, "not json")).error(),
            E2eError::malformed("ticket json"));
  EXPECT_EQ(Ticket::verify(site_keys(), std::string(2049, 'A')).error(),
            E2eError::malformed("signed object too long"));
}

TEST(TicketBindsKey, Cases) {
  const auto device = ed25519::public_from_seed(kDeviceSeed);
  const auto other = ed25519::public_from_seed(kOtherSeed);
  Ticket t = Ticket::read(bytes(ticket_json().dump())).value();
  EXPECT_TRUE(t.binds_key(device));
  EXPECT_FALSE(t.binds_key(other));
  const std::string dev = t.dev;
  t.dev = dev + "A";  // 44 characters: 33 bytes
  EXPECT_FALSE(t.binds_key(device));
  t.dev = dev + "AAAA";  // 47 characters
  EXPECT_FALSE(t.binds_key(device));
  // 42 characters and a plus keep the right length of 43, so it is the alphabet that fails.
  // binds_key reads dev as strict base64url and treats a text it cannot decode as no match.
  t.dev = dev.substr(0, 42) + "+";
  EXPECT_FALSE(t.binds_key(device));
  t.dev = dev + "=";
  EXPECT_FALSE(t.binds_key(device));
  t.dev = "";
  EXPECT_FALSE(t.binds_key(device));
}

std::vector<uint64_t> uids(size_t n) {
  std::vector<uint64_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i + 1;
  return v;
}

TEST(StatementVerify, Cases) {
  const SiteKeys keys = site_keys();
  const E2eError kFields = E2eError::malformed("statement fields");
  const E2eError kJson = E2eError::malformed("statement json");
  const std::string fp = fingerprint(ed25519::public_from_seed(kDeviceSeed));
  struct Case {
    const char* name;
    Edit edit;
    std::optional<E2eError> error;
  };
  // members and revoked stop at 64 entries, while removed passes with 65. Entries of revoked are
  // not checked for form, so an x will do, but 65 real fingerprints of 43 characters come to 2795
  // characters before quotes and base64, and the text limit refuses them before they are counted.
  const Case kCases[] = {
      {"valid", [](ordered_json&) {}, std::nullopt},
      {"members_64", [](ordered_json& j) { j["members"] = uids(64); }, std::nullopt},
      {"members_65", [](ordered_json& j) { j["members"] = uids(65); }, kFields},
      {"revoked_64_short", [](ordered_json& j) { j["revoked"] = std::vector<std::string>(64, "x"); },
       std::nullopt},
      {"revoked_65_short", [](ordered_json& j) { j["revoked"] = std::vector<std::string>(65, "x"); }, kFields},
      {"revoked_65_fingerprints", [&](ordered_json& j) { j["revoked"] = std::vector<std::string>(65, fp); },
       E2eError::malformed("signed object too long")},
      {"removed_65",
       [](ordered_json& j) {
         ordered_json r = ordered_json::array();
         for (int i = 0; i < 65; ++i) r.push_back({{"uid", i}, {"ts", 5}});
         j["removed"] = r;
       },
       std::nullopt},
      {"version_2", [](ordered_json& j) { j["v"] = 2; }, kFields},
      {"sid_bad", [](ordered_json& j) { j["sid"] = "a b"; }, kFields},
      {"e2e_bad", [](ordered_json& j) { j["e2e"] = "optional"; }, kFields},
      {"broadcast_null", [](ordered_json& j) { j["broadcast"] = nullptr; }, std::nullopt},
      {"broadcast",
       [](ordered_json& j) {
         // A null broadcast, as in the case above, is accepted; an object has to be complete, and
         // the next one, with bid alone, is refused.
         j["broadcast"] = {{"bid", "b1"}, {"owner_uid", 7}, {"started_at", 9}};
       },
       std::nullopt},
      {"broadcast_missing_key",
       [](ordered_json& j) {
         j["broadcast"] = {{"bid", "b1"}};
       },
       kJson},
      {"removed_entry_bad",
       [](ordered_json& j) {
         // nlohmann reads these braces from the outside in as array, object and key with value:
         // one entry that has a uid and lacks ts.
         j["removed"] = {{{"uid", 1}}};
       },
       kJson},
      {"ts_fraction", [](ordered_json& j) { j["ts"] = 17.0; }, kJson},
      {"members_negative",
       [](ordered_json& j) {
         j["members"] = {1, -1};
       },
       kJson},
      {"ended_missing", [](ordered_json& j) { j.erase("ended"); }, kJson},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ordered_json j = statement_json();
    c.edit(j);
    const auto got = Statement::verify(keys, sign_json(signed_::kStatementLabel, j));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
    }
  }
}

TEST(StatementVerify, ReadsEveryField) {
  ordered_json j = statement_json();
  j["removed"] = {{{"uid", 5}, {"ts", 6}}};
  j["revoked"] = {"abc"};
  j["ended"] = true;
  j["broadcast"] = {{"bid", "b1"}, {"owner_uid", 7}, {"started_at", 9}};
  const auto s = Statement::verify(site_keys(), sign_json(signed_::kStatementLabel, j));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->ts, 2000u);
  EXPECT_EQ(s->members, (std::vector<uint64_t>{42, 43}));
  // 5 is the uid and 6 the ts; different numbers make a swap of the two fields visible.
  EXPECT_EQ(s->removed, (std::vector<signed_::Removed>{{5, 6}}));
  EXPECT_EQ(s->revoked, std::vector<std::string>{"abc"});
  EXPECT_TRUE(s->ended);
  EXPECT_EQ(s->broadcast, (signed_::Broadcast{"b1", 7, 9}));
  EXPECT_EQ(Statement::verify(site_keys(), sign_json(signed_::kTicketLabel, j)).error(), kSiteSignature);
}

TEST(StatementRemoves, Cases) {
  const Ticket ticket = Ticket::read(bytes(ticket_json().dump())).value();  // uid 42, iat 1000
  struct Case {
    const char* name;
    Edit edit;
    bool removes;
  };
  // A ticket is removed when three things hold: the same sid, a statement strictly later than the
  // ticket's iat, and one of ended, uid not in members, or dev in revoked. With iat 1000, an ended
  // session at ts 1000 leaves the ticket alone and at 1001 removes it.
  const Case kCases[] = {
      {"member_not_revoked", [](ordered_json&) {}, false},
      {"same_time_even_ended",
       [](ordered_json& j) {
         j["ts"] = 1000;
         j["ended"] = true;
       },
       false},
      {"one_second_later_ended",
       [](ordered_json& j) {
         j["ts"] = 1001;
         j["ended"] = true;
       },
       true},
      {"other_session_ended",
       [](ordered_json& j) {
         j["sid"] = "s-2";
         j["ended"] = true;
       },
       false},
      {"not_a_member", [](ordered_json& j) { j["members"] = {43}; }, true},
      {"not_a_member_but_older",
       [](ordered_json& j) {
         j["members"] = {43};
         j["ts"] = 999;
       },
       false},
      {"member_revoked",
       [](ordered_json& j) {
         // dev is compared as a whole string: it matches in second place behind x, while its first
         // 42 characters in the next case do not.
         j["revoked"] = {"x", ticket_json()["dev"].get<std::string>()};
       },
       true},
      {"revoked_prefix",
       [](ordered_json& j) { j["revoked"] = {ticket_json()["dev"].get<std::string>().substr(0, 42)}; }, false},
      {"removed_list_plays_no_part",
       [](ordered_json& j) {
         // uid 42 is still in members, and that list decides; this entry in removed does not take
         // the ticket away.
         j["removed"] = {{{"uid", 42}, {"ts", 1}}};
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ordered_json j = statement_json();
    c.edit(j);
    const auto s = Statement::read(bytes(j.dump()));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->removes(ticket), c.removes);
  }
}

TEST(RevokeVerify, Cases) {
  const SiteKeys keys = site_keys();
  const E2eError kFields = E2eError::malformed("keylog fields");
  const std::string label(signed_::kKeylogLabel);
  struct Case {
    const char* name;
    std::string text;
    std::optional<E2eError> error;
  };
  // Signs after the edit, so the cases it builds carry a good signature and fail, if at all, on
  // their contents.
  auto with = [&](const Edit& edit) {
    ordered_json j = revoke_json();
    edit(j);
    return sign_json(label, j);
  };
  // The payload may have 512 bytes. 513 blanks make 684 base64 characters, 771 with dot and
  // signature, well under the 1025 that are refused for text length, so it is the payload limit
  // that stops them; 512 blanks get through and fail as JSON. UINT64_MAX is a legal seq.
  const Case kCases[] = {
      {"valid", with([](ordered_json&) {}), std::nullopt},
      {"type_case", with([](ordered_json& j) { j["type"] = "Revoke"; }), kFields},
      {"version_2", with([](ordered_json& j) { j["v"] = 2; }), kFields},
      {"statement_label", sign_json(signed_::kStatementLabel, revoke_json()), kSiteSignature},
      {"payload_513_bytes", sign_payload(label, std::string(513, ' ')), kTooLong},
      {"payload_512_blanks", sign_payload(label, std::string(512, ' ')), E2eError::malformed("keylog json")},
      {"seq_max", with([](ordered_json& j) { j["seq"] = UINT64_MAX; }), std::nullopt},
      {"missing_at", with([](ordered_json& j) { j.erase("at"); }), E2eError::malformed("keylog json")},
      {"text_too_long", std::string(1025, 'A'), E2eError::malformed("signed object too long")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = Revoke::verify(keys, c.text);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      // The edits that pass touch neither uid nor dev, so these values hold for both accepted
      // cases.
      EXPECT_EQ(got->uid, 42u);
      EXPECT_EQ(got->dev, ticket_json()["dev"].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace qv_e2e
