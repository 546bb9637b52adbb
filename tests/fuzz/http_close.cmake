vs_fuzz_target(http_close DEPS vs_proxy)
