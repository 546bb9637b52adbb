vs_fuzz_target(smtp_data DEPS vs_mail_server)
