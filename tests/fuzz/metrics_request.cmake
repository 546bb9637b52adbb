vs_fuzz_target(metrics_request DEPS vs_usage)
