// cache-evict: how long the page cache takes to evict for room when it holds
// many pages. Loads an index of N pages (no files: eviction cost only), lowers
// the size limit to half and runs one purge, which evicts the older half.
//
// usage: cache-evict [N...]   (default 5000 20000 80000)
#include "cache/CacheIndex.h"
#include "cache/PageCache.h"
#include "engine/Configuration.h"
#include "platform/Clock.h"
#include "platform/Fs.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kPageBytes = 1000;

std::string IndexOf(const std::string& dir, int n, std::time_t start)
{
    std::string data;
    for (int i = 0; i < n; ++i) {
        vs::CacheIndexRecord r;
        vs::CopyField(r.host, "server1");
        vs::CopyField(r.request, "GET /" + std::to_string(i));
        vs::CopyField(r.file, dir + "/I" + std::to_string(i));
        // Last use in an order unlike the list's, so the sort has work to do.
        r.lastModified = r.validated = r.lastUsed = vs::ToSystemTimeUtc(start + (i * 7919L) % n);
        r.expectedLength = r.storedLength = kPageBytes;
        uint8_t out[vs::kCacheRecordSize];
        vs::EncodeCacheRecord(r, out);
        data.append(reinterpret_cast<const char*>(out), sizeof out);
    }
    return data;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {5000, 20000, 80000};
    char tmpl[] = "/tmp/vs-cache-evict-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string root = tmpl, dir = root + "/cache";
    const std::time_t start = 1800000000;
    std::printf("%10s %10s %12s\n", "pages", "evicted", "purge (ms)");
    for (int n : sizes) {
        vs::MakeDirs(dir, 0700);
        vs::AtomicWriteFile(dir + "/database.db", IndexOf(dir, n, start), 0600);
        vs::Configuration cfg{};
        vs::ApplyDefaults(cfg, root, "Velmar-Share");
        cfg.cacheFlags = vs::kCacheUse | vs::kCacheAddNew;
        cfg.cacheSizeKb = uint32_t((long long)n * kPageBytes / 1024 + 1);
        vs::ManualClock clock;
        clock.SetWall(std::chrono::system_clock::from_time_t(start + n));
        long long evicted = 0;
        double ms = 0;
        {
            vs::PageCache cache(cfg, dir, clock);
            size_t before = cache.Entries().size();
            cfg.cacheSizeKb /= 2;
            auto t0 = std::chrono::steady_clock::now();
            cache.Purge();
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            evicted = (long long)(before - cache.Entries().size());
            cfg.cacheFlags = 0; // no final save
        }
        std::printf("%10d %10lld %12.1f\n", n, evicted, ms);
        std::filesystem::remove_all(dir);
    }
    std::filesystem::remove_all(root);
    return 0;
}
