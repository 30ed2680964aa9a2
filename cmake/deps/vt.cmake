# The translation engine: nlohmann-json, and for its tests and the local stand-ins the
# engine program itself and the tiny test packs, built into the build folder by
# testkit/packs/make_models.py with Debian's python3-onnx (never committed).
qv_link(qv_vt nlohmann_json::nlohmann_json)

if(QV_BUILD_TESTS OR QV_TEST_SEAMS)
  set(qv_testpacks_dir "${CMAKE_BINARY_DIR}/testpacks")
  add_custom_command(
    OUTPUT "${qv_testpacks_dir}/stamp"
    COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/testkit/packs/make_models.py" "${qv_testpacks_dir}"
    COMMAND ${CMAKE_COMMAND} -E touch "${qv_testpacks_dir}/stamp"
    DEPENDS "${CMAKE_SOURCE_DIR}/testkit/packs/make_models.py" "${CMAKE_SOURCE_DIR}/testkit/packs/make_pack.py"
    COMMENT "Building the tiny test models and packs")
  add_custom_target(vt_testpacks DEPENDS "${qv_testpacks_dir}/stamp")
endif()
if(QV_BUILD_TESTS)
  if(TARGET vt_tests)
    add_dependencies(vt_tests quorvel-voice-translate vt_testpacks)
  endif()
  if(TARGET ort_tests)
    add_dependencies(ort_tests vt_testpacks)
    target_compile_definitions(ort_tests PRIVATE QV_ORT_LIBRARY="${QV_ORT_LIBRARY}")
  endif()
endif()
