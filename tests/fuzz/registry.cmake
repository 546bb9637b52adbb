vs_fuzz_target(registry DEPS vs_platform)
