# Sixteen 580-byte records and a torn one.
vs_fuzz_target(cache_index MAX_LEN 9600 DEPS vs_cache)
