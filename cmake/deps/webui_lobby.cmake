# The door lobby pane and the broadcast and viewer chat pages: their pure pieces under
# node's test runner, and a browser test in the same browser shell as web_pages.
if(QV_BUILD_TESTS)
  find_program(QV_NODE node)
  add_test(NAME web_unit_lobby COMMAND ${QV_NODE} --test "${CMAKE_SOURCE_DIR}/tests/web/lobby.test.mjs")
  set_tests_properties(web_unit_lobby PROPERTIES TIMEOUT 60)
endif()
if(TARGET qv-webshell-host)
  add_test(NAME web_lobby_pages COMMAND ${QV_NODE} "${CMAKE_SOURCE_DIR}/tests/web/lobby_pages.test.mjs")
  set_tests_properties(web_lobby_pages PROPERTIES TIMEOUT 300 ENVIRONMENT
    "QV_WEBSHELL_HOST=$<TARGET_FILE:qv-webshell-host>;QV_NODE_MODULES=${CMAKE_SOURCE_DIR}/third_party/node/node_modules;QV_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts/web")
endif()
