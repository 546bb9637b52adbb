#include "cache/PageCache.h"

#include "http/HttpHead.h"
#include "engine/Configuration.h"
#include "engine/EngineDoc.h"
#include "platform/Fs.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vs {

namespace hh = httphead;

namespace {

std::time_t Seconds(const SystemTime& t) { return FromSystemTimeUtc(t); }

void Release(CacheEntry& e)
{
    if (e.useCount > 0)
        --e.useCount;
}

// The method is matched ignoring case, the path exactly: servers tell "/A" from "/a".
bool SameRequest(const char* a, const char* b)
{
    const char* ba = std::strchr(a, ' ');
    const char* bb = std::strchr(b, ' ');
    if (!ba || !bb)
        return std::strcmp(a, b) == 0;
    return ba - a == bb - b && strncasecmp(a, b, size_t(ba - a)) == 0 && std::strcmp(ba, bb) == 0;
}

// Pages meant for one user stay out of the cache.
bool ResponseIsPrivate(std::string_view head)
{
    size_t pos = head.find('\n');
    while (pos != std::string_view::npos && pos + 1 < head.size()) {
        size_t start = pos + 1;
        pos = head.find('\n', start);
        std::string_view line = head.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (hh::StartsWithNoCase(line, "Set-Cookie:"))
            return true;
        if (!hh::StartsWithNoCase(line, "Cache-Control:"))
            continue;
        std::string value(line.substr(14));
        for (char& c : value)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (value.find("private") != std::string::npos || value.find("no-store") != std::string::npos
            || value.find("no-cache") != std::string::npos)
            return true;
    }
    return false;
}

bool WriteAll(int fd, std::string_view data, int32_t& written)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    written += int32_t(done);
    return done == data.size();
}

} // namespace

const char* FetchModeWord(FetchMode mode)
{
    switch (mode) {
    case FetchMode::Disk:
        return "Disk";
    case FetchMode::Update:
        return "Update";
    case FetchMode::Web:
        break;
    }
    return "Web";
}

// ---- CachedReader ----

std::unique_ptr<CachedReader> CachedReader::Open(const std::string& path, const Clock& clock)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<CachedReader>(new CachedReader(fd, clock));
}

CachedReader::~CachedReader()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool CachedReader::Next(std::string& chunk)
{
    chunk.clear();
    if (m_fd < 0)
        return false;
    chunk.resize(kChunk);
    size_t got = 0;
    while (got < kChunk) {
        ssize_t n = read(m_fd, chunk.data() + got, kChunk - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            m_failed = true;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    chunk.resize(got);
    if (got == 0 || m_failed) {
        close(m_fd);
        m_fd = -1;
        if (m_failed)
            chunk.clear();
        return !m_failed && got > 0;
    }
    if (m_first) {
        m_first = false;
        // The stored Date is when the page was fetched; the client gets today's.
        size_t line = hh::FindHeader(chunk, "Date:");
        if (line != std::string::npos) {
            size_t end = chunk.find('\n', line);
            std::time_t now = std::chrono::system_clock::to_time_t(m_clock.WallNow());
            chunk.replace(line, end == std::string::npos ? std::string::npos : end + 1 - line,
                          "Date: " + FormatRfc1123(now) + "\r\n");
        }
    }
    return true;
}

// ---- CacheTicket ----

CacheTicket::CacheTicket(CacheTicket&& o) noexcept : m_entry(std::move(o.m_entry)), m_holdsUse(o.m_holdsUse)
{
    o.m_holdsUse = false;
}

CacheTicket& CacheTicket::operator=(CacheTicket&& o) noexcept
{
    if (this != &o) {
        Reset();
        m_entry = std::move(o.m_entry);
        m_holdsUse = o.m_holdsUse;
        o.m_holdsUse = false;
    }
    return *this;
}

CacheTicket::~CacheTicket() { Reset(); }

void CacheTicket::Reset()
{
    if (m_entry && m_holdsUse)
        Release(*m_entry);
    m_entry.reset();
    m_holdsUse = false;
}

// ---- CacheTransfer ----

CacheTransfer::CacheTransfer(PageCache& cache) : m_cache(cache.m_self) {}

CacheTransfer::~CacheTransfer()
{
    // The server connection ended: what was being filled stays as far as it
    // got (incomplete entries are never served); temporary entries just go.
    for (auto& e : m_filling) {
        e->filling = 0;
        Release(*e);
    }
}

void CacheTransfer::QueueRequest(CacheTicket ticket) { m_requests.push_back(std::move(ticket)); }

CacheBlockResult CacheTransfer::OnServerBlock(std::string_view block)
{
    auto self = m_cache.lock();
    if (!self) {
        m_state = kPass;
        return {};
    }
    return (*self)->StoreResponse(*this, block);
}

// ---- PageCache ----

PageCache::PageCache(EngineDoc& doc) : PageCache(doc.Config(), JoinPath(doc.Home(), "cache"), doc.GetClock())
{
    m_reactor = &doc.GetReactor();
}

PageCache::PageCache(const Configuration& config, std::string cacheDir, const Clock& clock)
    : m_config(config), m_clock(clock), m_cacheDir(std::move(cacheDir)),
      m_indexPath(JoinPath(m_cacheDir, "database.db"))
{
    EnsureLoaded();
}

PageCache::~PageCache()
{
    if (Enabled())
        SaveIndex(true);
}

PageCache* PageCache::Of(EngineDoc& doc) { return dynamic_cast<PageCache*>(doc.Cache()); }

std::unique_ptr<CacheHooks> CreatePageCache(EngineDoc& doc) { return std::make_unique<PageCache>(doc); }

bool PageCache::InEngineThread() const { return !m_reactor || m_reactor->InLoopThread(); }

bool PageCache::Enabled() const { return (m_config.cacheFlags & kCacheUse) != 0; }

// A cache switched on while the engine runs loads its index on first use, so
// the next save does not write an empty list over the pages already on disk.
void PageCache::EnsureLoaded()
{
    if (m_loaded || !Enabled())
        return;
    m_loaded = true;
    Load();
}

void PageCache::Load()
{
    MakeDirs(m_cacheDir, 0700);
    m_droppedAtLoad = 0;
    std::string data;
    if (!FileExists(m_indexPath) || !ReadWholeFile(m_indexPath, &data))
        return;
    int damaged = 0;
    for (const CacheIndexRecord& r : ParseCacheIndex(data, &damaged)) {
        if (!FileInCacheDir(r.file)) {
            ++m_droppedAtLoad;
            continue;
        }
        auto e = std::make_shared<CacheEntry>();
        e->record = r;
        e->referenced = 1;
        m_entries.push_back(std::move(e));
    }
    m_droppedAtLoad += damaged;
}

// A cached file is a plain file directly inside the cache folder. A missing
// one is allowed (serving it fails and the page is fetched again).
bool PageCache::FileInCacheDir(const std::string& path) const
{
    std::string prefix = m_cacheDir + "/";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string name = path.substr(prefix.size());
    if (name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

void PageCache::DeleteEntry(std::list<CacheEntryPtr>::iterator it)
{
    CacheEntry& e = **it;
    if (e.record.file[0] && FileInCacheDir(e.record.file))
        unlink(e.record.file);
    e.referenced = 0;
    e.doomed = 1;
    m_entries.erase(it);
}

std::list<CacheEntryPtr>::iterator PageCache::DropEntry(std::list<CacheEntryPtr>::iterator it, bool inUse)
{
    if (inUse) {
        (*it)->doomed = 1;
        return std::next(it);
    }
    auto next = std::next(it);
    DeleteEntry(it);
    return next;
}

SystemTime PageCache::NowUtc() const { return UtcTime(m_clock); }

CacheEntryPtr PageCache::PrepareRequestEntry(std::string_view block, const std::string& host, int port)
{
    if (!hh::StartsWithNoCase(block, "GET "))
        return nullptr;
    size_t lineEnd = std::min(block.find('\r'), block.find('\n'));
    std::string_view line = block.substr(0, lineEnd);
    size_t blank = line.find(' ', 4);
    if (blank == std::string_view::npos || blank == 4)
        return nullptr;
    std::string_view request = line.substr(0, blank);
    // A cut request line would name another page.
    if (request.size() >= kCacheRequestSize || request.find('?') != std::string_view::npos
        || request.find('\0') != std::string_view::npos)
        return nullptr;
    // A head cut by the read may go on with "Authorization:" or "Cookie:" in
    // the next block: only a request whose whole head is here can be judged.
    size_t headLen = hh::HeadLength(block);
    if (headLen == std::string_view::npos)
        return nullptr;
    std::string_view head = block.substr(0, headLen);
    if (hh::FindHeader(head, "Authorization:") != std::string_view::npos
        || hh::FindHeader(head, "Cookie:") != std::string_view::npos)
        return nullptr;
    std::string key = port == 80 ? host : host + ":" + std::to_string(port);
    if (host.empty() || key.size() >= kCacheHostSize)
        return nullptr;
    for (char c : key)
        if (static_cast<unsigned char>(c) <= ' ')
            return nullptr;

    auto e = std::make_shared<CacheEntry>();
    CopyField(e->record.host, key);
    CopyField(e->record.request, std::string(request));
    e->record.lastModified = e->record.validated = e->record.lastUsed = NowUtc();
    return e;
}

CacheEntryPtr PageCache::FindEntry(const CacheEntry& e)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        CacheEntry& m = **it;
        if (m.doomed || strcasecmp(m.record.host, e.record.host) != 0 || !SameRequest(m.record.request, e.record.request)) {
            ++it;
            continue;
        }
        if (!m.IsComplete() && !m.filling) {
            it = DropEntry(it, m.useCount != 0);
            continue;
        }
        m.record.lastUsed = e.record.lastUsed;
        m.referenced = 1;
        ++m.useCount;
        return *it;
    }
    return nullptr;
}

bool PageCache::IsStale(const CacheEntry& e) const
{
    std::time_t now = std::chrono::system_clock::to_time_t(m_clock.WallNow());
    return now - Seconds(e.record.validated) > std::time_t(m_config.cacheHours) * 3600;
}

void PageCache::SetIfModifiedSince(std::string& block, const CacheEntry& e) const
{
    hh::ReplaceHeader(block, "If-Modified-Since:",
                      "If-Modified-Since: " + FormatRfc1123(Seconds(e.record.lastModified)) + "\r\n");
}

std::optional<std::string> PageCache::AnswerNotModified(std::string_view block, const CacheEntry& e) const
{
    auto text = hh::HeaderText(block, "If-Modified-Since:");
    if (!text)
        return std::nullopt;
    auto since = ParseHttpDate(*text);
    if (!since || *since < Seconds(e.record.lastModified))
        return std::nullopt;
    return "HTTP/1.0 304 OK\r\nServer: TARN\r\nDate: " + FormatRfc1123(Seconds(e.record.lastUsed)) + "\r\n\r\n";
}

std::unique_ptr<CachedReader> PageCache::ServeFromDisk(const CacheEntry& e) const
{
    // A page stored only in part, or being rewritten, is never served.
    if (!e.referenced || e.filling || !e.IsComplete() || !FileInCacheDir(e.record.file))
        return nullptr;
    return CachedReader::Open(e.record.file, m_clock);
}

CacheEntryPtr PageCache::AddEntry(const CacheEntry& e)
{
    if (CacheEntryPtr m = FindEntry(e)) {
        // Another transfer is writing that file: two writers would mix two pages.
        if (m->filling) {
            Release(*m);
            return nullptr;
        }
        m->filling = 1;
        return m;
    }
    if (!(m_config.cacheFlags & kCacheAddNew))
        return nullptr;
    std::string file = UniqueTempName(m_cacheDir, "I");
    if (file.empty())
        return nullptr;
    if (file.size() >= kCacheFileSize) {
        unlink(file.c_str());
        return nullptr;
    }
    auto n = std::make_shared<CacheEntry>();
    n->record = e.record;
    CopyField(n->record.file, file);
    n->record.expectedLength = -1;
    n->record.storedLength = 0;
    n->referenced = 1;
    n->useCount = 1;
    n->filling = 1;
    m_entries.push_back(n);
    return n;
}

bool PageCache::WriteEntryFile(CacheEntry& e, std::string_view data, bool create)
{
    if (!e.record.file[0] || !FileInCacheDir(e.record.file))
        return false;
    int fd;
    if (create) {
        // A new inode: a reader still sending the old page keeps it whole.
        unlink(e.record.file);
        fd = open(e.record.file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        e.record.storedLength = 0;
    } else {
        fd = open(e.record.file, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, data, e.record.storedLength);
    if (close(fd) != 0)
        ok = false;
    return ok;
}

CacheBlockResult PageCache::StoreResponse(CacheTransfer& t, std::string_view block)
{
    assert(InEngineThread());
    CacheBlockResult result;
    if (!Enabled()) {
        t.m_state = CacheTransfer::kPass;
        return result;
    }
    EnsureLoaded();

    auto finishFront = [&t] {
        CacheEntryPtr e = t.m_filling.front();
        t.m_filling.pop_front();
        e->filling = 0;
        Release(*e);
    };

    // A body block that happens to begin with "HTTP/" is still body while a
    // stored response is short of its length.
    bool midBody = t.m_state == CacheTransfer::kStore && !t.m_filling.empty();
    if (block.substr(0, 5) == "HTTP/" && !midBody) {
        t.m_state = CacheTransfer::kPass;
        if (t.m_requests.empty())
            return result;
        CacheTicket ticket = std::move(t.m_requests.front());
        t.m_requests.pop_front();
        if (!ticket)
            return result;
        CacheEntry& req = *ticket.Entry();
        std::string_view status = block.size() >= 13 ? block.substr(9, 4) : std::string_view();
        if (status == "304 ") {
            if (auto reader = ServeFromDisk(req)) {
                req.record.validated = req.record.lastUsed;
                t.m_state = CacheTransfer::kSwallow;
                result.reader = std::move(reader);
            }
        } else if (status == "200 ") {
            size_t headLen = hh::HeadLength(block);
            std::string_view head = block.substr(0, headLen);
            long long length = headLen == std::string_view::npos ? -1 : hh::HeaderNumber(head, "Content-Length:");
            if (length >= 0 && length + (long long)headLen <= INT32_MAX && !ResponseIsPrivate(head)) {
                if (CacheEntryPtr target = AddEntry(req)) {
                    target->record.expectedLength = int32_t(length + (long long)headLen);
                    t.m_filling.push_back(target);
                    t.m_state = CacheTransfer::kStore;
                    size_t n = std::min(block.size(), size_t(target->record.expectedLength));
                    if (!WriteEntryFile(*target, block.substr(0, n), true)) {
                        finishFront();
                        t.m_state = CacheTransfer::kPass;
                    } else {
                        std::optional<std::time_t> modified;
                        if (auto text = hh::HeaderText(head, "Last-modified:"))
                            modified = ParseHttpDate(*text);
                        target->record.lastModified = modified ? ToSystemTimeUtc(*modified) : req.record.lastUsed;
                        target->record.validated = req.record.lastUsed;
                        if (target->record.storedLength >= target->record.expectedLength)
                            finishFront();
                    }
                }
            }
        }
        // The ticket goes here: a revalidation's use count is released.
    } else if (midBody) {
        CacheEntry& e = *t.m_filling.front();
        size_t room = size_t(e.record.expectedLength - e.record.storedLength);
        if (!WriteEntryFile(e, block.substr(0, std::min(room, block.size())), false)) {
            finishFront();
            t.m_state = CacheTransfer::kPass;
        } else if (e.record.storedLength >= e.record.expectedLength) {
            finishFront();
        }
    }
    result.pass = t.m_state != CacheTransfer::kSwallow;
    return result;
}

CacheDecision PageCache::HandleRequest(std::string& block, const std::string& host, int port)
{
    assert(InEngineThread());
    CacheDecision d;
    if (!Enabled())
        return d;
    EnsureLoaded();
    CacheEntryPtr e = PrepareRequestEntry(block, host, port);
    if (!e)
        return d;
    CacheEntryPtr m = FindEntry(*e);
    if (!m) {
        // The server must send the whole page for it to be stored.
        hh::RemoveHeader(block, "If-Modified-Since:");
        hh::RemoveHeader(block, "Unless-Modified-Since:");
        hh::RemoveHeader(block, "Range:");
        d.ticket = CacheTicket(std::move(e), false);
        return d;
    }
    if (m->filling) {
        Release(*m);
        return d;
    }
    uint16_t flags = m_config.cacheFlags;
    if ((flags & kCacheRevalidateAll) || ((flags & kCacheRevalidateStale) && IsStale(*m))) {
        SetIfModifiedSince(block, *m);
        d.mode = FetchMode::Update;
        d.ticket = CacheTicket(std::move(m), true);
        return d;
    }
    if (auto answer = AnswerNotModified(block, *m)) {
        Release(*m);
        d.mode = FetchMode::Disk;
        d.answer = std::move(*answer);
        return d;
    }
    d.reader = ServeFromDisk(*m);
    Release(*m);
    if (d.reader) {
        d.mode = FetchMode::Disk;
        return d;
    }
    d.ticket = CacheTicket(std::move(m), false);
    return d;
}

void PageCache::Purge()
{
    std::time_t now = std::chrono::system_clock::to_time_t(m_clock.WallNow());
    std::time_t maxAge = std::time_t(m_config.cacheMaxDays) * 86400;
    bool deleteOld = (m_config.cacheFlags & kCacheDeleteOld) != 0;
    long long total = 0;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        CacheEntry& e = **it;
        bool expired = e.doomed || (deleteOld && now - Seconds(e.record.lastUsed) > maxAge);
        if (!expired) {
            if (e.record.expectedLength != -1)
                total += e.record.expectedLength;
            ++it;
        } else {
            it = DropEntry(it, e.useCount || e.filling);
        }
    }
    if (total / 1024 <= (long long)m_config.cacheSizeKb)
        return;
    if (!(m_config.cacheFlags & kCacheEraseWhenFull))
        return;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        CacheEntry& e = **it;
        it = DropEntry(it, e.useCount || e.filling);
    }
}

void PageCache::SaveIndex(bool final)
{
    assert(InEngineThread());
    EnsureLoaded();
    // Never loaded: writing now would replace the index on disk with nothing.
    if (!m_loaded)
        return;
    Purge();
    std::string data;
    data.reserve(m_entries.size() * kCacheRecordSize);
    for (const CacheEntryPtr& e : m_entries) {
        if (e->doomed)
            continue;
        uint8_t rec[kCacheRecordSize];
        EncodeCacheRecord(e->record, rec);
        data.append(reinterpret_cast<const char*>(rec), sizeof rec);
    }
    MakeDirs(m_cacheDir, 0700);
    AtomicWriteFile(m_indexPath, data, 0600);
    if (final) {
        // Doomed pages are not in the index; nobody uses them any more, so
        // their files go too instead of lying unaccounted in the folder.
        while (!m_entries.empty()) {
            CacheEntry& e = *m_entries.front();
            if (e.doomed && !e.useCount && !e.filling) {
                DeleteEntry(m_entries.begin());
            } else {
                e.referenced = 0;
                m_entries.pop_front();
            }
        }
    }
}

} // namespace vs
