#pragma once
// The page's side of the test kit's browser shell: a WebSocket client speaking the shell's
// page protocol (calls by id, replies matched to them, "state" events kept in order), for
// tests that stand in for the page and nothing else.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace qv_test {

class PageSocket {
 public:
  using Json = nlohmann::json;

  // One reply as the page receives it: resolved or rejected, the value (a rejection's
  // text), and a rejection's kind ("" for a success).
  struct Reply {
    bool ok = false;
    Json value;
    std::string kind;
  };

  PageSocket(uint16_t port, const std::string& window) : ws_(io_) {
    namespace beast = boost::beast;
    boost::asio::ip::tcp::resolver resolver(io_);
    ws_.next_layer().connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.set_option(beast::websocket::stream_base::decorator([port](beast::websocket::request_type& req) {
      req.set(beast::http::field::origin, "http://127.0.0.1:" + std::to_string(port));
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/__ws?window=" + window);
    beast::get_lowest_layer(ws_).expires_never();
    call("shell:event:listen", {{"event", "state"}});
  }

  // Sends a call and waits for its reply: (resolved, the value's JSON).
  std::pair<bool, Json> call(const std::string& cmd, Json args = Json::object()) {
    const Reply r = reply(cmd, std::move(args));
    return {r.ok, r.value};
  }
  // The same, with a rejection's kind.
  Reply reply(const std::string& cmd, Json args = Json::object()) { return wait(send(cmd, std::move(args))); }
  uint64_t send(const std::string& cmd, Json args = Json::object()) {
    const uint64_t id = next_id_++;
    ws_.text(true);
    ws_.write(
        boost::asio::buffer(Json{{"t", "call"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump()));
    return id;
  }
  std::pair<bool, Json> wait_reply(uint64_t id) {
    const Reply r = wait(id);
    return {r.ok, r.value};
  }
  // Reads until a "state" event satisfies `pred` (the relay and the session run on their
  // own; the safety cap is the test's timeout).
  Json wait_state(const std::function<bool(const Json&)>& pred) {
    for (;;) {
      for (; seen_ < states_.size(); ++seen_)
        if (pred(states_[seen_])) return states_[seen_++];
      read_one();
    }
  }

 private:
  Reply wait(uint64_t id) {
    for (;;) {
      if (auto it = replies_.find(id); it != replies_.end()) return it->second;
      read_one();
    }
  }
  void read_one() {
    boost::beast::flat_buffer buf;
    ws_.read(buf);
    if (!ws_.got_text()) return;
    const Json m = Json::parse(boost::beast::buffers_to_string(buf.data()));
    if (m["t"] == "reply")
      replies_[m["id"].get<uint64_t>()] = {m["ok"].get<bool>(), m["v"], m.value("k", std::string())};
    if (m["t"] == "event" && m["name"] == "state") states_.push_back(m["payload"]);
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Reply> replies_;
  std::vector<Json> states_;
  size_t seen_ = 0;
};

}  // namespace qv_test
