vs_fuzz_target(http_target DEPS vs_proxy)
