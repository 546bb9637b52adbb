// Tunnel frames come from the other installation, or from anyone who reaches
// a tunnel port: the whole-block transform and the reassembling unwrapper
// take any bytes; split anywhere, the unwrapper gives the same payloads as
// fed at once.
#include "proxy/Tunnel.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const vs::tunnel::Key key = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    std::string block(in);
    vs::tunnel::TunnelTransform(block, key, 77);

    vs::tunnel::Unwrapper whole(key);
    std::string a;
    bool okWhole = whole.Feed(in, a);
    size_t cut = size ? data[0] % (size + 1) : 0;
    vs::tunnel::Unwrapper split(key);
    std::string b;
    bool okSplit = split.Feed(in.substr(0, cut), b) && split.Feed(in.substr(cut), b);
    if (okWhole && okSplit && a != b)
        std::abort();
    if (okWhole != okSplit && okWhole)
        std::abort();
    return 0;
}
