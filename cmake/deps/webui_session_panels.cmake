# The session view's small panels: their pure rules under node's test runner, and a
# browser test of the panels against the real core in the test kit's browser shell.
if(QV_BUILD_TESTS)
  find_program(QV_NODE node)
  add_test(NAME web_unit_panels COMMAND ${QV_NODE} --test "${CMAKE_SOURCE_DIR}/tests/web/panels.test.mjs")
  set_tests_properties(web_unit_panels PROPERTIES TIMEOUT 60)
endif()
if(TARGET qv-webshell-host)
  add_test(NAME web_session_panels COMMAND ${QV_NODE} "${CMAKE_SOURCE_DIR}/tests/web/session_panels.test.mjs")
  set_tests_properties(web_session_panels PROPERTIES TIMEOUT 300 ENVIRONMENT
    "QV_WEBSHELL_HOST=$<TARGET_FILE:qv-webshell-host>;QV_NODE_MODULES=${CMAKE_SOURCE_DIR}/third_party/node/node_modules;QV_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts/web")
endif()
