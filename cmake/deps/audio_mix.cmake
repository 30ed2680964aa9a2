# The sound sender, the sound mixer, the back-to-back gains and the program mix implement
# the session's ports; the sender and the DAW link queue on a relay link's sender.
qv_link(qv_engine_audio qv_engine_session_ports qv_engine_net qv_json)
# The DAW playout and the shared-sound output convert 48 kHz to the device's rate.
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
qv_link(qv_engine_audio PkgConfig::SAMPLERATE)
