# The translation glossary and the number checks: PCRE2 (8-bit, UTF and Unicode
# properties) for the patterns, ICU for full Unicode lower- and upper-casing.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QV_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_package(ICU 72 REQUIRED COMPONENTS uc)
qv_link(qv_engine_translate PkgConfig::QV_PCRE2 ICU::uc)

# The built-in glossary is made at build time from its generator, as compact JSON inside a
# generated source; nothing generated is kept in the source tree.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(qv_glossary_cpp "${CMAKE_BINARY_DIR}/generated/glossary_builtin.cpp")
add_custom_command(
  OUTPUT "${qv_glossary_cpp}"
  COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/scripts/glossary_gen.py" "${qv_glossary_cpp}"
  DEPENDS "${CMAKE_SOURCE_DIR}/scripts/glossary_gen.py"
  COMMENT "Generating the built-in glossary"
  VERBATIM)
target_sources(qv_engine_translate PRIVATE "${qv_glossary_cpp}")
