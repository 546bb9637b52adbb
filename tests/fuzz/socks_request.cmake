# The target reads at most 1 KiB: every field past its 255-byte limit.
vs_fuzz_target(socks_request MAX_LEN 1024 DEPS vs_proxy)
