vs_fuzz_target(ftp_text DEPS vs_proxy)
