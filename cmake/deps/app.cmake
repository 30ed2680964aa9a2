# The application frame: keychain items through the Secret Service (libsecret), Unicode
# properties for the veil list (ICU), backtraces of crash records (glibc's execinfo).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
find_package(ICU 72 REQUIRED COMPONENTS uc)
qv_link(qv_platform ICU::uc)
qv_link(qv_app_core qv_e2e PkgConfig::LIBSECRET OpenSSL::Crypto nlohmann_json::nlohmann_json)
# Symbol names in crash backtraces. Not in the sanitizer build: exported, instrumented
# template code would then also serve the web engine's libraries (built without type
# information), and the sanitizer's type checks fail on their objects. GTK's link flags
# ask for every symbol to be exported (for its module loader, which we do not use), so
# the sanitizer build takes that back among the libraries, after every link flag; what the
# engine's libraries still ask of us from the standard library stays ours by the map.
if(TARGET QuorvelSession)
  if(NOT QV_SANITIZE)
    set_property(TARGET QuorvelSession PROPERTY ENABLE_EXPORTS ON)
  else()
    target_link_libraries(QuorvelSession PRIVATE "-Wl,--no-export-dynamic"
                          "-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/program_exports.map")
    set_property(TARGET QuorvelSession APPEND PROPERTY LINK_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/program_exports.map")
  endif()
  if(TARGET app_tests)
    add_dependencies(app_tests QuorvelSession)
    target_compile_definitions(app_tests PRIVATE QV_APP_PROGRAM="$<TARGET_FILE:QuorvelSession>")
  endif()
endif()
