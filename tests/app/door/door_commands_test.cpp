// The door commands through the real dispatcher against the local service: the lobby
// gateway with its door-open flag and pictures, abuse reports with the clip buffer's
// clip, the room's door rules, and withdrawing the door at quit.
#include "app/door/commands.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "app/core/applog.hpp"
#include "app/record/clipbuf.hpp"
#include "app/door/door.hpp"
#include "app/core/keychain.hpp"
#include "base/seams.hpp"
#include "app/call_capture.hpp"
#include "app/command_fixture.hpp"
#include "app/home.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/door.hpp"
#include "qv_engine/signin/token_source.hpp"
#include "testkit/service.hpp"

namespace qv_app::door {
namespace {

using Json = nlohmann::json;
using qv_test::Replies;

using qv_test::kSid;
// Differs from kSid, so a test can sit in one room while it reports another.
const std::string kOtherSid = "tksession-000000000002";
using qv_test::kToken;
// The explicit length 8 covers just the PNG signature. The text behind it is filler, so the bytes
// are recognisable as PNG but would not decode as a picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-picture";
const std::string kReportPath = "/session/api/door/sessions/" + kSid + "/report";

// The names given here must match a path registered with put_file; SetUp registers /media/a.png.
std::string avatar_at(const std::string& name) { return testkit::Service::base_url() + "/media/" + name; }

// A port on this machine where nothing listens.
uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which asks the kernel to pick a free one at bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads back which port the kernel picked. The socket never listens, so a later
  // connection to that port is refused quickly instead of timing out.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// 20 ms of stereo sound at 48 kHz.
record::clipbuf::Audio sound(int step) {
  record::clipbuf::Audio a;
  // 960 frames are 20 ms at 48 kHz. The mix is interleaved stereo, hence 1920 samples, while the
  // voices are one channel of 960 samples, all silent.
  a.mix.resize(960 * 2);
  a.voices.assign(960, 0.0F);
  // i / 2 is the frame index, so left and right get the same value. The ramp repeats every 100
  // frames and runs on across blocks: block 0 ends at frame 959 with 59, giving 0.118, and block 1
  // starts at frame 960 with 60, giving 0.12.
  for (size_t i = 0; i < a.mix.size(); ++i)
    a.mix[i] = 0.2F * static_cast<float>(((step * 960 + i / 2) % 100)) / 100.0F;
  return a;
}

// The door-open flag and the clip buffer belong to the process, not to the fixture, so they are
// reset around each test; otherwise one test's state would leak into the next.
class DoorCommands : public qv_test::CommandFixture {
 public:
  // Set in the constructor because gtest calls SetUp later, so the flag is already true when
  // CommandFixture::SetUp runs.
  DoorCommands() { keychain_file_ = true; }
  void SetUp() override {
    CommandFixture::SetUp();
    record::clipbuf::wipe();
    qv_app::door::DOOR_OPEN = false;
    service_.put_file("/media/a.png", kPng);
    // The commands and the service hooks are registered by hand here; tests can only call ok() and
    // err() on door commands after this.
    add_door_commands(open_dispatcher(), app_);
    app_->services.add(door_services());
  }
  void TearDown() override {
    record::clipbuf::wipe();
    CommandFixture::TearDown();
  }
  // Puts the token both in the running application and in the keychain, since a 401 has to remove
  // both. It can be called again after a test has lost the token.
  void sign_in() {
    app_->token = core::DeviceToken{kToken, "Ada Test", "ada"};
    core::save_device_token(*app_->keychain, *app_->token);
  }
  // Fakes a joined room: only the session id and, if given, the token source are filled in, with
  // no real connection. A report's clip depends on this id matching the reported one, and the door
  // rules are read through the tokens.
  void join(const std::string& sid, std::shared_ptr<qv_engine::net::TokenSource> tokens = nullptr) {
    auto slot = std::make_shared<core::LiveSlot>();
    slot->joined = core::JoinedSession{sid, "Night drive"};
    slot->tokens = std::move(tokens);
    app_->set_live_slot(slot);
  }
  // Turns the clip buffer on (on a clock that only moves when told) and gives it `steps`
  // blocks of sound.
  void fill_buffer(int steps) {
    // The detached thread may outlive the test, even the process's static objects.
    static qv_base::FakeClock& clock = *new qv_base::FakeClock;
    // Called on every fill, so a buffer that was wiped before runs again.
    record::clipbuf::start(clock);
    // The clock moves 20'000 us before each block, exactly the block's length, so time and sound
    // stay in step: 100 steps are 2 s of sound, 50 are 1 s. The clock is static and keeps its time
    // between fills, so it never runs backwards.
    for (int i = 0; i < steps; ++i) {
      clock.advance_us(20'000);
      record::clipbuf::push(sound(i));
    }
  }
  // Matches by the start of the path, so "/session/api/door/reports/" finds uploads for any report
  // id. The count covers the whole test so far, and back() is the latest match.
  std::vector<testkit::SeenRequest> seen(const std::string& method, const std::string& prefix) {
    std::vector<testkit::SeenRequest> out;
    for (auto& r : service_.requests())
      if (r.method == method && r.path.starts_with(prefix)) out.push_back(r);
    return out;
  }
  // The report's answer with an upload offer of this kind.
  static testkit::Reply offer(const Json& types, uint64_t max_bytes, const std::string& rid = "tkreport-7777") {
    // The report id is also part of the upload address, so a test that scripts the PUT must use
    // the same id in its path. The status has to be 200 for the clip part to count as an offer.
    return testkit::Reply{
        200, Json{{"report_id", rid},
                  {"clip",
                   {{"upload_url", testkit::Service::base_url() + "/session/api/door/reports/" + rid + "/clip"},
                    {"method", "PUT"},
                    {"types", types},
                    {"max_bytes", max_bytes},
                    {"seconds", 30}}}}
                 .dump()};
  }
};

// ---- door_api ----

TEST_F(DoorCommands, DoorOpenFlagFollowsTheLobbyAnswers) {
  // Each row scripts one service answer, sets the flag by hand, runs the command and checks the
  // flag afterwards.
  sign_in();
  // The operations check their arguments before anything is sent, so the rows need well-formed
  // ones: a card with a role and what it seeks, a session id, and a twelve-letter knock id.
  const Json card{{"my_role", "producer"}, {"seeking", {"vocalist"}}};
  const Json sid{{"sid", kSid}};
  const Json knock{{"id", "abcdefghijkl"}};
  // Where an answer should change the flag, before and after differ; where they are equal, the row
  // proves that the flag is left alone.
  struct Case {
    const char* op;
    Json args;
    int status;
    Json body;
    bool before;
    bool after;
  };
  // A 200 to door or heartbeat sets the flag by whether "door" is an object, even an empty one; a
  // 404 changes nothing. For the ready calls only the state "waiting" counts as open. door_close
  // and ready_off clear the flag even on a 500, while knock_accept clears it on 200 but not on
  // 409. knocks never touches it, whatever its body says.
  const Case kCases[] = {
      {"door", nullptr, 200, {{"door", {{"id", "abcdefghijkl"}}}}, false, true},
      {"door", nullptr, 200, {{"door", nullptr}}, true, false},
      {"door", nullptr, 404, {{"door", {{"id", "x"}}}}, false, false},
      {"door", nullptr, 404, {{"error", "none"}}, true, true},
      {"heartbeat", nullptr, 200, {{"door", Json::object()}}, false, true},
      {"heartbeat", nullptr, 200, Json::array(), true, false},
      {"door_open", card, 201, Json::object(), false, true},
      {"door_open", card, 200, Json::object(), false, true},
      {"door_open", card, 400, Json::object(), false, false},
      {"ready_on", Json::object(), 200, {{"ready", {{"state", "waiting"}}}}, false, true},
      {"ready_on", Json::object(), 200, {{"ready", {{"state", "matched"}}}}, true, false},
      {"ready", nullptr, 200, {{"ready", {{"state", "connected"}}}}, true, false},
      {"ready", nullptr, 200, {{"ready", "waiting"}}, true, false},
      {"ready_next", sid, 200, {{"ready", {{"state", "waiting"}}}}, false, true},
      {"ready_skip", sid, 500, {{"ready", {{"state", "waiting"}}}}, false, false},
      {"ready_off", nullptr, 500, Json::object(), true, false},
      {"door_close", nullptr, 500, Json::object(), true, false},
      {"knock_accept", knock, 200, Json::object(), true, false},
      {"knock_accept", knock, 409, Json::object(), true, true},
      {"knocks", nullptr, 200, {{"door", Json::object()}}, false, false},
      {"knocks", nullptr, 200, {{"door", Json::object()}}, true, true},
  };
  for (const Case& c : kCases) {
    // Builds the request with the engine's own function, so the script lands on the method and
    // path the command will use.
    const auto request = qv_engine::signin::door::door_request(c.op, c.args);
    ASSERT_TRUE(request) << c.op;
    // Scripts are keyed by the bare path. Without a '?' find returns npos and substr keeps the
    // whole path.
    const std::string path = request->path.substr(0, request->path.find('?'));
    service_.push(request->method, path, testkit::Reply{c.status, c.body.dump()});
    qv_app::door::DOOR_OPEN = c.before;
    Json args{{"op", c.op}};
    // For a null entry the member is left out altogether, so these rows also exercise the command
    // with no arguments.
    if (!c.args.is_null()) args["args"] = c.args;
    const Json reply = ok("door_api", args);
    EXPECT_EQ(reply["status"], c.status) << c.op;
    EXPECT_EQ(reply["body"], c.body) << c.op;
    EXPECT_EQ(qv_app::door::DOOR_OPEN.load(), c.after) << c.op << " " << c.status << " " << c.body.dump();
  }
}

TEST_F(DoorCommands, ArgumentsAndRefusals) {
  sign_in();
  // Absent arguments are null: "door" takes none and goes out as a plain GET.
  Json reply = ok("door_api", {{"op", "door"}});
  EXPECT_EQ(reply["status"], 200);
  // Nothing is scripted here, so the local service gives its default answer, which names the
  // method and path it saw.
  EXPECT_EQ(reply["body"]["op"], "GET /session/api/door");
  reply = ok("door_api", {{"op", "door"}, {"args", nullptr}});
  EXPECT_EQ(reply["status"], 200);

  // Refused before sending: the service client's own texts, unchanged.
  const size_t before = service_.requests().size();
  // The two errors come from different checks: the first operation does not exist, the second does
  // but its id is too short. The request count below proves that neither reached the service.
  EXPECT_EQ(err("door_api", {{"op", "fly_away"}}), "unknown operation");
  EXPECT_EQ(err("door_api", {{"op", "knock_accept"}, {"args", {{"id", "short"}}}}), "bad id");
  EXPECT_EQ(service_.requests().size(), before);

  // Any status is a success of the command.
  service_.push("GET", "/session/api/door", testkit::Reply{403, R"({"error":"banned"})"});
  reply = ok("door_api", {{"op", "door"}});
  EXPECT_EQ(reply["status"], 403);
  EXPECT_EQ(reply["body"]["error"], "banned");
}

TEST_F(DoorCommands, SignedOutForgetsTheDeviceToken) {
  // Without an account nothing is sent.
  EXPECT_EQ(err("door_api", {{"op", "door"}}), "signed_out");
  EXPECT_EQ(err("door_report", {{"sid", kSid}, {"category", "harassment"}}), "signed_out");
  // Neither SetUp nor the two refused commands sent a request, so the list must be completely
  // empty.
  EXPECT_TRUE(service_.requests().empty());

  for (const char* command : {"door_api", "door_report"}) {
    // Signing in again is needed in each round, because the 401 of the round before removed the
    // token from the application and the keychain.
    sign_in();
    // Both answers are scripted in each round although a command uses only one; clear_scripts at
    // the end drops the other, so it cannot answer a later request.
    service_.push("GET", "/session/api/door", testkit::Reply{401, "{}"});
    service_.push("POST", kReportPath, testkit::Reply{401, "{}"});
    const Json args = std::string(command) == "door_api" ? Json{{"op", "door"}}
                                                         : Json{{"sid", kSid}, {"category", "harassment"}};
    EXPECT_EQ(err(command, args), "signed_out") << command;
    EXPECT_FALSE(app_->token) << command;
    EXPECT_FALSE(core::read_device_token(*app_->keychain)) << command;
    service_.clear_scripts();
  }
}

TEST_F(DoorCommands, UnreachableServiceIsNamed) {
  sign_in();
  // Redirects the service's name and port to a local port where nobody listens, so the connection
  // fails without touching the network.
  qv_base::seams::set_route(std::string(qv_engine::policy::SERVICE_DOMAIN), 443, {"127.0.0.1", closed_port()});
  EXPECT_EQ(err("door_api", {{"op", "door"}}), "Can't reach " + std::string(qv_engine::policy::SERVICE_DOMAIN) +
                                                   ". Check your internet connection and try again.");
  const std::string text = err("door_report", {{"sid", kSid}, {"category", "harassment"}});
  // Only the start of the text is compared; the part after "network" is left open and printed on
  // failure.
  EXPECT_TRUE(text.starts_with("The report was not sent: network")) << text;
}

TEST_F(DoorCommands, AvatarsBecomeDataAddressesWithinTheBudget) {
  sign_in();
  // Exactly 40 pictures, the whole budget. They all share one address, so the empty ones in b_late
  // also show that each occurrence is charged, not each distinct address.
  Json first = Json::array();
  for (int i = 0; i < 40; ++i)
    first.push_back({{"avatar", avatar_at("a.png")}, {"name", "m" + std::to_string(i)}});
  Json late = Json::array();
  for (int i = 0; i < 5; ++i) late.push_back({{"avatar", avatar_at("a.png")}});
  // Members are walked by name: "a_first" before "b_late", whatever order they were sent in.
  const Json body{{"b_late", late},
                  {"a_first", first},
                  {"a_count", {{"avatar", 7}}},
                  {"a_empty", {{"avatar", ""}}},
                  {"a_nested", {{"avatar", {{"avatar", avatar_at("a.png")}}}}}};
  service_.push("GET", "/session/api/doors", testkit::Reply{200, body.dump()});
  const Json reply = ok("door_api", {{"op", "doors"}});
  // a_count and a_empty are walked before a_first, so had a number or an empty text used up
  // budget, the last members of a_first would have come back empty. a_nested comes after the
  // budget is spent; entering it would have blanked the inner address, so equality with what was
  // sent proves it was skipped.
  const Json& got = reply["body"];
  const std::string want = "data:image/png;base64,";
  for (const Json& m : got["a_first"]) EXPECT_TRUE(m["avatar"].get<std::string>().starts_with(want)) << m.dump();
  for (const Json& m : got["b_late"]) EXPECT_EQ(m["avatar"], "") << "the budget is spent";
  EXPECT_EQ(got["a_count"]["avatar"], 7) << "a number stays a number";
  EXPECT_EQ(got["a_empty"]["avatar"], "");
  EXPECT_EQ(got["a_nested"]["avatar"], body["a_nested"]["avatar"]) << "a non-text avatar is not entered";
}

TEST(DoorAvatars, UnavailablePicturesUseTheBudgetToo) {
  Json body = Json::array();
  // 45 entries against a budget of 40, with distinct addresses so each result can be traced to its
  // request.
  for (int i = 0; i < 45; ++i) body.push_back({{"avatar", "u" + std::to_string(i)}});
  size_t asked = 0;
  // The callback stands in for the download, and an empty string means the picture could not be
  // had. The failing u3 is charged like the others: 40 requests end at u39, and u40 is never asked
  // for.
  qv_app::door::inline_avatars(body, 40, [&](const std::string& url) {
    ++asked;
    return url == "u3" ? std::string() : "data:" + url;
  });
  EXPECT_EQ(asked, 40u);
  EXPECT_EQ(body[0]["avatar"], "data:u0");
  EXPECT_EQ(body[3]["avatar"], "") << "a picture that cannot be had";
  EXPECT_EQ(body[39]["avatar"], "data:u39");
  for (int i = 40; i < 45; ++i) EXPECT_EQ(body[i]["avatar"], "");
}

// ---- door_report ----

TEST_F(DoorCommands, ReportDefaultsAndNoClipOutsideTheRoom) {
  sign_in();
  const Json reply = ok("door_report", {{"sid", kSid}, {"category", "harassment"}});
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["clip"], "none") << "no buffer runs";
  EXPECT_EQ(reply["evidence"], "none");
  const auto sent = seen("POST", kReportPath);
  ASSERT_EQ(sent.size(), 1u);
  // The service client sends what is set: no note, no member, blocking.
  EXPECT_EQ(Json::parse(sent[0].body), (Json{{"category", "harassment"}, {"block", true}}));

  // Sets every optional argument to something other than its default. The whole body is compared,
  // so a dropped or an extra member would fail.
  ok("door_report", {{"sid", kSid}, {"category", "spam"}, {"note", "loud"}, {"block", false}, {"uid", 42}});
  EXPECT_EQ(Json::parse(seen("POST", kReportPath).back().body),
            (Json{{"category", "spam"}, {"note", "loud"}, {"block", false}, {"uid", 42}}));
  EXPECT_TRUE(seen("PUT", "/session/api/door/reports/").empty());
}

TEST_F(DoorCommands, ClipUploadOutcomes) {
  sign_in();
  // The joined id equals the reported one; without that match the clip would not be offered for
  // upload.
  join(kSid);
  // 201 and 409 both count as delivered and 410 means too late. Other answers are failures, even
  // the 204, although it is a success status in HTTP.
  struct Case {
    int upload_status;
    const char* want;
  };
  for (const Case c :
       {Case{201, "sent"}, Case{409, "sent"}, Case{410, "too_late"}, Case{204, "failed"}, Case{500, "failed"}}) {
    // The buffer is refilled each round, because the previous round's report emptied it.
    fill_buffer(100);
    // Taken before the report, since the report wipes the buffer and the uploaded bytes could not
    // be compared afterwards.
    const std::optional<qv_base::Bytes> clip = record::clipbuf::clip();
    ASSERT_TRUE(clip);
    service_.push("POST", kReportPath, offer({"video/webm", "video/mp4"}, 1'000'000));
    service_.push("PUT", "/session/api/door/reports/tkreport-7777/clip", testkit::Reply{c.upload_status, "{}"});
    // Uploads of earlier rounds stay in the request list, so the check below expects this count
    // plus one.
    const size_t puts = seen("PUT", "/session/api/door/reports/").size();
    // A uid is given so that the missing evidence is due to the room and not to a report that
    // names no member.
    const Json reply = ok("door_report", {{"sid", kSid}, {"category", "harassment"}, {"uid", 9}});
    EXPECT_EQ(reply["status"], 200);
    EXPECT_EQ(reply["clip"], c.want) << c.upload_status;
    EXPECT_EQ(reply["evidence"], "none") << "a plain room holds no evidence";
    const auto uploads = seen("PUT", "/session/api/door/reports/");
    ASSERT_EQ(uploads.size(), puts + 1);
    EXPECT_EQ(uploads.back().body, std::string(clip->begin(), clip->end())) << "the clip as the buffer held it";
    // The offer lists video/webm first, yet the upload is labelled with the type the clip really
    // has.
    EXPECT_EQ(uploads.back().header("Content-Type"), "video/mp4");
    EXPECT_FALSE(record::clipbuf::clip()) << "the report was sent: the buffer is wiped";
    EXPECT_TRUE(record::clipbuf::on()) << "and keeps running";
    record::clipbuf::wipe();
  }
}

TEST_F(DoorCommands, ClipRefusedByTheOffer) {
  sign_in();
  join(kSid);
  struct Case {
    Json types;
    // Signed, so that -1 can place the limit one byte below the clip's size.
    int64_t max_over_clip;  // the offer's maximum less the clip's size
    const char* want;
  };
  // The type must match exactly, so "video/MP4" is refused, and an empty list accepts nothing. The
  // size limit is inclusive.
  const Case kCases[] = {
      {{"video/webm"}, 500'000, "not_accepted"}, {{"video/MP4"}, 500'000, "not_accepted"},
      {Json::array(), 500'000, "not_accepted"},  {{"video/mp4"}, -1, "too_large"},
      {{"video/webm", "video/mp4"}, 0, "sent"},  // exactly the maximum is uploaded
  };
  for (const Case& c : kCases) {
    fill_buffer(100);
    const std::optional<qv_base::Bytes> clip = record::clipbuf::clip();
    ASSERT_TRUE(clip);
    // The sum is done in signed numbers before the cast, so the -1 works: a clip of 9'000 bytes
    // gets a maximum of 8'999 and is too large, while 0 gives 9'000 and is sent.
    const auto max_bytes = static_cast<uint64_t>(static_cast<int64_t>(clip->size()) + c.max_over_clip);
    service_.push("POST", kReportPath, offer(c.types, max_bytes));
    // Scripted for the refused rows too, so a wrong upload would succeed and show up in both the
    // result and the request count.
    service_.push("PUT", "/session/api/door/reports/tkreport-7777/clip", testkit::Reply{201, "{}"});
    const Json reply = ok("door_report", {{"sid", kSid}, {"category", "harassment"}});
    EXPECT_EQ(reply["clip"], c.want) << c.types.dump() << " " << c.max_over_clip;
    // Counts uploads over the whole test, which works because the one row that sends comes last. A
    // row added after it, or a second sending row, needs another way of counting.
    EXPECT_EQ(seen("PUT", "/session/api/door/reports/").size(), std::string(c.want) == "sent" ? 1u : 0u);
    record::clipbuf::wipe();
    // Drops the upload answer that a refused row left unused.
    service_.clear_scripts();
  }
}

TEST_F(DoorCommands, ReportNotAcceptedUploadsNothingAndWipes) {
  sign_in();
  join(kSid);
  // One second of sound, so there is a clip that could have been uploaded.
  fill_buffer(50);
  service_.push("POST", kReportPath, testkit::Reply{409, R"({"error":"already_reported"})"});
  const Json reply = ok("door_report", {{"sid", kSid}, {"category", "harassment"}});
  EXPECT_EQ(reply["status"], 409);
  EXPECT_EQ(reply["body"]["error"], "already_reported");
  EXPECT_EQ(reply["clip"], "none");
  EXPECT_EQ(reply["evidence"], "none");
  EXPECT_TRUE(seen("PUT", "/session/api/door/reports/").empty());
  EXPECT_FALSE(record::clipbuf::clip()) << "the service had the report: the buffer is wiped all the same";

  // A 201 is no offer either.
  fill_buffer(50);
  service_.push("POST", kReportPath, offer({"video/mp4"}, 1'000'000));
  service_.clear_scripts();
  // The body is the same as a valid offer's and only the status differs, so "none" can only come
  // from the 201.
  service_.push("POST", kReportPath, testkit::Reply{201, offer({"video/mp4"}, 1'000'000).body});
  EXPECT_EQ(ok("door_report", {{"sid", kSid}, {"category", "harassment"}})["clip"], "none");
  EXPECT_TRUE(seen("PUT", "/session/api/door/reports/").empty());
}

TEST_F(DoorCommands, FailedReportKeepsTheClipForTheNextTry) {
  sign_in();
  join(kSid);
  fill_buffer(100);
  const std::optional<qv_base::Bytes> clip = record::clipbuf::clip();
  ASSERT_TRUE(clip);

  // No answer: the report was not sent and the buffer still holds the room.
  const uint16_t service_port = service_.port();
  // The service's real port was read beforehand so the route can be put back after this failed
  // try.
  qv_base::seams::set_route(std::string(qv_engine::policy::SERVICE_DOMAIN), 443, {"127.0.0.1", closed_port()});
  const std::string text = err("door_report", {{"sid", kSid}, {"category", "harassment"}});
  EXPECT_TRUE(text.starts_with("The report was not sent: ")) << text;
  EXPECT_EQ(record::clipbuf::clip(), clip) << "kept";

  // Refused before sending: kept.
  qv_base::seams::set_route(std::string(qv_engine::policy::SERVICE_DOMAIN), 443, {"127.0.0.1", service_port});
  // This category is rejected on the client side, so the service sees no request and the buffer
  // has no reason to be wiped.
  EXPECT_EQ(err("door_report", {{"sid", kSid}, {"category", "noise"}}), "Pick what happened");
  EXPECT_EQ(record::clipbuf::clip(), clip) << "kept";

  // A failing service keeps it too.
  qv_base::seams::set_route(std::string(qv_engine::policy::SERVICE_DOMAIN), 443, {"127.0.0.1", service_port});
  service_.push("POST", kReportPath, testkit::Reply{503, R"({"error":"busy"})"});
  // The command itself succeeds and passes the 503 on. Unlike the 409 in the test above, a 503
  // does not count as the service having the report, so the clip stays.
  EXPECT_EQ(ok("door_report", {{"sid", kSid}, {"category", "harassment"}})["status"], 503);
  EXPECT_EQ(record::clipbuf::clip(), clip) << "kept";

  // The next try sends the same clip, and only then is the buffer wiped.
  service_.push("PUT", "/session/api/door/reports/tkreport-0001/clip", testkit::Reply{201, "{}"});
  // The report is not scripted, so the service's own answer makes the offer. Its id is the
  // service's first, tkreport-0001, because none of the earlier tries was accepted.
  const Json reply = ok("door_report", {{"sid", kSid}, {"category", "harassment"}});
  EXPECT_EQ(reply["clip"], "sent");
  EXPECT_EQ(seen("PUT", "/session/api/door/reports/").back().body, std::string(clip->begin(), clip->end()));
  EXPECT_FALSE(record::clipbuf::clip());

  // A report refused for good (signed out) wipes it.
  fill_buffer(20);
  // A 401 ends the sign-in as well, so here the buffer is wiped even though the report was
  // refused, in contrast to the 503.
  service_.push("POST", kReportPath, testkit::Reply{401, "{}"});
  EXPECT_EQ(err("door_report", {{"sid", kSid}, {"category", "harassment"}}), "signed_out");
  EXPECT_FALSE(record::clipbuf::clip());
}

TEST_F(DoorCommands, ReportAboutAnotherRoomCarriesNothingOfThisOne) {
  sign_in();
  // The buffer holds sound of kOtherSid while the report below is about kSid. The service's
  // default answer would offer an upload, so "none" follows from the two ids being different.
  join(kOtherSid);
  fill_buffer(100);
  const std::optional<qv_base::Bytes> clip = record::clipbuf::clip();
  ASSERT_TRUE(clip);
  const Json reply = ok("door_report", {{"sid", kSid}, {"category", "harassment"}, {"uid", 5}});
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["clip"], "none");
  EXPECT_EQ(reply["evidence"], "none");
  EXPECT_TRUE(seen("PUT", "/session/api/door/reports/").empty());
  EXPECT_EQ(record::clipbuf::clip(), clip) << "the joined room's buffer is left alone";
}

// ---- door_room, door_refresh_token ----

TEST_F(DoorCommands, RoomStateShowsTheDoorRules) {
  EXPECT_EQ(ok("door_room"), (Json{{"open_door", false}, {"buffering", false}})) << "outside a session";
  EXPECT_EQ(ok("door_refresh_token"), Json(nullptr)) << "nothing happens outside a session";

  sign_in();
  // The door rules travel with the session token's answer, so they are scripted there, as JSON
  // text. Only mic and camera are allowed; the permissions left out must come back as false in the
  // room's state.
  service_.set_token_extra(kSid, Json{{"open_door", true},
                                      {"stranger", true},
                                      {"ready", true},
                                      {"files", "audio_midi"},
                                      {"allowed", {{"mic", true}, {"camera", true}}}}
                                     .dump());
  auto tokens = qv_engine::signin::ApiTokens::create(*app_->runtime, app_->api, kSid, kToken);
  std::promise<bool> fetched;
  // The fetch answers through a callback, so the test blocks on the future below. The rules become
  // known only once this first fetch is done, and the room must not be queried earlier.
  tokens->get([&](auto r) { fetched.set_value(r.has_value()); });
  ASSERT_TRUE(fetched.get_future().get());
  join(kSid, tokens);

  Json room = ok("door_room");
  EXPECT_EQ(room,
            (Json{{"open_door", true},
                  {"stranger", true},
                  {"ready", true},
                  {"allowed",
                   {{"daw_audio", false}, {"mic", true}, {"camera", true}, {"screen", false}, {"control", false}}},
                  {"files", "audio_midi"},
                  {"buffering", false}}));
  // One block is enough, since "buffering" tells whether the buffer runs and not how much it
  // holds.
  fill_buffer(1);
  EXPECT_EQ(ok("door_room")["buffering"], true);

  // Refreshing drops the cached answer: the rules are unknown until the next fetch.
  const uint64_t generation = tokens->generation();
  EXPECT_EQ(ok("door_refresh_token"), Json(nullptr));
  // The higher generation shows that the old token was really dropped and not just left in place.
  EXPECT_GT(tokens->generation(), generation);
  // Back to the short answer given outside a session, with "buffering" false again as well,
  // although the room is still joined.
  EXPECT_EQ(ok("door_room"), (Json{{"open_door", false}, {"buffering", false}}));
}

// ---- quitting ----

TEST_F(DoorCommands, QuitClosesAnOpenDoorOnce) {
  sign_in();
  qv_app::door::close_on_quit(*app_);
  EXPECT_TRUE(service_.requests().empty()) << "the door was not open";

  qv_app::door::DOOR_OPEN = true;
  // The 60 seconds are only an upper limit, generous so that a slow machine does not fail the
  // test.
  qv_app::door::close_on_quit(*app_, std::chrono::seconds(60));  // returns once answered
  const auto closes = seen("DELETE", "/session/api/door");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_FALSE(qv_app::door::DOOR_OPEN.load());
  // The flag was cleared by the first call, so the second sends nothing and the count stays at
  // one.
  qv_app::door::close_on_quit(*app_);
  EXPECT_EQ(seen("DELETE", "/session/api/door").size(), 1u) << "closed for good";

  // Signed out: nothing to send with.
  app_->token.reset();
  // The flag is raised again by hand, so that the missing token is the only reason left for
  // sending nothing.
  qv_app::door::DOOR_OPEN = true;
  qv_app::door::close_on_quit(*app_);
  EXPECT_EQ(seen("DELETE", "/session/api/door").size(), 1u);
}

TEST_F(DoorCommands, QuitDoesNotWaitForAHangingService) {
  sign_in();
  // The service's handler blocks on this promise. A shared future is used because, unlike a plain
  // one, it can be copied into the handler.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  service_.push("DELETE", "/session/api/door",
                testkit::Reply{.status = 200, .body = "{}", .before = [gate] { gate.wait(); }});
  qv_app::door::DOOR_OPEN = true;
  // Returns although the service has not answered (the wait is shortened for the test).
  qv_app::door::close_on_quit(*app_, std::chrono::milliseconds(100));
  // The flag is cleared even without an answer, so quitting does not try a second time.
  EXPECT_FALSE(qv_app::door::DOOR_OPEN.load());
  // Lets the blocked handler finish before the fixture is torn down.
  release->set_value();
}

TEST_F(DoorCommands, HooksOfLeaveAndQuitAreSet) {
  const core::Services services = door_services();
  ASSERT_TRUE(services.door_close_on_quit);
  ASSERT_TRUE(services.clipbuf_wipe);
  // The buffer has to be running first, or the check that it is off afterwards would prove
  // nothing.
  fill_buffer(1);
  services.clipbuf_wipe();
  EXPECT_FALSE(record::clipbuf::on());
}

// ---- the door's profile on the local service ----

// The program's door command against the local stand-in of the service: the profile call
// brings the forms' lists, and what the entrance form saves is what the next call reads.
using WiredDoorProfile = DoorCommands;

TEST_F(WiredDoorProfile, TheChoicesComeAndTheEntranceIsKeptPerDevice) {
  sign_in();
  Json reply = ok("door_api", {{"op", "profile"}, {"args", {{"choices", true}}}});
  ASSERT_EQ(reply["status"], 200) << reply.dump();
  const Json choices = reply["body"]["choices"];
  // Every list the forms draw is there, each item an id the program itself would send.
  for (const char* kind : {"roles", "genres", "languages", "daws", "modes", "keys"}) {
    ASSERT_TRUE(choices[kind].is_array()) << kind;
    // Only a lower bound, so the lists can grow without breaking the test.
    EXPECT_GE(choices[kind].size(), 4U) << kind;
    for (const Json& c : choices[kind]) {
      ASSERT_TRUE(c["id"].is_string() && c["name"].is_string()) << kind << " " << c.dump();
      const std::string k = kind;
      if (k == "languages") {
        EXPECT_TRUE(qv_engine::signin::door::check_lang(c["id"])) << c.dump();
      }
      if (k == "roles" || k == "genres" || k == "daws") {
        EXPECT_TRUE(qv_engine::signin::door::check_slug(c["id"])) << c.dump();
      }
      if (k == "modes" || k == "keys") {
        // Modes and keys have no check of their own here, so each id is put into an otherwise
        // valid card and the card builder judges it.
        const Json card{
            {"my_role", "producer"}, {"seeking", {"vocalist"}}, {k == "modes" ? "mode" : "key", c["id"]}};
        EXPECT_TRUE(qv_engine::signin::door::card_body(card)) << c.dump();
      }
    }
  }
  const Json fresh = reply["body"]["profile"];
  EXPECT_EQ(fresh["roles"], Json::array({"producer"}));
  EXPECT_EQ(fresh["languages"], Json::array());
  EXPECT_EQ(fresh["eligibility"]["eligible"], false);
  // Names exactly what is missing for a new device; the entrance form saved further down supplies
  // these three.
  EXPECT_EQ(fresh["eligibility"]["needs"], Json::array({"languages", "adult", "rules"}));
  // Read from the answer instead of written out, so a new version of the rules does not break the
  // test. Adding ".9" below yields a version that is sure to differ.
  const std::string version = fresh["rules"]["version"];

  // Refused saves keep nothing: a language the lists do not hold, rules of another version.
  struct Refused {
    Json args;
    int status;
  };
  // One unknown entry refuses the whole save, even next to a valid "en". The 409 row must stay
  // last, because the checks after the loop read the reply it leaves behind.
  const Refused kRefused[] = {
      {{{"languages", {"en", "xx"}}}, 400},
      {{{"daws", {"not-a-daw"}}}, 400},
      {{{"languages", {"en"}}, {"rules", true}, {"rules_version", version + ".9"}}, 409},
  };
  for (const Refused& r : kRefused) {
    reply = ok("door_api", {{"op", "profile_set"}, {"args", r.args}});
    EXPECT_EQ(reply["status"], r.status) << r.args.dump();
  }
  EXPECT_EQ(reply["body"]["error"], "rules_changed");
  EXPECT_EQ(reply["body"]["rules_version"], version);
  // Comparing the whole profile shows that no part of a refused save was kept, not even the valid
  // language or the accepted rules.
  EXPECT_EQ(ok("door_api", {{"op", "profile"}})["body"]["profile"], fresh);

  const Json entrance{{"languages", {"ru", "en"}},
                      {"daws", {"reaper"}},
                      {"adult", true},
                      {"rules", true},
                      {"rules_version", version}};
  reply = ok("door_api", {{"op", "profile_set"}, {"args", entrance}});
  ASSERT_EQ(reply["status"], 200) << reply.dump();
  const Json saved = reply["body"]["profile"];
  // The order is compared too: the languages come back as they were sent, not sorted.
  EXPECT_EQ(saved["languages"], Json::array({"ru", "en"}));
  EXPECT_EQ(saved["daws"], Json::array({"reaper"}));
  EXPECT_EQ(saved["adult"], true);
  EXPECT_EQ(saved["rules"]["accepted"], true);
  EXPECT_EQ(saved["eligibility"]["eligible"], true);
  EXPECT_FALSE(reply["body"].contains("choices"));

  // Read back as saved, with and without the lists.
  reply = ok("door_api", {{"op", "profile"}});
  EXPECT_EQ(reply["body"]["profile"], saved);
  EXPECT_FALSE(reply["body"].contains("choices"));
  reply = ok("door_api", {{"op", "profile"}, {"args", {{"choices", true}}}});
  EXPECT_EQ(reply["body"]["profile"], saved);
  EXPECT_EQ(reply["body"]["choices"], choices);

  // Another device starts from nothing of it.
  service_.add_token("dev-token-2");
  // Only the token in memory is swapped, while the service still holds the first device's profile.
  // Empty languages here show that profiles are kept per token.
  app_->token = core::DeviceToken{"dev-token-2", "Bea Test", "bea"};
  reply = ok("door_api", {{"op", "profile"}});
  EXPECT_EQ(reply["body"]["profile"]["languages"], Json::array());
  EXPECT_EQ(reply["body"]["profile"]["eligibility"]["eligible"], false);
}

}  // namespace
}  // namespace qv_app::door
