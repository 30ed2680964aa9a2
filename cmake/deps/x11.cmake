# The X11 platform layer: capture (MIT-SHM, Composite, XFixes for the pointer, DAMAGE for
# what changed, SHAPE for what the application's overlays show), the display list (RandR)
# and input injection (XTEST, XKB for the lock state), all over XCB.
pkg_check_modules(QV_XCB REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-composite xcb-randr xcb-xtest xcb-xfixes
                  xcb-damage xcb-xkb xcb-shape)
qv_link(qv_platform PkgConfig::QV_XCB)
if(TARGET qv_platform_tests)
  # The input tests read typed text back through Xlib, as applications do.
  pkg_check_modules(QV_X11_TEST REQUIRED IMPORTED_TARGET x11)
  target_link_libraries(qv_platform_tests PRIVATE PkgConfig::QV_XCB PkgConfig::QV_X11_TEST)
endif()
if(TARGET app_tests)
  # The share's end-to-end test runs the real platform on the same private Xvfb.
  target_sources(app_tests PRIVATE "${CMAKE_SOURCE_DIR}/tests/qv_platform/xvfb_helper.cpp")
  target_link_libraries(app_tests PRIVATE PkgConfig::QV_XCB)
endif()
if(TARGET newcomer_tests)
  # The program's windows, driven through their pages, share a pattern window on a private Xvfb.
  target_sources(newcomer_tests PRIVATE "${CMAKE_SOURCE_DIR}/tests/qv_platform/xvfb_helper.cpp")
  target_link_libraries(newcomer_tests PRIVATE PkgConfig::QV_XCB)
endif()
