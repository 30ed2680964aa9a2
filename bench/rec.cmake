qv_bench(rec qv_engine_rec)
