qv_bench(net qv_engine_net)
