# One frame of the largest payload (1 MiB) with its header, and the next header.
vs_fuzz_target(tunnel_frames MAX_LEN 1048600 DEPS vs_proxy)
