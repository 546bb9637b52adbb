# Past the 8 KiB head limit.
vs_fuzz_target(connect_head MAX_LEN 12288 DEPS vs_proxy)
