# The audio-device layer: PortAudio over ALSA (and PulseAudio/PipeWire through their ALSA
# plug-ins where they run). ALSA itself only to quieten its error printer.
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(QV_ALSA REQUIRED IMPORTED_TARGET alsa)
qv_link(qv_platform PkgConfig::PORTAUDIO PkgConfig::QV_ALSA)
