# The service client speaks HTTPS through libcurl (OpenSSL flavour).
find_package(CURL 7.88 REQUIRED)
qv_link(qv_engine_signin CURL::libcurl OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json)
