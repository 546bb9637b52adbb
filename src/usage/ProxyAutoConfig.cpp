/*
 * Writes a browser's proxy script as text, with the choice of proxies already made here: one list
 * each for plain, TLS and other URLs, picked from the open ports and pasted in as literals. The
 * script first lets plain host names and intranet addresses go direct, then tests the URL's
 * scheme.
 */
#include "usage/ProxyAutoConfig.h"

namespace vs {

namespace {

// Adds quotes and escapes nothing, so s must hold no quote or backslash.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

} // namespace

std::string ProxyAutoConfig(const PacSettings& s)
{
    std::string http = s.httpPort ? "PROXY " + s.gateway + ":" + std::to_string(s.httpPort) : "";
    // SOCKS5 first: the name is resolved here; an evaluator that knows only
    // "SOCKS" skips the first entry.
    std::string socks =
        s.socksPort ? "SOCKS5 " + s.gateway + ":" + std::to_string(s.socksPort) + "; SOCKS " + s.gateway + ":" +
                          std::to_string(s.socksPort)
                    : "";
    std::string plain = http.empty() ? (socks.empty() ? "DIRECT" : socks) : http;
    // With both ports open and connectTls false, https goes to SOCKS while http keeps the PROXY
    // entry; with no SOCKS port either, https goes DIRECT.
    std::string tls = s.connectTls && !http.empty() ? http : (socks.empty() ? "DIRECT" : socks);
    std::string other = socks.empty() ? "DIRECT" : socks;

    std::string out = "// Made by Velmar-Share: the proxy for the Internet, direct for the LAN.\n"
                      "function FindProxyForURL(url, host) {\n"
                      "    if (isPlainHostName(host))\n"
                      "        return \"DIRECT\";\n";
    if (s.intranetFirst || s.intranetLast) {
        out += "    var first = [";
        // Highest octet first: 0x01020304 becomes 1, 2, 3, 4.
        for (int i = 3; i >= 0; --i)
            out += std::to_string((s.intranetFirst >> (8 * i)) & 0xff) + (i ? ", " : "");
        out += "], last = [";
        for (int i = 3; i >= 0; --i)
            out += std::to_string((s.intranetLast >> (8 * i)) & 0xff) + (i ? ", " : "");
        // Each octet has its own bounds: a range whose ends finish in 0.10 and 1.20 leaves out a
        // host finishing in 0.30, since 30 exceeds 20. Host names are not resolved for this test.
        out += "];\n"
               "    var m = /^(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)$/.exec(host);\n"
               "    if (m) {\n"
               "        var inside = true;\n"
               "        for (var i = 0; i < 4; i++)\n"
               "            if (+m[i + 1] < first[i] || +m[i + 1] > last[i])\n"
               "                inside = false;\n"
               "        if (inside)\n"
               "            return \"DIRECT\";\n"
               "    }\n";
    }
    out += "    if (url.substring(0, 5) == \"http:\")\n"
           "        return " + Quoted(plain) + ";\n"
           "    if (url.substring(0, 6) == \"https:\" || url.substring(0, 4) == \"wss:\")\n"
           "        return " + Quoted(tls) + ";\n"
           "    if (url.substring(0, 3) == \"ws:\")\n"
           "        return " + Quoted(plain) + ";\n"
           "    return " + Quoted(other) + ";\n"
           "}\n";
    return out;
}

} // namespace vs
