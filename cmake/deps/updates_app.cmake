# The application's updates, plug-ins and language packs use the update component.
qv_link(qv_app_core qv_update)
# Their tests sign update lists, installers and packs at test time with the test signer.
if(TARGET app_tests)
  target_sources(app_tests PRIVATE "${CMAKE_SOURCE_DIR}/tests/qv_update/signer_helper.cpp")
  target_link_libraries(app_tests PRIVATE PkgConfig::SODIUM OpenSSL::Crypto)
endif()
