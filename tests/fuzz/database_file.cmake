# A tree with IPv6 items: the node records, then the IPv6 block.
vs_fuzz_target(database_file MAX_LEN 65536 DEPS vs_access)
