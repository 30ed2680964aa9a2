# Fuzz targets: fuzz/<name>.cpp is one libFuzzer program per parser of outside input,
# fuzz/seeds.cpp writes their seed corpora with the project's own encoders. They are
# built only in a build of their own, with clang and libFuzzer (scripts/fuzz configures
# it with -DQV_BUILD_FUZZ=ON); the test build runs every target over its seeds and a few
# thousand runs from a fixed seed as the test "Fuzz.Regression".
option(QV_BUILD_FUZZ "Build the libFuzzer targets of fuzz/ (clang only)" OFF)

if(QV_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QV_BUILD_FUZZ needs clang (libFuzzer); scripts/fuzz sets it up")
  endif()

  # clang 14 with libstdc++ 12: <expected> is left out below a concepts level clang 14
  # does not claim, and its conditionally trivial special members do not compile there.
  # A copy of the installed header whose copy, move and destructor are always
  # user-provided (so expected is never trivial; nothing relies on that) is put ahead of
  # it, for this build only.
  set(qv_fuzz_compat "${CMAKE_BINARY_DIR}/fuzz-compat")
  file(GLOB qv_expected_headers "/usr/include/c++/*/expected")
  list(SORT qv_expected_headers COMPARE NATURAL)
  list(POP_BACK qv_expected_headers qv_expected_header)
  if(NOT qv_expected_header)
    message(FATAL_ERROR "no libstdc++ <expected> found")
  endif()
  file(READ "${qv_expected_header}" text)
  string(REPLACE "#if __cplusplus > 202002L && __cpp_concepts >= 202002L" "#if __cplusplus > 202002L" text "${text}")
  string(REPLACE "expected(const expected&) = default;" "" text "${text}")
  string(REPLACE "expected(expected&&) = default;" "" text "${text}")
  string(REPLACE "constexpr ~expected() = default;" "" text "${text}")
  set(ws "[ \t\n]*")
  string(REGEX REPLACE "&&${ws}\\(!is_trivially_(copy|move)_constructible_v<_Tp>${ws}\\|\\|${ws}!is_trivially_(copy|move)_constructible_v<_Er>\\)" "" text "${text}")
  string(REGEX REPLACE "&&${ws}\\(!is_trivially_(copy|move)_constructible_v<_Er>\\)" "" text "${text}")
  string(REGEX REPLACE "requires \\(!is_trivially_destructible_v<_Tp>\\)${ws}\\|\\|${ws}\\(!is_trivially_destructible_v<_Er>\\)" "" text "${text}")
  string(REGEX REPLACE "~expected\\(\\) requires \\(!is_trivially_destructible_v<_Er>\\)" "~expected()" text "${text}")
  file(WRITE "${qv_fuzz_compat}/expected.new" "${text}")
  configure_file("${qv_fuzz_compat}/expected.new" "${qv_fuzz_compat}/expected" COPYONLY)  # kept when unchanged

  # Every library of this build is instrumented for coverage. The function sanitizer of
  # clang 14 misreads the coroutine frames of the engine's network code; it is off here.
  string(APPEND CMAKE_CXX_FLAGS " -isystem ${qv_fuzz_compat} -fsanitize=fuzzer-no-link -fno-sanitize=function")

  # The DAW decoders on their own: the rest of the audio area queues on the relay link,
  # whose coroutines clang 14 cannot compile.
  add_library(qv_fuzz_daw STATIC "${CMAKE_SOURCE_DIR}/src/qv_engine/audio/daw.cpp"
                                 "${CMAKE_SOURCE_DIR}/src/qv_engine/audio/daw_playout.cpp"
                                 "${CMAKE_SOURCE_DIR}/src/qv_engine/audio/flac_frame.cpp")
  target_link_libraries(qv_fuzz_daw PUBLIC qv_engine_proto PkgConfig::OPUS PkgConfig::SAMPLERATE)

  # The DAW link's readers of the relay's JSON, without the link's task (its coroutines).
  add_library(qv_fuzz_dawlink STATIC "${CMAKE_SOURCE_DIR}/src/qv_engine/audio/dawlink_read.cpp"
                                     "${CMAKE_SOURCE_DIR}/src/qv_engine/audio/program.cpp"
                                     "${CMAKE_SOURCE_DIR}/src/qv_engine/audio/musicsend.cpp")
  target_link_libraries(qv_fuzz_dawlink PUBLIC qv_fuzz_daw qv_base nlohmann_json::nlohmann_json)

  # The service's record readers on their own, without the client that fetches them.
  add_library(qv_fuzz_records STATIC "${CMAKE_SOURCE_DIR}/src/qv_engine/signin/records.cpp"
                                     "${CMAKE_SOURCE_DIR}/src/qv_engine/net/policy.cpp")
  target_link_libraries(qv_fuzz_records PUBLIC qv_json qv_base nlohmann_json::nlohmann_json)

  # The relay link's frame readers and the relay-choice answer, without the link's task.
  add_library(qv_fuzz_relay STATIC "${CMAKE_SOURCE_DIR}/src/qv_engine/net/link_rules.cpp"
                                   "${CMAKE_SOURCE_DIR}/src/qv_engine/net/link_frames.cpp"
                                   "${CMAKE_SOURCE_DIR}/src/qv_engine/net/relayq.cpp"
                                   "${CMAKE_SOURCE_DIR}/src/qv_engine/net/policy.cpp")
  target_link_libraries(qv_fuzz_relay PUBLIC qv_json qv_base nlohmann_json::nlohmann_json)

  # The service client's answer readers (chat, files, contacts, the door, translation
  # access) with the client they belong to, without the relay link.
  add_library(qv_fuzz_signin STATIC "${CMAKE_SOURCE_DIR}/src/qv_engine/signin/api.cpp"
                                    "${CMAKE_SOURCE_DIR}/src/qv_engine/signin/chat.cpp"
                                    "${CMAKE_SOURCE_DIR}/src/qv_engine/signin/clips.cpp"
                                    "${CMAKE_SOURCE_DIR}/src/qv_engine/signin/contacts.cpp"
                                    "${CMAKE_SOURCE_DIR}/src/qv_engine/signin/door.cpp"
                                    "${CMAKE_SOURCE_DIR}/src/qv_engine/signin/door_lobby.cpp"
                                    "${CMAKE_SOURCE_DIR}/src/qv_engine/signin/files.cpp"
                                    "${CMAKE_SOURCE_DIR}/src/qv_engine/signin/records.cpp"
                                    "${CMAKE_SOURCE_DIR}/src/qv_engine/signin/tr_access.cpp"
                                    "${CMAKE_SOURCE_DIR}/src/qv_engine/signin/unicode.cpp"
                                    "${CMAKE_SOURCE_DIR}/src/qv_engine/net/policy.cpp")
  target_link_libraries(qv_fuzz_signin PUBLIC qv_json qv_base nlohmann_json::nlohmann_json CURL::libcurl
                        OpenSSL::SSL OpenSSL::Crypto ICU::uc)

  # The answers that sign a device in and start its sessions, read as the client reads
  # them after `request`.
  add_library(qv_fuzz_signin_answers STATIC "${CMAKE_SOURCE_DIR}/src/qv_engine/signin/pair.cpp"
                                            "${CMAKE_SOURCE_DIR}/src/qv_engine/signin/sessions.cpp"
                                            "${CMAKE_SOURCE_DIR}/src/qv_engine/signin/token.cpp"
                                            "${CMAKE_SOURCE_DIR}/src/qv_engine/net/relayq.cpp")
  target_link_libraries(qv_fuzz_signin_answers PUBLIC qv_fuzz_signin)

  # The members' voice receiver and the shared-sound mixer, without the session around them.
  add_library(qv_fuzz_voice STATIC "${CMAKE_SOURCE_DIR}/src/qv_engine/audio/voice.cpp")
  target_link_libraries(qv_fuzz_voice PUBLIC qv_engine_proto qv_base PkgConfig::OPUS PkgConfig::SPEEXDSP)
  add_library(qv_fuzz_sound STATIC "${CMAKE_SOURCE_DIR}/src/qv_engine/audio/sound_mix.cpp"
                                   "${CMAKE_SOURCE_DIR}/src/qv_engine/audio/sound_send.cpp"
                                   "${CMAKE_SOURCE_DIR}/src/qv_engine/audio/b2b.cpp"
                                   "${CMAKE_SOURCE_DIR}/src/qv_engine/net/net.cpp")
  target_link_libraries(qv_fuzz_sound PUBLIC qv_fuzz_dawlink)

  # The translation side's line readers and the glossary, without the pipeline and the
  # engine's voice path (clang 14 cannot compile those). The built-in glossary's source is
  # generated by glossary.cmake (read after this file; the rule is found at generation).
  add_library(qv_fuzz_translate STATIC "${CMAKE_SOURCE_DIR}/src/qv_engine/translate/wire.cpp"
                                       "${CMAKE_SOURCE_DIR}/src/qv_engine/translate/engine.cpp"
                                       "${CMAKE_SOURCE_DIR}/src/qv_engine/translate/agreement.cpp"
                                       "${CMAKE_SOURCE_DIR}/src/qv_engine/translate/glossary.cpp"
                                       "${CMAKE_SOURCE_DIR}/src/qv_engine/translate/glossary_regex.cpp"
                                       "${CMAKE_SOURCE_DIR}/src/qv_engine/translate/numbers.cpp"
                                       "${CMAKE_SOURCE_DIR}/src/qv_engine/translate/unicode.cpp"
                                       "${CMAKE_BINARY_DIR}/generated/glossary_builtin.cpp")
  target_link_libraries(qv_fuzz_translate PUBLIC qv_json qv_base nlohmann_json::nlohmann_json
                        PkgConfig::QV_PCRE2 ICU::uc PkgConfig::SODIUM)

  # The session's readers of the relay's control messages, pure over its shared state,
  # without the session's tasks (their coroutines) and neighbours.
  add_library(qv_fuzz_session STATIC "${CMAKE_SOURCE_DIR}/src/qv_engine/session/roster_rules.cpp"
                                     "${CMAKE_SOURCE_DIR}/src/qv_engine/session/hosting_rules.cpp"
                                     "${CMAKE_SOURCE_DIR}/src/qv_engine/session/remote_rules.cpp"
                                     "${CMAKE_SOURCE_DIR}/src/qv_engine/session/media_rules.cpp"
                                     "${CMAKE_SOURCE_DIR}/src/qv_engine/session/gate.cpp"
                                     "${CMAKE_SOURCE_DIR}/src/qv_engine/session/ports/ui_state.cpp"
                                     "${CMAKE_SOURCE_DIR}/src/qv_engine/audio/b2b.cpp")
  target_link_libraries(qv_fuzz_session PUBLIC qv_engine_video qv_engine_proto qv_json qv_base
                        nlohmann_json::nlohmann_json)

  # The pages' argument reader on its own, without the dispatcher's runtime.
  add_library(qv_fuzz_page_args STATIC "${CMAKE_SOURCE_DIR}/src/app/core/dispatch_args.cpp"
                                       "${CMAKE_SOURCE_DIR}/src/support/shell/call.cpp"
                                       "${CMAKE_SOURCE_DIR}/src/support/shell/grants.cpp")
  target_link_libraries(qv_fuzz_page_args PUBLIC qv_json qv_base nlohmann_json::nlohmann_json)

  # The movie writer and its repair, without the compositor and the clip writer.
  add_library(qv_fuzz_rec STATIC "${CMAKE_SOURCE_DIR}/src/qv_engine/rec/mov.cpp"
                                 "${CMAKE_SOURCE_DIR}/src/qv_engine/rec/io.cpp")
  target_link_libraries(qv_fuzz_rec PUBLIC qv_base)

  # The QUIC connection and the datagram path's pure parts, without the controller task
  # (its coroutines); the test CA signs the server's certificate.
  add_library(qv_fuzz_quic STATIC "${CMAKE_SOURCE_DIR}/src/qv_engine/quic/conn.cpp"
                                  "${CMAKE_SOURCE_DIR}/src/qv_engine/quic/feedback.cpp"
                                  "${CMAKE_SOURCE_DIR}/src/qv_engine/quic/inbound.cpp"
                                  "${CMAKE_SOURCE_DIR}/src/qv_engine/net/link_events.cpp"
                                  "${CMAKE_SOURCE_DIR}/src/qv_engine/net/policy.cpp"
                                  "${CMAKE_SOURCE_DIR}/testkit/tls_ca.cpp")
  target_include_directories(qv_fuzz_quic PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(qv_fuzz_quic PUBLIC qv_engine_proto PkgConfig::NGTCP2 OpenSSL::Crypto
                        nlohmann_json::nlohmann_json)

  # The single-instance lock's message reader, without the rest of the platform layer.
  add_library(qv_fuzz_single STATIC "${CMAKE_SOURCE_DIR}/src/qv_platform/single.cpp")
  target_link_libraries(qv_fuzz_single PUBLIC qv_base)

  # The application's readers of local requests, join links and rejoin records, apart
  # from the sockets, files and windows around them.
  add_library(qv_fuzz_app_reads STATIC "${CMAKE_SOURCE_DIR}/src/app/voice/applink_read.cpp"
                                       "${CMAKE_SOURCE_DIR}/src/app/core/deeplink_read.cpp")
  target_link_libraries(qv_fuzz_app_reads PUBLIC qv_fuzz_page_args qv_fuzz_records qv_json qv_base
                        nlohmann_json::nlohmann_json)

  # The application's readers of its own files (settings, the keychain file and the records
  # kept in it, translation settings, the permission memory, the packs' floors), apart
  # from the application state around them.
  add_library(qv_fuzz_app_files STATIC "${CMAKE_SOURCE_DIR}/src/app/core/settings_read.cpp"
                                       "${CMAKE_SOURCE_DIR}/src/app/core/keychain_read.cpp"
                                       "${CMAKE_SOURCE_DIR}/src/app/core/e2e_key_read.cpp"
                                       "${CMAKE_SOURCE_DIR}/src/app/translate/translate_read.cpp"
                                       "${CMAKE_SOURCE_DIR}/src/app/update/update_pack_read.cpp"
                                       "${CMAKE_SOURCE_DIR}/src/app/session/permissions_read.cpp"
                                       "${CMAKE_SOURCE_DIR}/src/qv_platform/veil.cpp")
  target_link_libraries(qv_fuzz_app_files PUBLIC qv_engine_video qv_json qv_base nlohmann_json::nlohmann_json
                        ICU::uc OpenSSL::Crypto)

  # The plug-in watch endpoint's readers of what the plug-in says, without its sockets.
  add_library(qv_fuzz_watch STATIC "${CMAKE_SOURCE_DIR}/src/qv_engine/e2e/e2e_watch_read.cpp")
  target_link_libraries(qv_fuzz_watch PUBLIC qv_e2e qv_json qv_base nlohmann_json::nlohmann_json)

  set(qv_signer "${CMAKE_SOURCE_DIR}/tests/qv_update/signer_helper.cpp")
  # The libraries each target reads with; targets that sign their input use the test signer.
  set(qv_fuzz_libs_proto_fragments qv_engine_proto)
  set(qv_fuzz_libs_proto_input qv_engine_proto)
  set(qv_fuzz_libs_flac_frame qv_fuzz_daw)
  set(qv_fuzz_libs_sframe_open qv_e2e)
  set(qv_fuzz_libs_e2e_json qv_e2e)
  set(qv_fuzz_libs_mls_messages qv_mls)
  set(qv_fuzz_libs_h264_sei qv_engine_video)
  set(qv_fuzz_libs_vt_line qv_vt)
  set(qv_fuzz_libs_update_json qv_update)
  set(qv_fuzz_libs_update_list qv_update SIGNER)
  set(qv_fuzz_libs_pack_manifest qv_update SIGNER)
  set(qv_fuzz_libs_sshsig qv_update SIGNER)
  set(qv_fuzz_libs_mls_group qv_mls)
  set(qv_fuzz_libs_e2e_records qv_e2e)
  set(qv_fuzz_libs_daw_audio qv_fuzz_daw)
  set(qv_fuzz_libs_h264_decode qv_engine_video)
  set(qv_fuzz_libs_service_records qv_fuzz_records)
  set(qv_fuzz_libs_page_args qv_fuzz_page_args)
  set(qv_fuzz_libs_ds_messages qv_e2e)
  set(qv_fuzz_libs_rec_repair qv_fuzz_rec)
  set(qv_fuzz_libs_quic_conn qv_fuzz_quic)
  set(qv_fuzz_libs_quic_datagrams qv_fuzz_quic)
  set(qv_fuzz_libs_relay_frames qv_fuzz_relay)
  set(qv_fuzz_libs_tr_lines qv_fuzz_translate)
  set(qv_fuzz_libs_service_answers qv_fuzz_signin)
  set(qv_fuzz_libs_plugin_playout qv_fuzz_daw)
  set(qv_fuzz_libs_session_control qv_fuzz_session)
  set(qv_fuzz_libs_dawlink_control qv_fuzz_dawlink)
  set(qv_fuzz_libs_relay_forms qv_fuzz_session qv_fuzz_relay)
  set(qv_fuzz_libs_single_args qv_fuzz_single)
  set(qv_fuzz_libs_local_pins qv_e2e)
  set(qv_fuzz_libs_app_reads qv_fuzz_app_reads)
  set(qv_fuzz_libs_media_notes qv_fuzz_session)
  set(qv_fuzz_libs_watch_lines qv_fuzz_watch)
  set(qv_fuzz_libs_settings_file qv_fuzz_app_files)
  set(qv_fuzz_libs_secret_records qv_fuzz_app_files)
  set(qv_fuzz_libs_tr_settings qv_fuzz_app_files)
  set(qv_fuzz_libs_perm_state qv_fuzz_app_files)
  set(qv_fuzz_libs_pack_floors qv_fuzz_app_files)
  set(qv_fuzz_libs_install_records qv_update)
  set(qv_fuzz_libs_e2e_breadcrumb qv_e2e)
  set(qv_fuzz_libs_relay_text qv_fuzz_session qv_fuzz_relay)
  set(qv_fuzz_libs_signin_answers qv_fuzz_signin_answers)
  set(qv_fuzz_libs_screen_crop qv_fuzz_session)
  set(qv_fuzz_libs_voice_rx qv_fuzz_voice)
  set(qv_fuzz_libs_sound_frames qv_fuzz_sound)

  add_custom_target(fuzz_all)
  set(qv_fuzz_names "")
  file(GLOB qv_fuzz_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/fuzz/*.cpp")
  foreach(src IN LISTS qv_fuzz_sources)
    get_filename_component(name "${src}" NAME_WE)
    if(name STREQUAL "seeds")
      continue()
    endif()
    if(NOT DEFINED qv_fuzz_libs_${name})
      message(FATAL_ERROR "fuzz/${name}.cpp: name its libraries in cmake/deps/fuzz.cmake")
    endif()
    set(libs ${qv_fuzz_libs_${name}})
    set(extra "")
    if("SIGNER" IN_LIST libs)
      list(REMOVE_ITEM libs SIGNER)
      set(extra "${qv_signer}")
    endif()
    add_executable(fuzz_${name} "${src}" ${extra})
    target_include_directories(fuzz_${name} PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests")
    target_link_libraries(fuzz_${name} PRIVATE ${libs})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_all fuzz_${name})
    list(APPEND qv_fuzz_names ${name})
  endforeach()

  # The seed corpora, written at build time into fuzz-seeds/<target>/.
  add_executable(fuzz_seeds "${CMAKE_SOURCE_DIR}/fuzz/seeds.cpp" "${qv_signer}")
  target_include_directories(fuzz_seeds PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(fuzz_seeds PRIVATE qv_engine_proto qv_engine_video qv_fuzz_daw qv_e2e qv_update qv_mls
                        qv_fuzz_rec qv_fuzz_quic qv_fuzz_translate qv_fuzz_app_files nlohmann_json::nlohmann_json
                        PkgConfig::FLAC)
  target_link_options(fuzz_seeds PRIVATE -fsanitize=fuzzer-no-link)
  add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/fuzz-seeds/.made"
                     COMMAND "${CMAKE_COMMAND}" -E rm -rf "${CMAKE_BINARY_DIR}/fuzz-seeds"
                     COMMAND fuzz_seeds "${CMAKE_BINARY_DIR}/fuzz-seeds"
                     COMMAND "${CMAKE_COMMAND}" -E touch "${CMAKE_BINARY_DIR}/fuzz-seeds/.made"
                     DEPENDS fuzz_seeds
                     COMMENT "Writing the fuzz seed corpora")
  add_custom_target(fuzz_seed_corpora DEPENDS "${CMAKE_BINARY_DIR}/fuzz-seeds/.made")
  add_dependencies(fuzz_all fuzz_seed_corpora)
  list(JOIN qv_fuzz_names "\n" qv_fuzz_list)
  file(WRITE "${CMAKE_BINARY_DIR}/fuzz-targets.txt" "${qv_fuzz_list}\n")
elseif(QV_BUILD_TESTS)
  # CI: a clang build of the targets beside this one, each run over its seeds and fuzzed
  # for a fixed number of runs; any crash, leak or hang fails the test. It builds with four
  # jobs and runs four targets at a time, and says so to ctest's scheduler. The longest
  # test of a fresh build (it builds the targets first), it starts first.
  add_test(NAME Fuzz.Regression COMMAND "${CMAKE_SOURCE_DIR}/scripts/fuzz" --regress 3)
  set_tests_properties(Fuzz.Regression PROPERTIES TIMEOUT 1800 LABELS fuzz PROCESSORS 4 COST 120
                       ENVIRONMENT "QV_FUZZ_BUILD_DIR=${CMAKE_BINARY_DIR}/../fuzz;QV_JOBS=4")
endif()
