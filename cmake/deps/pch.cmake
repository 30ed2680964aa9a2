# A precompiled header of Boost.Asio, Beast and the JSON library for the code that uses
# them: the relay link and dial, their tests, and the local relay of the tests. Only the
# sources that include Boost load it; the rest of each target compiles as before.
#
# ccache caches compilations that use a precompiled header only with these sloppiness
# settings, so those targets call it with them.
set(QV_ASIO_PCH
  <nlohmann/json.hpp>
  <boost/asio/as_tuple.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp>
  <boost/asio/post.hpp>
  <boost/asio/ssl.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/asio/write.hpp>
  <boost/beast/core/flat_buffer.hpp>
  <boost/beast/core/tcp_stream.hpp>
  <boost/beast/http.hpp>
  <boost/beast/ssl/ssl_stream.hpp>
  <boost/beast/websocket.hpp>
  <boost/beast/websocket/ssl.hpp>)

function(qv_asio_pch target)
  if(NOT TARGET ${target})
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${QV_ASIO_PCH})
  get_target_property(srcs ${target} SOURCES)
  foreach(src IN LISTS srcs)
    file(READ "${src}" text)
    if(NOT text MATCHES "#include <boost/")
      set_source_files_properties("${src}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(CCACHE_PROGRAM)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CCACHE_PROGRAM}")
  endif()
endfunction()

qv_asio_pch(qv_engine_net)
qv_asio_pch(engine_net_tests)
qv_asio_pch(qv_testkit)

# A precompiled header of what the test programs include most: the test framework, the
# JSON library and the standard library. The session tests make it and the tests built
# with the same flags reuse it. Each test source then parses these headers once per build
# instead of once each.
set(QV_TEST_PCH
  <gtest/gtest.h>
  <nlohmann/json.hpp>
  <algorithm>
  <atomic>
  <chrono>
  <cmath>
  <condition_variable>
  <cstdint>
  <deque>
  <expected>
  <filesystem>
  <fstream>
  <functional>
  <future>
  <map>
  <memory>
  <mutex>
  <optional>
  <set>
  <string>
  <string_view>
  <thread>
  <variant>
  <vector>)

# qv_test_pch(TARGET [FROM]): TARGET compiles with the tests' precompiled header, its own
# or the one FROM made.
function(qv_test_pch target)
  if(NOT TARGET ${target})
    return()
  endif()
  if(ARGC GREATER 1)
    if(NOT TARGET ${ARGV1})
      return()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${ARGV1})
  else()
    target_precompile_headers(${target} PRIVATE ${QV_TEST_PCH})
  endif()
  if(CCACHE_PROGRAM)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CCACHE_PROGRAM}")
  endif()
endfunction()

qv_test_pch(engine_session_tests)
qv_test_pch(engine_signin_tests engine_session_tests)
# The application's tests compile with the flags of the libraries they link (the shell's
# among them), so they make a header of their own.
qv_test_pch(app_tests)
