# The camera rules' unit test, and the browser test of the cameras and their strip in the
# same browser shell as web_pages, with Chromium's fake camera.
if(QV_BUILD_TESTS)
  find_program(QV_NODE node)
  add_test(NAME web_unit_camlib COMMAND ${QV_NODE} --test "${CMAKE_SOURCE_DIR}/tests/web/camlib.test.mjs")
  set_tests_properties(web_unit_camlib PROPERTIES TIMEOUT 60)
endif()
if(TARGET qv-webshell-host)
  add_test(NAME web_camera COMMAND ${QV_NODE} "${CMAKE_SOURCE_DIR}/tests/web/camera_pages.test.mjs")
  set_tests_properties(web_camera PROPERTIES TIMEOUT 300 ENVIRONMENT
    "QV_WEBSHELL_HOST=$<TARGET_FILE:qv-webshell-host>;QV_NODE_MODULES=${CMAKE_SOURCE_DIR}/third_party/node/node_modules;QV_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts/web")
endif()
