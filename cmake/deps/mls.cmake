# The MLS group library: OpenSSL 3 for AES-GCM and X25519; libsodium for SHA-256, HMAC
# and Ed25519. Its tests also read the working group's JSON vectors.
qv_link(qv_mls OpenSSL::Crypto PkgConfig::SODIUM)
if(TARGET mls_tests)
  target_link_libraries(mls_tests PRIVATE nlohmann_json::nlohmann_json)
endif()
