qv_bench(vt qv_vt)
if(TARGET bench_vt)
  # The benchmark builds its tiny models at start with testkit/packs/make_models.py.
  target_compile_definitions(bench_vt PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
