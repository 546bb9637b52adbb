vs_fuzz_target(socks_request DEPS vs_proxy)
