#pragma once
// The page cache as the proxy sees it. Without the cache library the proxy
// still builds: every request is fetched from the server ("Web").
#ifdef HAVE_VS_CACHE
#include "cache/PageCache.h"
#else
#include <memory>
#include <string>
#include <string_view>

namespace vs {
enum class FetchMode { Disk = 0, Web = 1, Update = 2 };
inline const char* FetchModeWord(FetchMode m) { return m == FetchMode::Disk ? "Disk" : m == FetchMode::Web ? "Web" : "Update"; }
class CachedReader {
public:
    bool Next(std::string&) { return false; }
};
class CacheTicket {};
struct CacheDecision {
    FetchMode mode = FetchMode::Web;
    CacheTicket ticket;
    std::string answer;
    std::unique_ptr<CachedReader> reader;
};
struct CacheBlockResult {
    bool pass = true;
    std::unique_ptr<CachedReader> reader;
};
class PageCache {
public:
    CacheDecision HandleRequest(std::string&, const std::string&, int) { return {}; }
};
class CacheTransfer {
public:
    explicit CacheTransfer(PageCache&) {}
    void QueueRequest(CacheTicket) {}
    CacheBlockResult OnServerBlock(std::string_view) { return {}; }
};
} // namespace vs
#endif
