# The QUIC media path and the local QUIC endpoint of the tests: ngtcp2 with its GnuTLS
# crypto helper (RFC 9000 transport, RFC 9221 datagrams, TLS 1.3 through GnuTLS).
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
qv_link(qv_engine_quic PkgConfig::NGTCP2 Boost::headers nlohmann_json::nlohmann_json Threads::Threads)
# g++ 12 warns falsely about the coroutine frames' sized delete in Boost.Asio awaitables.
set_source_files_properties(
  "${CMAKE_SOURCE_DIR}/src/qv_engine/quic/quic.cpp"
  "${CMAKE_SOURCE_DIR}/testkit/quic_endpoint.cpp"
  TARGET_DIRECTORY qv_engine_quic qv_testkit
  PROPERTIES COMPILE_OPTIONS "-Wno-mismatched-new-delete")
