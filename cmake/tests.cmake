# One test program per component: tests/<component>/**/*_test.cpp.
find_package(GTest REQUIRED)
include(GoogleTest)

function(qv_tests name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*_test.cpp")
  if(NOT srcs)
    return()
  endif()
  file(GLOB_RECURSE helpers CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*_helper.cpp")
  add_executable(${name} ${srcs} ${helpers} "${CMAKE_SOURCE_DIR}/tests/keep_modules.cpp")
  target_link_libraries(${name} PRIVATE ${ARGN} qv_testkit GTest::gtest GTest::gmock GTest::gtest_main)
  target_link_options(${name} PRIVATE "LINKER:--export-dynamic-symbol=dlclose")
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE
    QV_VECTORS_DIR="${QV_VECTORS_DIR}"
    QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

# ctest starts the tests it expects to take longest first, so that none of them is left
# running alone at the end. It learns the times from each run it makes, but a fresh build
# has none; until then it goes by each test's COST, about its time in seconds.
# qv_test_cost(SECONDS TEST...): the COST of gtest cases, which are only known once their
# program is built; they are set by a file ctest reads after the programs' lists.
function(qv_test_cost seconds)
  foreach(test IN LISTS ARGN)
    set_property(GLOBAL APPEND_STRING PROPERTY qv_test_costs
                 "set_tests_properties([=[${test}]=] PROPERTIES COST ${seconds})\n")
  endforeach()
endfunction()
function(qv_write_test_costs)
  get_property(text GLOBAL PROPERTY qv_test_costs)
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/test_costs.cmake" CONTENT "${text}" @ONLY)
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_BINARY_DIR}/test_costs.cmake")
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL qv_write_test_costs)

qv_tests(base_tests tests/base qv_base)
qv_tests(mls_tests tests/support/mls qv_mls)
qv_tests(rs16_tests tests/support/rs16 qv_rs16)
qv_tests(ort_tests tests/support/ort qv_ort)
qv_tests(json_tests tests/support/json qv_json)
qv_tests(shell_tests tests/support/shell qv_shell)
qv_tests(qv_e2e_tests tests/qv_e2e qv_e2e)
qv_tests(qv_update_tests tests/qv_update qv_update)
qv_tests(engine_rt_tests tests/qv_engine/rt qv_engine_rt)
qv_tests(engine_proto_tests tests/qv_engine/proto qv_engine_proto)
qv_tests(engine_net_tests tests/qv_engine/net qv_engine_net)
qv_test_cost(6 LiveLink.CloseCodesEndOrRetryAsTheyMean)
qv_tests(engine_quic_tests tests/qv_engine/quic qv_engine_quic)
qv_tests(engine_audio_tests tests/qv_engine/audio qv_engine_audio)
qv_tests(engine_video_tests tests/qv_engine/video qv_engine_video)
# The token source is tested joining a real session, hence the session area.
qv_tests(engine_signin_tests tests/qv_engine/signin qv_engine_signin qv_engine_session)
# The link is tested in live sessions too, hence the session and the token source.
qv_tests(engine_e2e_tests tests/qv_engine/e2e qv_engine_e2e qv_engine_session qv_engine_signin)
qv_test_cost(8 E2eLive.SessionsFormTheRoomTalkSealedAndKeepTalkingAsItGrows)
qv_tests(engine_rec_tests tests/qv_engine/rec qv_engine_rec)
qv_tests(engine_session_tests tests/qv_engine/session qv_engine_session)
qv_test_cost(14 QuicLive.MediaCrossesTheDatagramPathAndFallsBackToTheWebSocket)
qv_test_cost(6 MediaLive.ScreenAndVoiceCrossALossyRelay)
qv_tests(qv_platform_tests tests/qv_platform qv_platform)
qv_tests(app_tests tests/app qv_app)
qv_test_cost(18 Program.StartsAndQuitsHeadless)
qv_test_cost(11 Program.SetupSwitchesAndBadArguments)
qv_test_cost(9 Program.SecondStartHandsOverItsArguments)
qv_test_cost(7 RoomWatch.JoinedSessionIsWatchedAndItsQualityReported
             E2eJoinLive.TwoCoresJoinTheEncryptedRoomAndHearEachOther)
qv_test_cost(5 RoomWatch.ProbeOutcomes SessionFlow.SignInCreateJoinShareLeave
             OwnScreenRecording.TheSharersMovieHoldsItsOwnScreen)
qv_test_cost(4 ClipBuffer.ThirtySecondClipReadsAsH264AndOpus)
# What `scripts/run` starts, as a newcomer would try it: the local stand-ins' own process.
qv_tests(newcomer_tests tests/newcomer qv_engine_session qv_engine_signin)
qv_test_cost(5 NewcomerPath.TwoLocalAccountsMeetHostRecordAndChatUnderTheirNames)
# The same path in the two programs' windows, driven through their pages.
qv_test_cost(60 NewcomerWindows.TwoInstancesSignInCreateAndJoinThroughTheirPages)
qv_test_cost(60 Desktops/ShareFrameWindows.TheSharerKeepsAUsableScreenAndTheViewerSeesIt/WindowManagerAlone
             Desktops/ShareFrameWindows.TheSharerKeepsAUsableScreenAndTheViewerSeesIt/WithCompositor)
qv_tests(vt_tests tests/vt qv_vt)
qv_test_cost(13 EngineQueues.QueuedCommandsHoldLittleMemory)
qv_test_cost(4 EngineMt.SettingsAndTheirLimits)
