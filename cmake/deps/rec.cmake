# The recorder's tests reuse the recording tests' helpers (H.264 frames, ffprobe, sox).
if(TARGET app_tests)
  target_sources(app_tests PRIVATE "${CMAKE_SOURCE_DIR}/tests/qv_engine/rec/rec_helper.cpp")
endif()
