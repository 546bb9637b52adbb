# Past the 8 KiB head limit.
vs_fuzz_target(metrics_request MAX_LEN 12288 DEPS vs_usage)
