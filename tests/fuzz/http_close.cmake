# A head past the 64 KiB head limit.
vs_fuzz_target(http_close MAX_LEN 70000 DEPS vs_proxy)
