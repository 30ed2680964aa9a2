# Live translation's captions and dubbing: ICU for Unicode properties and case mapping,
# PCRE2 (8-bit, UTF and Unicode properties) for the guard on server translations,
# libsodium for the captions' Ed25519 signatures.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QV_TR_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_package(ICU REQUIRED COMPONENTS uc)
qv_link(qv_engine_translate PkgConfig::QV_TR_PCRE2 ICU::uc PkgConfig::SODIUM)
