# An idle joined session of two: the real program in its windows, driven through its pages
# by WebKitGTK's WebDriver, against the local stand-ins (built only with the test seams, as
# the program reaches them through the seams). Both programs are built before it.
if(QV_TEST_SEAMS)
  qv_bench(idle qv_platform nlohmann_json::nlohmann_json)
  target_sources(bench_idle PRIVATE "${CMAKE_SOURCE_DIR}/tests/qv_platform/xvfb_helper.cpp")
  target_include_directories(bench_idle PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_compile_definitions(bench_idle PRIVATE QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The stand-ins' program is defined later in the configuration.
  cmake_language(DEFER CALL add_dependencies bench_idle QuorvelSession qv-local-stack)
else()
  message(STATUS "QV_TEST_SEAMS is off: bench_idle is not built")
endif()
