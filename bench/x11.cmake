# Screen capture on a private Xvfb: the frame read against plain GetImage, and the 30 fps
# capture's CPU share. The test helper that starts Xvfb is compiled in.
qv_bench(x11 qv_platform)
if(TARGET bench_x11)
  target_sources(bench_x11 PRIVATE "${CMAKE_SOURCE_DIR}/tests/qv_platform/xvfb_helper.cpp")
  target_include_directories(bench_x11 PRIVATE "${CMAKE_SOURCE_DIR}/tests")
endif()
