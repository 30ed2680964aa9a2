qv_bench(tts qv_platform)
