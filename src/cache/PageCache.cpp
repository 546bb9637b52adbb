#include "cache/PageCache.h"

#include "http/HttpHead.h"
#include "engine/Configuration.h"
#include "engine/EngineDoc.h"
#include "platform/Fs.h"
#include "platform/Thread.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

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

void AnnounceClose(std::string& head)
{
    hh::RemoveHeader(head, "Connection:");
    hh::RemoveHeader(head, "Proxy-Connection:");
    hh::RemoveHeader(head, "Keep-Alive:");
    hh::InsertHeader(head, "Connection: close\r\n");
}

// ---- CachedReader ----

std::unique_ptr<CachedReader> CachedReader::Open(const std::string& path, const Clock& clock, long long length)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st{};
    // A file shorter than its record would promise the client bytes it never gets.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (length >= 0 && st.st_size < length)) {
        close(fd);
        return nullptr;
    }
    auto r = std::unique_ptr<CachedReader>(new CachedReader(fd, clock));
    r->m_left = length >= 0 ? uint64_t(length) : uint64_t(st.st_size);
    return r;
}

CachedReader::~CachedReader()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool CachedReader::Next(std::string& chunk)
{
    chunk.clear();
    if (m_fd < 0 || m_left == 0)
        return false;
    size_t want = size_t(std::min<uint64_t>(kChunk, m_left));
    chunk.resize(want);
    size_t got = 0;
    while (got < want) {
        ssize_t n = pread(m_fd, chunk.data() + got, want - got, off_t(m_offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The file shrank under us: the client must not get a short page
            // dressed as a whole one.
            m_failed = true;
            break;
        }
        got += size_t(n);
    }
    if (m_failed) {
        chunk.clear();
        return false;
    }
    m_offset += got;
    m_left -= got;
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
        if (m_close)
            vs::AnnounceClose(chunk);
    }
    return true;
}

long CachedReader::SendTo(int socketFd, size_t max)
{
    if (m_fd < 0 || m_left == 0)
        return 0;
    off_t off = off_t(m_offset);
    ssize_t n = sendfile(socketFd, m_fd, &off, size_t(std::min<uint64_t>(max, m_left)));
    if (n < 0)
        return -1;
    if (n == 0) {
        m_failed = true; // the file ended before its recorded length
        errno = EIO;
        return -1;
    }
    m_offset += uint64_t(n);
    m_left -= uint64_t(n);
    return long(n);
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
    FinishTarget();
}

void CacheTransfer::QueueRequest(CacheTicket ticket)
{
    if (m_head >= 16 && m_head * 2 >= m_requests.size()) {
        // A pipelining client that never lets the queue drain must not grow it without end.
        m_requests.erase(m_requests.begin(), m_requests.begin() + long(m_head));
        m_head = 0;
    }
    m_requests.push_back(std::move(ticket));
}

CacheTicket CacheTransfer::TakeRequest()
{
    CacheTicket ticket = std::move(m_requests[m_head++]);
    if (m_head == m_requests.size()) {
        m_requests.clear();
        m_head = 0;
    }
    return ticket;
}

void CacheTransfer::FinishTarget()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    if (m_target) {
        m_target->filling = 0;
        Release(*m_target);
        m_target.reset();
    }
}

void CacheTransfer::StopStoring()
{
    m_stopped = true;
    m_requests.clear();
    m_head = 0;
}

CacheBlockResult CacheTransfer::OnResponseHead(std::string_view head)
{
    FinishTarget();
    m_state = kPass;
    if (m_stopped)
        return {};
    if (m_head == m_requests.size()) {
        // A response nobody asked for: from here on pairs cannot be trusted.
        StopStoring();
        return {};
    }
    CacheTicket ticket = TakeRequest();
    auto cache = m_cache.lock();
    if (!ticket || !cache)
        return {};
    return (*cache)->BeginResponse(*this, std::move(ticket), head);
}

void CacheTransfer::OnResponseBody(std::string_view bytes)
{
    if (!m_target || m_state != kStore)
        return;
    CacheEntry& e = *m_target;
    size_t room = size_t(e.record.expectedLength - e.record.storedLength);
    if (!WriteAll(m_fd, bytes.substr(0, std::min(room, bytes.size())), e.record.storedLength)) {
        FinishTarget();
        m_state = kPass;
    } else if (e.record.storedLength >= e.record.expectedLength) {
        FinishTarget();
    }
}

void CacheTransfer::OnResponseEnd()
{
    FinishTarget();
    if (m_state == kSwallow)
        m_state = kPass;
}

CacheBlockResult CacheTransfer::OnServerBlock(std::string_view block)
{
    if (!m_framer)
        m_framer = std::make_unique<http::HttpFramer>(http::Side::Response);
    std::vector<http::Piece> pieces;
    m_framer->Feed(block, pieces);
    CacheBlockResult result;
    // The block carries (part of) a response answered from disk.
    bool swallowed = m_state == kSwallow;
    bool interim = false;
    for (http::Piece& p : pieces) {
        switch (p.kind) {
        case http::Piece::Kind::Head:
            if (int status = http::ParseStatusLine(p.head); status / 100 == 1 && status != 101) {
                interim = true; // its End is not the final response's
                break;
            }
            if (CacheBlockResult r = OnResponseHead(p.head); !r.pass) {
                result = std::move(r);
                swallowed = true;
            }
            break;
        case http::Piece::Kind::Body:
            OnResponseBody(block.substr(p.offset, p.length));
            break;
        case http::Piece::Kind::End:
            if (!interim)
                OnResponseEnd();
            interim = false;
            break;
        case http::Piece::Kind::Raw:
            break; // request side only
        }
    }
    if (m_framer->Failed())
        FinishTarget();
    result.pass = !swallowed;
    return result;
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
    StopSaver(false);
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
        // Filled only in part when the program ended: never served, so gone now.
        if (!e->IsComplete() || e->record.expectedLength < 0) {
            ++m_droppedAtLoad;
            continue;
        }
        m_totalBytes += CountedBytes(*e);
        m_entries.push_back(std::move(e));
    }
    m_droppedAtLoad += damaged;
    SweepLeftovers();
}

// Files of pages being filled and index images being written when the
// program stopped: every plain file of the folder that the index does not name.
void PageCache::SweepLeftovers()
{
    std::set<std::string> named;
    for (const CacheEntryPtr& e : m_entries)
        named.insert(e->record.file);
    DIR* dir = opendir(m_cacheDir.c_str());
    if (!dir)
        return;
    while (dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == ".." || name == "database.db")
            continue;
        std::string path = JoinPath(m_cacheDir, name);
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || named.count(path))
            continue;
        unlink(path.c_str());
    }
    closedir(dir);
}

// A cached file is a plain file directly inside the cache folder. A missing
// one is allowed (serving it fails and the page is fetched again).
bool PageCache::FileInCacheDir(const std::string& path) const
{
    std::string prefix = m_cacheDir + "/";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string name = path.substr(prefix.size());
    // Never the index itself: deleting the page would delete the index.
    if (name.find('/') != std::string::npos || name == "." || name == ".." || name == "database.db")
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
    m_totalBytes -= CountedBytes(e);
    e.referenced = 0;
    e.doomed = 1;
    m_entries.erase(it);
}

std::list<CacheEntryPtr>::iterator PageCache::DropEntry(std::list<CacheEntryPtr>::iterator it, bool inUse)
{
    if (inUse) {
        m_totalBytes -= CountedBytes(**it);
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
    // A body would go on to the server while the page comes from disk.
    if (hh::HeaderNumber(head, "Content-Length:") > 0
        || hh::FindHeader(head, "Transfer-Encoding:") != std::string_view::npos)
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
    return CachedReader::Open(e.record.file, m_clock, e.record.storedLength);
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

CacheBlockResult PageCache::BeginResponse(CacheTransfer& t, CacheTicket ticket, std::string_view head)
{
    assert(InEngineThread());
    CacheBlockResult result;
    if (!Enabled())
        return result;
    EnsureLoaded();
    CacheEntry& req = *ticket.Entry();
    int status = http::ParseStatusLine(head);
    if (status == 304) {
        if (auto reader = ServeFromDisk(req)) {
            req.record.validated = req.record.lastUsed;
            t.m_state = CacheTransfer::kSwallow;
            result.pass = false;
            result.reader = std::move(reader);
        }
        return result;
    }
    if (status != 200)
        return result;
    long long length = hh::HeaderNumber(head, "Content-Length:");
    long long expected = length + (long long)head.size();
    // With a transfer coding the length does not frame the body (chunked, or
    // until the close): the stored copy would end somewhere else than the page.
    if (length < 0 || expected > INT32_MAX || expected > MaxPageBytes() || ResponseIsPrivate(head)
        || hh::FindHeader(head, "Transfer-Encoding:") != std::string_view::npos)
        return result;
    if (!MakeRoom(expected, req.referenced ? &req : nullptr))
        return result;
    CacheEntryPtr target = AddEntry(req);
    if (!target)
        return result;
    // A new inode: a reader still sending the old page keeps it whole.
    unlink(target->record.file);
    int fd = FileInCacheDir(target->record.file)
        ? open(target->record.file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
        : -1;
    t.m_target = target;
    t.m_fd = fd;
    m_totalBytes -= CountedBytes(*target);
    target->record.expectedLength = int32_t(expected);
    m_totalBytes += CountedBytes(*target);
    target->record.storedLength = 0;
    if (fd < 0 || !WriteAll(fd, head, target->record.storedLength)) {
        t.FinishTarget();
        return result;
    }
    t.m_state = CacheTransfer::kStore;
    std::optional<std::time_t> modified;
    if (auto text = hh::HeaderText(head, "Last-modified:"))
        modified = ParseHttpDate(*text);
    target->record.lastModified = modified ? ToSystemTimeUtc(*modified) : req.record.lastUsed;
    target->record.validated = req.record.lastUsed;
    if (target->record.storedLength >= target->record.expectedLength)
        t.FinishTarget();
    return result;
}

long long PageCache::MaxPageBytes() const { return (long long)m_config.cacheSizeKb * 1024 / 10; }

bool PageCache::MakeRoom(long long bytes, const CacheEntry* keep)
{
    const long long limit = (long long)m_config.cacheSizeKb * 1024;
    // The page being replaced does not count against its own room.
    const long long replaced = keep ? CountedBytes(*keep) : 0;
    auto fits = [&] { return m_totalBytes - replaced + bytes <= limit; };
    if (fits())
        return true;
    const auto evictable = [keep](const CacheEntry& e) { return &e != keep && !e.useCount && !e.filling; };
    if (m_config.cacheFlags & kCacheEraseWhenFull) {
        for (auto it = m_entries.begin(); it != m_entries.end();)
            it = evictable(**it) ? DropEntry(it, false) : std::next(it);
    } else {
        // Least recently used first (list order among equals); pages in use stay.
        std::vector<std::pair<std::time_t, std::list<CacheEntryPtr>::iterator>> order;
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
            if (evictable(**it))
                order.emplace_back(Seconds((*it)->record.lastUsed), it);
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [used, it] : order) {
            if (fits())
                break;
            DeleteEntry(it);
        }
    }
    return fits();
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
    // Missing or shorter than its record: the page is fetched and stored anew.
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        if (*it == m) {
            DropEntry(it, m->useCount != 0 || m->filling);
            break;
        }
    d.ticket = CacheTicket(std::move(e), false);
    return d;
}

void PageCache::Purge()
{
    std::time_t now = std::chrono::system_clock::to_time_t(m_clock.WallNow());
    std::time_t maxAge = std::time_t(m_config.cacheMaxDays) * 86400;
    bool deleteOld = (m_config.cacheFlags & kCacheDeleteOld) != 0;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        CacheEntry& e = **it;
        bool expired = e.doomed || (deleteOld && now - Seconds(e.record.lastUsed) > maxAge);
        it = expired ? DropEntry(it, e.useCount || e.filling) : std::next(it);
    }
    // Normally a no-op: pages make their room when they are stored. A limit
    // lowered in the settings takes effect here.
    MakeRoom(0, nullptr);
}

void PageCache::StartSave(std::string data)
{
    std::unique_lock lock(m_saveLock);
    m_pendingSave = std::move(data);
    if (!m_saver.joinable() && !StartThread(m_saver, "cache saver", [this] {
            std::unique_lock lk(m_saveLock);
            for (;;) {
                m_saveCv.wait(lk, [this] { return m_pendingSave || m_saveStop; });
                if (!m_pendingSave)
                    return;
                std::string image = std::move(*m_pendingSave);
                m_pendingSave.reset();
                m_saving = true;
                lk.unlock();
                MakeDirs(m_cacheDir, 0700);
                AtomicWriteFile(m_indexPath, image, 0600);
                lk.lock();
                m_saving = false;
                m_saveCv.notify_all();
            }
        })) {
        // No writer thread: the image is written here, late but not lost.
        std::string image = std::move(*m_pendingSave);
        m_pendingSave.reset();
        m_saving = true;
        lock.unlock();
        MakeDirs(m_cacheDir, 0700);
        AtomicWriteFile(m_indexPath, image, 0600);
        lock.lock();
        m_saving = false;
    }
    m_saveCv.notify_all();
}

void PageCache::StopSaver(bool dropPending)
{
    if (!m_saver.joinable())
        return;
    {
        std::lock_guard lock(m_saveLock);
        if (dropPending)
            m_pendingSave.reset();
        m_saveStop = true;
    }
    m_saveCv.notify_all();
    m_saver.join();
    // A later save starts a new writer.
    m_saveStop = false;
}

void PageCache::WaitForSaves()
{
    std::unique_lock lk(m_saveLock);
    m_saveCv.wait(lk, [this] { return !m_pendingSave && !m_saving; });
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
    if (!final) {
        StartSave(std::move(data));
        return;
    }
    // The last image is written here and now, after any still on its way.
    StopSaver(true);
    MakeDirs(m_cacheDir, 0700);
    AtomicWriteFile(m_indexPath, data, 0600);
    {
        // Doomed pages are not in the index; nobody uses them any more, so
        // their files go too instead of lying unaccounted in the folder.
        while (!m_entries.empty()) {
            CacheEntry& e = *m_entries.front();
            if (e.doomed && !e.useCount && !e.filling) {
                DeleteEntry(m_entries.begin());
            } else {
                m_totalBytes -= CountedBytes(e);
                e.referenced = 0;
                m_entries.pop_front();
            }
        }
    }
}

} // namespace vs
