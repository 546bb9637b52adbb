# Past the 16 KiB request limit.
vs_fuzz_target(pna_request MAX_LEN 17500 DEPS vs_proxy)
