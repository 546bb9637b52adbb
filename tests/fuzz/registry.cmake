# Several keys with long values.
vs_fuzz_target(registry MAX_LEN 16384 DEPS vs_platform)
