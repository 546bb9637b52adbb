vs_fuzz_target(http_framer DEPS vs_http)
