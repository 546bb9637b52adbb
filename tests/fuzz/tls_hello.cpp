// The first bytes of every CONNECT tunnel and SOCKS relay to a TLS port pass
// this scanner: any bytes must be read without a crash or an overrun, a name
// must be fit for an audit line, and a decision once made must not change
// when more bytes arrive.
#include "usage/TlsHello.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    vs::tls::HelloScan s = vs::tls::ScanClientHello(in);
    for (char c : s.name)
        if (c <= ' ' || c > '~' || c == ',' || (c >= 'A' && c <= 'Z'))
            std::abort();
    if ((s.result == vs::tls::HelloResult::Named) == s.name.empty())
        std::abort();
    if (s.result != vs::tls::HelloResult::NeedMore) {
        std::string longer(in);
        longer.append(in);
        vs::tls::HelloScan again = vs::tls::ScanClientHello(longer);
        if (again.result != s.result || again.name != s.name)
            std::abort();
    }
    return 0;
}
