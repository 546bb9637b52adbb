# A date header value with room past any form it could take.
vs_fuzz_target(http_date MAX_LEN 256 DEPS vs_platform)
