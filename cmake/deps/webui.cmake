# Script unit tests of the built-in pages' pure modules (view math, picture channel
# messages, refinement tiles), run by node's own test runner with Debian's Node.js.
if(QV_BUILD_TESTS)
  find_program(QV_NODE node)
  foreach(qv_unit viewmath picmsg refine pagelib bannerplace door translate_core host)
    qv_web_unit(${qv_unit})
  endforeach()
endif()

# The browser shell's host runs the real core with a second member of its own (an engine
# session sharing a synthetic screen through the real encoder loop).
if(TARGET qv-webshell-host)
  target_link_libraries(qv-webshell-host PRIVATE qv_engine_session qv_engine_video qv_engine_proto qv_platform)
endif()
