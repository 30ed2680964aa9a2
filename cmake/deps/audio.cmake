# Voice and music codecs and the voice preprocessor.
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
qv_link(qv_engine_audio PkgConfig::OPUS PkgConfig::SPEEXDSP)
# The tests encode reference FLAC frames with the reference encoder.
pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)
if(TARGET engine_audio_tests)
  target_link_libraries(engine_audio_tests PRIVATE PkgConfig::FLAC)
endif()
