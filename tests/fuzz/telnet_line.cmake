# Several lines past the 255-byte line limit.
vs_fuzz_target(telnet_line MAX_LEN 2048 DEPS vs_proxy)
