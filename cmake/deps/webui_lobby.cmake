# The door lobby pane and the broadcast and viewer chat pages: their pure pieces under
# node's test runner, and a browser test in the same browser shell as web_pages.
if(QV_BUILD_TESTS)
  find_program(QV_NODE node)
  qv_web_unit(lobby)
endif()
if(TARGET qv-webshell-host)
  qv_browser_test(web_lobby_pages lobby_pages.test.mjs)
endif()
