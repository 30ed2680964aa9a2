# The camera rules' unit test, and the browser test of the cameras and their strip in the
# same browser shell as web_pages, with Chromium's fake camera.
if(QV_BUILD_TESTS)
  find_program(QV_NODE node)
  qv_web_unit(camlib)
endif()
if(TARGET qv-webshell-host)
  qv_browser_test(web_camera camera_pages.test.mjs)
endif()
