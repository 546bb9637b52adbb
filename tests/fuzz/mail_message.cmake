vs_fuzz_target(mail_message DEPS vs_mail_store)
