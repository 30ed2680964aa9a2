# Browser test of the people and chat pages, in the same browser shell as web_pages.
if(TARGET qv-webshell-host)
  qv_browser_test(web_people people.test.mjs)
endif()

# Browser test of the new-session and invite dialogs, chat upload resume and chime, and
# the translation panel.
if(TARGET qv-webshell-host)
  qv_browser_test(web_dialogs dialogs.test.mjs)
endif()
