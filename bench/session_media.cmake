# The session's media benchmarks reach the local relay through the test seams.
if(QV_TEST_SEAMS)
  qv_bench(session_media qv_engine qv_testkit)
else()
  message(STATUS "QV_TEST_SEAMS is off: bench_session_media is not built")
endif()
