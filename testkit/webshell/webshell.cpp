#include "testkit/webshell/webshell.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "base/text.hpp"

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Json = nlohmann::json;

namespace {

// Makes each awaited operation return its error code in a tuple instead of throwing, so the
// coroutines below can end on an error with a plain branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxMessageBytes = 16 << 20;  // a chat slice is at most 8 MiB

std::string json_string(std::string_view s) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw.
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The flag picks the WebSocket message type: text for JSON replies and events, binary for channel
// data.
struct Frame {
  bool text;
  std::string data;
};

// State of one TCP connection, plain HTTP or upgraded. The serve and writer coroutines and the
// live set share ownership; reply callbacks and channel sinks hold weak pointers, so a pending
// command cannot keep a closed connection alive.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s) : ws(std::move(s)), signal(ws.get_executor()) {
    // The timer never expires by itself, so a wait on it ends only through a cancel.
    signal.expires_at(asio::steady_timer::time_point::max());
  }
  websocket::stream<tcp::socket> ws;
  asio::steady_timer signal;  // wakes the writer
  std::deque<Frame> out;
  bool ended = false;
  std::string window;
  bool builtin_origin = false;
  uint64_t id = 0;
  std::set<std::string, std::less<>> listening;

  // Call on the io thread only. If the writer is busy rather than waiting, the cancel does
  // nothing, but no wake-up is lost because the writer checks the queue again before it waits.
  void enqueue(Frame f) {
    if (ended) return;
    out.push_back(std::move(f));
    signal.cancel_one();
  }
};

}  // namespace

struct WebShell::Impl : std::enable_shared_from_this<WebShell::Impl> {
  Options opt;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  uint16_t port = 0;
  std::vector<std::string> connect_sources;
  std::set<std::shared_ptr<Conn>> live;  // io thread only
  // Mirrors live.size() so that pages() can read it from another thread without touching the set.
  std::atomic<size_t> live_count{0};
  uint64_t next_id = 1;

  // Runs on the io thread; safe from any thread, also after the connection ended.
  void post_frame(std::weak_ptr<Conn> weak, Frame f) {
    asio::post(io, [weak = std::move(weak), f = std::move(f)]() mutable {
      if (auto c = weak.lock()) c->enqueue(std::move(f));
    });
  }

  // The only coroutine that sends WebSocket messages, which matters because Beast allows just one
  // outstanding write per stream. The wait's result is ignored, since the loop rechecks both the
  // flag and the queue.
  asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    while (!c->ended) {
      if (c->out.empty()) {
        co_await c->signal.async_wait(kTuple);
        continue;
      }
      // Moved into the coroutine's own frame because the buffer must stay valid until the write
      // completes, while enqueue may change the deque in the meantime.
      Frame f = std::move(c->out.front());
      c->out.pop_front();
      c->ws.text(f.text);
      auto [ec, n] = co_await c->ws.async_write(asio::buffer(f.data), kTuple);
      if (ec) c->ended = true;
    }
  }

  class Page final : public shell::PageLink {
   public:
    Page(std::weak_ptr<Impl> shell, std::weak_ptr<Conn> conn) : shell_(std::move(shell)), conn_(std::move(conn)) {}
    shell::PageChannel channel(uint32_t id) override {
      return shell::PageChannel(id, std::make_shared<Sink>(shell_, conn_, id));
    }

   private:
    struct Sink final : shell::ChannelSink {
      Sink(std::weak_ptr<Impl> s, std::weak_ptr<Conn> c, uint32_t id)
          : shell(std::move(s)), conn(std::move(c)), id(id) {}
      // True means the message was handed to the io thread, not that the page received it; the
      // connection may still end before the frame is written.
      bool send(std::span<const uint8_t> message) override {
        auto s = shell.lock();
        if (!s || conn.expired()) return false;
        std::string data(4 + message.size(), '\0');
        // Prefixes the channel id as four little-endian bytes: id 258 (0x102) becomes 02 01 00 00.
        for (int i = 0; i < 4; ++i) data[i] = char((id >> (8 * i)) & 0xFF);
        std::copy(message.begin(), message.end(), data.begin() + 4);
        s->post_frame(conn, {false, std::move(data)});
        return true;
      }
      std::weak_ptr<Impl> shell;
      std::weak_ptr<Conn> conn;
      uint32_t id;
    };
    std::weak_ptr<Impl> shell_;
    std::weak_ptr<Conn> conn_;
  };

  // Builds a call whose responder can answer from any thread, as the reply goes through
  // post_frame. The result is spliced in unquoted, so it must already be JSON: id 7 resolved with
  // null gives {"t":"reply","id":7,"ok":true,"v":null}.
  shell::CommandCall make_call(const std::shared_ptr<Conn>& c, uint64_t id, std::string cmd) {
    std::weak_ptr<Impl> self = weak_from_this();
    std::weak_ptr<Conn> weak = c;
    auto deliver = [self, weak, id](bool ok, std::string json, std::string kind) {
      auto s = self.lock();
      if (!s) return;  // the shell is gone: the page is too
      // A failure carries its kind as "k", as the desktop shell's replies do.
      std::string text = "{\"t\":\"reply\",\"id\":" + std::to_string(id) + ",\"ok\":" + (ok ? "true" : "false") +
                         ",\"v\":" + json;
      if (!ok) text += ",\"k\":" + Json(kind.empty() ? std::string(shell::kFailedKind) : kind).dump();
      text += "}";
      s->post_frame(weak, {true, std::move(text)});
    };
    shell::CommandCall call{
        .name = cmd,
        .caller = {.window = c->window, .webview = c->id, .page = std::make_shared<Page>(self, weak)},
        .responder = shell::Responder(cmd, std::move(deliver)),
    };
    return call;
  }

  // The shell's own operations for pages of this shell.
  bool shell_op(const std::shared_ptr<Conn>& c, shell::CommandCall& call) {
    // Parsing without exceptions yields a discarded value on bad input, which is not an object, so
    // the event name ends up empty and the listen, unlisten and emit branches reject it.
    const Json args = Json::parse(call.json, nullptr, false);
    const std::string event = args.is_object() && args.contains("event") && args["event"].is_string()
                                  ? args["event"].get<std::string>()
                                  : std::string();
    if (call.name == "shell:event:listen" || call.name == "shell:event:unlisten") {
      if (event.empty()) {
        call.responder.reject("an event name is required");
        return true;
      }
      // Listening is a set, not a count: repeated listens have no further effect, and one unlisten
      // undoes them all.
      if (call.name == "shell:event:listen") c->listening.insert(event);
      else c->listening.erase(event);
      call.responder.resolve("null");
      return true;
    }
    if (call.name == "shell:event:emit") {
      if (event.empty()) {
        call.responder.reject("an event name is required");
        return true;
      }
      // A non-empty event name proves args is an object, so the lookup is valid. Event frames are
      // queued directly while replies are posted, so a page that hears its own emit gets the event
      // before the reply.
      emit_now(event, args.contains("payload") ? args["payload"].dump() : "null");
      call.responder.resolve("null");
      return true;
    }
    return false;
  }

  // Runs on the io thread, since it walks the live set. The payload is inserted verbatim and must
  // be valid JSON.
  void emit_now(std::string_view name, std::string_view payload) {
    const std::string text =
        "{\"t\":\"event\",\"name\":" + json_string(name) + ",\"payload\":" + std::string(payload) + "}";
    for (const auto& c : live)
      if (c->listening.contains(name)) c->enqueue({true, text});
  }

  void on_message(const std::shared_ptr<Conn>& c, bool text, std::string bytes) {
    uint64_t id = 0;
    std::optional<shell::CommandCall> call;
    if (text) {
      // Nesting is checked before parsing, so text that fails the check is dropped without
      // building a tree.
      if (!qv_base::json_depth_within(bytes, 64)) return;
      const Json m = Json::parse(bytes, nullptr, false);
      if (!m.is_object() || m.value("t", "") != "call" || !m.contains("id") || !m["id"].is_number_unsigned() ||
          !m.contains("cmd") || !m["cmd"].is_string())
        return;  // not a call: dropped
      id = m["id"].get<uint64_t>();
      call.emplace(make_call(c, id, m["cmd"].get<std::string>()));
      call->json = m.contains("args") ? m["args"].dump(-1, ' ', false, Json::error_handler_t::replace) : "{}";
    } else {
      // Binary layout: a four-byte little-endian head length, a JSON head of that length, then the
      // raw body. Length bytes 05 01 00 00 mean a head of 261 bytes.
      if (bytes.size() < 4) return;
      uint32_t n = 0;
      for (int i = 0; i < 4; ++i) n |= uint32_t(uint8_t(bytes[i])) << (8 * i);
      // Subtracting from the size avoids the 32-bit wrap of 4 + n: with n = 0xFFFFFFFE that sum
      // would be 2 and pass. The size check above keeps the subtraction from underflowing.
      if (bytes.size() - 4 < n) return;
      const std::string_view head(bytes.data() + 4, n);
      if (!qv_base::json_depth_within(head, 16)) return;
      const Json m = Json::parse(head, nullptr, false);
      if (!m.is_object() || m.value("t", "") != "raw" || !m.contains("id") || !m["id"].is_number_unsigned() ||
          !m.contains("cmd") || !m["cmd"].is_string())
        return;
      id = m["id"].get<uint64_t>();
      call.emplace(make_call(c, id, m["cmd"].get<std::string>()));
      call->raw_body = true;
      call->body.assign(bytes.begin() + 4 + n, bytes.end());
      if (m.contains("headers") && m["headers"].is_object())
        for (const auto& [k, v] : m["headers"].items())
          if (v.is_string()) call->headers[qv_base::ascii_lower(k)] = v.get<std::string>();
    }
    shell::route_call(
        *opt.grants, c->builtin_origin, std::move(*call),
        [this, c](shell::CommandCall& op) { return shell_op(c, op); }, opt.handler);
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
    // Kept across requests because a read may pull in bytes of the next request on a kept-alive
    // connection.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(c->ws.next_layer(), buf, req, kTuple);
      if (ec) co_return;
      std::string target(req.target());
      std::string path = target.substr(0, target.find('?'));
      if (path == "/__ws" && websocket::is_upgrade(req)) {
        const std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
        c->window = "main";
        // For the query "a=1&window=chat&x=2" the label is "chat"; without the parameter it stays
        // "main".
        if (auto at = query.find("window="); at != std::string::npos) {
          std::string label = query.substr(at + 7);
          label = label.substr(0, label.find('&'));
          c->window = label;
        }
        c->builtin_origin = req[http::field::origin] == "http://127.0.0.1:" + std::to_string(port);
        c->ws.read_message_max(kMaxMessageBytes);
        auto [acc] = co_await c->ws.async_accept(req, kTuple);
        if (acc) co_return;
        // Registration waits for a successful handshake, so a failed one uses no id, is not
        // counted as a page and never gets a writer.
        c->id = next_id++;
        live.insert(c);
        live_count = live.size();
        asio::co_spawn(io, writer(c), asio::detached);
        beast::flat_buffer in;
        for (;;) {
          auto [rec, rn] = co_await c->ws.async_read(in, kTuple);
          if (rec) break;
          const auto data = in.cdata();
          // Copied out because the buffer is consumed and reused for the next message.
          std::string bytes(static_cast<const char*>(data.data()), data.size());
          in.consume(in.size());
          on_message(c, c->ws.got_text(), std::move(bytes));
        }
        // Both steps are needed: the flag ends the writer's loop, and the cancel wakes it if it is
        // waiting. Without the cancel a waiting writer would hold the connection indefinitely.
        c->ended = true;
        c->signal.cancel();
        live.erase(c);
        live_count = live.size();
        co_return;
      }
      http::response<http::vector_body<uint8_t>> res;
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      res.set(http::field::cache_control, "no-store");
      if (req.method() != http::verb::get) {
        res.result(http::status::method_not_allowed);
      } else {
        auto a = shell::serve_asset(*opt.assets, opt.policy, path, shell::random_nonces(), connect_sources);
        // Any asset status other than 200 is sent as 404 with an empty body.
        res.result(a.status == 200 ? http::status::ok : http::status::not_found);
        if (a.status == 200) {
          res.set(http::field::content_type, a.mime);
          if (!a.csp.empty()) res.set("Content-Security-Policy", a.csp);
          res.body() = std::move(a.body);
        }
      }
      // Sets the length headers from the body, so it must come after the body is assigned.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(c->ws.next_layer(), res, kTuple);
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::make_shared<Conn>(std::move(sock))), asio::detached);
    }
  }
};

std::expected<std::unique_ptr<WebShell>, std::string> WebShell::start(Options options) {
  auto impl = std::make_shared<Impl>();
  impl->opt = std::move(options);
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, which is why the real number is read back after
  // binding.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("webshell: cannot listen: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->connect_sources = {"ws://127.0.0.1:" + std::to_string(impl->port)};
  // Spawned before the thread starts so that run() finds pending work; with none it would return
  // at once.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  impl->thread = std::thread([io = &impl->io] {
    pthread_setname_np(pthread_self(), "qv-webshell");
    io->run();
  });
  return std::unique_ptr<WebShell>(new WebShell(std::move(impl)));
}

// Must not run on the io thread, for instance from run_on_main work, because that thread would
// then join itself.
WebShell::~WebShell() {
  // Posted because the sockets and the live set belong to the io thread. Stopping comes last and
  // makes run() return, which lets the join finish.
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    for (const auto& c : impl->live) {
      c->ended = true;
      c->signal.cancel();
      beast::get_lowest_layer(c->ws).close(ec);
    }
    impl->live.clear();
    impl->io.stop();
  });
  impl_->thread.join();
}

uint16_t WebShell::port() const { return impl_->port; }

// The page and window are inserted without percent-encoding, matching serve, which does not decode
// the label.
std::string WebShell::url(std::string_view page, std::string_view window) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/" + std::string(page) +
         "?window=" + std::string(window);
}

size_t WebShell::pages() const { return impl_->live_count.load(); }

void WebShell::emit(std::string_view name, std::string_view payload_json) {
  // The strings are copied because the caller's views may be gone by the time the posted work
  // runs.
  asio::post(impl_->io, [impl = impl_, name = std::string(name), payload = std::string(payload_json)] {
    impl->emit_now(name, payload);
  });
}

// The io thread plays the main thread here, so long work delays traffic for every page, and an
// exception escaping it would leave run() and terminate the process.
void WebShell::run_on_main(std::function<void()> work) { asio::post(impl_->io, std::move(work)); }

}  // namespace testkit
