qv_bench(program_mix qv_engine)
