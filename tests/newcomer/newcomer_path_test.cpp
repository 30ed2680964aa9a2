// The newcomer's path: what `scripts/run` starts, tried as two people would try it. The
// local stand-ins run as their own process (qv-local-stack), and two members reach them
// through the same seams the program uses: each signs in with a pairing of its own, one
// creates a session and the other finds it, both join through the service's relay tokens,
// then host, record and chat. What they see is what the pages would show: the names and
// roles of the roster, the host, the recording answers, the chat's authors and times.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "base/seams.hpp"
#include "qv_engine/net/policy.hpp"
#include "qv_engine/rt/runtime.hpp"
#include "qv_engine/session/session.hpp"
#include "qv_engine/session/session_fakes.hpp"
#include "qv_engine/signin/api.hpp"
#include "qv_engine/signin/chat.hpp"
#include "qv_engine/signin/records.hpp"
#include "qv_engine/signin/token_source.hpp"
#include "testkit/relay.hpp"

extern char** environ;

namespace {

using qv_engine::session::Session;
using qv_engine::signin::Api;
using qv_engine::signin::ApiTokens;
using testkit::Relay;
namespace fakes = qv_engine::session::fakes;
namespace seams = qv_base::seams;

// qv-local-stack as `scripts/run` starts it: its standard input is a pipe we hold (closing
// it ends the stand-ins), its standard output the environment lines and "ready".
class LocalStack {
 public:
  LocalStack() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string path = std::string(QV_BINARY_DIR) + "/qv-local-stack";
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* lines = fdopen(out[0], "r");
    char buf[4096];
    while (lines && std::fgets(buf, sizeof buf, lines)) {
      std::string line(buf);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      if (line == "ready") break;
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        value = value.substr(1, value.size() - 2);
      env_[line.substr(0, eq)] = value;
    }
    if (lines) std::fclose(lines);
  }
  ~LocalStack() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  LocalStack(const LocalStack&) = delete;
  LocalStack& operator=(const LocalStack&) = delete;

  std::string env(const std::string& name) const {
    const auto it = env_.find(name);
    return it == env_.end() ? std::string() : it->second;
  }

  // The routes and the trust anchor that the program takes from QV_SEAM_ROUTES and
  // QV_SEAM_CA: "<host>=127.0.0.1:<port>;..." with "*" for every other host.
  bool route_here() const {
    const std::string routes = env("QV_SEAM_ROUTES");
    if (routes.empty() || env("QV_SEAM_CA").empty()) return false;
    size_t at = 0;
    while (at < routes.size()) {
      const size_t end = std::min(routes.find(';', at), routes.size());
      const std::string entry = routes.substr(at, end - at);
      at = end + 1;
      const size_t eq = entry.find('='), colon = entry.rfind(':');
      if (eq == std::string::npos || colon == std::string::npos || colon < eq) return false;
      seams::set_route(entry.substr(0, eq), 443,
                       {entry.substr(eq + 1, colon - eq - 1), uint16_t(std::stoi(entry.substr(colon + 1)))});
    }
    seams::set_extra_trust_anchor(env("QV_SEAM_CA"));
    return true;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::map<std::string, std::string> env_;
};

// One person on the local service: a device paired as its own account.
struct Person {
  std::string token;
  qv_engine::signin::User user;
};

Person sign_in(const Api& api, const std::string& device) {
  auto code = api.pair_start("0.1.99", "linux", device);
  EXPECT_TRUE(code) << (code ? "" : code.error().display());
  if (!code) return {};
  Person p;
  // The stand-ins approve each pairing a moment after it starts.
  EXPECT_TRUE(Relay::wait_until(
      [&] {
        auto poll = api.pair_poll(code->device_code);
        if (!poll || poll->kind != qv_engine::signin::PairPoll::Kind::kApproved) return false;
        p.token = poll->device_token;
        return true;
      },
      std::chrono::seconds(30)));
  auto list = api.sessions(p.token);
  EXPECT_TRUE(list) << (list ? "" : list.error().display());
  if (list) p.user = list->user;
  return p;
}

// Seconds between a service time stamp ("2026-05-01T10:00:00Z") and now.
int64_t age_s(const std::string& stamp) {
  std::tm t{};
  if (!strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t)) return INT64_MAX;
  return int64_t(std::time(nullptr)) - int64_t(timegm(&t));
}

const qv_engine::session::PeerView* peer_named(const qv_engine::session::UiState& s, const std::string& name) {
  for (const auto& p : s.peers)
    if (p.name == name) return &p;
  return nullptr;
}

// "status: name (role), ..." for a failure's message.
std::string roster_of(const qv_engine::session::UiState& s) {
  std::string out = s.status + ":";
  for (const auto& p : s.peers) out += " " + p.name + " (" + p.role + ")";
  return out;
}

class NewcomerPath : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& s : sessions_)
      if (s) s->leave();
    sessions_.clear();
    seams::reset();
  }

  std::shared_ptr<Session> join(const std::string& sid, const Person& who) {
    qv_engine::session::StartParams p;
    p.cid = "cid-" + who.user.handle + "-" + std::to_string(sessions_.size());
    auto& f = *fakes_.emplace_back(std::make_unique<fakes::Fakes>());
    auto& pub = *published_.emplace_back(std::make_unique<fakes::Published>());
    auto s = Session::start(rt_, p, ApiTokens::create(rt_, api_, sid, who.token), f.neighbours(), pub.notifier());
    EXPECT_TRUE(s) << (s ? "" : s.error().text);
    if (!s) return nullptr;
    sessions_.push_back(*s);
    return *s;
  }

  // The stand-ins end after the sessions have left.
  std::unique_ptr<LocalStack> stack_;
  qv_engine::runtime::Runtime rt_{"qv-rt", 2};
  std::shared_ptr<Api> api_;
  // The sessions' neighbours outlive them.
  std::vector<std::unique_ptr<fakes::Fakes>> fakes_;
  std::vector<std::unique_ptr<fakes::Published>> published_;
  std::vector<std::shared_ptr<Session>> sessions_;
};

TEST_F(NewcomerPath, TwoLocalAccountsMeetHostRecordAndChatUnderTheirNames) {
  stack_ = std::make_unique<LocalStack>();
  ASSERT_TRUE(stack_->route_here()) << "qv-local-stack gave no environment";
  auto api = Api::with_base("https://" + std::string(qv_engine::policy::SERVICE_DOMAIN));
  ASSERT_TRUE(api);
  api_ = *api;

  // Each pairing is a person of its own, with a name and a user id.
  const Person ada = sign_in(*api_, "first computer");
  const Person bea = sign_in(*api_, "second computer");
  ASSERT_FALSE(ada.token.empty());
  ASSERT_FALSE(bea.token.empty());
  EXPECT_EQ(ada.user.name, "Ada Local");
  EXPECT_EQ(bea.user.name, "Bea Local");
  EXPECT_NE(ada.user.uid, 0);
  EXPECT_NE(ada.user.uid, bea.user.uid);

  // Ada creates the session and owns it; Bea finds it in her list as a musician.
  auto created = api_->create_session(ada.token, "Band practice", std::nullopt, std::nullopt);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->role, "owner");
  const std::string sid = created->sid;
  auto bea_list = api_->sessions(bea.token);
  ASSERT_TRUE(bea_list);
  ASSERT_EQ(bea_list->sessions.size(), 1u);
  EXPECT_EQ(bea_list->sessions[0].sid, sid);
  EXPECT_EQ(bea_list->sessions[0].role, "musician");
  auto ada_list = api_->sessions(ada.token);
  ASSERT_TRUE(ada_list);
  ASSERT_EQ(ada_list->sessions.size(), 1u);
  EXPECT_EQ(ada_list->sessions[0].role, "owner");

  // Both join; the roster names them from their accounts, the relay tells each its role.
  auto a = join(sid, ada);
  auto b = join(sid, bea);
  ASSERT_TRUE(a && b);
  auto both_named = [](const std::shared_ptr<Session>& s) {
    const auto st = s->state();
    return st.status == "live" && peer_named(st, "Ada Local") && peer_named(st, "Bea Local");
  };
  ASSERT_TRUE(Relay::wait_until([&] { return both_named(a) && both_named(b); }, std::chrono::seconds(30)))
      << roster_of(a->state()) << " / " << roster_of(b->state());
  EXPECT_EQ(a->state().my_role, "owner");
  EXPECT_EQ(b->state().my_role, "musician");
  EXPECT_EQ(peer_named(b->state(), "Ada Local")->uid, ada.user.uid);
  EXPECT_EQ(peer_named(b->state(), "Ada Local")->role, "owner");
  EXPECT_EQ(a->state().host, 0u);  // nobody hosts until someone asks

  // Bea asks to host ("Make me host"): the room names her host for everyone.
  b->host_request();
  const uint32_t bea_peer = b->state().me;
  auto hosts = [&](const std::shared_ptr<Session>& s, uint32_t peer) { return s->state().host == peer; };
  ASSERT_TRUE(
      Relay::wait_until([&] { return hosts(a, bea_peer) && hosts(b, bea_peer); }, std::chrono::seconds(30)));
  EXPECT_TRUE(b->state().i_am_host);
  EXPECT_EQ(a->state().host_name, "Bea Local");

  // The host records; the owner sees it in the roster under her name.
  b->set_rec(true);
  ASSERT_TRUE(Relay::wait_until([&] { return b->state().my_rec && a->state().recording.size() == 1; },
                                std::chrono::seconds(30)));
  EXPECT_EQ(a->state().recording[0].name, "Bea Local");
  b->set_rec(false);
  ASSERT_TRUE(Relay::wait_until([&] { return a->state().recording.empty(); }, std::chrono::seconds(30)));

  // Once she gives the role back, the room has no host and a musician may not record.
  b->host_release();
  ASSERT_TRUE(Relay::wait_until([&] { return hosts(a, 0) && hosts(b, 0); }, std::chrono::seconds(30)));
  b->set_rec(true);
  ASSERT_TRUE(Relay::wait_until(
      [&] { return b->state().rec_note == "Recording is for the owner, co-hosts and the host."; },
      std::chrono::seconds(30)));
  EXPECT_FALSE(b->state().my_rec);
  // The owner records without hosting.
  a->set_rec(true);
  ASSERT_TRUE(Relay::wait_until([&] { return a->state().my_rec; }, std::chrono::seconds(30)));
  a->set_rec(false);

  // The owner decides who hosts: Bea's request is refused, Ada's own is granted.
  auto rule = api_->set_host_rule(ada.token, sid, true);
  ASSERT_TRUE(rule);
  EXPECT_TRUE(*rule);
  ASSERT_TRUE(Relay::wait_until([&] { return b->state().host_lock; }, std::chrono::seconds(30)));
  b->host_request();
  ASSERT_TRUE(Relay::wait_until(
      [&] { return b->state().control_note == "The owner decides who hosts here. Ask to host instead."; },
      std::chrono::seconds(30)));
  EXPECT_EQ(b->state().host, 0u);
  a->host_request();
  const uint32_t ada_peer = a->state().me;
  ASSERT_TRUE(
      Relay::wait_until([&] { return hosts(a, ada_peer) && hosts(b, ada_peer); }, std::chrono::seconds(30)));
  EXPECT_EQ(b->state().host_name, "Ada Local");

  // Chat carries each author's name and the time it was written.
  auto sent = api_->chat_send(bea.token, sid, "hello from Bea");
  ASSERT_TRUE(sent) << sent.error().display();
  auto reply = api_->chat_send(ada.token, sid, "hi Bea");
  ASSERT_TRUE(reply);
  auto page = api_->chat_list(ada.token, sid, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->messages.size(), 2u);
  ASSERT_TRUE(page->messages[0].author);
  EXPECT_EQ(page->messages[0].author->name, "Bea Local");
  EXPECT_EQ(page->messages[0].author->uid, bea.user.uid);
  ASSERT_TRUE(page->messages[1].author);
  EXPECT_EQ(page->messages[1].author->name, "Ada Local");
  for (const auto& m : page->messages) {
    EXPECT_GE(age_s(m.created), 0) << m.created;
    EXPECT_LT(age_s(m.created), 600) << m.created;  // written now, whatever the machine's load
  }

  // Bea leaves and comes back: the same person, under the same name.
  b->leave();
  ASSERT_TRUE(Relay::wait_until([&] { return !peer_named(a->state(), "Bea Local"); }, std::chrono::seconds(30)));
  auto b2 = join(sid, bea);
  ASSERT_TRUE(b2);
  ASSERT_TRUE(
      Relay::wait_until([&] { return both_named(a) && a->state().peers.size() == 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(peer_named(a->state(), "Bea Local")->uid, bea.user.uid);
}

}  // namespace
