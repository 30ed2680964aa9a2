qv_bench(mls_member qv_e2e)
