#pragma once
// The disk page cache: complete GET responses in files under <home>/cache,
// listed in the index <home>/cache/database.db (580-byte records, CacheIndex.h).
//
// Thread: the engine thread only. Nothing here blocks or sleeps; cached files
// are handed out as CachedReader objects that the caller pulls chunk by chunk.
//
// How the HTTP proxy uses it (sessions of the "http" type exactly, when
// PageCache::Of(doc) is not null):
//
//  Request side, per client block that starts a request, after the request
//  line was rewritten to origin form and the target host and port are known:
//      CacheDecision d = cache->HandleRequest(block, host, port);
//    d.mode is the fetch mode; FetchModeWord(d.mode) is the audit word.
//    - Disk: nothing goes to the server. Send d.answer (the 304 text) when it
//      is not empty, else pull d.reader to the client (see CachedReader).
//    - Web / Update: send the (possibly changed) block to the server and hand
//      d.ticket, even when it is empty, to that server connection's
//      CacheTransfer::QueueRequest. The block may have been edited: Update
//      adds "If-Modified-Since:", a page not in the cache loses
//      "If-Modified-Since:", "Unless-Modified-Since:" and "Range:".
//    Every request block forwarded on a server connection that has a
//    CacheTransfer gets exactly one QueueRequest, in order; a request the
//    cache was not asked about gets an empty one (QueueRequest({})), so that
//    each response pairs with its own request.
//
//  Response side, per response framed from the server's bytes:
//      OnResponseHead(head), OnResponseBody(bytes)..., OnResponseEnd().
//    - r.pass: the response goes to the client as usual.
//    - !r.pass: the response is swallowed (the client is answered from disk);
//      when r.reader is set, pull it to the client in its place.
//    While a reader is being sent to a client, later data for that client
//    (server blocks, further answers) must wait behind it: stop reading the
//    server until the reader is done or the client connection failed.
//  When the server connection ends (complete or failed) destroy the
//  CacheTransfer: it releases every entry it holds; a response stored only in
//  part stays incomplete and is never served.
//
//  Lifetime: the PageCache outlives the server connections (the document
//  deletes them before it destroys the cache). A CacheTransfer or CacheTicket
//  that outlives it anyway only drops its references.
#include "cache/CacheIndex.h"
#include "http/HttpFramer.h"
#include "engine/EngineHooks.h"
#include "platform/Time.h"

#include <condition_variable>
#include <cstdint>
#include <vector>
#include <mutex>
#include <thread>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vs {

class EngineDoc;
class Reactor;
struct Configuration;

// 0, 1, 2 are the values the audit record and the session pipeline use.
enum class FetchMode { Disk = 0, Web = 1, Update = 2 };
// "Disk", "Web", "Update".
const char* FetchModeWord(FetchMode mode);

// One cached page: its index record and the run-time fields.
struct CacheEntry {
    CacheIndexRecord record;
    int referenced = 0; // belongs to the cache list
    int useCount = 0; // sessions relying on it; never below 0
    int doomed = 0; // to be deleted when no longer used; skipped by lookups
    int filling = 0; // a server response is being written into its file

    bool IsComplete() const
    {
        return record.expectedLength == -1 || record.expectedLength == record.storedLength;
    }
};
using CacheEntryPtr = std::shared_ptr<CacheEntry>;

// Reads a cached response: the first chunk (at most kChunk bytes) carries a
// fresh "Date:" header in place of the stored one, so its length may differ
// by a few bytes; the rest comes in further chunks or straight from the file
// to a socket (SendTo). Owns its open file: a page deleted or rewritten
// meanwhile is still read whole. Never yields more than the recorded length,
// and fails rather than end short.
class CachedReader {
public:
    static constexpr size_t kChunk = 64 * 1024;
    // Opens path read-only (no links). Null when it cannot be opened or is
    // shorter than length (-1: take the file's size).
    static std::unique_ptr<CachedReader> Open(const std::string& path, const Clock& clock, long long length = -1);
    ~CachedReader();
    CachedReader(const CachedReader&) = delete;
    CachedReader& operator=(const CachedReader&) = delete;

    // Fills chunk with the next bytes; false at the end or on a read error
    // (Failed() tells which).
    bool Next(std::string& chunk);
    // After the first chunk: sends up to max bytes from the file to a socket
    // with sendfile. Bytes sent, 0 at the end, -1 with errno (EAGAIN: later).
    long SendTo(int socketFd, size_t max);
    bool Started() const { return !m_first; }
    bool Done() const { return m_left == 0 || m_failed; }
    bool Failed() const { return m_failed; }
    // Before the first chunk: the stored head tells the client that the
    // connection closes after this page, whatever the origin said.
    void AnnounceClose() { m_close = true; }

private:
    CachedReader(int fd, const Clock& clock) : m_fd(fd), m_clock(clock) {}
    int m_fd;
    const Clock& m_clock;
    uint64_t m_offset = 0;
    uint64_t m_left = 0;
    bool m_first = true;
    bool m_failed = false;
    bool m_close = false;
};

// Makes a response head say "Connection: close" (and nothing of keep-alive).
void AnnounceClose(std::string& head);

class PageCache;

// A request's claim on the cache, travelling from the request to its
// response. Empty for requests whose response is not to be stored. Releases
// the use count it holds (revalidation) when destroyed unconsumed.
class CacheTicket {
public:
    CacheTicket() = default;
    CacheTicket(CacheEntryPtr entry, bool holdsUse) : m_entry(std::move(entry)), m_holdsUse(holdsUse) {}
    CacheTicket(CacheTicket&& o) noexcept;
    CacheTicket& operator=(CacheTicket&& o) noexcept;
    ~CacheTicket();
    explicit operator bool() const { return m_entry != nullptr; }
    const CacheEntryPtr& Entry() const { return m_entry; }
    bool HoldsUse() const { return m_holdsUse; }
    void Reset();

private:
    CacheEntryPtr m_entry;
    bool m_holdsUse = false;
};

struct CacheDecision {
    FetchMode mode = FetchMode::Web;
    CacheTicket ticket; // Web/Update: goes with the request to the server connection
    std::string answer; // Disk: the 304 text to send, or empty
    std::unique_ptr<CachedReader> reader; // Disk without answer: the page to send
};

struct CacheBlockResult {
    bool pass = true;
    std::unique_ptr<CachedReader> reader;
};

// The cache side of one server connection: the request entries waiting for
// their response, the entry being filled with its open file, and the
// cache-write state. Fed one response at a time by its caller's framer: the
// complete head, the body bytes as they come, the end.
class CacheTransfer {
public:
    // Cache-write states.
    static constexpr uint32_t kStart = 0xFFFFFFFF; // pass blocks
    static constexpr uint32_t kPass = 1; // pass, store nothing
    static constexpr uint32_t kStore = 3; // pass and keep storing
    static constexpr uint32_t kSwallow = 0; // the client was answered from disk

    explicit CacheTransfer(PageCache& cache);
    ~CacheTransfer(); // the server connection ended: releases every entry
    CacheTransfer(const CacheTransfer&) = delete;
    CacheTransfer& operator=(const CacheTransfer&) = delete;

    void QueueRequest(CacheTicket ticket);
    // A final response head (not 1xx), paired with the oldest queued request.
    // !pass: the client is answered from disk instead (reader).
    CacheBlockResult OnResponseHead(std::string_view head);
    void OnResponseBody(std::string_view bytes);
    // The response is over; complete or cut short.
    void OnResponseEnd();
    // Responses no longer pair with requests (one came that matched none):
    // nothing more is stored on this connection.
    void StopStoring();
    // Frames raw server bytes itself and feeds the calls above: for callers
    // that see one response per block boundary (the tests).
    CacheBlockResult OnServerBlock(std::string_view block);
    uint32_t State() const { return m_state; }

private:
    friend class PageCache;
    void FinishTarget();
    CacheTicket TakeRequest(); // the first waiting request's; one must wait
    std::weak_ptr<PageCache*> m_cache;
    // Requests in order from m_head; a vector, not a deque: an empty one
    // costs no allocation, and one slot serves a keep-alive connection for good.
    std::vector<CacheTicket> m_requests;
    size_t m_head = 0;
    CacheEntryPtr m_target; // being filled
    int m_fd = -1; // its file, open for the whole transfer
    bool m_stopped = false;
    uint32_t m_state = kStart;
    std::unique_ptr<http::HttpFramer> m_framer; // OnServerBlock only
};

class PageCache final : public CacheHooks {
public:
    // Sets up <home>/cache and loads its index when cache flag bit 0 is set
    // (otherwise on the first use after the bit was set).
    explicit PageCache(EngineDoc& doc);
    // Test form: explicit configuration, cache folder and clock.
    PageCache(const Configuration& config, std::string cacheDir, const Clock& clock);
    // Saves the index (final) when bit 0 is set.
    ~PageCache() override;
    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;

    // The document's cache, or null when it has none.
    static PageCache* Of(EngineDoc& doc);

    // The proxy's one request-side call (see the top of this file).
    CacheDecision HandleRequest(std::string& block, const std::string& host, int port);

    // Operations of the cache, public for the proxy's special cases and tests.
    // A temporary entry for a cacheable GET, or null. Not cacheable: not GET,
    // a "?" in the URL, a request line over 200 or a host key over 60
    // characters, "Authorization:" or "Cookie:" in the request, a request
    // body, a head that does not end in this block.
    CacheEntryPtr PrepareRequestEntry(std::string_view block, const std::string& host, int port);
    // The listed entry for e's host and request (use count + 1, last used =
    // e's), or null. Drops stale incomplete entries on the way.
    CacheEntryPtr FindEntry(const CacheEntry& e);
    bool IsStale(const CacheEntry& e) const;
    void SetIfModifiedSince(std::string& block, const CacheEntry& e) const;
    // The 304 text when the request's "If-Modified-Since:" is not earlier than
    // the entry's last-modified date.
    std::optional<std::string> AnswerNotModified(std::string_view block, const CacheEntry& e) const;
    // A reader of a complete entry's file, or null (not available).
    std::unique_ptr<CachedReader> ServeFromDisk(const CacheEntry& e) const;
    // The entry to fill with a new response for e (filling, use count taken),
    // or null when it must not be stored.
    CacheEntryPtr AddEntry(const CacheEntry& e);
    // Purge, then write the index atomically. Final: the list is emptied.
    void SaveIndex(bool final) override;
    // Purge by age, doom and size.
    void Purge();

    const std::list<CacheEntryPtr>& Entries() const { return m_entries; }
    const std::string& CacheDir() const { return m_cacheDir; }
    const std::string& IndexPath() const { return m_indexPath; }
    // Records dropped by the last load as damaged or naming a file outside the folder.
    int DroppedAtLoad() const { return m_droppedAtLoad; }
    // Waits until the index writes handed to the writer thread are done.
    void WaitForSaves();
    // The largest page stored: a tenth of the size limit.
    long long MaxPageBytes() const;
    // The expected lengths of the listed pages that are not doomed, kept as
    // they change: the size bound is checked for every page stored.
    long long TotalBytes() const { return m_totalBytes; }

private:
    friend class CacheTransfer;
    bool Enabled() const;
    bool InEngineThread() const;
    void EnsureLoaded();
    void Load();
    bool FileInCacheDir(const std::string& path) const;
    void DeleteEntry(std::list<CacheEntryPtr>::iterator it);
    // Deletes the entry, or only dooms it while a transfer still uses it;
    // gives the entry after it.
    std::list<CacheEntryPtr>::iterator DropEntry(std::list<CacheEntryPtr>::iterator it, bool inUse);
    SystemTime NowUtc() const;
    CacheBlockResult BeginResponse(CacheTransfer& t, CacheTicket ticket, std::string_view head);
    // Room for bytes more within the size limit, purging the oldest unused
    // pages (or all of them when "erase all when full" is set); false when
    // the pages in use leave no room.
    bool MakeRoom(long long bytes, const CacheEntry* keep);
    // What a listed entry adds to the running total.
    static long long CountedBytes(const CacheEntry& e)
    {
        return !e.doomed && e.record.expectedLength > 0 ? e.record.expectedLength : 0;
    }
    void SweepLeftovers();
    void StartSave(std::string data);
    // Ends the writer thread once the save under way is written; dropPending:
    // the image still waiting is not written either.
    void StopSaver(bool dropPending);

    const Configuration& m_config;
    const Clock& m_clock;
    Reactor* m_reactor = nullptr; // the engine thread's loop; none in the test form
    std::string m_cacheDir;
    std::string m_indexPath;
    std::list<CacheEntryPtr> m_entries;
    long long m_totalBytes = 0;
    bool m_loaded = false;
    int m_droppedAtLoad = 0;
    std::shared_ptr<PageCache*> m_self = std::make_shared<PageCache*>(this);
    // The index is written and synced on its own thread: a slow disk must not
    // stall the proxy. Only the newest image waits; saves never overlap.
    std::mutex m_saveLock;
    std::condition_variable m_saveCv;
    std::optional<std::string> m_pendingSave;
    bool m_saving = false;
    bool m_saveStop = false;
    std::thread m_saver;
};

// The factory the program's assembly installs with EngineDoc::SetCacheFactory.
std::unique_ptr<CacheHooks> CreatePageCache(EngineDoc& doc);

} // namespace vs
