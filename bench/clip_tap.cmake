qv_bench(clip_tap qv_app)
