# Dubbed speech: espeak-ng renders into memory, libsamplerate brings it to 48 kHz.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QV_SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
find_library(QV_ESPEAK_NG espeak-ng REQUIRED)
find_path(QV_ESPEAK_NG_INCLUDE espeak-ng/speak_lib.h REQUIRED)
target_include_directories(qv_platform PUBLIC "${QV_ESPEAK_NG_INCLUDE}")
qv_link(qv_platform ${QV_ESPEAK_NG} PkgConfig::QV_SAMPLERATE)
