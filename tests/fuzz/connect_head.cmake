vs_fuzz_target(connect_head DEPS vs_proxy)
