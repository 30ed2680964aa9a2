# Application sound capture: a client of the sound server (PulseAudio, or PipeWire's
# PulseAudio server).
find_package(PkgConfig REQUIRED)
pkg_check_modules(QV_PULSE REQUIRED IMPORTED_TARGET libpulse)
qv_link(qv_platform PkgConfig::QV_PULSE)
if(TARGET app_tests)
  # The DAW capture's test plays tones into the same private sound server.
  target_sources(app_tests PRIVATE "${CMAKE_SOURCE_DIR}/tests/qv_platform/pulse_helper.cpp")
endif()
