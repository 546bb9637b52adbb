vs_fuzz_target(pna_request DEPS vs_proxy)
