#pragma once
// A small client of the WebDriver protocol (JSON over HTTP on 127.0.0.1): enough to start
// the program through its driver, find elements, click, type, run script and take a
// screenshot. Each call is one HTTP/1.1 request on a connection of its own. A client may
// keep a transcript: every call with its time of day, how long it took and the start of
// its answer, for a failed run's artifacts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>

namespace qv_test {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
};

// `cap_s` is a safety cap: a driver that never answers fails the call instead of holding
// the test.
inline HttpReply http(uint16_t port, const std::string& method, const std::string& path, const std::string& body,
                      int cap_s = 120) {
  HttpReply r;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval cap{cap_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &cap, sizeof cap);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return r;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method != "GET")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  if (method != "GET") req += body;
  for (size_t at = 0; at < req.size();) {
    const ssize_t n = send(fd, req.data() + at, req.size() - at, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return r;
    }
    at += size_t(n);
  }
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, size_t(n));
  close(fd);
  const size_t head = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.", 0) != 0 || head == std::string::npos) return r;
  r.status = std::atoi(all.c_str() + 9);
  r.body = all.substr(head + 4);
  // The driver may answer in chunks.
  if (all.substr(0, head).find("chunked") != std::string::npos) {
    std::string plain;
    size_t at = 0;
    while (at < r.body.size()) {
      const size_t eol = r.body.find("\r\n", at);
      if (eol == std::string::npos) break;
      const size_t len = std::stoul(r.body.substr(at, eol - at), nullptr, 16);
      if (len == 0) break;
      plain += r.body.substr(eol + 2, len);
      at = eol + 2 + len + 2;
    }
    r.body = std::move(plain);
  }
  return r;
}

class WebDriver {
 public:
  using Json = nlohmann::json;
  // `transcript`: a file each call is written to as it ends (none when empty).
  explicit WebDriver(uint16_t port, std::string transcript = {})
      : port_(port), transcript_path_(std::move(transcript)) {}

  // The last error the driver gave, for a failure's message.
  const std::string& error() const { return error_; }

  // After `at` no call waits longer than a few seconds for its answer, so a run that has
  // used up its time still has some to say where it was.
  void give_up_at(std::chrono::steady_clock::time_point at) { give_up_at_ = at; }
  std::chrono::steady_clock::time_point give_up_at() const { return give_up_at_; }

  Json call(const std::string& method, const std::string& path, const Json& body = Json::object(),
            int cap_s = 120) {
    const auto started = std::chrono::steady_clock::now();
    const auto left_s = std::chrono::duration_cast<std::chrono::seconds>(give_up_at_ - started).count();
    cap_s = int(std::clamp<int64_t>(left_s, kLastWordsS, cap_s));
    const std::string sent = method == "GET" ? std::string() : body.dump();
    const HttpReply r = http(port_, method, path, sent, cap_s);
    note(method + " " + path, sent, r, std::chrono::steady_clock::now() - started);
    Json j = Json::parse(r.body, nullptr, false);
    if (r.status != 200 || j.is_discarded()) {
      error_ = method + " " + path + ": " + std::to_string(r.status) + " " + r.body.substr(0, 600);
      return Json();
    }
    return j.contains("value") ? j["value"] : Json();
  }

  // A new session of the program at `binary`, started by the driver with `args`.
  bool start(const std::string& binary, const std::vector<std::string>& args) {
    Json caps = {
        {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    // The driver starts the program, which loads its first page before the session
    // answers: on a busy machine that is slow, so the cap is one for a hang.
    const Json v = call("POST", "/session", caps, kHangCapS);
    if (!v.is_object() || !v.contains("sessionId")) return false;
    session_ = v["sessionId"].get<std::string>();
    // A page-side wait answers within its slice; the driver's own script limit stays far
    // above it, so it never cuts one short.
    call("POST", s("/timeouts"), {{"script", kHangCapS * 1000}});
    return true;
  }
  void stop() {
    if (!session_.empty()) call("DELETE", "/session/" + session_);
    session_.clear();
  }

  // The element's reference, empty when there is none.
  std::string find(const std::string& css) {
    const Json v = call("POST", s("/element"), {{"using", "css selector"}, {"value", css}});
    if (!v.is_object() || v.empty()) return {};
    return v.begin()->get<std::string>();
  }
  bool click(const std::string& css) {
    error_.clear();
    const std::string e = find(css);
    if (!e.empty()) call("POST", s("/element/" + e + "/click"));
    return !e.empty() && error_.empty();
  }
  bool type(const std::string& css, const std::string& text) {
    error_.clear();
    const std::string e = find(css);
    if (!e.empty()) call("POST", s("/element/" + e + "/value"), {{"text", text}});
    return !e.empty() && error_.empty();
  }
  Json run(const std::string& script, const Json& args = Json::array()) {
    return call("POST", s("/execute/sync"), {{"script", script}, {"args", args}});
  }
  // An asynchronous script: it answers by calling its last argument. `cap_s` caps the
  // wait for its answer.
  Json run_async(const std::string& script, const Json& args, int cap_s) {
    return call("POST", s("/execute/async"), {{"script", script}, {"args", args}}, cap_s);
  }
  // The page's picture: a PNG in base64.
  std::string screenshot() {
    const Json v = call("GET", s("/screenshot"));
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  // The cap of a call that may rightly take long on a busy machine (starting the program,
  // a page-side wait): far above any such call, reached only by a driver that hangs.
  static constexpr int kHangCapS = 600;
  // The cap of every call once the run's time is up.
  static constexpr int kLastWordsS = 5;

 private:
  std::string s(const std::string& rest) const { return "/session/" + session_ + rest; }

  // One line of the transcript: the time of day, the call, how long it took, the start of
  // what was sent and answered (a screenshot's picture left out).
  void note(const std::string& what, const std::string& sent, const HttpReply& r,
            std::chrono::steady_clock::duration took) {
    if (transcript_path_.empty()) return;
    if (!transcript_.is_open()) transcript_.open(transcript_path_, std::ios::app);
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%H:%M:%S", &tm);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const auto cut = [](const std::string& text, size_t n) {
      return text.size() > n ? text.substr(0, n) + "...(" + std::to_string(text.size()) + " bytes)" : text;
    };
    const bool picture = what.ends_with("/screenshot");
    char head[64];
    std::snprintf(head, sizeof head, "%s.%03d %6.2f s ", when, int(ms),
                  std::chrono::duration<double>(took).count());
    transcript_ << head << what << " " << cut(sent, 400) << "\n    -> " << r.status << " "
                << (picture ? "(a picture, " + std::to_string(r.body.size()) + " bytes)" : cut(r.body, 400))
                << "\n";
    transcript_.flush();
  }

  uint16_t port_;
  std::chrono::steady_clock::time_point give_up_at_ = std::chrono::steady_clock::time_point::max();
  std::string transcript_path_;
  std::ofstream transcript_;
  std::string session_;
  std::string error_;
};

}  // namespace qv_test
