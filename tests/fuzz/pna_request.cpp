// The real-audio client's proxy header and PNA request, and the server's
// announcement, parsed from any bytes: no crash, and every record found lies
// inside the input.
#include "proxy/steps/RealAudioStep.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    vs::pna::ProxyHeader h;
    size_t used = 0;
    std::string_view rest = in;
    if (vs::pna::ParseProxyHeader(in, h, used) == vs::pna::Parse::Done) {
        if (used > in.size())
            std::abort();
        rest = in.substr(used);
    }
    std::vector<vs::pna::Record> records;
    if (vs::pna::ParseRecords(rest, records, used) == vs::pna::Parse::Done) {
        if (used > rest.size())
            std::abort();
        for (const auto& r : records)
            if (r.offset + r.length > rest.size())
                std::abort();
    }
    uint16_t port = 0;
    vs::pna::ParseAnnouncement(in, port);
    return 0;
}
