# The Debian package, tested as a user and the program's own update would meet it. The
# package is made by scripts/package from the build 'scripts/run' makes (build/local, which
# scripts/test builds before the tests run), so CI needs no third, release build; the
# clean Debian 12 root comes from Debian's archive (tests/package/debroot.sh). Both are
# made once per run and shared by the tests that need them.
option(QV_PACKAGE_TESTS "Test the Debian package (makes it from build/local and a clean Debian root)" OFF)
if(NOT QV_BUILD_TESTS OR NOT QV_PACKAGE_TESTS)
  return()
endif()
set(qv_pkg_work "${CMAKE_BINARY_DIR}/package-tests")
set(qv_local_build "${CMAKE_SOURCE_DIR}/build/local")
set(qv_local_package "${qv_pkg_work}/local.deb")

# The package under its own name, linked as local.deb; and the local stand-ins the
# installed program is started against.
add_test(NAME Package.Make
         COMMAND /bin/bash -c "set -eo pipefail; p=$('${CMAKE_SOURCE_DIR}/scripts/package' --local --build-dir '${qv_local_build}' --out '${qv_pkg_work}' | tail -n 1); ln -sfn \"$p\" '${qv_local_package}'; cmake --build '${qv_local_build}' --target qv-local-stack")
set_tests_properties(Package.Make PROPERTIES FIXTURES_SETUP qv_package TIMEOUT 1800 COST 300
                     RESOURCE_LOCK qv_local_build)

add_test(NAME Package.CleanRoot
         COMMAND /bin/bash -c "source '${CMAKE_SOURCE_DIR}/tests/package/debroot.sh' && debroot_needs && debroot_make '${qv_pkg_work}/bookworm.tar'")
set_tests_properties(Package.CleanRoot PROPERTIES FIXTURES_SETUP qv_debroot TIMEOUT 1800 COST 400
                     SKIP_RETURN_CODE 77)

# lintian with Debian's checks: an error or a warning fails; the warnings the package keeps
# are overridden inside it, each with its reason (packaging/lintian-overrides).
add_test(NAME Package.Lintian
         COMMAND lintian --fail-on error,warning --display-info --no-tag-display-limit "${qv_local_package}")
set_tests_properties(Package.Lintian PROPERTIES FIXTURES_REQUIRED qv_package TIMEOUT 600)

add_test(NAME Package.InstallRunPurge
         COMMAND "${CMAKE_SOURCE_DIR}/tests/package/install_test.sh" "${qv_local_package}"
                 "${qv_pkg_work}/bookworm.tar" "${qv_pkg_work}/install" "${qv_local_build}/qv-local-stack")
set_tests_properties(Package.InstallRunPurge PROPERTIES FIXTURES_REQUIRED "qv_package;qv_debroot"
                     TIMEOUT 1200 COST 200 SKIP_RETURN_CODE 77)
