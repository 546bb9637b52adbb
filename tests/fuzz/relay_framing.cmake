# Lines far past the 64-byte tail it keeps, over many reads and replies.
vs_fuzz_target(relay_framing MAX_LEN 8192 DEPS vs_proxy)
