# Browser test of the door room and the report sheet, in the same browser shell as web_pages.
if(TARGET qv-webshell-host)
  qv_browser_test(web_door_pages door_pages.test.mjs)
endif()
