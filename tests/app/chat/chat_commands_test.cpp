// The chat commands and the chat's file chores: messages, uploads in slices, the room's
// file rule, downloads into the Downloads folder (resume, retries on a fake clock,
// cancel, the received name kept inside the folder), revealing, links and hashing.
#include "app/chat/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/core/applog.hpp"
#include "base/seams.hpp"
#include "app/call_capture.hpp"
#include "app/command_fixture.hpp"
#include "app/home.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/files.hpp"
#include "testkit/service.hpp"
#include "app/joined_slot.hpp"

namespace qv_app::chat {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using qv_test::Replies;

using qv_test::kSid;
// A second session that the fixture does not join, for checking that the room's file rule and the
// downloads tell sessions apart.
const std::string kOtherSid = "tksession-000000000002";
using qv_test::kToken;

struct EventLog final : core::ShellHandle {
  // Download events are parsed and kept; other events are dropped but still reported as delivered.
  bool emit(std::string_view event, std::string_view json) override {
    std::lock_guard l(mu);
    if (event == "chat-dl") events.push_back(Json::parse(json));
    return true;
  }
  bool set_zoom(std::string_view, double) override { return false; }
  bool apply_window_glass(bool) override { return false; }
  void exit(int) override {}
  // Returns a copy made under the lock, so a test can walk the list while later events are added.
  std::vector<Json> all() {
    std::lock_guard l(mu);
    return events;
  }
  std::mutex mu;
  std::vector<Json> events;
};

std::string bytes_of(size_t n) {
  std::string s(n, '\0');
  // Starts 0, 131, 6 (262 - 256), and so on. As 131 is odd, all 256 values appear before the
  // pattern repeats. Equal lengths give equal bytes, so a test can call this again for the
  // expected content.
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131) & 0xff);
  return s;
}

// Runs the chat commands against the testkit service with the clock, waits, thread launch,
// Downloads folder, reveal and open replaced. Downloads run inside the call that starts them, so
// files and events can be checked as soon as the command returns.
class ChatCommands : public qv_test::CommandFixture {
 public:
  void SetUp() override {
    CommandFixture::SetUp();
    service_.add_session(Json{{"sid", kOtherSid}, {"title", "Other"}}.dump());
    downloads_ = root() + "/Downloads";
    fs::create_directories(downloads_);
    app_->token = core::DeviceToken{kToken, "Ada Test", "ada"};
    // Downloads look their file up in the joined session's chat.
    qv_app::testing::install_joined(*app_, kSid, "Chat");
    events_ = std::make_shared<EventLog>();
    app_->set_handle(events_);

    chat::FileDeps deps;
    deps.clock = &clock_;
    // Each slice of a wait moves the fake clock; the hook may cancel at a given slice.
    deps.sleep_ms = [this](int64_t ms) {
      slept_ms_ += ms;
      clock_.advance_ms(ms);
      if (on_slice_) on_slice_(slept_ms_);
    };
    // The default stop token can never ask for a stop, so a download ends here by finishing,
    // failing or being cancelled through its own flag.
    deps.launch = [](std::function<void(std::stop_token)> body) {
      body({});
    };  // the download runs inside the call
    deps.downloads_dir = [this] { return downloads_; };
    deps.reveal = [this](const std::string& p) { revealed_.push_back(p); };
    deps.open = [this](const std::string& u) { opened_.push_back(u); };
    ctx_ = std::make_shared<ChatContext>();
    ctx_->app = app_;
    ctx_->files = std::make_shared<chat::ChatFiles>(app_, deps);
    // The rule and the joined session are read at the time of the call, so a test may change them
    // after SetUp.
    ctx_->room_rule = [this] { return std::pair{rule_, joined_}; };
    add_chat_commands(open_dispatcher(), ctx_);
  }
  // The wait covers commands that answer from another thread. If more than one reply has arrived,
  // only() returns a failed pair naming the count, which then trips ok().
  std::pair<bool, std::string> send(shell::CommandCall c, const std::shared_ptr<Replies>& r) {
    EXPECT_TRUE(dispatcher_->invoke_handler(c));
    EXPECT_TRUE(r->wait_count(1));
    return r->only();
  }
  std::pair<bool, std::string> raw(const std::string& name, std::string body,
                                   std::map<std::string, std::string> headers) {
    auto r = std::make_shared<Replies>();
    // The body travels as raw bytes, while the file id, offset or hash key goes into headers, the
    // way the page sends slices.
    auto c = qv_test::make_raw_call(name, std::vector<uint8_t>(body.begin(), body.end()), r);
    c.headers = std::move(headers);
    return send(std::move(c), r);
  }
  Json ok(std::pair<bool, std::string> got) {
    EXPECT_TRUE(got.first) << got.second;
    // Parsing without exceptions turns malformed JSON into a discarded value, so the test fails at
    // its comparison instead of throwing.
    return Json::parse(got.second, nullptr, false);
  }
  std::string err(std::pair<bool, std::string> got) {
    EXPECT_FALSE(got.first) << got.second;
    const Json j = Json::parse(got.second, nullptr, false);
    // Failure texts arrive as JSON strings and are unquoted here; a failure of another shape is
    // returned as its raw JSON text.
    return j.is_string() ? j.get<std::string>() : got.second;
  }
  // A complete file shared in the chat; its id.
  std::string shared(const std::string& name, const std::string& bytes) {
    return Json::parse(service_.add_chat_file(kSid, name, bytes))["id"];
  }
  // The Range header of each file request in the order sent, with "-" for a request that asked for
  // the whole file.
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& r : service_.requests())
      if (r.method == "GET" && r.path.starts_with("/session/api/files/"))
        out.push_back(r.header("Range").value_or("-"));
    return out;
  }

  qv_base::FakeClock clock_;
  // Total of all fake waits in milliseconds; a test that runs a second download sets it back to 0
  // first.
  int64_t slept_ms_ = 0;
  // Called after each slice of a wait, from inside the running download. It may change the
  // service's script, create files or issue further commands.
  std::function<void(int64_t)> on_slice_;
  std::string downloads_;
  std::string rule_, joined_;
  std::vector<std::string> revealed_, opened_;
  std::shared_ptr<EventLog> events_;
  std::shared_ptr<ChatContext> ctx_;
};

TEST_F(ChatCommands, MessagesListAndSend) {
  const Json sent = ok(call("chat_send", {{"sid", kSid}, {"text", "<b>hi</b>"}}));
  EXPECT_EQ(sent["text"], "<b>hi</b>");
  EXPECT_GT(sent["id"].get<int64_t>(), 0);
  // A missing "after" and an explicit 0 must both reach the service as after=0 and give the same
  // page.
  for (const Json& after : {Json(nullptr), Json(0)}) {
    Json args{{"sid", kSid}};
    if (!after.is_null()) args["after"] = after;
    const Json page = ok(call("chat_list", args));
    ASSERT_EQ(page["messages"].size(), 1u);
    EXPECT_EQ(page["more"], false);
    EXPECT_TRUE(service_.last_request()->target.ends_with("after=0")) << service_.last_request()->target;
  }
  // One character over the limit of 4000.
  EXPECT_EQ(err(call("chat_send", {{"sid", kSid}, {"text", std::string(4001, 'a')}})),
            "Messages can be 1 to 4000 characters.");
}

TEST_F(ChatCommands, UploadInSlicesResumesWhereTheServiceIs) {
  // With this chunk size the 150000 bytes go up as 65536, 65536 and 18928.
  service_.set_chunk_size(65536);
  const std::string data = bytes_of(150000);
  const Json started =
      ok(call("chat_upload_start", {{"sid", kSid}, {"name", "take.wav"}, {"size", data.size()}, {"sha256", ""}}));
  const std::string fid = started["file"]["id"];
  EXPECT_EQ(started["chunk_size"], 65536);
  EXPECT_EQ(started["file"]["received"], 0);

  // The offset may carry a plus sign; "+0" counts as 0.
  Json got = ok(raw("chat_upload_chunk", data.substr(0, 65536), {{"x-fid", fid}, {"x-offset", "+0"}}));
  EXPECT_EQ(got["file"]["received"], 65536);
  // A slice that does not complete the file brings no chat message; the last slice brings both the
  // completed file and its message.
  EXPECT_TRUE(got["message"].is_null());
  // A slice sent again from 0 is answered with where the service's copy ends.
  EXPECT_EQ(ok(raw("chat_upload_chunk", data.substr(0, 65536), {{"x-fid", fid}, {"x-offset", "0"}})),
            (Json{{"resume", 65536}}));
  got = ok(raw("chat_upload_chunk", data.substr(65536, 65536), {{"x-fid", fid}, {"x-offset", "65536"}}));
  got = ok(raw("chat_upload_chunk", data.substr(131072), {{"x-fid", fid}, {"x-offset", "131072"}}));
  EXPECT_EQ(got["file"]["complete"], true);
  EXPECT_EQ(got["message"]["file"]["id"], fid);
  // Comparing the stored bytes shows that the repeated first slice was not appended a second time.
  EXPECT_EQ(service_.file_bytes(fid), data);

  EXPECT_TRUE(ok(call("chat_file_delete", {{"fid", fid}})).is_null());
  EXPECT_EQ(err(call("chat_upload_start", {{"sid", kSid}, {"name", "e.wav"}, {"size", 0}, {"sha256", ""}})),
            "The file is empty.");
}

TEST_F(ChatCommands, ChunkHeadersAreCheckedInOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    bool raw_body;
    std::string error;
  };
  // Each row is valid up to the check it aims at, so its error shows the order: file id, then
  // offset, then body. An id holding a control character counts as missing, while an empty one or
  // one of 41 characters is bad. The last row carries the largest 64-bit offset, so it passes the
  // offset check and fails at the JSON body.
  const Case kCases[] = {
      {"no headers", {}, true, "missing x-fid"},
      {"fid not plain", {{"x-fid", "a\x01"}, {"x-offset", "0"}}, true, "missing x-fid"},
      {"fid empty", {{"x-fid", ""}, {"x-offset", "0"}}, true, "bad file id"},
      {"fid 41", {{"x-fid", std::string(41, 'a')}, {"x-offset", "0"}}, true, "bad file id"},
      {"no offset", {{"x-fid", "f1"}}, true, "missing x-offset"},
      {"offset blank", {{"x-fid", "f1"}, {"x-offset", ""}}, true, "bad offset"},
      {"offset plus", {{"x-fid", "f1"}, {"x-offset", "+"}}, true, "bad offset"},
      {"offset minus", {{"x-fid", "f1"}, {"x-offset", "-1"}}, true, "bad offset"},
      {"offset space", {{"x-fid", "f1"}, {"x-offset", " 1"}}, true, "bad offset"},
      {"offset 2^64", {{"x-fid", "f1"}, {"x-offset", "18446744073709551616"}}, true, "bad offset"},
      {"json body", {{"x-fid", "f1"}, {"x-offset", "18446744073709551615"}}, false, "expected bytes"},
  };
  const size_t before = requests();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = std::make_shared<Replies>();
    auto call = c.raw_body ? qv_test::make_raw_call("chat_upload_chunk", {1, 2, 3}, r)
                           : qv_test::make_call("chat_upload_chunk", "{}", r);
    call.headers = c.headers;
    EXPECT_EQ(err(send(std::move(call), r)), c.error);
  }
  // None of the bad slices caused a request; they are all refused locally.
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(parse_offset("+0"), 0u);
  // The largest value that fits; the table's 18446744073709551616 is one more and is refused
  // rather than wrapped to 0.
  EXPECT_EQ(parse_offset("18446744073709551615"), UINT64_MAX);
}

TEST_F(ChatCommands, RoomFileRule) {
  // The rule holds for the joined session alone: there the PDF is refused and the WAV accepted,
  // while the same PDF goes through in the other session.
  rule_ = "audio_midi";
  joined_ = kSid;
  const size_t before = requests();
  EXPECT_EQ(err(call("chat_upload_start", {{"sid", kSid}, {"name", "notes.pdf"}, {"size", 10}, {"sha256", ""}})),
            "Until you are contacts, only audio and MIDI files can be sent here.");
  EXPECT_EQ(requests(), before);
  ok(call("chat_upload_start", {{"sid", kSid}, {"name", "take.wav"}, {"size", 10}, {"sha256", ""}}));
  ok(call("chat_upload_start", {{"sid", kOtherSid}, {"name", "notes.pdf"}, {"size", 10}, {"sha256", ""}}));
  // The rule is read again for each upload, so the PDF refused above is now accepted in the same
  // session.
  rule_ = "all";
  ok(call("chat_upload_start", {{"sid", kSid}, {"name", "notes.pdf"}, {"size", 10}, {"sha256", ""}}));
}

TEST_F(ChatCommands, FailuresInTheChatsOwnWords) {
  service_.push("GET", "/session/api/sessions/" + kSid + "/chat",
                {.status = 401, .body = R"({"error":"signed_out"})"});
  // The service's "signed_out" word is passed on unchanged, whereas "not_member" below becomes a
  // sentence for the user.
  EXPECT_EQ(err(call("chat_list", {{"sid", kSid}})), "signed_out");
  EXPECT_TRUE(app_->token);  // the chat does not sign the account out
  service_.push("GET", "/session/api/sessions/" + kSid + "/chat",
                {.status = 403, .body = R"({"error":"not_member"})"});
  EXPECT_EQ(err(call("chat_list", {{"sid", kSid}})), "You're not in this session any more.");
  // An error answer without a known word falls back to the service's domain and the status number.
  service_.push("DELETE", "/session/api/files/abc", {.status = 500, .body = "{}"});
  EXPECT_EQ(err(call("chat_file_delete", {{"fid", "abc"}})),
            std::string(qv_engine::policy::SERVICE_DOMAIN) + " answered 500");
  // The answer breaks off after 3 bytes of its body. That counts as a lost connection, not as bad
  // JSON.
  service_.push("POST", "/session/api/sessions/" + kSid + "/chat", {.body = "{\"id\": 1", .cut_after = 3});
  EXPECT_EQ(err(call("chat_send", {{"sid", kSid}, {"text", "hi"}})),
            "No connection to " + std::string(qv_engine::policy::SERVICE_DOMAIN) + " right now.");
  app_->token.reset();
  const size_t before = requests();
  EXPECT_EQ(err(call("chat_list", {{"sid", kSid}})), "signed_out");
  EXPECT_EQ(err(call("chat_send", {{"sid", kSid}, {"text", "hi"}})), "signed_out");
  // Without a token both commands fail before anything is sent.
  EXPECT_EQ(requests(), before);
}

// ---- downloads ----

TEST_F(ChatCommands, DownloadChoosesItsPlace) {
  chat::ChatFiles& f = *ctx_->files;
  const Json started{{"started", true}};
  spit(downloads_ + "/Mix.wav", "old");
  // In "ask" mode an existing file is reported as a clash and nothing starts; the page can then
  // call again with "replace" or "keep".
  EXPECT_EQ(Json::parse(*f.start_download("f1", "Mix.wav", 5, "ask")), (Json{{"clash", "Mix.wav"}}));
  EXPECT_FALSE(f.running("f1"));
  spit(downloads_ + "/Mix.final.wav", "a");
  spit(downloads_ + "/Mix.final (2).wav", "b");
  // The number goes before the last extension, and taken numbers are skipped: "(2)" exists, so the
  // result is "(3)".
  EXPECT_EQ(chat::keep_both_name(downloads_, "Mix.final.wav"), "Mix.final (3).wav");
  spit(downloads_ + "/notes.txt", "c");
  EXPECT_EQ(chat::keep_both_name(downloads_, "notes.txt"), "notes (2).txt");
  // No README exists here, yet the name still gets a number: this function looks for a free
  // numbered name and does not test the plain one. Without an extension the number goes at the
  // end.
  EXPECT_EQ(chat::keep_both_name(downloads_, "README"), "README (2)");

  struct Case {
    const char* name;
    std::string fid, file;
    uint64_t size;
    std::string error;
  };
  // The size must lie between 1 byte and 1 GiB; 1'073'741'825 is one byte above. File ids end at
  // 40 characters. A name without an extension is refused with the same text as an installer or a
  // script.
  const Case kCases[] = {
      {"size 0", "f1", "a.wav", 0, "bad file"},
      {"over 1 GiB", "f1", "a.wav", 1'073'741'825, "bad file"},
      {"fid 41", std::string(41, 'f'), "a.wav", 5, "bad file"},
      {"installer", "f1", "setup.pkg", 5,
       "This kind of file can't be saved here. Programs, installers and scripts are blocked."},
      {"script", "f1", "run.command", 5,
       "This kind of file can't be saved here. Programs, installers and scripts are blocked."},
      {"no extension", "f1", "song", 5,
       "This kind of file can't be saved here. Programs, installers and scripts are blocked."},
  };
  const size_t before = requests();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = f.start_download(c.fid, c.file, c.size, "ask");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  // All rows are refused from the arguments alone, without asking the service.
  EXPECT_EQ(requests(), before);

  // Signed out: refused, and no entry stays behind.
  app_->token.reset();
  EXPECT_EQ(f.start_download("f9", "a.wav", 5, "ask").error(), core::CommandError::signed_out());
  // An entry left behind would make the file look as if it were still downloading.
  EXPECT_FALSE(f.running("f9"));
}

TEST_F(ChatCommands, DownloadSavesUnderTheCleanNameAndMarksItsOrigin) {
  const std::string data = bytes_of(300000);
  const std::string fid = shared("x.wav", data);
  spit(downloads_ + "/evil.wav", "old");
  // Another member's name: only its last part counts, inside the Downloads folder.
  EXPECT_EQ(ok(call("chat_download",
                    {{"fid", fid}, {"name", "../../evil.wav"}, {"size", data.size()}, {"mode", "replace"}})),
            (Json{{"started", true}}));
  // "../../evil.wav" is cut down to "evil.wav", and "replace" allows the old content to be
  // overwritten.
  EXPECT_EQ(slurp(downloads_ + "/evil.wav"), data);
  EXPECT_FALSE(fs::exists(downloads_ + "/evil.wav.part"));
  const auto events = events_->all();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(),
            (Json{{"fid", fid}, {"done", true}, {"path", downloads_ + "/evil.wav"}, {"name", "evil.wav"}}));
  EXPECT_EQ(events[events.size() - 2]["got"], data.size());  // the full size is never held back
  char origin[512] = {};
  const ssize_t n = ::getxattr((downloads_ + "/evil.wav").c_str(), "user.xdg.origin.url", origin, sizeof origin);
  if (n >= 0 || errno != ENOTSUP) {  // a file system without user attributes cannot hold the mark
    // An error other than ENOTSUP gives n = -1, which is turned into an empty string so that the
    // comparison fails instead of building a string of huge length.
    EXPECT_EQ(std::string(origin, size_t(std::max<ssize_t>(n, 0))),
              testkit::Service::base_url() + "/session/api/files/" + fid);
  }

  // Only files saved by a download of this run are revealed.
  spit(downloads_ + "/other.wav", "x");
  EXPECT_EQ(err(call("chat_show_file", {{"path", downloads_ + "/other.wav"}})), "That file is no longer there.");
  EXPECT_TRUE(ok(call("chat_show_file", {{"path", downloads_ + "/evil.wav"}})).is_null());
  EXPECT_EQ(revealed_, std::vector<std::string>{downloads_ + "/evil.wav"});
  // Having been saved by this run is not enough: the file must also still exist when it is to be
  // revealed.
  fs::remove(downloads_ + "/evil.wav");
  EXPECT_EQ(err(call("chat_show_file", {{"path", downloads_ + "/evil.wav"}})), "That file is no longer there.");
}

TEST_F(ChatCommands, PartialFileIsNotWrittenThroughALink) {
  const std::string fid = shared("a.wav", bytes_of(1000));
  spit(root() + "/elsewhere.txt", "keep me");
  fs::create_symlink(root() + "/elsewhere.txt", downloads_ + "/a.wav.part");
  // Calls the worker directly with id, size, cancel flag, target path and token, so the name
  // choice of the command plays no part.
  ctx_->files->download_thread(fid, 1000, std::make_shared<std::atomic<bool>>(false), downloads_ + "/a.wav",
                               kToken);
  // The link is left alone: the download takes a partial file of its own beside it.
  EXPECT_EQ(slurp(root() + "/elsewhere.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(downloads_ + "/a.wav.part"));
  EXPECT_EQ(slurp(downloads_ + "/a.wav"), bytes_of(1000));
  EXPECT_EQ(events_->all().back()["done"], true) << events_->all().back();
}

TEST_F(ChatCommands, BrokenTransferResumesWithRangeAfterWaits) {
  const std::string data = bytes_of(600000);
  const std::string fid = shared("take.wav", data);
  // The cut applies to each answer until the script is changed: the first brings bytes 0 to
  // 249999, the second, asked for with a range, 250000 to 499999.
  service_.script_download(fid, {.cut_after = 250000});
  // After the second wait the service answers in full again.
  on_slice_ = [&](int64_t slept) {
    // 3000 is the total after the 1 s and 2 s waits, so the third request gets the remaining
    // 100000 bytes uncut.
    if (slept == 3000) service_.script_download(fid, {});
  };
  EXPECT_EQ(
      ok(call("chat_download", {{"fid", fid}, {"name", "take.wav"}, {"size", data.size()}, {"mode", "ask"}})),
      (Json{{"started", true}}));
  EXPECT_EQ(slurp(downloads_ + "/take.wav"), data);
  EXPECT_EQ(slept_ms_, 3000);  // 1 s, then 2 s
  EXPECT_EQ(ranges(), (std::vector<std::string>{"-", "bytes=250000-", "bytes=500000-"}));
  std::vector<Json> retries;
  for (const Json& e : events_->all())
    if (e.contains("retry")) retries.push_back(e);
  ASSERT_EQ(retries.size(), 2u);
  // "got" is the amount already held when the wait begins, which is also where the next range
  // starts.
  EXPECT_EQ(retries[0], (Json{{"fid", fid}, {"got", 250000}, {"size", data.size()}, {"retry", 1}, {"of", 3}}));
  EXPECT_EQ(retries[1]["got"], 500000);
  // The entry is removed at the end, so the same file can be downloaded again.
  EXPECT_FALSE(ctx_->files->running(fid));
}

TEST_F(ChatCommands, ThreeRetriesThenTheDownloadFails) {
  const std::string data = bytes_of(600000);
  const std::string fid = shared("take.wav", data);
  // Each answer adds at most 100000 bytes, so the first try and three retries reach 400000 of
  // 600000 and the download cannot finish.
  service_.script_download(fid, {.cut_after = 100000});
  ok(call("chat_download", {{"fid", fid}, {"name", "take.wav"}, {"size", data.size()}, {"mode", "ask"}}));
  EXPECT_EQ(slept_ms_, 7000);  // 1 + 2 + 4 s
  const Json last = events_->all().back();
  EXPECT_EQ(last["code"], "retry");
  EXPECT_EQ(last["fid"], fid);
  // Giving up removes the partial file; its bytes are not kept for a later download.
  EXPECT_FALSE(fs::exists(downloads_ + "/take.wav.part"));
  EXPECT_FALSE(fs::exists(downloads_ + "/take.wav"));

  // A service that ignores the range: the partial file starts over at once, without a
  // wait, and that counts as a retry (broken, restart, broken after a 4 s wait, restart).
  service_.script_download(fid, {.ignore_range = true, .cut_after = 100000});
  slept_ms_ = 0;
  ctx_->files->download_thread(fid, data.size(), std::make_shared<std::atomic<bool>>(false),
                               downloads_ + "/t2.wav", kToken);
  // 1 s before the first retry and 4 s before the third. The restart used up the second retry, so
  // its 2 s wait does not occur.
  EXPECT_EQ(slept_ms_, 5000);
  EXPECT_EQ(events_->all().back()["code"], "retry");
  EXPECT_FALSE(fs::exists(downloads_ + "/t2.wav.part"));
}

// The service refusing the device as signed out ends the download with the code the page
// decides on; the text stays as it was.
TEST_F(ChatCommands, SignedOutDownloadEndsWithItsCode) {
  const std::string data = bytes_of(70000);
  const std::string fid = shared("take.wav", data);
  // The bad token is passed straight to the worker, while the app itself stays signed in; the
  // refusal therefore comes from the service.
  ctx_->files->download_thread(fid, data.size(), std::make_shared<std::atomic<bool>>(false),
                               downloads_ + "/take.wav", "not-a-device-token");
  const Json last = events_->all().back();
  EXPECT_EQ(last, (Json{{"fid", fid}, {"error", "signed_out"}, {"code", "signed_out"}}));
  EXPECT_FALSE(fs::exists(downloads_ + "/take.wav.part"));
  EXPECT_FALSE(fs::exists(downloads_ + "/take.wav"));
}

TEST_F(ChatCommands, CancelDuringAWaitEndsWithinASlice) {
  const std::string data = bytes_of(600000);
  const std::string fid = shared("take.wav", data);
  service_.script_download(fid, {.cut_after = 100000});
  int64_t cancelled_at = -1;
  on_slice_ = [&](int64_t slept) {
    // Halfway through the first wait of 1 s. The cancel command runs inside the waiting download,
    // so it must not need that download to finish first.
    if (slept == 500) {
      cancelled_at = slept;
      EXPECT_TRUE(ok(call("chat_download_cancel", {{"fid", fid}})).is_null());
    }
  };
  ok(call("chat_download", {{"fid", fid}, {"name", "take.wav"}, {"size", data.size()}, {"mode", "ask"}}));
  // The total is still 500: once cancelled, the download starts no further slice, although half of
  // the wait was left.
  EXPECT_EQ(slept_ms_ - cancelled_at, 0);  // seen before the next 100 ms slice
  EXPECT_EQ(events_->all().back(), (Json{{"fid", fid}, {"error", "cancelled"}, {"code", "cancelled"}}));
  EXPECT_FALSE(fs::exists(downloads_ + "/take.wav.part"));
  EXPECT_FALSE(ctx_->files->running(fid));
}

// ---- attacks on downloads, through the commands and the download thread ----

class WiredSecurityFiles : public ChatCommands {
 public:
  // A file another member uploads announcing the digest of `announced` while the service
  // holds `served` (the same size): the service's record carries that digest.
  std::string tampered(const std::string& name, const std::string& announced, const std::string& served) {
    // The digest is taken from the announced bytes, while the size given to the service comes from
    // the served ones.
    qv_engine::signin::chat::Hasher h;
    h.update(announced);
    auto started = app_->api->file_start(kToken, kSid, name, served.size(), h.hex());
    EXPECT_TRUE(started);
    if (!started) return {};
    EXPECT_EQ(started->file.sha256, h.hex());
    // The whole content goes up as one slice from offset 0; the message checked below shows that
    // the service took the file as complete.
    auto done = app_->api->file_chunk(kToken, started->file.id, 0,
                                      std::span(reinterpret_cast<const uint8_t*>(served.data()), served.size()));
    EXPECT_TRUE(done && done->message);
    return started->file.id;
  }
  // An honest upload: the digest in the record belongs to the stored bytes.
  std::string announced(const std::string& name, const std::string& bytes) { return tampered(name, bytes, bytes); }
  Json download(const std::string& fid, const std::string& name, uint64_t size, const std::string& mode = "ask") {
    return ok(call("chat_download", {{"fid", fid}, {"name", name}, {"size", size}, {"mode", mode}}));
  }
  std::vector<std::string> listing() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(downloads_)) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorted names let a test compare the whole folder, so a
    // leftover partial file shows up too.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(WiredSecurityFiles, OtherBytesThanTheRecordsDigestAreRefusedAndDeleted) {
  const std::string good = bytes_of(300000);
  std::string bad = good;
  // One byte changes and the size stays, so the digest is the one thing that can tell the two
  // files apart.
  bad[123456] ^= 0x5a;
  const std::string fid = tampered("mix.wav", good, bad);
  // "started" says nothing about the outcome: the command succeeds even though the download fails,
  // and the failure arrives as an event.
  EXPECT_EQ(download(fid, "mix.wav", bad.size()), (Json{{"started", true}}));
  const Json last = events_->all().back();
  EXPECT_EQ(last["code"], "failed") << last;
  EXPECT_EQ(last["error"], "The file does not match the one that was shared.");
  EXPECT_EQ(listing(), std::vector<std::string>{});  // neither the file nor a partial one is left
}

TEST_F(WiredSecurityFiles, TheDigestComesFromTheServiceNotThePage) {
  // The page names a size and name only; a file whose record carries the matching digest
  // is saved, one the record does not know is refused.
  const std::string data = bytes_of(70000);
  const std::string fid = announced("take.wav", data);
  EXPECT_EQ(download(fid, "take.wav", data.size()), (Json{{"started", true}}));
  EXPECT_EQ(events_->all().back()["done"], true) << events_->all().back();
  EXPECT_EQ(slurp(downloads_ + "/take.wav"), data);

  // A size the record does not give is not trusted either.
  const std::string fid2 = announced("b.wav", data);
  // The content is intact and its digest correct; the page's size, one byte short of the record's,
  // is enough for a refusal.
  EXPECT_EQ(download(fid2, "b.wav", data.size() - 1), (Json{{"started", true}}));
  EXPECT_EQ(events_->all().back()["error"], "The file does not match the one that was shared.");
  // Nor a file of another session's chat than the joined one.
  const std::string other = Json::parse(service_.add_chat_file(kOtherSid, "c.wav", data))["id"];
  EXPECT_EQ(download(other, "c.wav", data.size()), (Json{{"started", true}}));
  // The file exists in the other session, but the lookup goes through the joined session's chat
  // and does not find it.
  EXPECT_EQ(events_->all().back()["code"], "gone");
  EXPECT_EQ(listing(), std::vector<std::string>{"take.wav"});
}

TEST_F(WiredSecurityFiles, AResumedDownloadIsCheckedWhole) {
  const std::string good = bytes_of(300000);
  std::string bad = good;
  // The changed byte lies beyond the cut at 250000, so it arrives in the resumed part, after a
  // first part that is correct.
  bad[299000] ^= 1;
  const std::string fid = tampered("r.wav", good, bad);
  service_.script_download(fid, {.cut_after = 250000});
  on_slice_ = [&](int64_t slept) {
    // The first wait is over at 1000 ms; from then on the service answers in full.
    if (slept == 1000) service_.script_download(fid, {});
  };
  download(fid, "r.wav", bad.size());
  const Json last = events_->all().back();
  // The held part is fetched again from byte 0 and still does not match.
  EXPECT_EQ(last["code"], "failed") << last;
  EXPECT_EQ(last["error"], "The file does not match the one that was shared.");
  // The second mismatch is final, and the partial file goes with it.
  EXPECT_EQ(listing(), std::vector<std::string>{});
}

TEST_F(WiredSecurityFiles, TwoDownloadsOfOneNameKeepTheirOwnBytes) {
  // Both files have the same name and size, so mixed-up bytes could not be noticed by length.
  const std::string a = bytes_of(200000), b(200000, 'b');
  const std::string fa = announced("take.wav", a), fb = announced("take.wav", b);
  // A's transfer breaks and waits; B, under the same name, runs and finishes meanwhile.
  service_.script_download(fa, {.cut_after = 100000});
  bool b_ran = false;
  on_slice_ = [&](int64_t) {
    if (b_ran) return;
    // Set before the nested download, so the hook does not start it again at a later slice of A's
    // wait.
    b_ran = true;
    service_.script_download(fa, {});
    // B starts while A is still waiting with a partial file of its own, so the two must not share
    // one partial path.
    EXPECT_EQ(download(fb, "take.wav", b.size()), (Json{{"started", true}}));
  };
  EXPECT_EQ(download(fa, "take.wav", a.size()), (Json{{"started", true}}));
  ASSERT_TRUE(b_ran);
  std::map<std::string, std::string> done;
  // Matched by file id, so the test does not depend on which download got the plain name and which
  // got "(2)".
  for (const Json& e : events_->all())
    if (e.contains("done")) done[e["fid"]] = e["path"];
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(slurp(done[fa]), a);
  EXPECT_EQ(slurp(done[fb]), b);
  EXPECT_EQ(listing(), (std::vector<std::string>{"take (2).wav", "take.wav"}));  // no partial left
}

TEST_F(WiredSecurityFiles, TheUsersOwnPartFileIsNeitherUsedNorRemoved) {
  const std::string data = bytes_of(5000);
  // The name a download of song.wav would naturally pick for its partial file.
  spit(downloads_ + "/song.wav.part", "mine");
  const std::string ok_fid = announced("song.wav", data);
  download(ok_fid, "song.wav", data.size());
  EXPECT_EQ(slurp(downloads_ + "/song.wav"), data);
  EXPECT_EQ(slurp(downloads_ + "/song.wav.part"), "mine");

  // Frees the plain name, so that the second download in "ask" mode starts instead of reporting a
  // clash.
  fs::remove(downloads_ + "/song.wav");
  std::string bad = data;
  bad[0] ^= 1;
  // Now the failing path: cleaning up after a mismatch must delete the download's own partial file
  // and leave the user's alone.
  download(tampered("song.wav", data, bad), "song.wav", data.size());
  EXPECT_EQ(events_->all().back()["code"], "failed");
  EXPECT_EQ(slurp(downloads_ + "/song.wav.part"), "mine");
  EXPECT_EQ(listing(), std::vector<std::string>{"song.wav.part"});
}

TEST_F(WiredSecurityFiles, AFileThatAppearedDuringTheDownloadIsNotReplaced) {
  const std::string data = bytes_of(200000);
  const std::string fid = announced("late.wav", data);
  service_.script_download(fid, {.cut_after = 100000});
  on_slice_ = [&](int64_t slept) {
    // The first slice of the wait: the name was free when the download started and is taken by the
    // time it is to be saved.
    if (slept != 100) return;
    spit(downloads_ + "/late.wav", "arrived meanwhile");
    service_.script_download(fid, {});
  };
  download(fid, "late.wav", data.size());
  EXPECT_EQ(slurp(downloads_ + "/late.wav"), "arrived meanwhile");
  // The target is checked again at the end, and the download moves to a numbered name even though
  // its mode was "ask".
  EXPECT_EQ(slurp(downloads_ + "/late (2).wav"), data);
  EXPECT_EQ(events_->all().back()["path"], downloads_ + "/late (2).wav");
}

TEST_F(WiredSecurityFiles, LongNamesKeepTheirExtensionAndFitWithTheirPartialFile) {
  std::string cyrillic;
  // 124 letters make 248 bytes. With ".txt" that is 252, which fits in 255 by itself but not with
  // a number and ".part" added.
  for (int i = 0; i < 124; ++i) cyrillic += "\u0436";  // 2 bytes each
  struct Case {
    std::string offered;
    std::string ext;
  };
  const std::vector<Case> cases = {
      {std::string(230, 'x') + ".pdf", ".pdf"},
      {cyrillic + ".txt", ".txt"},
      {cyrillic + cyrillic + ".flac", ".flac"},
      {std::string(300, 'y') + "\u00e9.wav", ".wav"},
  };
  const std::string data = bytes_of(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered.size());
    // The service holds the file under a short name; the long one is given in the command alone,
    // so the shortening is the app's work.
    const std::string fid = announced("x" + c.ext, data);
    EXPECT_EQ(download(fid, c.offered, data.size()), (Json{{"started", true}}));
    const Json last = events_->all().back();
    ASSERT_EQ(last["done"], true) << last;
    const std::string name = last["name"];
    EXPECT_TRUE(name.ends_with(c.ext)) << name;
    // The longest addition, " (999).part", takes 11 bytes, so the saved name may have at most 244.
    // The first case has 234 and fits as it is; the other three must be shortened.
    EXPECT_LE(name.size() + std::string(" (999).part").size(), 255u);
    // dump() throws on invalid UTF-8, so a name cut in the middle of a two-byte letter would be
    // caught here.
    EXPECT_NO_THROW((void)Json(name).dump());  // whole characters only: valid UTF-8
    EXPECT_EQ(slurp(last["path"]), data);
    // Saved for this user alone.
    struct stat st {};
    ASSERT_EQ(::stat(last["path"].get<std::string>().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The same name again, kept beside it, still fits.
    const std::string fid2 = announced("x" + c.ext, data);
    EXPECT_EQ(download(fid2, c.offered, data.size(), "keep"), (Json{{"started", true}}));
    EXPECT_EQ(events_->all().back()["done"], true) << events_->all().back();
  }
}

TEST_F(WiredSecurityFiles, ADownloadsFolderOfAnotherUserIsRefused) {
  const std::string data = bytes_of(1000);
  const std::string fid = announced("a.wav", data);
  // Giving the folder to another user needs root rights; without them the test stops here as
  // failed.
  ASSERT_EQ(::chown(downloads_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(err(call("chat_download", {{"fid", fid}, {"name", "a.wav"}, {"size", data.size()}, {"mode", "ask"}})),
            "No Downloads folder found.");
  EXPECT_EQ(listing(), std::vector<std::string>{});
  // The checks above are non-fatal, so ownership is given back even when one of them fails.
  ASSERT_EQ(::chown(downloads_.c_str(), ::geteuid(), ::getegid()), 0);
}

TEST_F(ChatCommands, OutcomeSplit) {
  using P = std::pair<std::string, std::string>;
  // The first bar separates code from text; later bars belong to the text.
  EXPECT_EQ(chat::split_outcome("retry|text|more"), (P{"retry", "text|more"}));
  EXPECT_EQ(chat::split_outcome("cancelled"), (P{"cancelled", "cancelled"}));
  EXPECT_EQ(chat::split_outcome("signed_out"), (P{"signed_out", "signed_out"}));
  // What stands before the bar is a sentence, not a code, so the whole text is kept under
  // "failed". An empty code, as in "|x", is treated the same way.
  EXPECT_EQ(chat::split_outcome("Could not save into Downloads: x|y"),
            (P{"failed", "Could not save into Downloads: x|y"}));
  EXPECT_EQ(chat::split_outcome("|x"), (P{"failed", "|x"}));
}

TEST_F(ChatCommands, LinksAndHashing) {
  EXPECT_TRUE(ok(call("chat_open_link", {{"url", "https://example.org/a"}})).is_null());
  EXPECT_EQ(err(call("chat_open_link", {{"url", "javascript:alert(1)"}})), "That link can't be opened.");
  // The refused link must not have reached the opener.
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.org/a"});

  // The key is reduced to its plain characters, so "ab-cd" and "abcd" name the same hash.
  EXPECT_TRUE(ok(raw("chat_hash", "\x01\x02", {{"x-key", "ab-cd"}})).is_null());
  // The result is the SHA-256 of the four bytes 01 02 03 04, which shows that both slices went
  // into one hash. "x-done" ends it and frees its place.
  EXPECT_EQ(ok(raw("chat_hash", "\x03\x04", {{"x-key", "abcd"}, {"x-done", "1"}})),
            (Json{{"sha256", "9f64a747e1b97f131fabb6b447296c9b6f0201e79fb3c5356e6c77e89b6a806a"}}));
  EXPECT_EQ(err(raw("chat_hash", "x", {})), "missing x-key");
  EXPECT_EQ(err(raw("chat_hash", "x", {{"x-key", "k\x7f"}})), "missing x-key");
  // Exactly 8 MiB is accepted; one byte more is refused below, but the hash "big" stays open.
  EXPECT_TRUE(ok(raw("chat_hash", std::string(8'388'608, 'a'), {{"x-key", "big"}})).is_null());
  EXPECT_EQ(err(raw("chat_hash", std::string(8'388'609, 'a'), {{"x-key", "big"}})), "slice too big");
  auto r = std::make_shared<Replies>();
  auto json_call = qv_test::make_call("chat_hash", "{}", r);
  json_call.headers = {{"x-key", "k"}};
  EXPECT_EQ(err(send(std::move(json_call), r)), "expected bytes");

  for (int i = 1; i < 33; ++i) ok(raw("chat_hash", "x", {{"x-key", "k" + std::to_string(i)}}));
  // "big" and k1 to k32 make 33; "abcd" was finished and no longer counts.
  EXPECT_EQ(ctx_->files->running_hashes(), 33u);
  EXPECT_EQ(err(raw("chat_hash", "x", {{"x-key", "k99"}})), "too many uploads at once");
  // The limit applies to new keys: a hash already running still takes slices when all places are
  // in use.
  ok(raw("chat_hash", "x", {{"x-key", "k1"}}));
  EXPECT_TRUE(ok(call("chat_hash_drop", {{"key", "k1"}})).is_null());
  // Dropping k1 freed a place, so the key refused above is now accepted.
  ok(raw("chat_hash", "x", {{"x-key", "k99"}}));
}

}  // namespace
}  // namespace qv_app::chat
