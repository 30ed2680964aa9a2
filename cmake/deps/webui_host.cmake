# Browser test of the hosting, control, leaving and encryption pages, in the same browser
# shell as web_pages.
if(TARGET qv-webshell-host)
  qv_browser_test(web_host_pages host_pages.test.mjs)
endif()
