vs_fuzz_target(relay_framing DEPS vs_proxy)
