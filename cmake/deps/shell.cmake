# The web-view shell (GTK 3 + WebKitGTK 4.1) and the built-in web UI.
# GTK and WebKit stay private to qv_shell: no public header includes them.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 gdk-x11-3.0 xext)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
target_link_libraries(qv_shell PRIVATE PkgConfig::WEBKIT PkgConfig::BROTLI OpenSSL::Crypto)
target_link_libraries(qv_shell INTERFACE PkgConfig::BROTLI OpenSSL::Crypto)

# The packer that turns ui/ into the program's asset table (Brotli streams and the
# scripts' hash sources), run at build time.
add_executable(qv-pack-assets src/support/shell/pack/main.cpp)
target_link_libraries(qv-pack-assets PRIVATE qv_base PkgConfig::BROTLI OpenSSL::Crypto)

file(GLOB_RECURSE qv_ui_files CONFIGURE_DEPENDS RELATIVE "${CMAKE_SOURCE_DIR}/ui" "${CMAKE_SOURCE_DIR}/ui/*")
list(SORT qv_ui_files)
set(qv_ui_cpp "${CMAKE_BINARY_DIR}/generated/builtin_assets.cpp")
list(TRANSFORM qv_ui_files PREPEND "${CMAKE_SOURCE_DIR}/ui/" OUTPUT_VARIABLE qv_ui_paths)
add_custom_command(
  OUTPUT "${qv_ui_cpp}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated"
  COMMAND qv-pack-assets "${qv_ui_cpp}" qv_app::core::config::builtin_assets "${CMAKE_SOURCE_DIR}/ui" ${qv_ui_files}
  DEPENDS qv-pack-assets ${qv_ui_paths}
  COMMENT "Packing the built-in web UI"
  VERBATIM)
target_sources(qv_app_core PRIVATE "${qv_ui_cpp}")
# The built-in configuration parses its version text.
qv_link(qv_app_core qv_update nlohmann_json::nlohmann_json Boost::headers)

# The browser shell of the test kit carries the same pages and grants as the desktop one.
qv_link(qv_testkit qv_shell Boost::headers nlohmann_json::nlohmann_json)

# Browser tests: the real pages and dispatcher in the test kit's browser shell, driven in
# Debian's Chromium by playwright-core (installed by scripts/setup.d/playwright.sh).
# qv_browser_test(NAME FILE): the test script tests/web/FILE against the shell's host, its
# screenshots kept under the build's artifacts. One such test keeps about two cores busy
# (the browser's processes, the host's core and its second member under the sanitizers:
# four at once load an 8-core machine fully), and says so to ctest's scheduler: more of
# them at once than the machine has cores for would starve each other's pages. Each runs
# for half a minute to a minute: its COST has ctest start these before the short tests,
# which would otherwise take every core that frees up one at a time and leave the browser
# tests to run a few at a time at the end.
function(qv_browser_test name file)
  add_test(NAME ${name} COMMAND ${QV_NODE} "${CMAKE_SOURCE_DIR}/tests/web/${file}")
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 PROCESSORS 2 COST 60 ENVIRONMENT
    "QV_WEBSHELL_HOST=$<TARGET_FILE:qv-webshell-host>;QV_NODE_MODULES=${CMAKE_SOURCE_DIR}/third_party/node/node_modules;QV_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts/web")
endfunction()
# qv_web_unit(NAME): the pure page module tests of tests/web/NAME.test.mjs under node's own
# test runner, as web_unit_NAME.
function(qv_web_unit name)
  add_test(NAME web_unit_${name} COMMAND ${QV_NODE} --test "${CMAKE_SOURCE_DIR}/tests/web/${name}.test.mjs")
  set_tests_properties(web_unit_${name} PROPERTIES TIMEOUT 60)
endfunction()
if(QV_BUILD_TESTS)
  add_executable(qv-webshell-host testkit/webshell/main.cpp "${CMAKE_SOURCE_DIR}/tests/keep_modules.cpp")
  target_link_libraries(qv-webshell-host PRIVATE qv_app qv_testkit)
  find_program(QV_NODE node)
  qv_browser_test(web_pages pages.test.mjs)
endif()

# The window test drives the GTK main loop and reads its screenshot with libpng.
if(TARGET app_tests)
  pkg_check_modules(SHELL_TEST_LIBS REQUIRED IMPORTED_TARGET glib-2.0 libpng)
  target_link_libraries(app_tests PRIVATE PkgConfig::SHELL_TEST_LIBS)
endif()
