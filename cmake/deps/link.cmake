# The relay link: Boost.Asio/Beast over OpenSSL (system trust store), JSON frames.
# The local relay and CONNECT proxy of the tests use the same libraries.
qv_link(qv_engine_rt Boost::headers Threads::Threads)
qv_link(qv_engine_net Boost::headers OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json Threads::Threads)
qv_link(qv_testkit Boost::headers OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json Threads::Threads)
# g++ 12 warns falsely about the coroutine frames' sized delete in Boost.Asio awaitables.
set_source_files_properties(
  "${CMAKE_SOURCE_DIR}/src/qv_engine/net/link.cpp" "${CMAKE_SOURCE_DIR}/src/qv_engine/net/dial.cpp"
  "${CMAKE_SOURCE_DIR}/testkit/relay.cpp" "${CMAKE_SOURCE_DIR}/tests/qv_engine/net/link_test.cpp"
  "${CMAKE_SOURCE_DIR}/tests/qv_engine/net/dial_test.cpp"
  TARGET_DIRECTORY qv_engine_net qv_testkit
  PROPERTIES COMPILE_OPTIONS "-Wno-mismatched-new-delete")
