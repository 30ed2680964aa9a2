// The service client against the local HTTPS stand-in: what goes on the wire, how
// answers (good, malformed, oversized, hostile) come back, downloads, and device pairing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/commit_gate.hpp"
#include "base/seams.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/records.hpp"
#include "qv_engine/signin/service_fixture.hpp"
#include "testkit/service.hpp"
#include "testkit/tls_ca.hpp"

namespace qv_engine::signin {
namespace {

using Kind = ApiError::Kind;
using testkit::Reply;
// Exercises the service client through real HTTPS requests to a service in this process. A test
// first scripts an answer or sets up the service's state, then makes one or more calls, then
// checks both the result and the request the service recorded. Input the client refuses must leave
// that record unchanged, so many tests compare request counts. Routing, the test CA and the
// service are set up by the fixture before each test; tests that change the routing rely on its
// TearDown to restore it.
const std::string D(policy::SERVICE_DOMAIN);

class SigninApi : public ServiceTest {
 protected:
  // The process id keeps test processes running side by side off each other's files. Within one
  // process the same name gives the same path, so each test passes its own name and removes the
  // file itself.
  std::string temp_file(const std::string& name) {
    const auto dir = std::filesystem::path(testkit::TlsCa::shared().dir());
    return (dir / (name + "-" + std::to_string(::getpid()))).string();
  }
};

// Needs no fixture, because these checks pass or fail on the text of the URL alone. Trailing
// slashes are cut, since request paths bring their own leading slash.
TEST(SigninWithBase, ChecksAndTrims) {
  auto api = Api::with_base("https://" + D + "///");
  ASSERT_TRUE(api);
  EXPECT_EQ((*api)->base(), "https://" + D);
  // An http URL is refused through its port: with none written, the scheme's default of 80 is
  // filled in, and that host and port pair is not allowed.
  EXPECT_EQ(Api::with_base("http://" + D).error(), "host " + D + ":80 not allowed");
  EXPECT_EQ(Api::with_base("https://evil.example").error(), "host evil.example:443 not allowed");
  EXPECT_EQ(Api::with_base(D).error(), "not a URL");
}

// A null body on a POST is still sent as the empty object "{}" with a JSON content type, so the
// service has something to parse. Without a token the Authorization header is left out altogether,
// not sent empty.
TEST_F(SigninApi, PostWithoutBodyAndToken) {
  svc_.push("POST", "/session/api/x", Reply{200, R"({"ok":true})"});
  const auto got = api_->post_json(std::nullopt, "/session/api/x", nullptr);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ((*got)["ok"], true);
  const auto seen = svc_.last_request();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->body, "{}");
  EXPECT_EQ(seen->header("Content-Type"), "application/json");
  EXPECT_EQ(seen->header("Cache-Control"), "no-store");
  EXPECT_EQ(seen->header("User-Agent"), "QuorvelSessionApp/0.1");
  EXPECT_EQ(seen->header("Authorization"), std::nullopt);
  // With no Expect header, the client sends the body at once and does not wait for a 100 Continue
  // first.
  EXPECT_EQ(seen->header("Expect"), std::nullopt);
}

// A text that is not UTF-8 (a device name from the system, say) is sent with U+FFFD in
// its place; it never throws out of the client.
TEST_F(SigninApi, BodyWithInvalidUtf8IsSentReplaced) {
  svc_.push("POST", "/session/api/x", Reply{200, R"({"ok":true})"});
  // 0xFF can never occur in UTF-8, and 0xC3 opens a two-byte sequence that the end of the text
  // cuts short. Each is replaced on its own, so the sent body ends in two U+FFFD characters, EF BF
  // BD twice.
  const Json body{{"name", "Studio \xFF\xC3"}};
  const auto got = api_->post_json(std::nullopt, "/session/api/x", &body);
  ASSERT_TRUE(got) << got.error().display();
  const auto seen = svc_.last_request();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->body, "{\"name\":\"Studio \xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

// The same body and token are passed with each method, to show which methods drop the body. GET
// and DELETE send neither body nor content type; PUT and POST send both; PATCH goes out as a POST
// with the body kept.
TEST_F(SigninApi, MethodsBodiesAndToken) {
  // The keys are given as b, a but are expected on the wire as a, b, because the JSON object keeps
  // its keys sorted. That makes comparing the body as plain text reliable.
  const Json body{{"b", 1}, {"a", "x"}};
  struct Case {
    const char* method;
    const char* sent_as;
    std::string sent_body;
    bool content_type;
  };
  const Case kCases[] = {
      {"GET", "GET", "", false},
      {"DELETE", "DELETE", "", false},
      {"PUT", "PUT", R"({"a":"x","b":1})", true},
      {"POST", "POST", R"({"a":"x","b":1})", true},
      {"PATCH", "POST", R"({"a":"x","b":1})", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method);
    // The token carries punctuation such as "~", "+", "/" and trailing "=", which has to pass the
    // token check and reach the header unchanged.
    const auto got = api_->request(c.method, "/session/api/m", &body, "tok.en-1~+/==");
    ASSERT_TRUE(got) << got.error().display();
    // An answered 404 is a value here, not an error: request hands back the status and leaves
    // judging it to the calls built on it, such as get_json.
    EXPECT_EQ(got->first, 404);  // nothing routed there
    const auto seen = svc_.last_request();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, c.sent_as);
    EXPECT_EQ(seen->path, "/session/api/m");
    EXPECT_EQ(seen->body, c.sent_body);
    EXPECT_EQ(seen->header("Content-Type").has_value(), c.content_type);
    EXPECT_EQ(seen->header("Cache-Control"), "no-store");
    EXPECT_EQ(seen->header("Authorization"), "Bearer tok.en-1~+/==");
  }
}

TEST_F(SigninApi, RefusesPathAndTokenWithoutSending) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> token;
    std::string text;
  };
  // Each row breaks one rule. The path is joined to the base, so "@evil.example/x" would turn the
  // service's host into the user part of a URL whose host is evil.example. A line break in a path
  // or token would start a header of its own. The last token is one byte over kMaxTokenBytes.
  const Case kCases[] = {
      {"no_slash", "session", std::nullopt, "path"},
      {"userinfo_trick", "@evil.example/x", std::nullopt, "path"},
      {"empty", "", std::nullopt, "path"},
      {"control_in_path", "/a\r\nX: y", std::nullopt, "path"},
      {"crlf_token", "/session/api/x", "abc\r\nX-Evil: 1", "token"},
      {"long_token", "/session/api/x", std::string(kMaxTokenBytes + 1, 'a'), "token"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = api_->request("GET", c.path, nullptr, c.token);
    ASSERT_FALSE(got);
    // The error names which input was refused and does not repeat its value, so a refused token
    // does not end up in an error text.
    EXPECT_EQ(got.error(), ApiError::unexpected(c.text));
  }
  EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(SigninApi, AnswersJudged) {
  const ApiError kUnread = ApiError::unexpected("the answer could not be read");
  // The wrapper takes 8 characters, 6 for {"a":" and 2 for "}, so 262144 - 8 letters make an
  // answer of exactly 262144 bytes. Adding one space gives 262145 bytes that are still valid JSON,
  // which leaves the size as the sole reason to refuse them.
  const std::string big_ok = R"({"a":")" + std::string(262144 - 8, 'x') + R"("})";
  ASSERT_EQ(big_ok.size(), 262144u);
  // The brackets balance, so this is well-formed JSON and is refused for its depth alone. A parser
  // that recursed once per level could run out of stack on it.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  struct Case {
    const char* name;
    Reply reply;
    // Empty means the call must succeed; null_answer is looked at just in that case.
    std::optional<ApiError> error;
    bool null_answer;
  };
  // The status is judged before the body: an oversized or unreadable 500 is reported as status
  // 500, not as a size or parse error. A 401 means signed out whatever its body says, and a 429
  // has its own sentence even when the body is HTML. A known error code is turned into a sentence,
  // and a message from the service is shown with its control characters taken out.
  const Case kCases[] = {
      {"204_empty", {204, "", "text/plain"}, std::nullopt, true},
      {"200_blank", {200, " \r\n", "application/json"}, std::nullopt, true},
      // A success whose body does not read is an error, never an empty record.
      {"200_not_json", {200, "<html>hi</html>", "text/html"}, kUnread, false},
      {"200_truncated_list",
       {200, R"({"sessions":[{"sid":"ABCDEFGHIJKLMNOPQRSTUV","ti)", "application/json"},
       kUnread,
       false},
      // A stray byte inside a text reads as U+FFFD: one broken record must not hide a list.
      {"200_invalid_utf8", {200, "{\"a\":\"\xFF\"}", "application/json"}, std::nullopt, false},
      {"200_invalid_utf8_outside_text", {200, "{\"a\":1\xFF}", "application/json"}, kUnread, false},
      {"200_deeply_nested", {200, deep, "application/json"}, kUnread, false},
      {"200_exactly_cap", {200, big_ok, "application/json"}, std::nullopt, false},
      {"200_over_cap",
       {200, big_ok + " ", "application/json"},
       ApiError::unexpected("the answer is larger than 262144 bytes"),
       false},
      {"500_over_cap", {500, big_ok + " ", "application/json"}, ApiError::http_status(500), false},
      {"500_not_json", {500, "{\"error\":", "application/json"}, ApiError::http_status(500), false},
      {"500_html", {500, "<html>oops</html>", "text/html"}, ApiError::http_status(500), false},
      {"429_html",
       {429, "<html>slow</html>", "text/html"},
       ApiError::unexpected("Too many tries in a short time - wait a minute and try again."),
       false},
      {"401", {401, R"({"error":"full"})"}, ApiError::signed_out(), false},
      {"409_code",
       {409, R"({"error":"already_in"})"},
       ApiError::unexpected("They are already in this session."),
       false},
      {"400_message",
       {400, R"({"message":"Title\u0007 too long"})"},
       ApiError::unexpected("Title too long"),
       false},
      {"302_not_followed", {302, "", "text/plain"}, ApiError::http_status(302), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply r = c.reply;
    svc_.push("GET", "/session/api/a", r);
    // Requests add up over the rows, so each row compares against the count taken just before its
    // own call.
    const size_t before = svc_.requests().size();
    const auto got = api_->get_json("t", "/session/api/a");
    EXPECT_EQ(svc_.requests().size(), before + 1);  // no retry, no redirect followed
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->is_null(), c.null_answer);
    }
  }
}

// One Api is shared by four threads with no lock around it. Each makes three calls, so all 12 must
// succeed. The threads just count, and the check waits until they are joined.
TEST_F(SigninApi, OneClientManyThreads) {
  svc_.add_token("t");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j)
        if (api_->get_json("t", "/session/api/sessions")) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
}

using testkit::Stall;

// Closing must end a call that is waiting for its answer and also fail one started afterwards.
// Both come back as network failures, so callers need no separate case for a closed client.
TEST_F(SigninApi, ClosingStopsTheCallsUnderWayAndThoseMadeLater) {
  auto stall = std::make_shared<Stall>();
  svc_.set("POST", "/session/api/signout", Reply{200, "{}", "application/json", {}, {}, Stall::hook(stall)});
  const auto call = [&] {
    // With launch::async the call starts on its own thread right away. A deferred call would not
    // run until get(), and wait_for would never report it ready.
    return std::async(std::launch::async,
                      [&] { return api_->request("POST", "/session/api/signout", nullptr, std::nullopt); });
  };
  auto under_way = call();
  // Waits until the request has reached the service, so that the close below hits a call under way
  // and not one that has yet to start.
  ASSERT_TRUE(stall->wait_arrived(1));
  // The earlier deadline wins. If the one-hour deadline replaced the immediate one, the call would
  // stay blocked on the held answer and the 10-second wait below would time out.
  api_->close_by(std::chrono::milliseconds(0));
  api_->close_by(std::chrono::hours(1));  // never puts the close off
  // The service holds its answer for a minute; these waits are only caps.
  EXPECT_EQ(under_way.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto later = call();
  EXPECT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Lets the held answer go before the futures are read, so neither get() nor the end of the test
  // has to wait out the stall.
  stall->release();
  for (auto* f : {&under_way, &later}) {
    const auto got = f->get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::kNetwork);
  }
}

// The timed command a call serves was given up on (its commit gate expired): the call
// under way ends, and one made later is never sent.
TEST_F(SigninApi, ACommandGivenUpOnSendsNothingMore) {
  auto stall = std::make_shared<Stall>();
  svc_.set("POST", "/session/api/privacy", Reply{200, "{}", "application/json", {}, {}, Stall::hook(stall)});
  qv_base::CommitGate gate;
  auto under_way = std::async(std::launch::async, [&] {
    // The calls take no gate argument and find it through this scope, so it is opened in the same
    // lambda, around both of them.
    const qv_base::CommitGateScope scope(&gate);
    auto first = api_->request("POST", "/session/api/privacy", nullptr, std::nullopt);
    // Counted after the first call has ended and before the second starts, so the difference
    // returned below covers the second call alone.
    const size_t seen = svc_.requests().size();
    auto later = api_->request("POST", "/session/api/privacy", nullptr, std::nullopt);
    return std::tuple{first, later, svc_.requests().size() - seen};
  });
  ASSERT_TRUE(stall->wait_arrived(1));
  // A gate is settled once, and whichever of expire and claim comes first wins. Here expire wins,
  // so the later claim fails; further down claim wins and expire fails.
  EXPECT_TRUE(gate.expire());
  EXPECT_FALSE(gate.claim());
  // The service holds its answer for a minute; this wait is only a cap.
  EXPECT_EQ(under_way.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  stall->release();
  const auto [first, later, sent_later] = under_way.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, Kind::kNetwork);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, Kind::kNetwork);
  EXPECT_EQ(sent_later, 0u);
  // Without a gate, or with one claimed, calls go on.
  EXPECT_TRUE(api_->request("POST", "/session/api/privacy", nullptr, std::nullopt));
  qv_base::CommitGate claimed;
  EXPECT_TRUE(claimed.claim());
  EXPECT_FALSE(claimed.expire());
  const qv_base::CommitGateScope scope(&claimed);
  EXPECT_TRUE(api_->request("POST", "/session/api/privacy", nullptr, std::nullopt));
}

// request gives a 301 back as a plain status. The 302 row of AnswersJudged shows get_json turning
// a redirect into an error; neither call makes a second request.
TEST_F(SigninApi, RedirectIsNotFollowed) {
  svc_.set("GET", "/session/api/r", Reply{301, "", "text/plain"});
  const auto got = api_->request("GET", "/session/api/r", nullptr, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 301);
  EXPECT_EQ(svc_.requests().size(), 1u);
}

TEST_F(SigninApi, UntrustedCertificateIsANetworkFailure) {
  // The reset has to come first, because it drops the fixture's route together with its CA.
  // Putting back the route alone lets the connection reach the service while its certificate stays
  // untrusted.
  qv_base::seams::reset();
  qv_base::seams::set_route(D, 443, {"127.0.0.1", svc_.port()});  // no test CA
  auto api = Api::with_base(testkit::Service::base_url());
  ASSERT_TRUE(api);
  const auto got = (*api)->get_json(std::nullopt, "/session/api/compat");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::kNetwork);
  // No request was recorded, so the call ended in the TLS handshake, before a path or token could
  // be sent.
  EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(SigninApi, HostNameIsVerified) {
  // Trusted CA, but the certificate does not name this host (the wildcard covers one
  // label only).
  const std::string host = "a.b." + D;
  svc_.route_here(host);
  auto api = Api::with_base("https://" + host);
  ASSERT_TRUE(api);
  const auto got = (*api)->get_json(std::nullopt, "/session/api/compat");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::kNetwork);
  EXPECT_TRUE(svc_.requests().empty());

  // One label below the domain is covered.
  svc_.route_here("api." + D);
  api = Api::with_base("https://api." + D);
  ASSERT_TRUE(api);
  EXPECT_TRUE((*api)->get_json(std::nullopt, "/session/api/compat"));
}

TEST_F(SigninApi, NoListenerIsANetworkFailure) {
  // A second service is started just to be given a port, and leaving the block destroys it. The
  // port is then known to have been usable but has no listener.
  uint16_t closed_port = 0;
  {
    testkit::Service other;
    closed_port = other.port();
  }
  // api_ was built before this route was set and still has to follow it, so the route must be
  // looked up when a call is made, not when the client is created.
  qv_base::seams::set_route(D, 443, {"127.0.0.1", closed_port});
  const auto got = api_->get_json(std::nullopt, "/session/api/compat");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::kNetwork);
  EXPECT_FALSE(got.error().text.empty());
}

// Media is fetched without a token, and unlike the JSON calls it carries no no-store header. A
// body over the caller's limit is a network failure here, while get_json reports an oversized
// answer as unexpected.
TEST_F(SigninApi, GetBytes) {
  svc_.put_file("/media/a.png", "PNGDATA");
  auto got = api_->get_bytes("/media/a.png", 1024);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "PNGDATA");
  EXPECT_EQ(svc_.last_request()->header("Authorization"), std::nullopt);
  EXPECT_EQ(svc_.last_request()->header("Cache-Control"), std::nullopt);

  // "PNGDATA" is 7 bytes, one more than this limit.
  got = api_->get_bytes("/media/a.png", 6);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::kNetwork);

  got = api_->get_bytes("/media/none.png", 1024);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ApiError::http_status(404));

  // A 206 holds just part of a file. It is refused by its status, so a fragment is not mistaken
  // for the whole.
  svc_.push("GET", "/media/p.png", Reply{206, "part", "image/png"});
  got = api_->get_large_bytes("/media/p.png", 1024);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ApiError::http_status(206));

  const size_t seen = svc_.requests().size();
  // A path must start with a slash and hold neither ".." nor an empty segment. These are refused
  // before sending, so the request count stays as it was.
  for (const char* bad : {"", "media/a.png", "/media/../a", "/media//a"}) {
    SCOPED_TRACE(bad);
    got = api_->get_bytes(bad, 1024);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ApiError::unexpected("path"));
  }
  EXPECT_EQ(svc_.requests().size(), seen);
}

// Collects progress events in the order they are emitted. The sinks it makes keep a pointer to it,
// so it must outlive them and stay where it is.
struct Events {
  std::vector<Json> list;
  // Each sink gets a new counter at 0, with the offset passed separately. The download sets the
  // counter to the offset plus its own bytes, as when one file is part of a larger total.
  ProgressSink sink(uint64_t offset, uint64_t total) {
    return ProgressSink{std::make_shared<std::atomic<uint64_t>>(0), offset, total,
                        [this](const Json& e) { list.push_back(e); }};
  }
};

TEST_F(SigninApi, DownloadSmallFile) {
  svc_.put_file("/media/small.bin", std::string(100, 'z'));
  const std::string dest = temp_file("small");
  std::atomic<bool> cancel{false};
  Events events;
  const ProgressSink sink = events.sink(5'000'000, 20'000'000);
  const auto got = api_->download_to_file("/media/small.bin", dest, 1 << 20, cancel, sink);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, 100u);
  EXPECT_EQ(std::filesystem::file_size(dest), 100u);
  // The offset is counted in: 5,000,000 + 100. Events give whole millions of bytes, so this shows
  // as 5 of 20.
  EXPECT_EQ(sink.done->load(), 5'000'100u);
  ASSERT_EQ(events.list.size(), 1u);
  EXPECT_EQ(events.list[0], (Json{{"mb", 5}, {"total_mb", 20}}));
  std::filesystem::remove(dest);
}

TEST_F(SigninApi, DownloadLargeFileThrottlesProgress) {
  // 8,388,615 bytes, seven past the end of the first 8 MiB window. The download's limit is the
  // same number, so a file exactly at the limit is accepted.
  const size_t size = 8 * 1024 * 1024 + 7;
  svc_.put_file("/media/big.bin", std::string(size, 'q'));
  const std::string dest = temp_file("big");
  std::atomic<bool> cancel{false};
  Events events;
  const auto got = api_->download_to_file("/media/big.bin", dest, size, cancel, events.sink(0, size));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, size);
  EXPECT_EQ(std::filesystem::file_size(dest), size);
  // Events only while the count is in the first 256 KiB of an 8 MiB window: as the first
  // bytes arrive, and as the last seven cross into the second window.
  ASSERT_GE(events.list.size(), 2u);
  // The number of events depends on how the bytes are split on arrival, so just the first, the
  // last and the allowed values are checked. The total is 8,388,615 / 1,000,000 = 8 in whole
  // numbers; an event showing 1 to 7 would mean that the throttling let one through mid-window.
  EXPECT_EQ(events.list.front()["mb"], 0);
  EXPECT_EQ(events.list.back()["mb"], size / 1'000'000);
  for (const Json& e : events.list) EXPECT_TRUE(e["mb"] == 0 || e["mb"] == size / 1'000'000) << e.dump();
  std::filesystem::remove(dest);

  // One byte over the limit fails; the partial file stays for the caller.
  const auto over = api_->download_to_file("/media/big.bin", dest, size - 1, cancel, events.sink(0, size));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::kNetwork);
  std::filesystem::remove(dest);
}

// A file between one chunk and one progress window (a language-pack file of a few MiB):
// its progress shows while it arrives, not only once it is complete.
TEST_F(SigninApi, DownloadShowsProgressWhileAMidSizedFileArrives) {
  const size_t size = 3 * 1024 * 1024 + 5;
  svc_.put_file("/media/mid.bin", std::string(size, 'm'));
  const std::string dest = temp_file("mid");
  std::atomic<bool> cancel{false};
  std::vector<uint64_t> done_at_event;
  // The sink is made without a callback because the callback reads the sink's own counter, so the
  // sink has to exist first.
  ProgressSink sink{std::make_shared<std::atomic<uint64_t>>(0), 5'000'000, 20'000'000, nullptr};
  sink.emit = [&](const Json& e) {
    // The counter is raised before the event is emitted, so the event and the counter agree at
    // this point.
    EXPECT_EQ(e, (Json{{"mb", sink.done->load() / 1'000'000}, {"total_mb", 20}}));
    done_at_event.push_back(sink.done->load());
  };
  const auto got = api_->download_to_file("/media/mid.bin", dest, size, cancel, sink);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(std::filesystem::file_size(dest), size);
  EXPECT_EQ(sink.done->load(), 5'000'000u + size);
  ASSERT_FALSE(done_at_event.empty());
  for (const uint64_t done : done_at_event) {
    // The window is measured from this file's own bytes, not from the running total. Counted with
    // the offset, the total would run from 5,000,000 to 8,145,733, which touches neither the first
    // 256 KiB nor the next window at 8,388,608, and no event would be shown.
    EXPECT_GT(done, 5'000'000u);
    EXPECT_LT(done, 5'000'000u + 262'144u);  // within the first 256 KiB, long before the end
  }
  std::filesystem::remove(dest);
}

TEST_F(SigninApi, DownloadCancelAndStatus) {
  svc_.put_file("/media/d.bin", std::string(100, 'd'));
  const std::string dest = temp_file("cancel");
  Events events;

  // Already cancelled: the file is created, nothing is written into it.
  std::atomic<bool> cancel{true};
  auto got = api_->download_to_file("/media/d.bin", dest, 1 << 20, cancel, events.sink(0, 100));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ApiError::unexpected("cancelled"));
  EXPECT_EQ(std::filesystem::file_size(dest), 0u);

  // Cancelled while the chunk is reported: the chunk stays in the partial file.
  cancel = false;
  ProgressSink sink = events.sink(0, 100);
  // Sets the flag from inside the progress report, which comes after the chunk is written. All 100
  // bytes are then on disk, yet the call still reports "cancelled": a complete length does not
  // mean that the download succeeded.
  sink.emit = [&cancel](const Json&) { cancel = true; };
  got = api_->download_to_file("/media/d.bin", dest, 1 << 20, cancel, sink);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ApiError::unexpected("cancelled"));
  EXPECT_EQ(std::filesystem::file_size(dest), 100u);
  std::filesystem::remove(dest);

  // The file was removed just above, so its absence after the 404 shows that a refused status does
  // not create one. Callers have nothing to clean up in that case.
  cancel = false;
  got = api_->download_to_file("/media/none.bin", dest, 1 << 20, cancel, events.sink(0, 100));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ApiError::http_status(404));
  EXPECT_FALSE(std::filesystem::exists(dest));

  got = api_->download_to_file("/media/../x", dest, 1 << 20, cancel, events.sink(0, 100));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ApiError::unexpected("path"));
}

// ---- pairing ----

TEST_F(SigninApi, PairingApproved) {
  // These differ from the client's own defaults of 2 and 300's counterpart 600, so the values
  // checked below must have come from the answer.
  svc_.set_pair_timing(3, 300);
  // The tab is dropped from the device name, not replaced by a space, so the service receives
  // "StudioPC".
  const auto code = api_->pair_start("0.4.12", "linux", "Studio\tPC");
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(code->interval, 3u);
  EXPECT_EQ(code->expires_in, 300u);
  EXPECT_TRUE(code->verify_url.starts_with("https://" + D + "/"));
  EXPECT_EQ(code->device_code, svc_.last_device_code());
  const Json sent = Json::parse(svc_.last_request()->body);
  EXPECT_EQ(sent,
            (Json{{"client", "app"}, {"version", "0.4.12"}, {"platform", "linux"}, {"device_name", "StudioPC"}}));
  EXPECT_EQ(svc_.last_request()->header("Authorization"), std::nullopt);

  auto poll = api_->pair_poll(code->device_code);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->kind, PairPoll::Kind::kPending);

  svc_.approve_pairing({"tok-ABC_123", "Ada\nL", "ada"});
  poll = api_->pair_poll(code->device_code);
  ASSERT_TRUE(poll) << poll.error().display();
  EXPECT_EQ(poll->kind, PairPoll::Kind::kApproved);
  EXPECT_EQ(poll->device_token, "tok-ABC_123");
  EXPECT_EQ(poll->name, "AdaL");
  EXPECT_EQ(poll->handle, "ada");
  // A poll identifies itself by the device code alone; the name, version and platform were sent
  // once, at the start.
  EXPECT_EQ(Json::parse(svc_.last_request()->body), (Json{{"device_code", code->device_code}}));

  // The token now opens the records.
  svc_.set_me(R"({"uid":1,"name":"Ada","handle":"ada"})");
  svc_.add_session(R"({"sid":"abcdefghijABCDEFGHIJ-_","title":"Jam\u0007","role":"owner","members":2})");
  const auto list = api_->get_json(poll->device_token, "/session/api/sessions");
  ASSERT_TRUE(list) << list.error().display();
  auto s = read_session((*list)["sessions"][0]);
  ASSERT_TRUE(s) << s.error().text();
  s->sanitize();
  EXPECT_EQ(s->title, "Jam");
  EXPECT_EQ(s->members, 2u);
  const auto user = read_user((*list)["user"]);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->handle, "ada");
  EXPECT_EQ(api_->get_json("other-token", "/session/api/sessions").error(), ApiError::signed_out());
}

// Denied and expired pairings are successful polls with a final kind, not errors. The second part
// starts a new pairing, because the first one has already been denied.
TEST_F(SigninApi, PairingDeniedAndExpired) {
  auto code = api_->pair_start("0.4.12", "linux", "pc");
  ASSERT_TRUE(code);
  svc_.deny_pairing();
  auto poll = api_->pair_poll(code->device_code);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->kind, PairPoll::Kind::kDenied);

  code = api_->pair_start("0.4.12", "linux", "pc");
  ASSERT_TRUE(code);
  svc_.expire_pairing();
  poll = api_->pair_poll(code->device_code);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->kind, PairPoll::Kind::kExpired);

  // A code the service does not know reads as expired, so a polling loop ends on it instead of
  // waiting for an approval that cannot come.
  poll = api_->pair_poll("unknown-code");
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->kind, PairPoll::Kind::kExpired);
}

TEST_F(SigninApi, PairStartAnswerChecks) {
  const std::string ok_url = "https://" + D + "/session/pair";
  // Builds a valid answer and changes it by the patch: a null removes the key and any other value
  // replaces it. A row with a null verify_url therefore tests a missing field, not a null one.
  const auto answer = [&](Json patch) {
    Json a{{"verify_url", ok_url}, {"user_code", "ABCD-1234"}, {"device_code", "dc"}};
    for (auto& [k, v] : patch.items()) {
      if (v.is_null()) a.erase(k);
      else a[k] = v;
    }
    return a.dump();
  };
  struct Case {
    const char* name;
    Reply reply;
    std::optional<ApiError> error;
    // What the client is expected to fall back to when the answer gives no usable number, so rows
    // name these just where they differ.
    uint64_t interval = 2, expires_in = 600;
  };
  // The interval is held between 1 and 30: 0 becomes 1 and 45 becomes 30, while a negative,
  // fractional or text value counts as absent and gives 2. expires_in is taken as sent, even 0 or
  // 2^40. The verify_url must match in scheme, host and port, and the user code may be empty but
  // not 17 characters long. Any status but 200 tested here is a plain status error, 401 included.
  const Case kCases[] = {
      {"defaults", {200, answer({})}, std::nullopt},
      {"interval_0", {200, answer({{"interval", 0}})}, std::nullopt, 1},
      {"interval_45", {200, answer({{"interval", 45}})}, std::nullopt, 30},
      {"interval_negative", {200, answer({{"interval", -5}})}, std::nullopt, 2},
      {"interval_fraction", {200, answer({{"interval", 2.5}})}, std::nullopt, 2},
      {"interval_string", {200, answer({{"interval", "5"}})}, std::nullopt, 2},
      {"expires_0", {200, answer({{"expires_in", 0}})}, std::nullopt, 2, 0},
      {"expires_huge", {200, answer({{"expires_in", 1ULL << 40}})}, std::nullopt, 2, 1ULL << 40},
      {"empty_user_code", {200, answer({{"user_code", ""}})}, std::nullopt},
      {"status_201", {201, answer({})}, ApiError::http_status(201)},
      {"status_401", {401, answer({})}, ApiError::http_status(401)},
      {"not_object", {200, "[1]"}, ApiError::unexpected("verify_url")},
      {"no_verify_url", {200, answer({{"verify_url", nullptr}})}, ApiError::unexpected("verify_url")},
      {"http_url", {200, answer({{"verify_url", "http://" + D + "/p"}})}, ApiError::unexpected("verify_url host")},
      {"other_host",
       {200, answer({{"verify_url", "https://evil.example/p"}})},
       ApiError::unexpected("verify_url host")},
      {"other_port",
       {200, answer({{"verify_url", "https://" + D + ":8443/p"}})},
       ApiError::unexpected("verify_url host")},
      {"user_code_17", {200, answer({{"user_code", std::string(17, 'A')}})}, ApiError::unexpected("user_code")},
      {"user_code_space", {200, answer({{"user_code", "ABCD 1234"}})}, ApiError::unexpected("user_code")},
      {"device_code_number", {200, answer({{"device_code", 5}})}, ApiError::unexpected("device_code")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    svc_.push("POST", "/session/api/pair/start", c.reply);
    const auto got = api_->pair_start("1.0.0", "linux", "pc");
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->interval, c.interval);
      EXPECT_EQ(got->expires_in, c.expires_in);
    }
  }
}

TEST_F(SigninApi, PairPollAnswers) {
  using PK = PairPoll::Kind;
  struct Case {
    const char* name;
    Reply reply;
    std::optional<PK> kind;
    std::optional<ApiError> error;
  };
  // Waiting, slowing down, denial and expiry are told apart by status. Within 410 just the exact
  // text "denied" means denied; "Denied" or no body reads as expired. An approval needs a token
  // fit to be sent later as a header, so line breaks, spaces and excess length are refused at this
  // point.
  const Case kCases[] = {
      {"428", {428, ""}, PK::kPending, std::nullopt},
      {"429", {429, R"({"error":"slow_down"})"}, PK::kSlowDown, std::nullopt},
      {"410_denied", {410, R"({"status":"denied"})"}, PK::kDenied, std::nullopt},
      {"410_Denied_case", {410, R"({"status":"Denied"})"}, PK::kExpired, std::nullopt},
      {"410_no_body", {410, ""}, PK::kExpired, std::nullopt},
      {"200_user_string", {200, R"({"device_token":"t1","user":"ada"})"}, PK::kApproved, std::nullopt},
      {"401", {401, ""}, std::nullopt, ApiError::http_status(401)},
      {"500", {500, ""}, std::nullopt, ApiError::http_status(500)},
      {"200_no_token", {200, R"({"user":{"name":"A"}})"}, std::nullopt, ApiError::unexpected("device_token")},
      {"200_token_crlf",
       {200, R"({"device_token":"t\r\nX-Evil: 1"})"},
       std::nullopt,
       ApiError::unexpected("device_token")},
      {"200_token_space", {200, R"({"device_token":"a b"})"}, std::nullopt, ApiError::unexpected("device_token")},
      {"200_token_too_long",
       {200, R"({"device_token":")" + std::string(kMaxTokenBytes + 1, 'a') + R"("})"},
       std::nullopt,
       ApiError::unexpected("device_token")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    svc_.push("POST", "/session/api/pair/poll", c.reply);
    const auto got = api_->pair_poll("dc");
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->kind, *c.kind);
      // The one approved row has a text where the user object should be. The pairing still holds,
      // with an empty name and handle.
      if (got->kind == PK::kApproved) {
        EXPECT_EQ(got->name, "");
        EXPECT_EQ(got->handle, "");
      }
    }
  }
}

// A version that does not read becomes empty without failing the whole answer, and a line break in
// the notes is dropped. An answer that is not an object does fail.
TEST_F(SigninApi, Compat) {
  svc_.set_compat(R"({"app_min":"0.5.0","plugin_min":"bad","notes":"Update\nsoon"})");
  auto got = api_->compat();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->app_min, "0.5.0");
  EXPECT_EQ(got->plugin_min, "");
  EXPECT_EQ(got->notes, "Updatesoon");

  svc_.set_compat("[]");
  EXPECT_EQ(api_->compat().error(), ApiError::unexpected("compat"));
  // This is far below the 262144 bytes get_json allows, so compat has a smaller limit of its own.
  // Going over it is a network failure, as it is for downloads.
  svc_.set_compat(std::string(16385, ' '));
  EXPECT_EQ(api_->compat().error().kind, Kind::kNetwork);
  svc_.push("GET", "/session/api/compat", Reply{503, ""});
  EXPECT_EQ(api_->compat().error(), ApiError::http_status(503));
}

}  // namespace
}  // namespace qv_engine::signin
