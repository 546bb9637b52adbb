// Every scrape's request head passes this reader: any bytes must be read
// without a crash, and a head that is not complete must never be answered.
#include "usage/MetricsText.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    vs::MetricsAsk a = vs::ParseMetricsRequest(in);
    bool complete = in.find("\r\n\r\n") != std::string_view::npos || in.find("\n\n") != std::string_view::npos;
    if (!complete && a != vs::MetricsAsk::Incomplete && size <= vs::kMaxMetricsHead)
        std::abort();
    if (a == vs::MetricsAsk::Metrics && in.find("/metrics") == std::string_view::npos)
        std::abort();
    return 0;
}
