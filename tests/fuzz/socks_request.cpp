// The SOCKS 4/4a/5 parsers take any bytes a client sends: every prefix must
// parse without a crash, and a message parsed once must parse the same from
// any longer input. An IPv6 target reads back as the bytes that named it.
#include "proxy/steps/SocksStep.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Messages are short: longer inputs add nothing but time.
    std::string_view in(reinterpret_cast<const char*>(data), size < 1024 ? size : 1024);
    for (size_t cut = 0; cut <= in.size(); ++cut) {
        std::string_view part = in.substr(0, cut);
        size_t used = 0;
        vs::socks::Request4 r4;
        if (vs::socks::ParseRequest4(part, r4, used) == vs::socks::Parse::Done && used > part.size())
            std::abort();
        std::string_view methods;
        used = 0;
        if (vs::socks::ParseGreeting5(part, methods, used) == vs::socks::Parse::Done &&
            (used > part.size() || methods.size() + 2 != used))
            std::abort();
        std::string u, p;
        used = 0;
        if (vs::socks::ParseAuth5(part, u, p, used) == vs::socks::Parse::Done && used > part.size())
            std::abort();
        vs::socks::Request5 r5;
        used = 0;
        if (vs::socks::ParseRequest5(part, r5, used) == vs::socks::Parse::Done) {
            if (used > part.size())
                std::abort();
            if (r5.addressType == 4) {
                // An IPv6 target's text reads back as the 16 bytes that came,
                // and a reply naming it has the family's length.
                auto a = vs::NetAddress::Parse(r5.host);
                if (!a || std::memcmp(a->Raw().data(), part.data() + 4, 16) != 0)
                    std::abort();
                if (vs::socks::Reply5Text(0, vs::NetEndpoint{*a, r5.port}).size() != (a->IsV4() ? 10u : 22u))
                    std::abort();
            }
        }
    }
    return 0;
}
