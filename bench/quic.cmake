qv_bench(quic qv_engine qv_testkit)
