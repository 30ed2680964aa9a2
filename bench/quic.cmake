# The QUIC media path against the local endpoint; that endpoint and the test CA are
# compiled in here, not taken from the whole test kit.
qv_bench(quic qv_engine_quic)
if(TARGET bench_quic)
  target_sources(bench_quic PRIVATE "${CMAKE_SOURCE_DIR}/testkit/quic_endpoint.cpp" "${CMAKE_SOURCE_DIR}/testkit/tls_ca.cpp")
  target_link_libraries(bench_quic PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()
