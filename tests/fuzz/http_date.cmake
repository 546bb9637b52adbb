vs_fuzz_target(http_date DEPS vs_platform)
