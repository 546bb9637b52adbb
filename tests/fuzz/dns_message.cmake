vs_fuzz_target(dns_message DEPS vs_dns)
