vs_fuzz_target(net_address DEPS vs_platform)
