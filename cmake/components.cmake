# One static library per component; sources are every .cpp under its folder.
# Programs keep their entry point in a main.cpp that the library leaves out.

function(qv_component target dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARGN})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${ARGN})
  endif()
endfunction()

# One area of a component: the .cpp files directly in its folder (sub-folders are areas of
# their own).
function(qv_area target dir)
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARGN})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${ARGN})
  endif()
endfunction()

# PUBLIC for a library with sources, INTERFACE for one that has none yet.
function(qv_visibility target out)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(${out} INTERFACE PARENT_SCOPE)
  else()
    set(${out} PUBLIC PARENT_SCOPE)
  endif()
endfunction()

# Layers from the bottom up; each links only what lies below it.
qv_component(qv_base src/base fmt::fmt Threads::Threads)
target_compile_definitions(qv_base PUBLIC QV_SERVICE_DOMAIN="${QV_SERVICE_DOMAIN}")
if(QV_TEST_SEAMS)
  target_compile_definitions(qv_base PUBLIC QV_TEST_SEAMS=1)
endif()

qv_component(qv_mls src/support/mls qv_base)
qv_component(qv_rs16 src/support/rs16 qv_base)
qv_component(qv_ort src/support/ort qv_base ${CMAKE_DL_LIBS})
qv_component(qv_json src/support/json qv_base)
qv_component(qv_shell src/support/shell qv_base qv_json)
qv_component(qv_e2e src/qv_e2e qv_base qv_json qv_mls)
qv_component(qv_update src/qv_update qv_base qv_json)
# The session engine: one target per area, each linking only the areas below it, so an
# include that goes the wrong way fails to link. qv_engine gathers them all.
qv_area(qv_engine_rt src/qv_engine/rt qv_base)
qv_area(qv_engine_proto src/qv_engine/proto qv_base qv_json qv_rs16)
qv_area(qv_engine_net src/qv_engine/net qv_engine_proto qv_engine_rt)
# The optional QUIC media path beside a relay link's WebSocket.
qv_area(qv_engine_quic src/qv_engine/quic qv_engine_net)
qv_area(qv_engine_audio src/qv_engine/audio qv_engine_proto qv_engine_session_ports)
qv_area(qv_engine_video src/qv_engine/video qv_engine_proto)
qv_area(qv_engine_signin src/qv_engine/signin qv_engine_net qv_json)
# The end-to-end link: the session's encrypted room, its welcome decision and its traffic.
qv_area(qv_engine_e2e src/qv_engine/e2e qv_engine_proto qv_engine_session_ports qv_e2e)
# Local recording and clips: the WAV, movie and MP4 writers, the compositor, the clip ring.
qv_area(qv_engine_rec src/qv_engine/rec qv_engine_video qv_engine_audio)
# The interfaces the session offers its neighbours and the state record it publishes: below
# audio and video, so that their classes may implement the session's interfaces.
qv_area(qv_engine_session_ports src/qv_engine/session/ports qv_engine_proto)
qv_area(qv_engine_session src/qv_engine/session qv_engine_session_ports qv_engine_net qv_engine_quic
        qv_engine_audio qv_engine_video qv_engine_signin qv_engine_rt qv_engine_translate)
# Live translation: the translator's worker, the bridge to the translation engine program
# and the compute backend over it.
qv_area(qv_engine_translate src/qv_engine/translate qv_base qv_json)
add_library(qv_engine INTERFACE)
target_link_libraries(qv_engine INTERFACE qv_engine_rt qv_engine_proto qv_engine_net qv_engine_quic
  qv_engine_audio qv_engine_video qv_engine_signin qv_engine_e2e qv_engine_session_ports qv_engine_session
  qv_engine_rec qv_engine_translate)
qv_component(qv_platform src/qv_platform qv_engine)
# The application: one target per folder, grouped by feature, each linking only the folders
# it may include (scripts/check holds the same order). core (the application record,
# settings, keychain, log, dispatcher, deep links, the service's records) < session/live (the
# parts of a joined session that features feed: pictures, camera, share, the end-to-end
# link) < record (recordings and the clip ring), diag < voice (voice audio, device tests,
# the program mix and the DAW's link), door < session (join, the live slot, host and
# control, the share picker) < translate, people, account, chat, update < desktop (windows,
# start-up and shutdown, the application's own commands, the program's entry).
qv_area(qv_app_core src/app/core qv_platform qv_engine qv_shell)
qv_area(qv_app_session_live src/app/session/live qv_app_core)
qv_area(qv_app_record src/app/record qv_app_session_live)
qv_area(qv_app_diag src/app/diag qv_app_core)
qv_area(qv_app_voice src/app/voice qv_app_record)
qv_area(qv_app_door src/app/door qv_app_record)
qv_area(qv_app_session src/app/session qv_app_voice qv_app_door)
qv_area(qv_app_translate src/app/translate qv_app_session)
qv_area(qv_app_people src/app/people qv_app_session)
qv_area(qv_app_account src/app/account qv_app_session)
qv_area(qv_app_chat src/app/chat qv_app_people)
qv_area(qv_app_update src/app/update qv_app_translate)
qv_area(qv_app_desktop src/app/desktop qv_app_account qv_app_chat qv_app_update qv_app_diag)
add_library(qv_app INTERFACE)
target_link_libraries(qv_app INTERFACE qv_app_desktop)
qv_component(qv_vt src/vt qv_base qv_json qv_ort)

# Local stand-ins of the outside world; nothing in src/ includes them.
qv_component(qv_testkit testkit qv_base qv_engine_quic)
qv_visibility(qv_testkit vis)
target_include_directories(qv_testkit ${vis} "${CMAKE_SOURCE_DIR}")

# The programs.
if(EXISTS "${CMAKE_SOURCE_DIR}/src/app/desktop/main.cpp")
  add_executable(QuorvelSession src/app/desktop/main.cpp)
  target_link_libraries(QuorvelSession PRIVATE qv_app)
endif()
if(EXISTS "${CMAKE_SOURCE_DIR}/src/vt/main.cpp")
  add_executable(quorvel-voice-translate src/vt/main.cpp)
  target_link_libraries(quorvel-voice-translate PRIVATE qv_vt)
endif()
# The program runs its translation engine from beside itself: whatever builds the one
# builds the other.
if(TARGET QuorvelSession AND TARGET quorvel-voice-translate)
  add_dependencies(QuorvelSession quorvel-voice-translate)
endif()

# Links libraries into a component whether or not it has sources yet; for the files in
# cmake/deps/.
function(qv_link target)
  qv_visibility(${target} vis)
  target_link_libraries(${target} ${vis} ${ARGN})
endfunction()
