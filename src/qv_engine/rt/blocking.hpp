#pragma once
// blocking: the awaitable hand-off of blocking work from a task on the runtime's io
// threads to its blocking pool. Kept apart from rt/runtime.hpp so that only the tasks that
// await blocking work compile the Asio coroutine headers.
//
// Threads: called from a task running on any executor; the work runs on a "qv-block-N"
// thread and the task resumes on its own executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "qv_engine/rt/runtime.hpp"

namespace qv_engine::runtime {

namespace detail {
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    work();
  } else {
    auto result = work();
    co_return result;
  }
}
}  // namespace detail

// runtime::post_blocking: runs `work` on the runtime's blocking pool; the awaiting task
// resumes on its own executor with the result (an exception thrown by `work` is rethrown
// there). Work still queued when the runtime stops is never run.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> post_blocking(Runtime& rt, F work) {
  using R = std::invoke_result_t<F&>;
  // Named steps: g++ 12 mishandles temporaries in a co_await's full expression and a
  // co_await inside the operand of co_return.
  auto task = detail::run_blocking(std::move(work));
  auto done = boost::asio::co_spawn(rt.blocking_io(), std::move(task), boost::asio::use_awaitable);
  if constexpr (std::is_void_v<R>) {
    co_await std::move(done);
  } else {
    R result = co_await std::move(done);
    co_return result;
  }
}

}  // namespace qv_engine::runtime
