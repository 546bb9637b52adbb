vs_fuzz_target(cache_index DEPS vs_cache)
