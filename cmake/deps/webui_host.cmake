# Browser test of the hosting, control, leaving and encryption pages, in the same browser
# shell as web_pages.
if(TARGET qv-webshell-host)
  add_test(NAME web_host_pages COMMAND ${QV_NODE} "${CMAKE_SOURCE_DIR}/tests/web/host_pages.test.mjs")
  set_tests_properties(web_host_pages PROPERTIES TIMEOUT 300 ENVIRONMENT
    "QV_WEBSHELL_HOST=$<TARGET_FILE:qv-webshell-host>;QV_NODE_MODULES=${CMAKE_SOURCE_DIR}/third_party/node/node_modules;QV_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts/web")
endif()
