# Lines longer than the reader's 4095-byte pieces.
vs_fuzz_target(smtp_data MAX_LEN 12288 DEPS vs_mail_server)
