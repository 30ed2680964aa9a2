qv_bench(recording_tap qv_app)
