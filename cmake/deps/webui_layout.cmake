# Browser test of the pages at the window sizes the application allows: layers that never
# cover controls, what must stay visible and clickable, contrast.
if(TARGET qv-webshell-host)
  qv_browser_test(web_layout layout.test.mjs)
  # What a state push that changes nothing costs the session view: no DOM write, no fit.
  qv_browser_test(web_state_push state_push.test.mjs)
endif()
