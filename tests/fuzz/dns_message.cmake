# A whole TCP frame of the largest message, and the start of the next.
vs_fuzz_target(dns_message MAX_LEN 65600 DEPS vs_dns)
