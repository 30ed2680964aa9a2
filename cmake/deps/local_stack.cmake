# The local stand-ins as one program, for scripts/run on a machine without an account or
# the internet (built only with the test seams, like everything it serves).
if(QV_TEST_SEAMS)
  add_executable(qv-local-stack testkit/local/main.cpp)
  # It offers the tiny test language pack, signed at start with a key of its own by the
  # test signer.
  target_sources(qv-local-stack PRIVATE "${CMAKE_SOURCE_DIR}/tests/qv_update/signer_helper.cpp")
  target_include_directories(qv-local-stack PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(qv-local-stack PRIVATE qv_testkit qv_engine qv_update)
  target_compile_definitions(qv-local-stack PRIVATE QV_TEST_PACK_DIR="${CMAKE_BINARY_DIR}/testpacks/translate-en-ru")
  add_dependencies(qv-local-stack vt_testpacks)
  # The DAW plug-in's stand-in beside a running program ('scripts/run --daw').
  add_executable(qv-daw-standin testkit/daw/main.cpp)
  target_link_libraries(qv-daw-standin PRIVATE qv_testkit qv_engine qv_app_core)
endif()
# The newcomer's path runs the stand-ins as scripts/run does: their program comes first.
if(TARGET newcomer_tests AND TARGET qv-local-stack)
  add_dependencies(newcomer_tests qv-local-stack qv-daw-standin)
endif()
# The wired end-to-end tests of the application start the stand-ins as scripts/run does.
if(TARGET app_tests AND TARGET qv-local-stack)
  add_dependencies(app_tests qv-local-stack)
endif()
