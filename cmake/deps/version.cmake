# The application's release number. Everything that reports or sends it reads
# qv_base::app_version(); scripts/package names the package after it.
set(QV_VERSION "0.4.12" CACHE STRING "The application's version, major.minor.patch")
# The program's own rule for a version: three decimal parts of 1 to 6 digits, no leading zero.
set(qv_version_part "(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?)")
if(NOT QV_VERSION MATCHES "^${qv_version_part}\\.${qv_version_part}\\.${qv_version_part}$")
  message(FATAL_ERROR "QV_VERSION must be major.minor.patch (like 0.4.12), not '${QV_VERSION}'")
endif()
configure_file("${CMAKE_SOURCE_DIR}/src/base/app_version.cpp.in"
               "${CMAKE_BINARY_DIR}/generated/base/app_version.cpp" @ONLY)
target_sources(qv_base PRIVATE "${CMAKE_BINARY_DIR}/generated/base/app_version.cpp")
# For scripts/package, which reads the version of the build it packages.
file(WRITE "${CMAKE_BINARY_DIR}/version.txt.tmp" "${QV_VERSION}\n")
file(COPY_FILE "${CMAKE_BINARY_DIR}/version.txt.tmp" "${CMAKE_BINARY_DIR}/version.txt" ONLY_IF_DIFFERENT)
file(REMOVE "${CMAKE_BINARY_DIR}/version.txt.tmp")
