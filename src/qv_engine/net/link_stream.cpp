// The relay connection's stream steps, started with type-erased handlers: putting the
// WebSocket over the dialled stream, the TLS and WebSocket handshakes, and one write. Beast's
// operations are instantiated here once, so the link's coroutines only await them.
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "qv_engine/net/link_conn.hpp"

namespace qv_engine::net::link_io {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

void open_stream(Conn& c, beast::tcp_stream tcp) {
  c.ws.emplace(std::move(tcp), *c.cfg);
  c.ws->control_callback([&c](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    const uint16_t raw = uint16_t(c.ws->reason().code);
    c.close_code = raw == 0 ? 1005 : raw;  // a close frame without a code
  });
}

bool expect_server(Conn& c, const std::string& host) {
  return tls::valid_server_name(host) && tls::expect_host(c.ws->next_layer().native_handle(), host);
}

void start_tls_handshake(Conn& c, std::chrono::milliseconds limit, StepDone done) {
  beast::get_lowest_layer(*c.ws).expires_after(limit);
  c.ws->next_layer().async_handshake(boost::asio::ssl::stream_base::client, std::move(done));
}

void end_stream_limit(Conn& c) { beast::get_lowest_layer(*c.ws).expires_never(); }

void start_ws_handshake(Conn& c, const LinkLimits& limits, const std::string& host_header,
                        const std::string& target, StepDone done) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limits.ws_handshake;  // also bounds the closing handshake
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  c.ws->set_option(timeouts);
  c.ws->read_message_max(0);  // the reader enforces the limit itself (read_more)
  c.ws->auto_fragment(false);
  c.ws->async_handshake(c.response, host_header, target, std::move(done));
}

void start_write(Conn& c, bool text, boost::asio::const_buffer bytes, WriteDone done) {
  c.ws->text(text);
  c.ws->async_write(bytes, std::move(done));
}

}  // namespace qv_engine::net::link_io
