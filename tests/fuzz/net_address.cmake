# Address and range texts past any valid length.
vs_fuzz_target(net_address MAX_LEN 1024 DEPS vs_platform)
