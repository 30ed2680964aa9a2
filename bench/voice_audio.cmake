qv_bench(voice_audio qv_app)
