// A CONNECT head comes from any client of the http port: no input may crash
// the parser, and a head it takes lies inside the input with a valid port.
#include "proxy/steps/ConnectTunnel.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string host;
    int port = 0;
    size_t used = 0;
    if (vs::connect::ParseConnect(in, host, port, used) == vs::connect::Parse::Done &&
        (used > in.size() || port <= 0 || port > 65535 || host.empty()))
        std::abort();
    for (int p : vs::connect::ParsePortList(in))
        if (p <= 0 || p > 65535 || !vs::connect::PortListed(in, p))
            std::abort();
    return 0;
}
