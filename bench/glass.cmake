# The glass-to-glass benchmark reaches the local relay through the test seams.
if(QV_TEST_SEAMS)
  qv_bench(glass qv_engine qv_testkit)
else()
  message(STATUS "QV_TEST_SEAMS is off: bench_glass is not built")
endif()
