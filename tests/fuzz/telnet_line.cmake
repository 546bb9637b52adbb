vs_fuzz_target(telnet_line DEPS vs_proxy)
