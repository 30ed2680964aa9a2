// Session, user, invitation and member records: strict and lenient reading, cleaning,
// and the shared field rules (handles, avatars, invitation links, ids).

#include "qv_engine/signin/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "qv_engine/net/policy.hpp"

namespace qv_engine::signin {
namespace {

// Held as a std::string so that the tables below can build links from it with plain +.
const std::string D(policy::SERVICE_DOMAIN);
// Twenty-two characters that include both "-" and "_", so each link or record accepted with it
// also shows that those two are legal in an id.
const std::string kSid = "abcdefghijABCDEFGHIJ-_";

// Builds a new object on each call, so a test can erase or overwrite keys without leaking the
// change into its next case.
Json base_session() { return Json{{"sid", kSid}, {"title", "Jam"}, {"role", "owner"}}; }

// Each case spoils one key of a good record and expects the whole read to fail. Checking the
// reported key as well stops a case from passing because some other field was refused.
TEST(ReadSession, StrictFailures) {
  struct Case {
    const char* name;
    const char* key;
    Json value;  // null with erase: the key is removed
    bool erase;
  };
  // The two large numbers sit one past an integer limit: 4294967296 is one more than 32 unsigned
  // bits hold, and 9223372036854775808 one more than a signed 64-bit uid holds. The next test
  // reads 4294967295 successfully, which fixes the members limit from both sides. A null status
  // fails here, while a null owner is accepted there as no owner.
  const Case kCases[] = {
      {"no_title", "title", nullptr, true},
      {"no_sid", "sid", nullptr, true},
      {"title_number", "title", 5, false},
      {"members_negative", "members", -1, false},
      {"members_fraction", "members", 2.5, false},
      {"members_string", "members", "3", false},
      {"members_2_pow_32", "members", 4294967296ULL, false},
      {"live_string", "live", "true", false},
      {"status_null", "status", nullptr, false},
      {"invite_url_number", "invite_url", 3, false},
      {"owner_avatar_null", "owner", Json{{"name", "A"}, {"handle", "a"}, {"avatar", nullptr}}, false},
      {"owner_without_name", "owner", Json{{"handle", "a"}}, false},
      {"owner_uid_too_big", "owner", Json{{"name", "A"}, {"handle", "a"}, {"uid", 9223372036854775808ULL}}, false},
      {"owner_string", "owner", "ada", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json v = base_session();
    if (c.erase) v.erase(c.key);
    else v[c.key] = c.value;
    const auto got = read_session(v);
    ASSERT_FALSE(got);
    // rfind with position 0 can match only at the start, so this is a prefix test. It lets an
    // owner case report either "owner" or a longer key that begins with it.
    EXPECT_EQ(got.error().key.rfind(c.key, 0), 0u) << got.error().text();
  }
  EXPECT_FALSE(read_session(Json::array()));
}

// Cleaning has two stages, and the expectations are split around sanitize() to show which stage
// does what. Reading caps the numbers loosely, and sanitize() then applies the tighter limits and
// the text rules.
TEST(ReadSession, LenientFieldsAndSanitize) {
  Json v = base_session();
  v["owner"] = nullptr;
  v["members"] = 4294967295ULL;
  // Reading lowers 100000 to 10000, then sanitize() lowers that to 720.
  v["duration_min"] = 100000;
  v["starts_at"] = "2026-03-01T18:00:00+01:00";
  v["relay_epoch"] = 5000000;
  v["status"] = "Upcoming";
  // A value that is not a boolean reads as false here, whereas the same kind of mistake in "live"
  // fails the read.
  v["open_door"] = "yes";
  // The tab goes before the cut to 120 characters: "AB" plus 118 t's. Cutting first would leave
  // 117 t's, so the expected title fixes the order of the two steps.
  v["title"] = std::string("A\tB") + std::string(200, 't');
  auto s = read_session(v);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE(s->owner);
  EXPECT_EQ(s->members, 4294967295u);
  EXPECT_EQ(s->duration_min, 10000u);
  EXPECT_EQ(s->relay_epoch, 1000000u);
  EXPECT_FALSE(s->open_door);
  s->sanitize();
  EXPECT_EQ(s->duration_min, 720u);
  // An unaccepted status is emptied and the record survives.
  EXPECT_EQ(s->status, "");
  EXPECT_EQ(s->title, "AB" + std::string(118, 't'));
  EXPECT_EQ(s->starts_at, "2026-03-01T18:00:00+01:00");
  EXPECT_EQ(s->files, "");
}

TEST(ReadSession, ScheduleCleaning) {
  struct Case {
    const char* name;
    Json duration, starts_at;
    uint32_t duration_out;
    std::string starts_out;
  };
  // The dependency runs one way. A bad duration becomes 0 and leaves the start time alone, but a
  // bad start time is emptied and takes a good duration of 60 down to 0 with it.
  const Case kCases[] = {
      {"negative", -5, "2026-03-01T18:00:00Z", 0, "2026-03-01T18:00:00Z"},
      {"string", "60", "2026-03-01T18:00:00Z", 0, "2026-03-01T18:00:00Z"},
      {"blank_instead_of_T", 60, "2026-03-01 18:00:00Z", 0, ""},
      {"starts_not_string", 60, 20260301, 0, ""},
      {"kept", 90, "2026-03-01T18:00:00Z", 90, "2026-03-01T18:00:00Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json v = base_session();
    v["duration_min"] = c.duration;
    v["starts_at"] = c.starts_at;
    auto s = read_session(v);
    ASSERT_TRUE(s);
    s->sanitize();
    EXPECT_EQ(s->duration_min, c.duration_out);
    EXPECT_EQ(s->starts_at, c.starts_out);
  }
}

// One record shape is cleaned under three combinations of open_door and stranger, since these
// decide whether permissions and the invitation link survive.
TEST(ReadSession, OpenRooms) {
  const std::string url = "https://" + D + "/session/join/" + kSid + "/key";
  Json v = base_session();
  v["open_door"] = true;
  v["stranger"] = true;
  v["invite_url"] = url;
  v["files"] = "everything";
  auto s = read_session(v);
  ASSERT_TRUE(s);
  s->sanitize();
  ASSERT_TRUE(s->allowed);
  // No "allowed" was sent, so these permissions come from sanitize(): the first three flags are
  // granted, while screen and control stay off. The link is dropped although it is well formed;
  // the same url is kept below when the session is not open.
  EXPECT_EQ(*s->allowed, (Allowed{true, true, true, false, false}));
  EXPECT_FALSE(s->invite_url);
  EXPECT_EQ(s->files, "audio_midi");

  // Not open: the service's permissions, stranger and ready are dropped.
  v = base_session();
  v["allowed"] = Json{{"mic", true}};
  v["stranger"] = true;
  v["ready"] = true;
  v["invite_url"] = url;
  s = read_session(v);
  ASSERT_TRUE(s);
  s->sanitize();
  EXPECT_FALSE(s->allowed);
  EXPECT_FALSE(s->stranger);
  EXPECT_FALSE(s->ready);
  EXPECT_EQ(s->invite_url, url);

  // Open, member: "allowed" as sent, a bad link removed.
  v = base_session();
  v["open_door"] = true;
  // The number 1 is not the boolean true, so mic stays off and screen alone is granted.
  v["allowed"] = Json{{"mic", 1}, {"screen", true}};
  v["invite_url"] = "https://evil.example/session/join/" + kSid + "/key";
  s = read_session(v);
  ASSERT_TRUE(s);
  s->sanitize();
  EXPECT_EQ(*s->allowed, (Allowed{false, false, false, true, false}));
  EXPECT_FALSE(s->invite_url);
}

TEST(ReadSession, OwnerAndRoleCleanedForPages) {
  Json v = base_session();
  // The escape byte is removed but the printable "[31m" after it stays: control characters are
  // dropped one by one, and whole terminal sequences are not recognised.
  v["role"] = "owner\x1b[31m";
  v["owner"] =
      Json{{"uid", 7}, {"name", "Bad\nName"}, {"handle", "h\x07"}, {"avatar", "https://evil.example/x.png"}};
  auto s = read_session(v);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->owner->name, "Bad\nName");  // strict reading keeps the text as sent
  s->sanitize();
  EXPECT_EQ(s->role, "owner[31m");
  EXPECT_EQ(s->owner->name, "BadName");
  EXPECT_EQ(s->owner->handle, "h");
  EXPECT_EQ(s->owner->avatar, "");
  EXPECT_EQ(s->owner->uid, 7);
}

// An empty object gives a value with every flag off, which differs from the no-value result for an
// array or null. The last case also pins the order of the aggregate: daw_audio is first and
// control is last.
TEST(Allowed, FromValue) {
  EXPECT_EQ(Allowed::from_value(Json::object()), (Allowed{}));
  EXPECT_FALSE(Allowed::from_value(Json::array({true})));
  EXPECT_FALSE(Allowed::from_value(nullptr));
  EXPECT_EQ(Allowed::from_value(Json{{"daw_audio", true}, {"mic", "true"}, {"control", true}}),
            (Allowed{true, false, false, false, true}));
}

// The boolean true in "live" is what makes a record exist at all; false, 1 or a missing key gives
// no value. Faults in the other fields only empty those fields.
TEST(BroadcastInfo, FromValue) {
  EXPECT_FALSE(BroadcastInfo::from_value(Json{{"live", false}}));
  EXPECT_FALSE(BroadcastInfo::from_value(Json{{"live", 1}}));
  EXPECT_FALSE(BroadcastInfo::from_value(Json::object()));
  EXPECT_EQ(BroadcastInfo::from_value(Json{{"live", true}}), (BroadcastInfo{"", "", true, false}));
  // The blank and the dot are dropped from the id before it is cut to 40 characters, leaving "abc"
  // and 37 x's.
  const auto b = BroadcastInfo::from_value(Json{{"live", true},
                                                {"id", "a b.c" + std::string(50, 'x')},
                                                {"page", true},
                                                {"started_at", "2026-03-01T18:00:00+01:00"}});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, "abc" + std::string(37, 'x'));
  EXPECT_TRUE(b->page);
  EXPECT_EQ(b->started_at, "2026-03-01T18:00:00+01:00");
  EXPECT_EQ(BroadcastInfo::from_value(Json{{"live", true}, {"started_at", "2026-03-01 18:00:00"}})->started_at,
            "");
  EXPECT_EQ(BroadcastInfo::from_value(Json{{"live", true}, {"started_at", "2026-03-01T18"}})->started_at, "");
}

TEST(CleanHandle, Table) {
  // Blanks around the handle, including the two-byte no-break space, and repeated leading "@" are
  // stripped, and letters are lowered. Anything else that does not fit refuses the whole handle:
  // 41 characters give no value instead of a cut to 40.
  const std::pair<std::string, std::optional<std::string>> kCases[] = {
      {" \xC2\xA0@@Ada.Lovelace-1 \t", "ada.lovelace-1"},
      {"a b", std::nullopt},
      {"\xC3\xA9mile", std::nullopt},
      {"a+b", std::nullopt},
      {"@", std::nullopt},
      {"   ", std::nullopt},
      {std::string(40, 'a'), std::string(40, 'a')},
      {std::string(41, 'a'), std::nullopt},
  };
  for (const auto& [in, out] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(clean_handle(in), out);
  }
}

TEST(AvatarPath, Table) {
  const std::string site = "https://" + D + "/";
  // The length limit counts from after the site's slash: "media/" is 6 characters, so 294 more
  // make 300 and pass, and 295 fail. The last case begins with the right domain but continues into
  // another host, so a bare prefix match on the domain would wrongly accept it. "%20" is returned
  // as written, not decoded.
  const std::pair<std::string, std::optional<std::string>> kCases[] = {
      {site + "media/a/b_c-d.e~f%20.png", "/media/a/b_c-d.e~f%20.png"},
      {"https://other.example/media/a.png", std::nullopt},
      {"http://" + D + "/media/a.png", std::nullopt},
      {site + "static/a.png", std::nullopt},
      {site + "media/../a.png", std::nullopt},
      {site + "media//a.png", std::nullopt},
      {site + "media/a b.png", std::nullopt},
      {site + "media/a?x=1", std::nullopt},
      {site + "media/" + std::string(294, 'a'), "/media/" + std::string(294, 'a')},
      {site + "media/" + std::string(295, 'a'), std::nullopt},
      {"https://" + D + ".evil.example/media/a.png", std::nullopt},
  };
  for (const auto& [in, out] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(avatar_path(in), out);
  }
}

TEST(ValidInviteUrl, Table) {
  const std::string prefix = "https://" + D + "/session/join/";
  // The key takes 1 to 64 letters, digits, "-" or "_". Slashes after it are tolerated, even two,
  // but a further path segment is not, and a slash with no key before it does not count as one.
  const std::pair<std::string, bool> kCases[] = {
      {prefix + kSid + "/" + std::string(64, 'k') + "/", true},
      {prefix + kSid + "/k-_9//", true},
      {prefix + kSid + "/" + std::string(65, 'k'), false},
      {prefix + kSid + "/key/more", false},
      {prefix + kSid, false},
      {prefix + kSid + "/", false},
      {"http://" + D + "/session/join/" + kSid + "/key", false},
      {"https://other.example/session/join/" + kSid + "/key", false},
      {prefix + "short/key", false},
      {prefix + kSid + "/k.y", false},
  };
  for (const auto& [in, ok] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(valid_invite_url(in), ok);
  }
}

// The handle is the one field shown to be essential. With a good handle, a missing name falls back
// to the cleaned handle, and a bad uid or avatar becomes 0 or empty. The avatar keeps its full
// URL, unlike the path that avatar_path returns.
TEST(ParseUser, Lenient) {
  auto u = parse_user(Json{{"handle", "@Ada"}, {"uid", 3}, {"avatar", "https://" + D + "/media/a.png"}});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->handle, "ada");
  EXPECT_EQ(u->name, "ada");
  EXPECT_EQ(u->uid, 3);
  EXPECT_EQ(u->avatar, "https://" + D + "/media/a.png");

  // The control byte goes first, then the name is cut to 80 characters: "B" and 79 b's.
  u = parse_user(Json{{"handle", "bob"},
                      {"name", std::string("B\x01") + std::string(100, 'b')},
                      {"uid", 2.5},
                      {"avatar", "https://evil.example/media/a.png"}});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->name, "B" + std::string(79, 'b'));
  EXPECT_EQ(u->uid, 0);
  EXPECT_EQ(u->avatar, "");

  EXPECT_FALSE(parse_user(Json{{"handle", "a b"}, {"name", "Fine"}}));
  EXPECT_FALSE(parse_user(Json{{"name", "No handle"}}));
  EXPECT_FALSE(parse_user("ada"));
}

TEST(ParseInvite, Cases) {
  const Json owner{{"handle", "own"}, {"name", "Owner"}};
  Json v{{"sid", kSid}, {"owner", owner}};
  auto inv = parse_invite(v);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->from.handle, "own");  // no usable "from": the owner invited
  EXPECT_EQ(inv->owner.name, "Owner");
  EXPECT_EQ(inv->role, "musician");
  EXPECT_EQ(inv->title, "A session");
  EXPECT_TRUE(inv->live);

  // Nearly every field is wrong in some way, yet the invitation is kept. With a bad "from" and no
  // owner to fall back on, the sender is a default User. The strings in "live" and "ended" are not
  // booleans, so live stays at its default of true and the invitation does not count as ended.
  v = Json{{"sid", kSid},
           {"from", {{"handle", "bad handle"}}},
           {"role", "Owner"},
           {"members", 500},
           {"duration_min", 900},
           {"status", "now"},
           {"invited_at", "2026-01-01 10:00"},
           {"expires_at", "2026-01-02T10:00:00Z"},
           {"live", "no"},
           {"ended", "true"}};
  inv = parse_invite(v);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->from, User{});
  EXPECT_EQ(inv->role, "musician");
  EXPECT_EQ(inv->members, 100u);
  EXPECT_EQ(inv->duration_min, 720u);
  EXPECT_EQ(inv->status, "now");
  // This field is filtered by character, not checked as a timestamp: the blank is dropped and the
  // rest closes up.
  EXPECT_EQ(inv->invited_at, "2026-01-0110:00");
  EXPECT_EQ(inv->expires_at, "2026-01-02T10:00:00Z");
  EXPECT_TRUE(inv->live);

  // Either sign of an ended session, the boolean or the status text, discards the invitation, as
  // does an id that is too short or not a string.
  EXPECT_FALSE(parse_invite(Json{{"sid", kSid}, {"ended", true}}));
  EXPECT_FALSE(parse_invite(Json{{"sid", kSid}, {"status", "ended"}}));
  EXPECT_FALSE(parse_invite(Json{{"sid", "short"}}));
  EXPECT_FALSE(parse_invite(Json{{"sid", 5}}));
}

TEST(ParseMember, Cases) {
  // Over-long text is cut, not refused: name to 120, handle to 60, role to 16. The newline leaves
  // the role first, so "listenerlistener-extra" is cut to two times 8 letters. A uid that is
  // missing or not an integer refuses the member, where parse_user would store 0 for 2.5.
  auto m = parse_member(Json{{"uid", 9},
                             {"name", "N\x1b" + std::string(200, 'n')},
                             {"handle", std::string(70, 'h')},
                             {"role", "listener\nlistener-extra"},
                             {"avatar", "https://" + D + "/media/m.png"}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "N" + std::string(119, 'n'));
  EXPECT_EQ(m->handle, std::string(60, 'h'));
  EXPECT_EQ(m->role, "listenerlistener");
  EXPECT_EQ(m->avatar, "https://" + D + "/media/m.png");
  EXPECT_FALSE(parse_member(Json{{"uid", 3.5}}));
  EXPECT_FALSE(parse_member(Json{{"uid", "3"}}));
  EXPECT_FALSE(parse_member(Json{{"name", "x"}}));
}

TEST(ParseList, LooksAtFirstNOnly) {
  Json list = Json::array();
  // Entries 0 to 2 cannot be parsed. The limit of 50 counts entries looked at, not entries kept,
  // so indexes 0 to 49 yield 47 members and the last uid is 49. Counting kept entries would give
  // 50 members ending at 52.
  for (int i = 0; i < 60; ++i) list.push_back(i < 3 ? Json{{"uid", "bad"}} : Json{{"uid", i}});
  const auto got = parse_list(list, 50, &parse_member);
  ASSERT_EQ(got.size(), 47u);
  EXPECT_EQ(got.front().uid, 3);
  EXPECT_EQ(got.back().uid, 49);
}

// Characters outside letters, digits, "-" and "_" are dropped without refusing the id, and the
// second argument caps the length of the result.
TEST(CleanId, Table) {
  EXPECT_EQ(clean_id("a b.c-d_e/f", 40), "abc-d_ef");
  EXPECT_EQ(clean_id(std::string(50, 'x'), 40), std::string(40, 'x'));
}

}  // namespace
}  // namespace qv_engine::signin
