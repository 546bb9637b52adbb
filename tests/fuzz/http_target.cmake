# A request head past the 64 KiB head limit.
vs_fuzz_target(http_target MAX_LEN 70000 DEPS vs_proxy)
