// The session chat as the running program carries it: two application cores with the page
// commands the program installs (the session's and the chat's) join one room on the local
// service and relay. A file one member's page hashes and uploads in slices is listed and
// downloaded by the other member's page into its Downloads folder, and a message sent by
// one page is read by the other. In a lobby room whose rules let strangers send only
// audio and MIDI, the rule the join brought in holds the joined room's uploads to those
// kinds, and only that room's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/chat/commands.hpp"
#include "app/chat/chat_files.hpp"
#include "app/call_capture.hpp"
#include "app/live_room.hpp"
#include "testkit/relay.hpp"

namespace qv_app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testkit::Relay;

constexpr char kSid[] = "WiredChatRoom000000001";  // 22 characters
constexpr char kOtherSid[] = "WiredChatRoom000000002";
constexpr char kRuleText[] = "Until you are contacts, only audio and MIDI files can be sent here.";

// The pages of one core: the chat's download events, in order.
class ChatPages final : public core::ShellHandle {
 public:
  bool emit(std::string_view event, std::string_view json) override {
    if (event != "chat-dl") return true;
    std::lock_guard lock(mu_);
    downloads_.push_back(Json::parse(json, nullptr, false));
    return true;
  }
  bool set_zoom(std::string_view, double) override { return false; }
  bool apply_window_glass(bool) override { return false; }
  void exit(int) override {}
  // The last download event that ends the download of `fid`, or null.
  Json ended(const std::string& fid) const {
    std::lock_guard lock(mu_);
    for (auto it = downloads_.rbegin(); it != downloads_.rend(); ++it)
      if (it->is_object() && it->value("fid", "") == fid && (it->contains("done") || it->contains("error")))
        return *it;
    return nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Json> downloads_;
};

struct Member : testing::LiveMember {
  std::shared_ptr<ChatPages> pages = std::make_shared<ChatPages>();

  // A page call with a raw byte body and its request headers, answered.
  std::pair<bool, std::string> raw(const std::string& name, const std::string& bytes,
                                   std::map<std::string, std::string> headers) const {
    auto r = std::make_shared<qv_test::Replies>();
    auto c = qv_test::make_raw_call(name, std::vector<uint8_t>(bytes.begin(), bytes.end()), r);
    c.headers = std::move(headers);
    EXPECT_TRUE(dispatcher->invoke_handler(c));
    EXPECT_TRUE(r->wait_count(1));
    return r->only();
  }
};

std::string bytes_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + 7) & 0xff);
  return s;
}

class WiredChat : public testing::LiveRoom {
 protected:
  void SetUp() override { open_room(kSid, "Wired chat"); }

  // A core with the session commands and the people and chat commands the program installs.
  void make(Member& m, const std::string& token, const std::string& name) {
    LiveRoom::make(m, {.token = token, .name = name, .handle = m.pages, .voice = false, .pages = true});
    chat::add_people_and_chat_commands(*m.dispatcher, m.app, chat::machine_file_deps(m.app));
  }

  // What the page does to share a file: hash it in two slices, start the upload, send the
  // slices. The reply of the last slice.
  Json upload(const Member& m, const std::string& sid, const std::string& name, const std::string& bytes) {
    const size_t half = bytes.size() / 2;
    auto first = m.raw("chat_hash", bytes.substr(0, half), {{"x-key", "up-1"}});
    EXPECT_TRUE(first.first) << first.second;
    auto last = m.raw("chat_hash", bytes.substr(half), {{"x-key", "up-1"}, {"x-done", "1"}});
    EXPECT_TRUE(last.first) << last.second;
    const std::string sha = Json::parse(last.second, nullptr, false).value("sha256", "");
    EXPECT_EQ(sha.size(), 64u);
    const Json started =
        m.page().ok("chat_upload_start", {{"sid", sid}, {"name", name}, {"size", bytes.size()}, {"sha256", sha}});
    const std::string fid = started["file"].value("id", "");
    const size_t slice = started.value("chunk_size", size_t{0});
    EXPECT_FALSE(fid.empty()) << started.dump();
    EXPECT_GT(slice, 0u);
    Json reply;
    for (size_t at = 0; at < bytes.size() && slice > 0; at += slice) {
      auto sent =
          m.raw("chat_upload_chunk", bytes.substr(at, slice), {{"x-fid", fid}, {"x-offset", std::to_string(at)}});
      EXPECT_TRUE(sent.first) << sent.second;
      reply = Json::parse(sent.second, nullptr, false);
    }
    return reply;
  }

  size_t uploads_started() const {
    size_t n = 0;
    for (const auto& r : service_.requests())
      if (r.method == "POST" && r.path.ends_with("/files")) ++n;
    return n;
  }

  Member ada_, ben_;
};

TEST_F(WiredChat, AFileOneMemberUploadsIsDownloadedByTheOthersPage) {
  make(ada_, "tok-ada", "Ada");
  make(ben_, "tok-ben", "Ben");
  join(ada_);
  join(ben_);

  const std::string bytes = bytes_of(300'000);
  const Json done = upload(ada_, kSid, "Take 3.wav", bytes);
  ASSERT_TRUE(done.is_object()) << done.dump();
  EXPECT_EQ(done["file"].value("complete", false), true) << done.dump();
  ASSERT_TRUE(done["message"].is_object()) << "the finished upload is announced in the chat";
  const std::string fid = done["file"].value("id", "");

  // Ben's page finds the file in the chat and saves it.
  const Json listed = ben_.page().ok("chat_list", {{"sid", kSid}});
  bool seen = false;
  for (const Json& msg : listed["messages"])
    if (msg["file"].is_object() && msg["file"].value("id", "") == fid) seen = true;
  EXPECT_TRUE(seen) << listed.dump();
  EXPECT_EQ(ben_.page().ok("chat_download",
                           {{"fid", fid}, {"name", "Take 3.wav"}, {"size", bytes.size()}, {"mode", "ask"}}),
            (Json{{"started", true}}));
  ASSERT_TRUE(Relay::wait_until([&] { return !ben_.pages->ended(fid).is_null(); }));
  const Json ended = ben_.pages->ended(fid);
  ASSERT_EQ(ended.value("done", false), true) << ended.dump();
  const std::string path = ended.value("path", "");
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  EXPECT_EQ(fs::path(path).filename(), "Take 3.wav");

  // Asked again for the same name, the page is asked what to do.
  EXPECT_EQ(ben_.page().ok("chat_download",
                           {{"fid", fid}, {"name", "Take 3.wav"}, {"size", bytes.size()}, {"mode", "ask"}}),
            (Json{{"clash", "Take 3.wav"}}));
}

TEST_F(WiredChat, AMessageOnePageSendsIsReadByTheOther) {
  make(ada_, "tok-ada", "Ada");
  make(ben_, "tok-ben", "Ben");
  join(ada_);
  join(ben_);
  const Json sent = ada_.page().ok("chat_send", {{"sid", kSid}, {"text", "Bridge after the second chorus?"}});
  ASSERT_TRUE(sent.is_object()) << sent.dump();
  const Json listed = ben_.page().ok("chat_list", {{"sid", kSid}});
  ASSERT_TRUE(listed["messages"].is_array()) << listed.dump();
  bool seen = false;
  for (const Json& msg : listed["messages"])
    if (msg.value("text", "") == "Bridge after the second chorus?" && msg.value("id", Json()) == sent["id"])
      seen = true;
  EXPECT_TRUE(seen) << listed.dump();
}

TEST_F(WiredChat, ALobbyRoomsFileRuleHoldsOnlyTheJoinedRoomsUploads) {
  service_.add_session(Json{{"sid", kOtherSid}, {"title", "Elsewhere"}}.dump());
  service_.set_token_extra(kSid, Json{{"open_door", true}, {"stranger", true}, {"files", "audio_midi"}}.dump());
  make(ada_, "tok-ada", "Ada");
  const std::string picture = bytes_of(2'000);

  // Before the join no rule is known: the service decides.
  size_t before = uploads_started();
  EXPECT_NE(
      ada_.page()
          .call("chat_upload_start",
                {{"sid", kSid}, {"name", "cover.png"}, {"size", picture.size()}, {"sha256", std::string(64, 'a')}})
          .second,
      Json(kRuleText).dump());
  EXPECT_EQ(uploads_started(), before + 1);

  join(ada_);
  before = uploads_started();
  EXPECT_EQ(
      ada_.page().err(
          "chat_upload_start",
          {{"sid", kSid}, {"name", "cover.png"}, {"size", picture.size()}, {"sha256", std::string(64, 'a')}}),
      kRuleText);
  EXPECT_EQ(uploads_started(), before) << "refused before it reaches the service";

  // Audio goes through in the joined room; a picture for another session is the service's to judge.
  const Json sound = upload(ada_, kSid, "idea.wav", bytes_of(4'000));
  EXPECT_EQ(sound["file"].value("complete", false), true) << sound.dump();
  EXPECT_TRUE(ada_.page()
                  .ok("chat_upload_start", {{"sid", kOtherSid},
                                            {"name", "cover.png"},
                                            {"size", picture.size()},
                                            {"sha256", std::string(64, 'a')}})
                  .contains("file"));
}

TEST_F(WiredChat, EveryChatCommandSaysSignedOutWithoutAToken) {
  make(ada_, "tok-ada", "Ada");
  join(ada_);
  {
    std::lock_guard lock(ada_.app->token_mutex);
    ada_.app->token.reset();
  }
  const size_t before = service_.requests().size();
  const std::pair<const char*, Json> kCalls[] = {
      {"chat_list", {{"sid", kSid}}},
      {"chat_send", {{"sid", kSid}, {"text", "hello"}}},
      {"chat_upload_start", {{"sid", kSid}, {"name", "a.wav"}, {"size", 10}, {"sha256", std::string(64, 'a')}}},
      {"chat_file_delete", {{"fid", "f-1"}}},
      {"chat_download", {{"fid", "f-1"}, {"name", "a.wav"}, {"size", 10}, {"mode", "ask"}}},
  };
  for (const auto& [name, args] : kCalls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ada_.page().err(name, args), "signed_out");
  }
  const auto chunk = ada_.raw("chat_upload_chunk", "0123456789", {{"x-fid", "f-1"}, {"x-offset", "0"}});
  EXPECT_EQ(chunk, std::make_pair(false, Json("signed_out").dump()));
  const auto seen = service_.requests();
  for (size_t i = before; i < seen.size(); ++i) {
    const auto& r = seen[i];
    EXPECT_FALSE(r.path.find("/chat") != std::string::npos || r.path.find("/files") != std::string::npos)
        << r.method << " " << r.path;
  }
}

}  // namespace
}  // namespace qv_app
