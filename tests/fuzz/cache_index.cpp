// The cache index is read back at every start: any file must load without a
// crash, and every record it accepts must survive a write and a second read.
#include "cache/CacheIndex.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view image(reinterpret_cast<const char*>(data), size);
    int dropped = 0;
    auto records = vs::ParseCacheIndex(image, &dropped);
    if (records.size() + size_t(dropped) != size / vs::kCacheRecordSize)
        std::abort();
    for (const vs::CacheIndexRecord& r : records) {
        uint8_t out[vs::kCacheRecordSize];
        vs::EncodeCacheRecord(r, out);
        vs::CacheIndexRecord back;
        if (!vs::DecodeCacheRecord(out, back))
            std::abort();
        uint8_t again[vs::kCacheRecordSize];
        vs::EncodeCacheRecord(back, again);
        if (std::memcmp(out, again, sizeof out) != 0)
            std::abort();
    }
    return 0;
}
