qv_bench(encode_loop qv_engine)
