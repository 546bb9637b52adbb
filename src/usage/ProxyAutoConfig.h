#pragma once
// The proxy auto-configuration file the HTTP port serves at /proxy.pac and
// /wpad.dat, so that browsers set to use a configuration script (or to
// detect settings) find the proxy by themselves. Pure.
#include <cstdint>
#include <string>

namespace vs {

struct PacSettings {
    std::string gateway; // the address the client reached us on, as text
    int httpPort = 0; // 0: no HTTP proxy port
    int socksPort = 0; // 0: no SOCKS port
    bool connectTls = false; // CONNECT to 443 is allowed on the HTTP port
    // The intranet range, compared octet by octet as the engine does; both 0: none.
    uint32_t intranetFirst = 0, intranetLast = 0;
};

std::string ProxyAutoConfig(const PacSettings& s);

inline constexpr const char kPacContentType[] = "application/x-ns-proxy-autoconfig";

} // namespace vs
