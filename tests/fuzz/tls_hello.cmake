# Past the 16 KiB of a hello it reads.
vs_fuzz_target(tls_hello MAX_LEN 20480 DEPS vs_usage)
