# The software H.264 encoder and decoder of the screen video.
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
qv_link(qv_engine_video PkgConfig::OPENH264)
