# The translation glossary and the number checks: PCRE2 (8-bit, UTF and Unicode
# properties) for the patterns, ICU for full Unicode lower- and upper-casing.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QV_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_package(ICU 72 REQUIRED COMPONENTS uc)
qv_link(qv_engine_translate PkgConfig::QV_PCRE2 ICU::uc)
