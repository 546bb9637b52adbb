vs_fuzz_target(tls_hello DEPS vs_usage)
