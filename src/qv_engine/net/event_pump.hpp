#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <variant>

#include "qv_engine/net/link.hpp"

namespace qv_engine::net {

// Hands a link's events to `on_event` one at a time until the final close, or until
// `stop()` says so after a batch. Each push wakes the pump through a one-slot channel the
// pushing thread fills, so an event that arrives between draining and waiting stays in the
// slot and is never slept through; `check` is only how often `stop` is looked at while
// nothing comes.
template <class OnEvent, class Stop>
boost::asio::awaitable<void> pump_events(EventQueue* events, OnEvent on_event, Stop stop,
                                         std::chrono::milliseconds check) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  const auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(executor, 1);
  events->set_waker([wake] { wake->try_send(boost::system::error_code{}); });
  asio::steady_timer timer(executor);
  for (;;) {
    bool closed = false;
    while (auto e = events->try_pop()) {
      closed = std::holds_alternative<Event::Closed>(e->item);
      on_event(std::move(*e));
      if (closed) break;
    }
    if (closed || stop()) break;
    timer.expires_after(check);
    co_await (wake->async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  events->set_waker(nullptr);
}

}  // namespace qv_engine::net
