# Live translation: nlohmann-json for the engine's lines and the pages' records.
qv_link(qv_engine_translate nlohmann_json::nlohmann_json)

if(QV_BUILD_TESTS)
  # Its tests need no stand-in of the outside world, only the real engine program and the
  # tiny test packs (see vt.cmake), so they are built without the test kit.
  file(GLOB_RECURSE qv_translate_tests CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/qv_engine/translate/*_test.cpp")
  add_executable(engine_translate_tests ${qv_translate_tests})
  target_link_libraries(engine_translate_tests PRIVATE qv_engine_translate GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_include_directories(engine_translate_tests PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests")
  target_compile_definitions(engine_translate_tests PRIVATE QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(engine_translate_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
  add_dependencies(engine_translate_tests quorvel-voice-translate vt_testpacks)
  # The application's translation start runs the real engine with a test pack.
  if(TARGET app_tests)
    add_dependencies(app_tests quorvel-voice-translate vt_testpacks)
  endif()
endif()
