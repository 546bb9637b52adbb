vs_fuzz_target(tunnel_frames DEPS vs_proxy)
