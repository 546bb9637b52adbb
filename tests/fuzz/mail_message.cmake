# Lines and host names past their limits (255-byte host, 4 KiB pieces).
vs_fuzz_target(mail_message MAX_LEN 12288 DEPS vs_mail_store)
