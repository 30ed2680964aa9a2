// The session chat and its files against the local service: the text rules of messages,
// file names and links, page reading, uploads that resume where the service says, and
// downloads that resume at the right offset or start again.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/seams.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/chat.hpp"
#include "qv_engine/signin/files.hpp"
#include "qv_engine/signin/service_fixture.hpp"
#include "testkit/service.hpp"

namespace qv_engine::signin::chat {
namespace {

using testkit::Reply;
using FK = FetchFail::Kind;
// Pins down the chat client in two layers. The first tests call the pure functions directly:
// cleaning, link checks, record parsing, failure tables and the hasher. The later ones go through
// `api_` to `svc_`, a local service whose answers can be replaced with `push` or
// `script_download`, and then look at both the result and the request that went out. Those tests
// share the token, user and session set up in `ChatService::SetUp`. Counting requests before and
// after a call shows which input is refused without any traffic.
const std::string D(policy::SERVICE_DOMAIN);
const std::string kSid = "tksession-000000000001";
const std::string kTok = "dev-token";

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---- text rules ----

TEST(ChatText, CleanMessage) {
  // Text that is blank after trimming gives nullopt, not an empty string. `chat_send` turns such
  // text into its "1 to 4000 characters" error.
  EXPECT_EQ(clean_message(" \t\n \r\n"), std::nullopt);
  EXPECT_EQ(clean_message("  word  "), "word");
  // Trimming touches only the ends; tabs and line breaks inside the text survive.
  EXPECT_EQ(clean_message("a\tb\nc"), "a\tb\nc");
  // The direction override U+202E and the control byte 0x07 are removed without a replacement, so
  // their neighbours close up.
  EXPECT_EQ(clean_message("x\u202Ey\x07z"), "xyz");
  EXPECT_EQ(clean_message(std::string(4000, 'a')), std::string(4000, 'a'));
  EXPECT_EQ(clean_message(std::string(4001, 'a')), std::nullopt);
  // The limit applies to what is left after cleaning: 4001 characters come in, the invisible mark
  // goes, and the remaining 4000 pass.
  EXPECT_EQ(clean_message(std::string(4000, 'a') + "\u200E"), std::string(4000, 'a'));
  EXPECT_EQ(clean_message(repeat("\u00e9", 4000)), repeat("\u00e9", 4000));  // characters, not bytes
}

// Pairs of raw name and wanted result. Only the part after the last slash or backslash counts,
// dots and spaces at the ends go, characters such as `?` become `_`, and control characters
// vanish. Windows device names get a leading `_` in any case and even with an extension, but
// `com0` is not one of them. The cap is 200 characters: 196 plus the four of `.pdf`. A
// 17-character ending is not kept as an extension, so that name is simply cut at 200.
TEST(ChatText, FileNames) {
  const std::pair<std::string, std::string> kCases[] = {
      {"C:\\Users\\me\\song.wav", "song.wav"},
      {"../../etc/passwd", "passwd"},
      {"  .. mix?.wav ..  ", "mix_.wav"},
      {"nul", "_nul"},
      {"LPT1.txt", "_LPT1.txt"},
      {"com0.txt", "com0.txt"},
      {"Com9", "_Com9"},
      {"", "file"},
      {"...", "file"},
      {".hidden", "hidden"},
      {"a<b>c:d\"e|f*g", "a_b_c_d_e_f_g"},
      {"x\u202Ey\tz\n.wav", "xyz.wav"},
      {std::string(300, 'n'), std::string(200, 'n')},
      // A long name is shortened in its stem; the extension stays.
      {std::string(300, 'x') + ".pdf", std::string(196, 'x') + ".pdf"},
      {repeat("\u0436", 250) + ".txt", repeat("\u0436", 196) + ".txt"},
      {std::string(300, 'n') + "." + std::string(17, 'e'), std::string(200, 'n')},
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(clean_file_name(in), want) << in;
}

// The scheme must be lower-case http or https. A port, a non-Latin host and a fragment straight
// after the host are all accepted.
TEST(ChatText, Links) {
  for (const std::string ok : {"https://example.org/path?q=1", "http://example.org:8080",
                               "https://\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444/x", "https://a.b#frag"})
    EXPECT_TRUE(link_ok(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{
           "HTTPS://example.org", "ftp://example.org", "javascript:alert(1)", "https://user@example.org",
           "https://example.org:", "https://example.org:123456", "https://-example.org", "https://.example.org",
           "https://exa mple.org", "https://", "https:///path", "https://a.org/\"x", "https://a.org/<x>",
           "https://a\u202E.org", "https://a_b.org", "https://a.org/" + std::string(2049 - 14, 'x')})
    EXPECT_FALSE(link_ok(bad)) << bad;
  // The same link at exactly 2048 characters is still allowed, which fixes the limit as inclusive.
  EXPECT_TRUE(link_ok("https://a.org/" + std::string(2048 - 14, 'x')));
}

// ---- records ----

TEST(ChatRecords, MessagesAndFiles) {
  // Ids must be positive whole numbers that rise through the page: 3 is dropped because it follows
  // 5, and the second 7 because it repeats. A message also needs text or a readable file, so 10
  // (blank text) and 11 (refused file id) go too.
  const Json page = Json::parse(R"({"messages":[
      {"id":5,"text":"five","created":"2024-05-01T10:00:00Z","author":{"uid":3,"handle":"bo","name":"Bo"}},
      {"id":3,"text":"three"},
      {"id":7,"text":"seven","created":"2024-05-01 10:00:00"},
      {"id":7,"text":"again"},
      {"id":9,"text":"","file":{"id":"f-1","name":"../a.wav","size":5000000000,"received":6000000000,
                                "complete":true,"uploader":-4,"sha256":"ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"}},
      {"id":10,"text":"  "},
      {"id":11,"text":"","file":{"id":"bad/id"}},
      {"id":0,"text":"zero"}, {"id":-1,"text":"neg"}, {"id":12.5,"text":"frac"}, {"id":"13","text":"str"},
      {"id":14,"text":"x","file":{"id":"ffffffffffffffffffffffffffffffffffffffff1"},"created":"word"}
    ],"more":true})");
  const ChatPage got = parse_messages(page);
  ASSERT_EQ(got.messages.size(), 4u);  // 5, 7, 9 and 14
  EXPECT_TRUE(got.more);
  EXPECT_EQ(got.messages[0].id, 5);
  EXPECT_EQ(got.messages[0].created, "2024-05-01T10:00:00Z");
  ASSERT_TRUE(got.messages[0].author);
  EXPECT_EQ(got.messages[0].author->handle, "bo");
  EXPECT_EQ(got.messages[1].id, 7);
  EXPECT_EQ(got.messages[1].text, "seven");
  // A time without the `T` form is blanked, but the message itself stays.
  EXPECT_EQ(got.messages[1].created, "");
  const ChatMsg& f = got.messages[2];
  ASSERT_TRUE(f.file);
  EXPECT_EQ(f.file->name, "a.wav");
  // Out-of-range numbers are pulled into range instead of failing the record: 5,000,000,000 and
  // 6,000,000,000 both become `kMaxFileBytes`, and the uploader -4 becomes 0.
  EXPECT_EQ(f.file->size, kMaxFileBytes);
  EXPECT_EQ(f.file->received, kMaxFileBytes);
  EXPECT_EQ(f.file->uploader, 0);
  // Digests are lower-cased on reading, so they can be compared directly with `Hasher::hex()`,
  // which gives lower case.
  EXPECT_EQ(f.file->sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_EQ(got.messages[3].id, 14);
  EXPECT_FALSE(got.messages[3].file);  // 41-character id: refused, the text keeps the message

  // A page is capped at 200 messages however many the answer holds; the other 50 here are left
  // out.
  Json many = Json::array();
  for (int i = 1; i <= 250; ++i) many.push_back({{"id", i}, {"text", "m"}});
  EXPECT_EQ(parse_messages(Json{{"messages", many}}).messages.size(), 200u);
  // An answer of the wrong shape reads as an empty page, and `more` counts only as a real JSON
  // boolean, so the string "yes" is false.
  EXPECT_TRUE(parse_messages(Json::array()).messages.empty());
  EXPECT_FALSE(parse_messages(Json{{"messages", many}, {"more", "yes"}}).more);

  // An overlong time that otherwise has the right form is cut to 40 characters, not blanked.
  const std::string long_time = "2024-05-01T10:00:00.000000000000000000000000000000000000000Z";
  EXPECT_EQ(read_message(Json{{"id", 1}, {"text", "x"}, {"created", long_time}})->created,
            long_time.substr(0, 40));
}

// ---- tables ----

TEST(ChatFiles, AllowedKinds) {
  // The extension is compared without regard to case, and a full path may be given.
  for (const char* ok : {"Song.WAV", "C:\\x\\mix.flac", "a.zip", "b.MID", "project.logicx"})
    EXPECT_TRUE(allowed_file(ok)) << ok;
  // A name needs both a stem and an extension: `.wav` lacks the first, `noext` and `x.` the
  // second. The 17-letter extension is too long, the same bound that `clean_file_name` uses.
  for (const char* bad : {".wav", "setup.exe", "noext", "x.abcdefghijklmnopq", "archive.tar.gz", "x."})
    EXPECT_FALSE(allowed_file(bad)) << bad;
  // The rule name narrows the kinds: `audio_midi` takes a MIDI file and refuses a picture, while
  // `anything` lets the picture through. A name that ends in a bare dot is refused even under
  // `open`.
  EXPECT_TRUE(file_allowed_by_rule("beat.MID", "audio_midi"));
  EXPECT_FALSE(file_allowed_by_rule("cover.png", "audio_midi"));
  EXPECT_TRUE(file_allowed_by_rule("cover.png", "anything"));
  EXPECT_FALSE(file_allowed_by_rule("cover.", "audio_midi"));
  EXPECT_FALSE(file_allowed_by_rule("cover.", "open"));
}

TEST(ChatFiles, ResumePointAndClasses) {
  // The count in the file record is used first, and failing that the first number in the message
  // text: "expected offset 42, got 7" gives 42, not 7.
  EXPECT_EQ(resume_point(Json::parse(R"({"file":{"received":5000000}})")), 5000000u);
  EXPECT_EQ(resume_point(Json::parse(R"({"message":"expected offset 42, got 7"})")), 42u);
  EXPECT_EQ(resume_point(Json::parse(R"({"message":"no digits"})")), std::nullopt);
  // A number too large for 64 bits gives no resume point, so it cannot wrap round to a wrong
  // offset.
  EXPECT_EQ(resume_point(Json::parse(R"({"message":"99999999999999999999999"})")), std::nullopt);
  // A negative count is not usable, so the message text decides and gives 3.
  EXPECT_EQ(resume_point(Json::parse(R"({"file":{"received":-1},"message":"at 3"})")), 3u);

  // One row of the table: the HTTP status, the error code from the answer's body if there was one,
  // and the kind they must map to.
  struct Case {
    uint16_t status;
    std::optional<std::string_view> code;
    FK kind;
  };
  // 401 and 416 speak for themselves. 403, 404, 409 and 410 get their special meaning only
  // together with the matching code; without it they fall back to `kServer`, so a bare 404 does
  // not tell the user that the file was removed.
  const Case kCases[] = {
      {401, std::nullopt, FK::kSignedOut},
      {403, "not_member", FK::kNotMember},
      {403, std::nullopt, FK::kServer},
      {404, "gone", FK::kGone},
      {404, std::nullopt, FK::kServer},
      {409, "not_ready", FK::kNotReady},
      {409, "other", FK::kServer},
      {410, "ended", FK::kEnded},
      {410, std::nullopt, FK::kServer},
      {416, std::nullopt, FK::kRestart},
      {500, "x", FK::kServer},
  };
  for (const Case& c : kCases) EXPECT_EQ(classify_fetch(c.status, c.code).kind, c.kind) << c.status;
  EXPECT_EQ(classify_fetch(502, std::nullopt).text, D + " answered 502");
  // For `kServer` the user sees a fixed sentence and the technical text "x" is left out. For
  // `kFailed` the stored text is itself the sentence to show.
  EXPECT_EQ(fetch_words({FK::kServer, "x"}), D + " couldn't hand the file over right now. Try again in a minute.");
  EXPECT_EQ(fetch_words({FK::kGone, {}}),
            "This file is no longer available - it was removed, or the session's files were cleared.");
  EXPECT_EQ(fetch_words({FK::kFailed, "disk full"}), "disk full");
  EXPECT_EQ(fetch_words({FK::kCancelled, {}}), "cancelled");
}

TEST(ChatFiles, HasherVectors) {
  // Published SHA-256 test vectors, beginning with the digest of empty input.
  EXPECT_EQ(Hasher().hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Hasher h;
  h.update(std::string_view("abc"));
  EXPECT_EQ(h.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes is the interesting length: with its padding and length field the message no longer
  // fits one 64-byte block. Feeding it in slices of seven also checks that partial blocks are
  // carried between calls.
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Hasher sliced;
  for (size_t i = 0; i < two.size(); i += 7) sliced.update(std::string_view(two).substr(i, 7));
  EXPECT_EQ(sliced.hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A copy must go on independently of its source, because `FetchCheck` takes a hasher that has
  // already consumed the bytes held. Both get the same "d" and must still agree.
  Hasher copy = h;  // copies the running state
  copy.update(std::string_view("d"));
  h.update(std::string_view("d"));
  EXPECT_EQ(copy.hex(), h.hex());
  // One million letters in 1000 blocks, so the running length goes far beyond a single block.
  Hasher million;
  const std::string block(1000, 'a');
  for (int i = 0; i < 1000; ++i) million.update(block);
  EXPECT_EQ(million.hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// ---- against the local service ----

class ChatService : public ServiceTest {
 protected:
  // Later checks rely on these values: the messages sent with `kTok` come back with uid 7 as their
  // author, and `kSid` has to exist before anything is posted to it.
  void SetUp() override {
    ServiceTest::SetUp();
    svc_.add_token(kTok);
    svc_.set_me(R"({"uid":7,"name":"Ada","handle":"ada"})");
    svc_.add_session(R"({"sid":")" + kSid + R"(","title":"T","role":"owner"})");
  }

  // A download into memory.
  struct Download {
    // Serves both as the output and as the resume position: `fetch` passes its size as the offset.
    // A test fakes an earlier partial download by filling it in beforehand.
    std::string bytes;
    std::vector<uint64_t> progress;
    std::atomic<bool> cancel{false};
  };
  // Runs one download attempt that appends to `d.bytes`. A failed attempt leaves in place what had
  // already arrived, so calling it again with the same `d` is a resume. `check` may be null, and
  // then no digest is compared.
  std::expected<uint64_t, FetchFail> fetch(const std::string& id, uint64_t size, Download& d,
                                           const FetchCheck* check = nullptr) {
    return api_->file_fetch(
        kTok, id, size, d.bytes.size(),
        [&](std::span<const uint8_t> b) -> std::expected<void, std::string> {
          d.bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
          return {};
        },
        d.cancel, [&](uint64_t total) { d.progress.push_back(total); }, check);
  }
};

TEST_F(ChatService, PagesAndPosts) {
  // Five messages at three a page make one full page with `more` set and a second page of two.
  svc_.set_chat_page_size(3);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(api_->chat_send(kTok, kSid, "  line " + std::to_string(i) + "\u202E "));
  // The body holds the cleaned text and nothing else; the spaces and the U+202E never reach the
  // service.
  const Json sent = Json::parse(svc_.last_request()->body);
  EXPECT_EQ(sent, Json({{"text", "line 4"}}));

  // A negative position is sent as 0, which means from the start.
  auto first = api_->chat_list(kTok, kSid, -7);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(svc_.last_request()->target, "/session/api/sessions/" + kSid + "/chat?after=0");
  ASSERT_EQ(first->messages.size(), 3u);
  EXPECT_TRUE(first->more);
  EXPECT_EQ(first->messages[0].text, "line 0");
  ASSERT_TRUE(first->messages[0].author);
  EXPECT_EQ(first->messages[0].author->uid, 7);
  // The id of the last message is the cursor for the next page, and the service answers with what
  // comes after it.
  auto second = api_->chat_list(kTok, kSid, first->messages.back().id);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->messages.size(), 2u);
  EXPECT_FALSE(second->more);
  EXPECT_EQ(second->messages[1].text, "line 4");

  // The service's own text is cleaned on the way in.
  const std::string path = "/session/api/sessions/" + kSid + "/chat";
  // The raw string leaves the escapes to the JSON parser, so the NUL, U+202E and U+0085 appear
  // only after parsing and have to be removed from the parsed text.
  svc_.push("GET", path, Reply{200, R"({"messages":[{"id":1,"text":"a\u0000b\u202Ec\u0085d"}]})"});
  EXPECT_EQ(api_->chat_list(kTok, kSid, 0)->messages.at(0).text, "abcd");

  // A page that does not read is an error, not an empty page; one too large is not "no connection".
  svc_.push("GET", path, Reply{200, std::string(50000, '[') + std::string(50000, ']')});
  EXPECT_EQ(api_->chat_list(kTok, kSid, 0).error(), ApiError::unexpected("the answer could not be read"));
  // Ten megabytes of blanks inside valid JSON: only the size is wrong, and the limit of 262,144
  // bytes is what has to catch it.
  svc_.push("GET", path, Reply{200, R"({"messages":[)" + std::string(10 << 20, ' ') + "]}"});
  EXPECT_EQ(api_->chat_list(kTok, kSid, 0).error(),
            ApiError::unexpected("the answer is larger than 262144 bytes"));
}

TEST_F(ChatService, ChatStatusesAndRefusals) {
  const std::string path = "/session/api/sessions/" + kSid + "/chat";
  // The calls below must fail on their arguments alone; the count is compared again after them to
  // show that no request was sent.
  const size_t before = svc_.requests().size();
  EXPECT_EQ(api_->chat_send(kTok, "short", "x").error(), ApiError::unexpected("sid"));
  EXPECT_EQ(api_->chat_list(kTok, "short", 0).error(), ApiError::unexpected("sid"));
  EXPECT_EQ(api_->chat_send(kTok, kSid, " \n ").error(),
            ApiError::unexpected("Messages can be 1 to 4000 characters."));
  EXPECT_EQ(api_->chat_send(kTok, kSid, std::string(4001, 'x')).error().text,
            "Messages can be 1 to 4000 characters.");
  EXPECT_EQ(svc_.requests().size(), before);

  struct Case {
    const char* method;
    Reply reply;
    ApiError want;
  };
  // The same status means different things by direction. 403 is `removed` when reading but a plain
  // status when posting, and 410 is `ended` only when posting. A 200 whose message is missing or
  // has id 0 is still an error, because there is no usable message to return.
  const Case kCases[] = {
      {"GET", Reply{403, "{}"}, ApiError::removed()},
      {"GET", Reply{410, "{}"}, ApiError::http_status(410)},
      {"GET", Reply{401, "{}"}, ApiError::signed_out()},
      {"POST", Reply{410, "{}"}, ApiError::ended()},
      {"POST", Reply{403, "{}"}, ApiError::http_status(403)},
      {"POST", Reply{200, R"({"message":{"id":0,"text":"x"}})"}, ApiError::unexpected("message")},
      {"POST", Reply{200, "{}"}, ApiError::unexpected("message")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.reply.status));
    svc_.push(c.method, path, c.reply);
    if (std::string(c.method) == "GET") EXPECT_EQ(api_->chat_list(kTok, kSid, 0).error(), c.want);
    else EXPECT_EQ(api_->chat_send(kTok, kSid, "hi").error(), c.want);
  }
  // A page that is not an object is an empty page.
  svc_.push("GET", path, Reply{200, "[1,2]"});
  auto page = api_->chat_list(kTok, kSid, 0);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->messages.empty());
  EXPECT_FALSE(page->more);
}

TEST_F(ChatService, UploadStartChecks) {
  const std::string path = "/session/api/sessions/" + kSid + "/files";
  // As above, name, size and session id are all checked before the first request goes out.
  const size_t before = svc_.requests().size();
  EXPECT_EQ(api_->file_start(kTok, kSid, "setup.exe", 10, "").error().text,
            "This kind of file can't be sent here. Programs, installers and scripts are blocked.");
  EXPECT_EQ(api_->file_start(kTok, kSid, "a.wav", 0, "").error().text, "The file is empty.");
  EXPECT_EQ(api_->file_start(kTok, kSid, "a.wav", kMaxFileBytes + 1, "").error().text, "Files can be up to 1 GB.");
  EXPECT_EQ(api_->file_start(kTok, "x", "a.wav", 1, "").error(), ApiError::unexpected("sid"));
  EXPECT_EQ(svc_.requests().size(), before);

  // The digest is lower-cased and the folder part of the name dropped before sending, while the
  // name keeps its own case and space. A file of exactly `kMaxFileBytes` is accepted.
  const std::string upper(64, 'A');
  auto big = api_->file_start(kTok, kSid, "..\\dir\\Take 1.WAV", kMaxFileBytes, upper);
  ASSERT_TRUE(big) << big.error().display();
  const Json sent = Json::parse(svc_.last_request()->body);
  EXPECT_EQ(sent, Json({{"name", "Take 1.WAV"}, {"size", kMaxFileBytes}, {"sha256", std::string(64, 'a')}}));
  EXPECT_EQ(big->chunk_bytes, 65'536u);
  // A digest that is not 64 characters long is left out of the request; the upload still starts,
  // only without it.
  ASSERT_TRUE(api_->file_start(kTok, kSid, "a.wav", 5, std::string(63, 'a')));
  EXPECT_FALSE(Json::parse(svc_.last_request()->body).contains("sha256"));

  // The service proposes the chunk size and the client bounds it: 1000 is raised to 65,536 and
  // 20,000,000 lowered to `kMaxChunkBytes`. A negative or absent value also gives the maximum, and
  // 100,000 is taken as it is.
  const std::pair<std::string, uint64_t> kSizes[] = {{R"("chunk_size":1000)", 65'536},
                                                     {R"("chunk_size":20000000)", kMaxChunkBytes},
                                                     {R"("chunk_size":-5)", kMaxChunkBytes},
                                                     {R"("x":1)", kMaxChunkBytes},
                                                     {R"("chunk_size":100000)", 100'000}};
  for (const auto& [member, want] : kSizes) {
    svc_.push("POST", path, Reply{201, R"({"file":{"id":"f1","name":"a.wav","size":5},)" + member + "}"});
    EXPECT_EQ(api_->file_start(kTok, kSid, "a.wav", 5, "")->chunk_bytes, want) << member;
  }
  svc_.push("POST", path, Reply{410, "{}"});
  EXPECT_EQ(api_->file_start(kTok, kSid, "a.wav", 5, "").error(), ApiError::ended());
  svc_.push("POST", path, Reply{201, R"({"file":{"id":"bad id"}})"});
  EXPECT_EQ(api_->file_start(kTok, kSid, "a.wav", 5, "").error(), ApiError::unexpected("file"));
}

TEST_F(ChatService, UploadResumesOnWrongOffset) {
  // The pattern repeats every 26 bytes, which does not divide 65,536, so chunks stored in the
  // wrong order or place would show in the final comparison.
  std::string data;
  for (int i = 0; i < 200'000; ++i) data.push_back(char('a' + i % 26));
  Hasher h;
  h.update(data);
  auto started = api_->file_start(kTok, kSid, "take.wav", data.size(), h.hex());
  ASSERT_TRUE(started) << started.error().display();
  const std::string id = started->file.id;
  const uint64_t chunk = started->chunk_bytes;
  // Sends the chunk that starts at `offset`, shortened at the end of the data. `offset` must not
  // exceed `data.size()`, or the unsigned subtraction would wrap.
  auto send = [&](uint64_t offset) {
    const auto n = std::min<uint64_t>(chunk, data.size() - offset);
    return api_->file_chunk(kTok, id, offset,
                            std::span(reinterpret_cast<const uint8_t*>(data.data()) + offset, size_t(n)));
  };
  auto one = send(0);
  ASSERT_TRUE(one);
  // `received` is the service's total so far. The chat message is absent until the file is
  // complete.
  EXPECT_EQ(one->file.received, chunk);
  EXPECT_FALSE(one->message);
  EXPECT_EQ(svc_.last_request()->target, "/session/api/files/" + id + "/chunk?offset=0");
  EXPECT_EQ(svc_.last_request()->header("Content-Type"), "application/octet-stream");

  // The service lost part of what it held: the next chunk is refused with its count, and
  // the upload goes on from there.
  svc_.set_file_received(id, 1000);
  auto refused = send(chunk);
  ASSERT_FALSE(refused);
  // A wrong offset is a kind of its own: the API error stays empty and `offset` carries the
  // position to go on from.
  EXPECT_EQ(refused.error(), (ChunkFail{ChunkFail::Kind::kWrongOffset, {}, 1000}));
  uint64_t offset = refused.error().offset;
  std::optional<ChatMsg> announced;
  // The next offset is taken from each answer, not counted locally. From 1000 in steps of 65,536
  // the chunks start at 1000, 66,536, 132,072 and 197,608, the last one being 2392 bytes.
  // `announced` ends up as the message from that final answer.
  while (offset < data.size()) {
    auto r = send(offset);
    ASSERT_TRUE(r) << int(r.error().kind) << " " << r.error().api.display();
    offset = r->file.received;
    announced = r->message;
  }
  ASSERT_TRUE(announced);
  ASSERT_TRUE(announced->file);
  EXPECT_TRUE(announced->file->complete);
  EXPECT_EQ(announced->file->sha256, h.hex());
  EXPECT_EQ(svc_.file_bytes(id), data);

  // A 409 "wrong_offset" that names no count, by message or record, is the status.
  const std::string path = "/session/api/files/" + id + "/chunk";
  svc_.push("PUT", path, Reply{409, R"({"error":"wrong_offset"})"});
  EXPECT_EQ(send(0).error(), (ChunkFail{ChunkFail::Kind::kApi, ApiError::http_status(409), 0}));
  // Without a file record the number in the message text is enough to resume.
  svc_.push("PUT", path, Reply{409, R"({"error":"wrong_offset","message":"expected offset 42"})"});
  EXPECT_EQ(send(0).error().offset, 42u);
  svc_.push("PUT", path, Reply{410, "{}"});
  EXPECT_EQ(send(0).error().api, ApiError::ended());
  svc_.push("PUT", path, Reply{200, std::string(300'000, ' ')});  // too long to read: counts as empty
  EXPECT_EQ(send(0).error().api, ApiError::unexpected("file"));
  // An answer that breaks off after its head is a dropped connection, not a bad answer:
  // the service may have kept the chunk, and the next try at this offset finds out.
  for (const size_t cut_after : {size_t(0), size_t(12)}) {
    Reply cut{200, R"({"file":{"id":"f1","name":"a.wav","size":5,"received":5}})"};
    cut.cut_after = cut_after;
    svc_.push("PUT", path, cut);
    EXPECT_EQ(send(0).error().api.kind, ApiError::Kind::kNetwork) << cut_after;
  }
}

TEST_F(ChatService, ChunkRefusalsSendNothing) {
  const size_t before = svc_.requests().size();
  // One byte more than a chunk may hold. The other cases take short pieces of this buffer, so that
  // only the id or the token is at fault.
  const std::vector<uint8_t> max(kMaxChunkBytes + 1, 1);
  EXPECT_EQ(api_->file_chunk(kTok, "f1", 0, std::span(max)).error().api, ApiError::unexpected("chunk"));
  EXPECT_EQ(api_->file_chunk(kTok, "f1", 0, {}).error().api, ApiError::unexpected("chunk"));
  EXPECT_EQ(api_->file_chunk(kTok, "f/1", 0, std::span(max).first(1)).error().api, ApiError::unexpected("chunk"));
  // File ids end at 40 characters, the same bound that message records follow.
  EXPECT_EQ(api_->file_chunk(kTok, std::string(41, 'f'), 0, std::span(max).first(1)).error().api,
            ApiError::unexpected("chunk"));
  EXPECT_EQ(api_->file_delete(kTok, "f.1").error(), ApiError::unexpected("file"));
  // A token containing a line break is refused before anything is sent.
  EXPECT_EQ(api_->file_chunk("bad\r\ntoken", "f1", 0, std::span(max).first(1)).error().api,
            ApiError::unexpected("token"));
  EXPECT_EQ(svc_.requests().size(), before);
  // The largest chunk goes out.
  svc_.push("PUT", "/session/api/files/f1/chunk",
            Reply{200, R"({"file":{"id":"f1","size":9000000,"received":8388608}})"});
  auto r = api_->file_chunk(kTok, "f1", 0, std::span(max).first(kMaxChunkBytes));
  ASSERT_TRUE(r);
  EXPECT_EQ(svc_.last_request()->body.size(), kMaxChunkBytes);
}

TEST_F(ChatService, DownloadResumesAtTheRightOffset) {
  std::string data;
  // The values repeat every 251 bytes, so a resume at a slightly wrong offset would give different
  // data.
  for (int i = 0; i < 700'000; ++i) data.push_back(char(i * 7 % 251));
  const Json rec = Json::parse(svc_.add_chat_file(kSid, "mix.wav", data));
  const std::string id = rec["id"];
  Hasher whole;
  whole.update(data);

  // The connection drops part-way: the bytes so far are kept and the next attempt asks
  // for the rest.
  svc_.script_download(id, {.cut_after = 300'000});
  Download d;
  auto cut = fetch(id, data.size(), d);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, FK::kServer);
  ASSERT_GT(d.bytes.size(), 0u);
  // Only an upper bound is checked, because the client need not have received everything sent
  // before the break.
  ASSERT_LE(d.bytes.size(), 300'000u);
  // A download from offset 0 is an ordinary request without a range.
  EXPECT_FALSE(svc_.last_request()->header("Range"));
  EXPECT_EQ(d.progress.back(), d.bytes.size());

  svc_.script_download(id, {});
  // The resumed attempt sees only the remaining bytes, so the hasher must already contain the held
  // ones for the final digest to cover the whole file.
  Hasher held;
  held.update(d.bytes);
  const FetchCheck check{whole.hex(), held};
  const uint64_t have = d.bytes.size();
  auto rest = fetch(id, data.size(), d, &check);
  ASSERT_TRUE(rest) << fetch_words(rest.error()) << " " << rest.error().text;
  // The result and the progress values are totals that include the bytes held before, not just
  // what this attempt fetched.
  EXPECT_EQ(*rest, data.size());
  EXPECT_EQ(svc_.last_request()->header("Range"), "bytes=" + std::to_string(have) + "-");
  EXPECT_EQ(d.bytes, data);
  EXPECT_EQ(d.progress.back(), data.size());

  // Everything held: the service's 416 asks for a fresh start.
  EXPECT_EQ(fetch(id, data.size(), d).error().kind, FK::kRestart);
}

TEST_F(ChatService, DownloadRestartsWhenTheRangeIsWrong) {
  const std::string data(100'000, 'q');
  const std::string id = Json::parse(svc_.add_chat_file(kSid, "a.wav", data))["id"];
  // The first script ignores the requested range and the second answers with a wrong one. In both
  // cases appending would corrupt the file, so the answer must be turned down before the writer is
  // called.
  for (const testkit::Service::DownloadScript& script : {testkit::Service::DownloadScript{.ignore_range = true},
                                                         testkit::Service::DownloadScript{.wrong_range = true}}) {
    svc_.script_download(id, script);
    Download d;
    d.bytes = data.substr(0, 100);
    EXPECT_EQ(fetch(id, data.size(), d).error().kind, FK::kRestart);
    EXPECT_EQ(d.bytes.size(), 100u);  // nothing written at the wrong place
  }
  // A 206 whose range ends before the announced size is no continuation either.
  const std::string path = "/session/api/files/" + id;
  Reply partial{206, data.substr(100, 50), "application/octet-stream"};
  // The start, 100, is right, but the range ends at 149 where 99,999 is needed.
  partial.headers = {{"Content-Range", "bytes 100-149/100000"}};
  svc_.push("GET", path, partial);
  Download d;
  d.bytes = data.substr(0, 100);
  EXPECT_EQ(fetch(id, data.size(), d).error().kind, FK::kRestart);
  // have beyond size: nothing is asked.
  const size_t before = svc_.requests().size();
  // Holding more than the announced size can be judged locally. Holding exactly that size, as in
  // the test above, still goes to the service.
  d.bytes = std::string(data.size() + 1, 'x');
  EXPECT_EQ(fetch(id, data.size(), d).error().kind, FK::kRestart);
  EXPECT_EQ(svc_.requests().size(), before);
}

TEST_F(ChatService, DownloadLengthDigestAndCancel) {
  const std::string data(50'000, 'z');
  const std::string id = Json::parse(svc_.add_chat_file(kSid, "a.wav", data))["id"];
  Download shorter;
  // Announcing one byte too many makes a complete answer look cut short.
  auto early = fetch(id, data.size() + 1, shorter);
  EXPECT_EQ(early.error(), (FetchFail{FK::kServer, "the download stopped at 50000 of 50001 bytes"}));
  Download longer;
  // Announcing one byte too few is a final failure, and the writer must not receive anything past
  // the announced size.
  auto extra = fetch(id, data.size() - 1, longer);
  EXPECT_EQ(extra.error(), (FetchFail{FK::kFailed, "The file is bigger than announced."}));
  EXPECT_LE(longer.bytes.size(), data.size() - 1);

  // A digest that does not match is refused; with bytes held from before, from scratch.
  Hasher other;
  other.update(std::string_view("something else"));
  // Nothing is held yet, so the check starts from an empty hasher.
  const FetchCheck wrong{other.hex(), Hasher()};
  Download fresh;
  EXPECT_EQ(fetch(id, data.size(), fresh, &wrong).error(),
            (FetchFail{FK::kFailed, "The file does not match the one that was shared."}));
  // When part of the file came from an earlier attempt, the mismatch may lie in those bytes. The
  // answer is therefore `kRestart`, where a download made in one go fails for good.
  Download resumed;
  resumed.bytes = data.substr(0, 10);
  Hasher held;
  held.update(resumed.bytes);
  const FetchCheck wrong_held{other.hex(), held};
  EXPECT_EQ(fetch(id, data.size(), resumed, &wrong_held).error().kind, FK::kRestart);

  Download cancelled;
  // The flag is set before the call, so no byte may reach the writer at all.
  cancelled.cancel = true;
  EXPECT_EQ(fetch(id, data.size(), cancelled).error().kind, FK::kCancelled);
  EXPECT_TRUE(cancelled.bytes.empty());

  // A writer that fails ends the download with its text.
  std::atomic<bool> no{false};
  // Also shows that the progress callback may be null. The writer's own words are kept behind a
  // fixed prefix.
  auto failed = api_->file_fetch(
      kTok, id, data.size(), 0,
      [](std::span<const uint8_t>) -> std::expected<void, std::string> { return std::unexpected("disk full"); },
      no, nullptr);
  EXPECT_EQ(failed.error(), (FetchFail{FK::kFailed, "Could not save the file: disk full"}));
}

TEST_F(ChatService, DownloadStatusesAndDelete) {
  // Started but with no chunk sent, so the file is known to the service and not yet ready to
  // download.
  auto started = api_->file_start(kTok, kSid, "a.wav", 10, "");
  ASSERT_TRUE(started);
  Download d;
  EXPECT_EQ(fetch(started->file.id, 10, d).error().kind, FK::kNotReady);
  const std::string id = Json::parse(svc_.add_chat_file(kSid, "b.wav", "0123456789"))["id"];
  ASSERT_TRUE(api_->file_delete(kTok, id));
  EXPECT_EQ(svc_.last_request()->method, "DELETE");
  EXPECT_EQ(fetch(id, 10, d).error().kind, FK::kGone);
  // Deleting twice is an error: the second call reports 404 together with the reason `kGone`.
  EXPECT_EQ(api_->file_delete(kTok, id).error(), ApiError::http_status(404).because(ApiError::Why::kGone));

  const std::string path = "/session/api/files/" + id;
  // A 404 without a JSON code, unlike the service's own answer for a deleted file, must not be
  // read as `kGone`.
  svc_.push("GET", path, Reply{404, "", "text/plain"});
  EXPECT_EQ(fetch(id, 10, d).error(), (FetchFail{FK::kServer, D + " answered 404"}));
  // A 409 counts as not ready only with the code `not_ready`; "busy" is a general service failure.
  svc_.push("GET", path, Reply{409, R"({"error":"busy"})"});
  EXPECT_EQ(fetch(id, 10, d).error().kind, FK::kServer);
  svc_.push("GET", path, Reply{401, "{}"});
  EXPECT_EQ(fetch(id, 10, d).error().kind, FK::kSignedOut);
  // The id is checked first, so the null writer is never called.
  EXPECT_EQ(api_->file_fetch(kTok, "a b", 10, 0, nullptr, d.cancel, nullptr).error(),
            (FetchFail{FK::kFailed, "bad file"}));
}

}  // namespace
}  // namespace qv_engine::signin::chat
