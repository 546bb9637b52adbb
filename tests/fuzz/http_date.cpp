// Dates come from servers' and clients' headers (Last-Modified,
// If-Modified-Since): no input may crash the parser, and a date it accepts
// must print and read back as the same second.
#include "platform/Time.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string in(reinterpret_cast<const char*>(data), size);
    auto t = vs::ParseHttpDate(in);
    if (!t)
        return 0;
    if (*t < 0)
        std::abort();
    if (*t < 253402300800) { // four-digit years print as RFC 1123
        auto back = vs::ParseHttpDate(vs::FormatRfc1123(*t));
        if (!back || *back != *t)
            std::abort();
    }
    return 0;
}
