# Browser test of the people and chat pages, in the same browser shell as web_pages.
if(TARGET qv-webshell-host)
  add_test(NAME web_people COMMAND ${QV_NODE} "${CMAKE_SOURCE_DIR}/tests/web/people.test.mjs")
  set_tests_properties(web_people PROPERTIES TIMEOUT 300 ENVIRONMENT
    "QV_WEBSHELL_HOST=$<TARGET_FILE:qv-webshell-host>;QV_NODE_MODULES=${CMAKE_SOURCE_DIR}/third_party/node/node_modules;QV_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts/web")
endif()

# Browser test of the new-session and invite dialogs, chat upload resume and chime, and
# the translation panel.
if(TARGET qv-webshell-host)
  add_test(NAME web_dialogs COMMAND ${QV_NODE} "${CMAKE_SOURCE_DIR}/tests/web/dialogs.test.mjs")
  set_tests_properties(web_dialogs PROPERTIES TIMEOUT 300 ENVIRONMENT
    "QV_WEBSHELL_HOST=$<TARGET_FILE:qv-webshell-host>;QV_NODE_MODULES=${CMAKE_SOURCE_DIR}/third_party/node/node_modules;QV_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts/web")
endif()
