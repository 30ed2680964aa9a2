#pragma once
// A small client of the WebDriver protocol (JSON over HTTP on 127.0.0.1): enough to start
// the program through its driver, find elements, click, type, run script and take a
// screenshot. Each call is one HTTP/1.1 request on a connection of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

namespace qv_test {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
};

inline HttpReply http(uint16_t port, const std::string& method, const std::string& path, const std::string& body) {
  HttpReply r;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A safety cap: a driver that never answers fails the call instead of holding the test.
  const timeval cap{120, 0};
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
  explicit WebDriver(uint16_t port) : port_(port) {}

  // The last error the driver gave, for a failure's message.
  const std::string& error() const { return error_; }

  Json call(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    const HttpReply r = http(port_, method, path, method == "GET" ? std::string() : body.dump());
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
    const Json v = call("POST", "/session", caps);
    if (!v.is_object() || !v.contains("sessionId")) return false;
    session_ = v["sessionId"].get<std::string>();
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
  // The page's picture: a PNG in base64.
  std::string screenshot() {
    const Json v = call("GET", s("/screenshot"));
    return v.is_string() ? v.get<std::string>() : std::string();
  }

 private:
  std::string s(const std::string& rest) const { return "/session/" + session_ + rest; }
  uint16_t port_;
  std::string session_;
  std::string error_;
};

}  // namespace qv_test
