# Voice mouth-to-ear measured live between two instances of the real program, beside the
# peer's client pair on JACK (timed by a JACK client of the benchmark's own where JACK's
# library is present). Built only with the test seams, as the program reaches the local
# stand-ins through them.
if(QV_TEST_SEAMS)
  pkg_check_modules(QV_PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
  qv_bench(voice_live qv_platform nlohmann_json::nlohmann_json PkgConfig::QV_PULSE_SIMPLE)
  target_sources(bench_voice_live PRIVATE "${CMAKE_SOURCE_DIR}/tests/qv_platform/xvfb_helper.cpp")
  target_include_directories(bench_voice_live PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_compile_definitions(bench_voice_live PRIVATE QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  pkg_check_modules(QV_JACK IMPORTED_TARGET jack)
  if(QV_JACK_FOUND)
    target_link_libraries(bench_voice_live PRIVATE PkgConfig::QV_JACK)
    target_compile_definitions(bench_voice_live PRIVATE QV_BENCH_JACK=1)
  else()
    message(STATUS "JACK's library is not installed: bench_voice_live times no peer")
  endif()
  cmake_language(DEFER CALL add_dependencies bench_voice_live QuorvelSession qv-local-stack)
else()
  message(STATUS "QV_TEST_SEAMS is off: bench_voice_live is not built")
endif()
