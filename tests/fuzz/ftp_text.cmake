# Control lines past the 8 KiB line limit, and more than one of them.
vs_fuzz_target(ftp_text MAX_LEN 20000 DEPS vs_proxy)
