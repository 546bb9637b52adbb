// Any client's request head decides whether its connection closes: no input
// may crash the scan, and the answer depends on the head alone, never on the
// bytes after it.
#include "proxy/steps/HttpStep.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string in(reinterpret_cast<const char*>(data), size);
    bool close = vs::HttpRequestAsksClose(in);
    if (in.find("\r\n\r\n") != std::string::npos || in.find("\n\n") != std::string::npos)
        if (vs::HttpRequestAsksClose(in + "\r\nConnection: close\r\nConnection: keep-alive\r\n") != close)
            std::abort();
    return 0;
}
