# The session view's small panels: their pure rules under node's test runner, and a
# browser test of the panels against the real core in the test kit's browser shell.
if(QV_BUILD_TESTS)
  find_program(QV_NODE node)
  qv_web_unit(panels)
endif()
if(TARGET qv-webshell-host)
  qv_browser_test(web_session_panels session_panels.test.mjs)
endif()
