/*
 * Checks how a signed update list is accepted or refused, along with the helpers for dates, file
 * names, downloaded files and keys. The list tests start from one valid JSON list, change parts of
 * it, sign the changed text with a fresh test key and pass it to check_at with a fixed version
 * floor and a set clock. Because the signature fits the changed text, a refusal there comes from
 * the content. Other tests keep the list and spoil the signature or leave out the key. Some rows
 * break two rules at once to pin which check comes first.
 */
#include "qv_update/manifest.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/b64.hpp"
#include "base/bytes.hpp"
#include "qv_update/signer.hpp"

namespace qv_update::manifest {
namespace {

using nlohmann::ordered_json;
using testing::SignOptions;
using testing::TestKey;
using version::Version;
using Kind = UpdateError::Kind;

// Has the form of a SHA-256 in hex, 64 digits, but is not the digest of the bytes used in
// VerifyFile, which relies on that for its mismatch.
const std::string kSha = std::string(64, 'a');
// The clock lies about two weeks before the expiry in base_list(), so tests that leave the date
// alone are not refused as expired.
constexpr int64_t kNow = 1'900'000'000;  // 2030-03-17T17:46:40Z
const Version kFloor{0, 4, 12};

// A list that passes as it stands. ordered_json keeps the keys in this order when dumped, and
// tests that splice text into the dump rely on it: the first "file" found belongs to app.mac. A
// null win reads as no entry for that platform.
ordered_json base_list() {
  return ordered_json{
      {"product", "quorvel-session"},
      {"version", "0.5.0"},
      {"published", "2030-01-01"},
      {"notes", "Faster start."},
      {"app",
       {{"mac", {{"file", "QuorvelSession-0.5.0.pkg"}, {"sha256", kSha}, {"size", 1000}}}, {"win", nullptr}}},
      {"plugin",
       {{"version", "1.2.0"},
        {"mac", {{"file", "QuorvelSession-Plugins-1.2.0.pkg"}, {"sha256", kSha}, {"size", 5}}}}},
      {"expires", "2030-04-01T00:00:00Z"},
      {"revoked", {"0.4.0"}},
  };
}

class UpdateList : public ::testing::Test {
 protected:
  // Signs exactly the bytes it is given, broken JSON included, so the signature check passes and
  // the reader gets to see them.
  std::expected<Checked, UpdateError> check_text(const std::string& list, const Version& floor = kFloor,
                                                 int64_t now = kNow) {
    return check_at(qv_base::as_bytes(list), testing::sign(key_, list), trusted_, floor, now);
  }
  std::expected<Checked, UpdateError> check_json(const ordered_json& list, const Version& floor = kFloor,
                                                 int64_t now = kNow) {
    return check_text(list.dump(), floor, now);
  }
  TestKey key_ = TestKey::make(true, "ssh:quorvel-update");
  // Built from key_, so it must stay declared after it: members are initialised in declaration
  // order. googletest makes a new fixture for each test, and with it a new key.
  std::optional<sshsig::PublicKey> trusted_ = *sshsig::PublicKey::from_blob(key_.blob());
};

// The floor splits three ways. Above it the list is accepted and newer holds the version; equal to
// it the list is accepted but newer is empty; below it the list is refused, as with 0.4.11 against
// 0.4.12.
TEST_F(UpdateList, NewerEqualAndOlderThanTheFloor) {
  const auto newer = check_json(base_list());
  ASSERT_TRUE(newer) << newer.error().text();
  EXPECT_EQ(newer->newer, (Version{0, 5, 0}));
  const Manifest& m = newer->manifest;
  EXPECT_EQ(m.notes, "Faster start.");
  ASSERT_TRUE(m.app.mac);
  EXPECT_EQ(m.app.mac->file, "QuorvelSession-0.5.0.pkg");
  EXPECT_EQ(m.app.mac->size, 1000u);
  EXPECT_FALSE(m.app.win);
  ASSERT_TRUE(m.plugin);
  EXPECT_EQ(m.plugin->version, "1.2.0");
  EXPECT_FALSE(m.plugin->win);
  EXPECT_EQ(m.revoked, std::vector<std::string>{"0.4.0"});

  const auto same = check_json(base_list(), Version{0, 5, 0});
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_FALSE(same->newer);

  auto older = base_list();
  older["version"] = "0.4.11";
  const auto refused = check_json(older);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::kNotNewer);
  EXPECT_EQ(refused.error().text(), "refused: 0.4.11 is not newer than 0.4.12");
}

// published, notes and revoked are left out, plugin is null and app is an empty object. The app
// key itself still has to be there, as missing_app in UnreadableJson shows.
TEST_F(UpdateList, OptionalPartsMayBeMissing) {
  const ordered_json minimal = {{"product", "quorvel-session"},      {"version", "0.5.0"},
                                {"app", ordered_json::object()},     {"plugin", nullptr},
                                {"expires", "2030-04-01T00:00:00Z"}, {"unknown", {1, 2}}};
  const auto got = check_json(minimal);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->manifest.plugin);
  EXPECT_FALSE(got->manifest.app.mac);
  EXPECT_TRUE(got->manifest.revoked.empty());
  EXPECT_TRUE(got->manifest.notes.empty());
}

TEST_F(UpdateList, NoKeyRefusesEverything) {
  // The same answer for a good list and for garbage shows that the missing key is reported ahead
  // of problems in the list or the signature.
  for (const std::string& list : {base_list().dump(), std::string("garbage")}) {
    const auto got = check_at(qv_base::as_bytes(list), "not a signature", std::nullopt, kFloor, kNow);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::kNotConfigured);
    EXPECT_EQ(got.error().text(), "updates are not configured in this build");
  }
}

// The reported name tells what failed. The stranger's signature fits the list but comes from a key
// that is not trusted_, so it gives WrongKey; the right key over other bytes gives BadSignature.
TEST_F(UpdateList, SignatureRefusals) {
  const std::string list = base_list().dump();
  const TestKey stranger = TestKey::make(true, "ssh:quorvel-update");
  SignOptions pack_ns;
  pack_ns.namespace_name = "quorvel-pack";
  struct Case {
    const char* name;
    std::string signature;
    std::string want;
  };
  const Case kCases[] = {
      {"stranger", testing::sign(stranger, list), "update signature invalid: WrongKey"},
      {"pack_namespace", testing::sign(key_, list, pack_ns), "update signature invalid: Namespace"},
      {"other_bytes", testing::sign(key_, list + " "), "update signature invalid: BadSignature"},
      {"not_armored", "hello", "update signature invalid: Armor"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = check_at(qv_base::as_bytes(list), c.signature, trusted_, kFloor, kNow);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::kSignature);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Any change of one byte of the list or of the signature is refused.
TEST_F(UpdateList, EveryTamperedByteRefused) {
  const std::string list = base_list().dump();
  const std::string sig = testing::sign(key_, list);
  // Shows that the untouched pair passes, so the refusals below come from the changed byte.
  ASSERT_TRUE(check_at(qv_base::as_bytes(list), sig, trusted_, kFloor, kNow));
  for (size_t i = 0; i < list.size(); ++i) {
    std::string bad = list;
    // Flipping 0x20 turns a letter into its other case, and a quote (0x22) into 0x02, which breaks
    // the JSON. The kind must be kSignature even then, so a broken signature has to be reported
    // before broken text.
    bad[i] = char(bad[i] ^ 0x20);
    const auto got = check_at(qv_base::as_bytes(bad), sig, trusted_, kFloor, kNow);
    ASSERT_FALSE(got) << i;
    EXPECT_EQ(got.error().kind, Kind::kSignature) << i;
  }
  // The decoded signature is changed and then armored again, so the flip reaches the fields inside
  // and not just the outer text form.
  const testing::Bytes blob = testing::sign_blob(key_, list);
  for (size_t i = 0; i < blob.size(); ++i) {
    testing::Bytes bad = blob;
    bad[i] ^= 0x01;
    const auto got = check_at(qv_base::as_bytes(list), testing::armor(bad), trusted_, kFloor, kNow);
    ASSERT_FALSE(got) << i;
    EXPECT_EQ(got.error().kind, Kind::kSignature) << i;
  }
}

// The signature is valid in each row, so the text names the content rule that failed. For a file
// entry the message ends with the file name even when the size or digest is at fault, and an empty
// name leaves nothing after the last space.
TEST_F(UpdateList, ContentRefusals) {
  struct Case {
    const char* name;
    std::string list;
    std::string want;  // the whole refusal text
  };
  // Each call starts from a fresh base_list(), so no row sees another row's change.
  const auto with = [](auto tweak) {
    ordered_json j = base_list();
    tweak(j);
    return j.dump();
  };
  // Builds n entries, 0.0.0 to 0.0.(n-1). With bad_last the last one becomes 1.0, which lacks the
  // third part of a version; that needs n of at least 1, since an empty array has no last element.
  const auto revoked = [&](size_t n, bool bad_last) {
    return with([&](ordered_json& j) {
      j["revoked"] = ordered_json::array();
      for (size_t i = 0; i < n; ++i) j["revoked"].push_back("0.0." + std::to_string(i));
      if (bad_last) j["revoked"].back() = "1.0";
    });
  };
  const std::string inv = "update manifest invalid: ";
  // In size_above_2g the value is 2^31 + 1 = 2,147,483,649, worked out in 64 bits because it does
  // not fit a 32-bit int.
  const Case kCases[] = {
      {"wrong_product", with([](auto& j) { j["product"] = "other-app"; }), inv + "wrong product"},
      {"bad_version", with([](auto& j) { j["version"] = "0.5"; }), inv + "version"},
      {"file_leading_dot", with([](auto& j) { j["app"]["mac"]["file"] = ".hidden.pkg"; }),
       inv + "file entry .hidden.pkg"},
      {"file_space", with([](auto& j) { j["app"]["mac"]["file"] = "a b.pkg"; }), inv + "file entry a b.pkg"},
      {"file_slash", with([](auto& j) { j["app"]["mac"]["file"] = "../x.pkg"; }), inv + "file entry ../x.pkg"},
      {"file_121_bytes", with([](auto& j) { j["app"]["mac"]["file"] = std::string(121, 'a'); }),
       inv + "file entry " + std::string(121, 'a')},
      {"file_empty", with([](auto& j) { j["app"]["mac"]["file"] = ""; }), inv + "file entry "},
      {"size_zero", with([](auto& j) { j["app"]["mac"]["size"] = 0; }),
       inv + "file entry QuorvelSession-0.5.0.pkg"},
      {"size_above_2g", with([](auto& j) { j["app"]["mac"]["size"] = (uint64_t(1) << 31) + 1; }),
       inv + "file entry QuorvelSession-0.5.0.pkg"},
      {"sha_63", with([](auto& j) { j["app"]["mac"]["sha256"] = std::string(63, 'a'); }),
       inv + "file entry QuorvelSession-0.5.0.pkg"},
      {"sha_not_hex", with([](auto& j) { j["app"]["mac"]["sha256"] = std::string(64, 'g'); }),
       inv + "file entry QuorvelSession-0.5.0.pkg"},
      {"win_checked_before_plugin", with([](auto& j) {
         // Both entries are bad and the message names the win file, so app files are checked
         // before plugin files.
         j["app"]["win"] = {{"file", "w in.exe"}, {"sha256", kSha}, {"size", 1}};
         j["plugin"]["mac"]["file"] = "p lug.pkg";
       }),
       inv + "file entry w in.exe"},
      {"plugin_file", with([](auto& j) { j["plugin"]["mac"]["size"] = 0; }),
       inv + "file entry QuorvelSession-Plugins-1.2.0.pkg"},
      {"plugin_version", with([](auto& j) { j["plugin"]["version"] = "1.2"; }), inv + "plugin version"},
      {"revoked_257", revoked(257, false), inv + "revoked"},
      {"revoked_not_version", revoked(3, true), inv + "revoked"},
      {"revoked_before_expiry", with([](auto& j) {
         // parse_utc refuses an empty date too, yet the answer is about revoked, which puts that
         // check first.
         j["revoked"] = {"x"};
         j["expires"] = "";
       }),
       inv + "revoked"},
      {"expires_date_only", with([](auto& j) { j["expires"] = "2030-01-01"; }), inv + "expires"},
      {"expires_missing", with([](auto& j) { j.erase("expires"); }),
       "the update list has no expiry date (outdated format) - could not verify that you have "
       "the latest version"},
      {"offered_revoked", with([](auto& j) {
         j["revoked"] = {"0.4.0", "0.5.0"};
       }),
       inv + "the offered version is revoked"},
      {"revoked_beats_not_newer", with([](auto& j) {
         // 0.1.0 is also below the floor 0.4.12, so the revoked answer has to win over the one for
         // an old version.
         j["version"] = "0.1.0";
         j["revoked"] = {"0.1.0"};
       }),
       inv + "the offered version is revoked"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = check_text(c.list);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
  // 256 entries are allowed.
  EXPECT_TRUE(check_text(revoked(256, false)));
}

// These lists are properly signed but cannot be read as a Manifest: broken text, wrong types,
// missing or repeated keys. The kind and the common prefix are compared, so the rest of the
// message may vary.
TEST_F(UpdateList, UnreadableJson) {
  const std::string good = base_list().dump();
  struct Case {
    const char* name;
    std::string list;
  };
  // good.substr(1) drops the opening brace so that new members can be spliced in front. In
  // version_twice both values are 0.5.0, so repetition alone is enough to refuse.
  const Case kCases[] = {
      {"not_json", "{\"product\":"},
      {"trailing_text", good + " x"},
      {"two_objects", good + good},
      {"byte_order_mark", "\xEF\xBB\xBF" + good},
      {"array", "[1]"},
      {"missing_app",
       [] {
         auto j = base_list();
         j.erase("app");
         return j.dump();
       }()},
      {"size_as_text",
       [] {
         auto j = base_list();
         // A number in quotes is not converted, although its value would be fine.
         j["app"]["mac"]["size"] = "1000";
         return j.dump();
       }()},
      {"size_negative",
       [] {
         auto j = base_list();
         j["app"]["mac"]["size"] = -1;
         return j.dump();
       }()},
      {"size_fraction",
       [] {
         auto j = base_list();
         j["app"]["mac"]["size"] = 1.5;
         return j.dump();
       }()},
      {"notes_null",
       [] {
         auto j = base_list();
         // null is refused here though a missing notes key is accepted; for plugin and win null is
         // allowed.
         j["notes"] = nullptr;
         return j.dump();
       }()},
      {"revoked_number",
       [] {
         auto j = base_list();
         // The braces make an array holding one number, so the container is right and the element
         // type is wrong.
         j["revoked"] = {1};
         return j.dump();
       }()},
      {"version_twice", "{\"version\":\"0.5.0\"," + good.substr(1)},
      {"nested_key_twice",
       [] {
         // Edited as text because a JSON object built in memory holds a key once. The search
         // string has no blanks, as dump() without an indent writes none.
         std::string s = base_list().dump();
         const std::string from = "\"file\":\"QuorvelSession-0.5.0.pkg\"";
         s.replace(s.find(from), from.size(), from + ",\"file\":\"x.pkg\"");
         return s;
       }()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = check_text(c.list);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::kInvalid) << got.error().text();
    EXPECT_TRUE(got.error().text().starts_with("update manifest invalid: "));
  }
  // Trailing white space is fine, and so is an unlisted key given twice.
  EXPECT_TRUE(check_text(" \n" + good + "\r\n\t"));
  EXPECT_TRUE(check_text("{\"x\":1,\"x\":2," + good.substr(1)));
  // No key is reserved by the reader: one spelled "\u0000dup" is an unlisted key like any
  // other, at any level.
  EXPECT_TRUE(check_text("{\"\\u0000dup\":[\"version\"]," + good.substr(1)));
  std::string nested = good;
  // Lands inside app.mac. The doubled backslash puts a JSON escape into the text and not a raw
  // zero byte.
  nested.insert(nested.find("\"file\""), "\"\\u0000dup\":[\"file\"],");
  EXPECT_TRUE(check_text(nested));
}

TEST_F(UpdateList, ExpiryHasOneDayOfGrace) {
  auto list = base_list();
  list["expires"] = "2030-01-01T12:00:00Z";
  const int64_t expires = *parse_utc("2030-01-01T12:00:00Z");
  // The limit itself still passes: 1,893,499,200 + 86,400 = 1,893,585,600 is accepted, and one
  // second more is refused.
  EXPECT_TRUE(check_json(list, kFloor, expires + 86'400));
  const auto late = check_json(list, kFloor, expires + 86'401);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, Kind::kExpired);
  EXPECT_EQ(late.error().text(),
            "the update list expired on 2030-01-01T12:00:00Z - could not verify that you have "
            "the latest version");
}

// A day up to 31 is accepted even in February and carries over: 2023-02 has 28 days, so day 31
// becomes 3 March. Second 60 rolls into the next minute in the same way. Other values out of
// range, times before 1970, fractions, a lower-case z or a sign in place of a digit give no value.
TEST(ParseUtc, Table) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case kCases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2030-01-01T12:00:00Z", 1'893'499'200},
      {"2000-02-29T00:00:00Z", 951'782'400},
      {"2023-02-31T00:00:00Z", 1'677'801'600},  // = 2023-03-03
      {"2024-02-31T00:00:00Z", 1'709'337'600},  // = 2024-03-02
      {"2030-01-01T23:59:60Z", 1'893'542'400},  // = 2030-01-02T00:00:00Z
      {"9999-12-31T23:59:59Z", 253'402'300'799},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2030-13-01T00:00:00Z", std::nullopt},
      {"2030-00-01T00:00:00Z", std::nullopt},
      {"2030-01-00T00:00:00Z", std::nullopt},
      {"2030-01-32T00:00:00Z", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"2030-01-01T00:60:00Z", std::nullopt},
      {"2030-01-01T00:00:61Z", std::nullopt},
      {"2030-01-01T00:00:00", std::nullopt},
      {"2030-01-01 00:00:00Z", std::nullopt},
      {"2030-01-01T00:00:00z", std::nullopt},
      {"2030-01-01T00:00:00.0Z", std::nullopt},
      {"2030-0+-01T00:00:00Z", std::nullopt},
      {"+030-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_utc(c.text), c.want);
  }
}

// The kind decides which field is printed: kMismatch shows reason, while kSignature shows the
// nested signature error with its detail in quotes.
TEST(UpdateErrorText, Forms) {
  EXPECT_EQ((UpdateError{.kind = Kind::kMismatch, .reason = "sha256"}).text(),
            "downloaded file does not match: sha256");
  EXPECT_EQ((UpdateError{.kind = Kind::kSignature,
                         .signature = sshsig::SigError{sshsig::SigError::Kind::kFormat, "magic"}})
                .text(),
            "update signature invalid: Format(\"magic\")");
}

// Entries are compared as versions, not as text. Outer blanks are ignored, 1.1.0 does not match
// 1.10.0, and junk does not match even the same word in the list, because it is not a version.
TEST(IsRevoked, ComparesVersions) {
  Manifest m;
  m.revoked = {"0.4.0", "junk", "1.10.0"};
  EXPECT_TRUE(m.is_revoked("0.4.0"));
  EXPECT_TRUE(m.is_revoked(" 1.10.0 "));
  EXPECT_FALSE(m.is_revoked("1.1.0"));
  EXPECT_FALSE(m.is_revoked("junk"));
}

TEST(VerifyFile, SizeDigestThenSignature) {
  const TestKey key = TestKey::make(true);
  const sshsig::PublicKey trusted = *sshsig::PublicKey::from_blob(key.blob());
  const std::string bytes = "installer bytes";
  // Size and signature are right here, so the digest is the one thing that can fail.
  const auto wrong =
      verify_file(qv_base::as_bytes(bytes), FileRef{"f", kSha, bytes.size()}, testing::sign(key, bytes), trusted);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "downloaded file does not match: sha256");

  // The real digest, written in upper case, matches.
  const auto digest_of = [](const std::string& s) {
    // A SHA-256 digest is 32 bytes, so the array fits it exactly; n receives the length and is not
    // used.
    std::array<uint8_t, 32> d{};
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
    return qv_base::hex(d);
  };
  std::string upper = digest_of(bytes);
  // toupper needs a value in the unsigned char range, hence the cast.
  for (char& c : upper) c = char(std::toupper(uint8_t(c)));
  const FileRef ref{"f", upper, bytes.size()};
  EXPECT_TRUE(verify_file(qv_base::as_bytes(bytes), ref, testing::sign(key, bytes), trusted));

  // The extra byte spoils size, digest and signature together, and the size is reported first: 16
  // bytes received against 15 in ref.
  const auto size = verify_file(qv_base::as_bytes(bytes + "!"), ref, testing::sign(key, bytes), trusted);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().text(), "downloaded file does not match: size 16 != 15");

  SignOptions pack_ns;
  pack_ns.namespace_name = "quorvel-pack";
  // Size and digest now match, so the check gets as far as the signature and its namespace.
  const auto ns = verify_file(qv_base::as_bytes(bytes), ref, testing::sign(key, bytes, pack_ns), trusted);
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().text(), "update signature invalid: Namespace");
  // The right digest plus one more character must fail, so a match on the first 64 characters is
  // not enough.
  const FileRef longer{"f", upper + "0", bytes.size()};
  EXPECT_FALSE(verify_file(qv_base::as_bytes(bytes), longer, testing::sign(key, bytes), trusted));
}

// .pkg and .deb names go without the Setup part and .exe names need it. The version has three
// parts, with no leading zeros or blanks. Case counts, and a folder prefix is refused.
TEST(InstallerName, Table) {
  struct Case {
    const char* name;
    bool ok;
  };
  const Case kCases[] = {
      {"QuorvelSession-0.5.0.pkg", true},     {"QuorvelSession-Setup-0.5.0.exe", true},
      {"QuorvelSession-10.20.30.pkg", true},  {"QuorvelSession-0.5.0.deb", true},
      {"QuorvelSession-0.5.deb", false},      {"QuorvelSession-Setup-0.5.0.deb", false},
      {"QuorvelSession-0.5.pkg", false},      {"QuorvelSession-Setup-0.5.0.pkg", false},
      {"QuorvelSession_0.5.0.pkg", false},    {"QuorvelSession-0.5.0.exe", false},
      {"QuorvelSession-00.5.0.pkg", false},   {"QuorvelSession-0.5.0.pkg.pkg", false},
      {"QuorvelSession-.pkg", false},         {"QuorvelSession-Setup-.exe", false},
      {"QuorvelSession- 0.5.0.pkg", false},   {"quorvelsession-0.5.0.pkg", false},
      {"../QuorvelSession-0.5.0.pkg", false}, {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_installer_name(c.name), c.ok);
  }
}

// No size or digest is passed here, so the signature alone vouches for the bytes. The error is a
// ready text, and its words for a missing key differ from those of check_at.
TEST(VerifyInstaller, Texts) {
  const TestKey key = TestKey::make(true);
  const auto trusted = sshsig::PublicKey::from_blob(key.blob());
  const std::string bytes = "pkg";
  EXPECT_TRUE(verify_installer(qv_base::as_bytes(bytes), testing::sign(key, bytes), *trusted));
  EXPECT_EQ(verify_installer(qv_base::as_bytes(bytes), testing::sign(key, bytes), std::nullopt).error(),
            "updates are not set up in this build");
  EXPECT_EQ(verify_installer(qv_base::as_bytes(bytes + "x"), testing::sign(key, bytes), *trusted).error(),
            "installer signature: BadSignature");
}

TEST(TrustedKey, OnlySecurityKeyTexts) {
  const TestKey sk = TestKey::make(true);
  const TestKey plain = TestKey::make(false);
  EXPECT_FALSE(security_key_from_text(""));
  // U+3000 is the ideographic space, so blank text beyond ASCII also counts as no key.
  EXPECT_FALSE(security_key_from_text(" \n\u3000"));
  // The type name is right, but AAAA decodes to three zero bytes, which do not form a key.
  EXPECT_FALSE(security_key_from_text("sk-ssh-ed25519@openssh.com AAAA"));
  EXPECT_FALSE(security_key_from_text(plain.openssh()));
  // Blanks around the line are trimmed, and the comment after the key may itself contain a space.
  const auto got = security_key_from_text(" " + sk.openssh("release key") + "\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->blob, sk.blob());
  // The built-in key, when a build sets one, must be usable; this build's may be empty.
  if (const auto built_in = trusted_key()) {
    EXPECT_EQ(built_in->key_type, sshsig::kKeyTypeSkEd25519);
  }
}

}  // namespace
}  // namespace qv_update::manifest
