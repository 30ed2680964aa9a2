# The local stand-ins as one program, for scripts/run on a machine without an account or
# the internet (built only with the test seams, like everything it serves).
if(QV_TEST_SEAMS)
  add_executable(qv-local-stack testkit/local/main.cpp)
  target_link_libraries(qv-local-stack PRIVATE qv_testkit qv_engine)
endif()
# The newcomer's path runs the stand-ins as scripts/run does: their program comes first.
if(TARGET newcomer_tests AND TARGET qv-local-stack)
  add_dependencies(newcomer_tests qv-local-stack)
endif()
# The wired end-to-end tests of the application start the stand-ins as scripts/run does.
if(TARGET app_tests AND TARGET qv-local-stack)
  add_dependencies(app_tests qv-local-stack)
endif()
