/*
 * Checks the page cache end to end, with real files in a temporary folder and a clock set by hand.
 * HandleRequest serves a request from disk, lets it go to the server or turns it into a
 * revalidation. The ticket it gives out goes into a CacheTransfer, which is fed the server's
 * blocks and stores or passes them, and a later request reads the page back through a
 * CachedReader. Settings, clock and cache belong to the fixture, and tests change the first two
 * while the cache lives. A derived fixture writes index files by hand to check what loading
 * accepts.
 */
#include "cache/CacheIndex.h"
#include "cache/PageCache.h"
#include "engine/Configuration.h"
#include "platform/Thread.h"
#include "engine/EngineDoc.h"
#include "platform/Fs.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace vs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::time_t kStart = 1800000000; // 2027-01-15

// The extra text is made of whole header lines, each with its own CRLF; it lands just before the
// blank line that ends the head.
std::string Request(const std::string& path, const std::string& extra = "")
{
    return "GET " + path + " HTTP/1.0\r\nHost: server1\r\n" + extra + "\r\n";
}

// Content-Length covers the body alone, while the cache's lengths cover head and body. A 6000-byte
// body makes a response of 6041 bytes: 17 for the status line, 22 for Content-Length, 2 for the
// blank line. The size tests below depend on that sum.
std::string Response(const std::string& body, const std::string& extra = "")
{
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// Drains the reader. Next returns false both at the end of the page and on a failure, so only
// Failed tells a whole page from one cut short.
std::string ReadAll(CachedReader& r, int* chunks = nullptr)
{
    std::string all, chunk;
    int n = 0;
    while (r.Next(chunk)) {
        EXPECT_LE(chunk.size(), CachedReader::kChunk + 64);
        all += chunk;
        ++n;
    }
    EXPECT_FALSE(r.Failed());
    if (chunks)
        *chunks = n;
    return all;
}

// The cache works on m_cfg and m_clock themselves, not on copies of their first values: tests
// change flags, limits and time after Open and expect the next call to follow. Both are declared
// before m_cache, so they also outlive it.
class CacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vs-cache-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        m_dir = m_root + "/cache";
        // The defaults go in first; the cache settings below then replace them, so the tests rest
        // on known limits: stale after 8 hours, 30 days, 50 MB.
        ApplyDefaults(m_cfg, m_root, "Velmar-Share");
        m_cfg.cacheFlags = kCacheUse | kCacheAddNew;
        m_cfg.cacheHours = 8;
        m_cfg.cacheMaxDays = 30;
        m_cfg.cacheSizeKb = 51200;
        m_clock.SetWall(std::chrono::system_clock::from_time_t(kStart));
        Open();
    }
    void TearDown() override
    {
        if (m_cache)
            ExpectTotalExact();
        // The cache goes before its folder because its destructor still saves the index there.
        m_cache.reset();
        fs::remove_all(m_root);
    }
    void Open() { m_cache = std::make_unique<PageCache>(m_cfg, m_dir, m_clock); }
    // The running total the size bound works with, against a count of the list.
    void ExpectTotalExact()
    {
        // A doomed entry can stay in the list while something holds it, but its bytes no longer
        // count; an entry without a positive expected length adds nothing either.
        long long counted = 0;
        for (const CacheEntryPtr& e : m_cache->Entries())
            if (!e->doomed && e->record.expectedLength > 0)
                counted += e->record.expectedLength;
        EXPECT_EQ(m_cache->TotalBytes(), counted);
    }
    void Restart()
    {
        // The old cache must be gone before the new one is built. Assigning a new object straight
        // to m_cache would run its constructor, which loads the index, before the old destructor
        // has saved it.
        m_cache.reset();
        Open();
    }

    // Runs one request through the cache and, when it goes to the server,
    // feeds the server's response in blocks of blockSize.
    CacheDecision Fetch(std::string req, const std::string& response, const std::string& host = "server1",
                        int port = 80, size_t blockSize = 4096)
    {
        // HandleRequest rewrites the request in place, so req is taken by value and its new text
        // is kept in m_lastRequest, as it would go to the server.
        CacheDecision d = m_cache->HandleRequest(req, host, port);
        m_lastRequest = req;
        // An empty response stops after the lookup: the ticket then stays in the returned decision
        // and keeps its hold until that is destroyed or reset. With a response, the ticket is
        // moved into the transfer and only the mode and the rest of the decision remain of use.
        if (d.mode != FetchMode::Disk && !response.empty()) {
            // The transfer lives only for this block, so whatever it holds is given back before
            // Fetch returns, even when the response was not complete.
            CacheTransfer t(*m_cache);
            t.QueueRequest(std::move(d.ticket));
            for (size_t off = 0; off < response.size(); off += blockSize) {
                CacheBlockResult r = t.OnServerBlock(std::string_view(response).substr(off, blockSize));
                // Each block overwrites the result of the one before, so a test sees the outcome
                // of the last block. A call that feeds no block leaves the values of an earlier
                // Fetch standing.
                m_lastPass = r.pass;
                m_lastReader = std::move(r.reader);
            }
        }
        return d;
    }

    std::string m_root, m_dir, m_lastRequest;
    Configuration m_cfg{};
    ManualClock m_clock;
    std::unique_ptr<PageCache> m_cache;
    bool m_lastPass = true;
    std::unique_ptr<CachedReader> m_lastReader;
};

TEST_F(CacheTest, StoredPageIsServedByteForByteInChunks)
{
    std::string body(200000, '\0');
    // Since 7 is odd, the low byte runs through all 256 values, so the body holds zeros and line
    // breaks and would show up code that treats it as text.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = char(i * 7 + 3);
    std::string resp = Response(body, "Last-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n");

    CacheDecision first = Fetch(Request("/a/b.html", "Range: bytes=0-10\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), resp);
    EXPECT_EQ(first.mode, FetchMode::Web);
    EXPECT_TRUE(m_lastPass);
    // Not cached yet: the server must send the whole page.
    EXPECT_EQ(m_lastRequest, Request("/a/b.html"));
    ASSERT_EQ(m_cache->Entries().size(), 1u);
    const CacheEntry& e = *m_cache->Entries().front();
    EXPECT_TRUE(e.IsComplete());
    // Once the last byte is stored, the transfer has given up both its hold on the entry and its
    // claim to fill it.
    EXPECT_EQ(e.useCount, 0);
    EXPECT_EQ(e.filling, 0);
    EXPECT_STREQ(e.record.request, "GET /a/b.html");
    // 784111777 is Sun, 06 Nov 1994 08:49:37 GMT in seconds since 1970, so the Last-modified line
    // was parsed as UTC.
    EXPECT_EQ(FromSystemTimeUtc(e.record.lastModified), 784111777);

    CacheDecision second = Fetch(Request("/a/b.html"), "");
    ASSERT_EQ(second.mode, FetchMode::Disk);
    EXPECT_STREQ(FetchModeWord(second.mode), "Disk");
    ASSERT_TRUE(second.reader);
    int chunks = 0;
    EXPECT_EQ(ReadAll(*second.reader, &chunks), resp);
    // The response is 200089 bytes long; several chunks show that it is handed out piece by piece
    // and not as one string.
    EXPECT_GE(chunks, 4);
    EXPECT_EQ(m_cache->Entries().front()->useCount, 0);
}

TEST_F(CacheTest, StoredDateIsReplacedWhenServed)
{
    std::string resp = "HTTP/1.0 200 OK\r\nDate: Mon, 01 Jan 2001 00:00:00 GMT\r\nContent-Length: 5\r\n\r\nhello";
    Fetch(Request("/d"), resp);
    // Serving a minute after storing tells the time of serving apart from both the stored Date and
    // the time of storing.
    m_clock.SetWall(std::chrono::system_clock::from_time_t(kStart + 60));
    CacheDecision d = Fetch(Request("/d"), "");
    ASSERT_TRUE(d.reader);
    EXPECT_EQ(ReadAll(*d.reader), "HTTP/1.0 200 OK\r\nDate: " + FormatRfc1123(kStart + 60)
                                      + "\r\nContent-Length: 5\r\n\r\nhello");
}

TEST_F(CacheTest, PageServedBeforeACloseSaysCloseInItsHeadOnly)
{
    // The body looks like a header line on purpose. A rewrite that did not stop at the blank line
    // would change it, and the 26 bytes promised by Content-Length would no longer match.
    const std::string body = "\r\nConnection: keep-alive\r\n";
    std::string resp = "HTTP/1.1 200 OK\r\nconnection: Keep-Alive\r\nKeep-Alive: timeout=5\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\nProxy-Connection: keep-alive\r\n\r\n" + body;
    Fetch(Request("/k"), resp);
    CacheDecision d = Fetch(Request("/k"), "");
    ASSERT_TRUE(d.reader);
    // This has to come before the first Next, since the head leaves with the first chunk. The
    // first Connection line is replaced, whatever the case of its name, and the Keep-Alive and
    // Proxy-Connection lines are taken out.
    d.reader->AnnounceClose();
    EXPECT_EQ(ReadAll(*d.reader), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: "
                                      + std::to_string(body.size()) + "\r\n\r\n" + body);
    // Unasked, the stored head goes out as stored.
    d = Fetch(Request("/k"), "");
    ASSERT_TRUE(d.reader);
    EXPECT_EQ(ReadAll(*d.reader), resp);
}

TEST_F(CacheTest, FetchModeFollowsFlagsAndFreshness)
{
    // With cacheHours at 8, an age of 7 hours is fresh and 9 hours is stale. Age alone changes
    // nothing; it takes the stale flag to turn it into an Update.
    struct Case {
        uint16_t flags;
        std::chrono::seconds age;
        FetchMode mode;
    } cases[] = {
        {kCacheUse | kCacheAddNew, 0s, FetchMode::Disk},
        {kCacheUse | kCacheAddNew, 9h, FetchMode::Disk}, // stale, but stale pages are not revalidated
        {kCacheUse | kCacheAddNew | kCacheRevalidateAll, 0s, FetchMode::Update},
        {kCacheUse | kCacheAddNew | kCacheRevalidateStale, 7h, FetchMode::Disk},
        {kCacheUse | kCacheAddNew | kCacheRevalidateStale, 9h, FetchMode::Update},
        {kCacheAddNew, 0s, FetchMode::Web}, // cache off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " age " << c.age.count());
        // Each page is stored under the same plain flags at the same time; only afterwards do the
        // flags and the age of the case apply, so they affect the lookup and not the storing.
        m_cfg.cacheFlags = kCacheUse | kCacheAddNew;
        m_clock.SetWall(std::chrono::system_clock::from_time_t(kStart));
        // The distance from the start of the array is the index of the case, giving /m0, /m1 and
        // so on. This works only because c is a reference into the array and not a copy.
        std::string path = "/m" + std::to_string(&c - cases);
        Fetch(Request(path), Response("page", "Last-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
        m_cfg.cacheFlags = c.flags;
        m_clock.SetWall(std::chrono::system_clock::from_time_t(kStart + c.age.count()));
        std::string req = Request(path);
        CacheDecision d = m_cache->HandleRequest(req, "server1", 80);
        EXPECT_EQ(d.mode, c.mode);
        if (c.mode == FetchMode::Update) {
            EXPECT_STREQ(FetchModeWord(d.mode), "Update");
            // The date is the stored page's own Last-modified, put in right after the request
            // line, so the server can answer 304 if nothing changed.
            EXPECT_EQ(req, "GET " + path + " HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\nHost: server1\r\n\r\n");
            ASSERT_TRUE(d.ticket);
            EXPECT_EQ(d.ticket.Entry()->useCount, 1); // held until the response is handled
        } else if (c.mode == FetchMode::Web) {
            EXPECT_STREQ(FetchModeWord(d.mode), "Web");
            // With the cache off there is no ticket although adding is allowed, so the response
            // would not be stored either.
            EXPECT_FALSE(d.ticket);
        } else {
            EXPECT_TRUE(d.reader);
        }
    }
}

TEST_F(CacheTest, IfModifiedSinceAnsweredWithExact304Text)
{
    Fetch(Request("/p"), Response("page", "Last-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
    m_clock.SetWall(std::chrono::system_clock::from_time_t(kStart + 100));

    // The first date equals the stored Last-modified and the second is a day later. Both mean the
    // client's copy is new enough, so the dates are compared by time and not as text.
    for (const char* since : {"Sun, 06 Nov 1994 08:49:37 GMT", "Mon, 07 Nov 1994 08:49:37 GMT"}) {
        CacheDecision d = Fetch(Request("/p", std::string("If-Modified-Since: ") + since + "\r\n"), "");
        EXPECT_EQ(d.mode, FetchMode::Disk);
        // The answer is ready-made text in this case; a decision from disk carries either that or
        // a reader.
        EXPECT_FALSE(d.reader);
        EXPECT_EQ(d.answer, "HTTP/1.0 304 OK\r\nServer: TARN\r\nDate: " + FormatRfc1123(kStart + 100) + "\r\n\r\n");
    }
    // An older copy at the client gets the page.
    CacheDecision d = Fetch(Request("/p", "If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n"), "");
    EXPECT_EQ(d.mode, FetchMode::Disk);
    EXPECT_TRUE(d.answer.empty());
    ASSERT_TRUE(d.reader);
    EXPECT_EQ(ReadAll(*d.reader), Response("page", "Last-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
    EXPECT_EQ(m_cache->Entries().front()->useCount, 0);
}

TEST_F(CacheTest, RevalidationBy304ServesFromDiskAndRefreshes)
{
    std::string page = Response("cached", "Last-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    Fetch(Request("/r"), page);
    m_cfg.cacheFlags = kCacheUse | kCacheAddNew | kCacheRevalidateStale;
    // Nine hours is past the 8-hour limit, so the stored page has to be checked with the server.
    m_clock.SetWall(std::chrono::system_clock::from_time_t(kStart + 9 * 3600));

    CacheDecision d = Fetch(Request("/r"), "HTTP/1.0 304 Not Modified\r\n\r\n");
    EXPECT_EQ(d.mode, FetchMode::Update);
    EXPECT_FALSE(m_lastPass); // the 304 itself is not passed
    ASSERT_TRUE(m_lastReader);
    EXPECT_EQ(ReadAll(*m_lastReader), page);
    const CacheEntry& e = *m_cache->Entries().front();
    EXPECT_EQ(e.useCount, 0);
    EXPECT_FALSE(m_cache->IsStale(e));
    // The stale flag is still on and the clock has not moved, so Disk can only come from the time
    // of validation that the 304 renewed.
    EXPECT_EQ(Fetch(Request("/r"), "").mode, FetchMode::Disk);
}

TEST_F(CacheTest, RevalidationBy200RewritesTheEntry)
{
    Fetch(Request("/u"), Response("old page"));
    m_cfg.cacheFlags = kCacheUse | kCacheAddNew | kCacheRevalidateAll;
    CacheDecision old = Fetch(Request("/u"), "");
    ASSERT_EQ(old.mode, FetchMode::Update);
    // A reader of the old page (opened before the rewrite) still gets it whole.
    auto oldReader = m_cache->ServeFromDisk(*m_cache->Entries().front());
    ASSERT_TRUE(oldReader);
    // Lets go of the hold taken by the first lookup; otherwise it would still show in the useCount
    // checked after the rewrite.
    old.ticket.Reset();

    std::string fresh = Response(std::string(10000, 'n'), "Last-modified: Mon, 07 Nov 1994 08:49:37 GMT\r\n");
    // The response is 10088 bytes, so blocks of 1000 make eleven writes, the last of 88 bytes, and
    // storedLength must come out as their sum.
    Fetch(Request("/u"), fresh, "server1", 80, 1000);
    EXPECT_TRUE(m_lastPass);
    ASSERT_EQ(m_cache->Entries().size(), 1u);
    const CacheEntry& e = *m_cache->Entries().front();
    EXPECT_EQ(e.useCount, 0);
    EXPECT_EQ(e.filling, 0);
    EXPECT_EQ(e.record.storedLength, int32_t(fresh.size()));
    EXPECT_EQ(ReadAll(*oldReader), Response("old page"));
    ExpectTotalExact(); // the rewrite replaced the old length

    m_cfg.cacheFlags = kCacheUse | kCacheAddNew;
    CacheDecision d = Fetch(Request("/u"), "");
    ASSERT_TRUE(d.reader);
    EXPECT_EQ(ReadAll(*d.reader), fresh);
}

TEST_F(CacheTest, UncacheableRequestsAndResponsesAreNotStored)
{
    // Each row fails for one reason. Without a length the end of the page cannot be told from a
    // lost connection. The second Cache-Control line of "no-cache" is the one that counts, so all
    // such lines must be read. "long request" gives a 205-character request text, while its field
    // in the index has room for 200 and a zero.
    struct Case {
        const char* what;
        std::string request;
        std::string response;
    } cases[] = {
        {"query", Request("/q?x=1"), Response("q")},
        {"post", "POST /f HTTP/1.0\r\nContent-Length: 0\r\n\r\n", Response("f")},
        {"head", "HEAD /h HTTP/1.0\r\n\r\n", Response("h")},
        {"no length", Request("/n"), "HTTP/1.0 200 OK\r\n\r\nbody until close"},
        {"not 200", Request("/404"), "HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nno!"},
        {"authorization", Request("/auth", "Authorization: Basic dXNlcjpwdw==\r\n"), Response("mine")},
        {"cookie", Request("/ck", "cookie: id=7\r\n"), Response("mine")},
        // Regression: a head split by the 4096-byte read was judged by its first
        // part, so a "Cookie:" in the next block went unseen and the page was stored.
        {"head not complete in the block", "GET /cut HTTP/1.0\r\nHost: server1\r\n", Response("mine")},
        {"set-cookie", Request("/sc"), Response("mine", "Set-Cookie: id=7\r\n")},
        {"private", Request("/pv"), Response("mine", "Cache-Control: private, max-age=60\r\n")},
        {"no-store", Request("/ns"), Response("mine", "cache-control: NO-STORE\r\n")},
        {"no-cache", Request("/nc"), Response("mine", "Cache-Control: max-age=0\r\nCache-Control: no-cache\r\n")},
        {"long request", Request("/" + std::string(200, 'x')), Response("long")},
        {"request body", Request("/rb", "Content-Length: 4\r\n"), Response("body")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CacheDecision d = Fetch(c.request, c.response);
        EXPECT_EQ(d.mode, FetchMode::Web);
        EXPECT_TRUE(m_lastPass);
        EXPECT_TRUE(m_cache->Entries().empty());
        // Asked again, it still goes to the server.
        std::string again = c.request;
        EXPECT_EQ(m_cache->HandleRequest(again, "server1", 80).mode, FetchMode::Web);
    }
    // Refusing a page must leave no file behind, not even an empty one.
    EXPECT_TRUE(fs::is_empty(m_dir));
}

TEST_F(CacheTest, HostKeyCarriesThePortWhenNot80)
{
    Fetch(Request("/same"), Response("port 80"), "server1", 80);
    Fetch(Request("/same"), Response("port 8080"), "server1", 8080);
    ASSERT_EQ(m_cache->Entries().size(), 2u);
    // New entries join at the end of the list, so front is the page from port 80.
    EXPECT_STREQ(m_cache->Entries().front()->record.host, "server1");
    EXPECT_STREQ(m_cache->Entries().back()->record.host, "server1:8080");

    // Host names compare without regard to case, so SERVER1 finds the entry stored as server1.
    CacheDecision d80 = Fetch(Request("/same"), "", "SERVER1", 80);
    CacheDecision d8080 = Fetch(Request("/same"), "", "server1", 8080);
    ASSERT_TRUE(d80.reader && d8080.reader);
    EXPECT_EQ(ReadAll(*d80.reader), Response("port 80"));
    EXPECT_EQ(ReadAll(*d8080.reader), Response("port 8080"));

    // The path is told apart by case; the method is not.
    EXPECT_EQ(Fetch(Request("/SAME"), "").mode, FetchMode::Web);
    // This request has no Host line, which does not matter: the key is built from the host and
    // port arguments.
    std::string lower = "get /same HTTP/1.0\r\n\r\n";
    EXPECT_EQ(m_cache->HandleRequest(lower, "server1", 80).mode, FetchMode::Disk);

    // A key longer than the 60-character field is not cut but left out.
    std::string host55(55, 'h'), host56(56, 'h');
    EXPECT_TRUE(m_cache->PrepareRequestEntry(Request("/x"), host55, 8080)); // 60 characters
    EXPECT_TRUE(m_cache->PrepareRequestEntry(Request("/x"), host56, 80));
    // The port suffix counts towards the limit: 56 characters plus ":8080" make 61, one too many,
    // while the same host on port 80 gets no suffix and fits. Cutting the key could let two hosts
    // share one entry.
    EXPECT_FALSE(m_cache->PrepareRequestEntry(Request("/x"), host56, 8080));
    EXPECT_FALSE(m_cache->PrepareRequestEntry(Request("/x"), std::string(61, 'h'), 80));
}

// The target step hands an IPv6 literal over in its canonical text, without
// brackets; the key puts them back so the port stays apart from the address.
TEST_F(CacheTest, Ipv6HostKeyIsBracketed)
{
    Fetch(Request("/six"), Response("v6 8080"), "::1", 8080);
    Fetch(Request("/six"), Response("v6 80"), "2001:db8::1", 80);
    ASSERT_EQ(m_cache->Entries().size(), 2u);
    EXPECT_STREQ(m_cache->Entries().front()->record.host, "[::1]:8080");
    EXPECT_STREQ(m_cache->Entries().back()->record.host, "[2001:db8::1]");
    CacheDecision d = Fetch(Request("/six"), "", "::1", 8080);
    ASSERT_TRUE(d.reader);
    EXPECT_EQ(ReadAll(*d.reader), Response("v6 8080"));
    // "::1" on port 8080 is not the host "::1:8080" on port 80.
    EXPECT_EQ(Fetch(Request("/six"), "", "::1:8080", 80).mode, FetchMode::Web);
}

TEST_F(CacheTest, PartlyStoredResponseIsNeverServed)
{
    std::string resp = Response(std::string(10000, 'p'));
    {
        std::string req = Request("/part");
        CacheDecision d = m_cache->HandleRequest(req, "server1", 80);
        CacheTransfer t(*m_cache);
        t.QueueRequest(std::move(d.ticket));
        // The response has 10042 bytes, so 5946 are still to come when the transfer ends with this
        // block.
        t.OnServerBlock(std::string_view(resp).substr(0, 4096));
        EXPECT_EQ(t.State(), CacheTransfer::kStore);
        // While it fills, a second request goes to the server and is not stored again.
        std::string req2 = Request("/part");
        CacheDecision d2 = m_cache->HandleRequest(req2, "server1", 80);
        EXPECT_EQ(d2.mode, FetchMode::Web);
        // No ticket is given out while another transfer fills the entry, so this response could
        // not be stored even if it came in first.
        EXPECT_FALSE(d2.ticket);
        // Only the transfer holds the entry; the second request added no hold.
        EXPECT_EQ(m_cache->Entries().front()->useCount, 1);
    } // connection lost mid-body
    ASSERT_EQ(m_cache->Entries().size(), 1u);
    const CacheEntryPtr e = m_cache->Entries().front();
    EXPECT_EQ(e->useCount, 0);
    EXPECT_EQ(e->filling, 0);
    EXPECT_FALSE(e->IsComplete());
    EXPECT_FALSE(m_cache->ServeFromDisk(*e));
    // The name is copied now because the lookup below takes the entry off the list and deletes the
    // file.
    std::string file = e->record.file;

    // The next lookup drops it with its file and fetches anew.
    CacheDecision d = Fetch(Request("/part"), "");
    EXPECT_EQ(d.mode, FetchMode::Web);
    EXPECT_TRUE(m_cache->Entries().empty());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(CacheTest, SecondTransferDoesNotWriteIntoAFillingEntry)
{
    std::string reqA = Request("/race"), reqB = Request("/race");
    CacheDecision a = m_cache->HandleRequest(reqA, "server1", 80);
    CacheDecision b = m_cache->HandleRequest(reqB, "server1", 80);
    // Neither response has begun, so nothing is being filled yet and both requests get a ticket.
    // Who may write is decided only when the first block arrives.
    ASSERT_TRUE(a.ticket && b.ticket); // both missed
    std::string respA = Response(std::string(6000, 'A')), respB = Response(std::string(6000, 'B'));
    CacheTransfer ta(*m_cache), tb(*m_cache);
    ta.QueueRequest(std::move(a.ticket));
    tb.QueueRequest(std::move(b.ticket));
    ta.OnServerBlock(std::string_view(respA).substr(0, 4096));
    tb.OnServerBlock(std::string_view(respB).substr(0, 4096));
    // The first transfer has claimed the entry, so this one only passes its blocks on. It also
    // finishes first, which must not mark the other's half-written page as complete.
    EXPECT_EQ(tb.State(), CacheTransfer::kPass);
    tb.OnServerBlock(std::string_view(respB).substr(4096));
    ta.OnServerBlock(std::string_view(respA).substr(4096));
    ASSERT_EQ(m_cache->Entries().size(), 1u);
    CacheDecision d = Fetch(Request("/race"), "");
    ASSERT_TRUE(d.reader);
    EXPECT_EQ(ReadAll(*d.reader), respA);
}

TEST_F(CacheTest, ResponsesPairWithRequestsOnAKeepAliveConnection)
{
    std::string r1 = "GET /k?q HTTP/1.1\r\n\r\n", r2 = Request("/k2");
    CacheDecision d1 = m_cache->HandleRequest(r1, "server1", 80);
    CacheDecision d2 = m_cache->HandleRequest(r2, "server1", 80);
    CacheTransfer t(*m_cache);
    // Every request takes a place in the queue, even with an empty ticket, because responses are
    // matched to requests purely by order. Without this one, the answer to the query would be
    // stored as /k2.
    t.QueueRequest(std::move(d1.ticket)); // empty: not cacheable
    t.QueueRequest(std::move(d2.ticket));
    t.OnServerBlock(Response("answer to the query"));
    t.OnServerBlock(Response("k2 page"));
    ASSERT_EQ(m_cache->Entries().size(), 1u);
    CacheDecision d = Fetch(Request("/k2"), "");
    ASSERT_TRUE(d.reader);
    EXPECT_EQ(ReadAll(*d.reader), Response("k2 page"));
}

// Regression: after a response answered from disk (a 304 swallowed), the
// swallow state outlived it and the next responses on the connection were
// swallowed too.
TEST_F(CacheTest, OnlyTheRevalidatedResponseIsSwallowedOnAKeepAliveConnection)
{
    const std::string page = Response("cached page");
    Fetch(Request("/r"), page);
    m_cfg.cacheFlags = kCacheUse | kCacheAddNew | kCacheRevalidateAll;
    std::string r1 = Request("/r"), r2 = Request("/n2"), r3 = Request("/n3");
    CacheDecision d1 = m_cache->HandleRequest(r1, "server1", 80);
    CacheDecision d2 = m_cache->HandleRequest(r2, "server1", 80);
    CacheDecision d3 = m_cache->HandleRequest(r3, "server1", 80);
    ASSERT_EQ(d1.mode, FetchMode::Update);
    CacheTransfer t(*m_cache);
    t.QueueRequest(std::move(d1.ticket));
    t.QueueRequest(std::move(d2.ticket));
    t.QueueRequest(std::move(d3.ticket));

    // A 304 has no body, so this one block ends the response, and the transfer has to move on to
    // the ticket of /n2.
    CacheBlockResult a = t.OnServerBlock("HTTP/1.1 304 Not Modified\r\n\r\n");
    EXPECT_FALSE(a.pass);
    ASSERT_TRUE(a.reader);
    EXPECT_EQ(ReadAll(*a.reader), page);
    // The next answer comes in two blocks, the last one after it in one.
    const std::string n2 = Response(std::string(3000, '2')), n3 = Response("page three");
    // The response is 3041 bytes, split into 1000 and 2041. The second block starts inside the
    // body, so the transfer must count down the length to know where /n3 begins.
    EXPECT_TRUE(t.OnServerBlock(std::string_view(n2).substr(0, 1000)).pass);
    EXPECT_TRUE(t.OnServerBlock(std::string_view(n2).substr(1000)).pass);
    EXPECT_TRUE(t.OnServerBlock(n3).pass);

    // Without the revalidate flag the lookups are answered from disk, which shows that both pages
    // were stored whole and under their own names.
    m_cfg.cacheFlags = kCacheUse | kCacheAddNew;
    for (auto [path, body] : {std::pair{"/n2", n2}, std::pair{"/n3", n3}}) {
        CacheDecision d = Fetch(Request(path), "");
        ASSERT_TRUE(d.reader) << path;
        EXPECT_EQ(ReadAll(*d.reader), body);
    }
}

TEST_F(CacheTest, NoNewPagesWithoutAddFlag)
{
    Fetch(Request("/old"), Response("old"));
    // The old page is still served, as this flag only governs adding.
    m_cfg.cacheFlags = kCacheUse;
    Fetch(Request("/new"), Response("new"));
    EXPECT_EQ(m_cache->Entries().size(), 1u);
    EXPECT_EQ(Fetch(Request("/new"), "").mode, FetchMode::Web);
    EXPECT_EQ(Fetch(Request("/old"), "").mode, FetchMode::Disk);
}

TEST_F(CacheTest, IndexSurvivesRestartByteExact)
{
    Fetch(Request("/a"), Response("page a", "Last-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
    Fetch(Request("/b"), Response("page b"), "server2", 8080);
    m_cache->SaveIndex(false);
    // The index is written by another thread, so the file must not be read before this returns.
    m_cache->WaitForSaves();

    std::string data;
    ASSERT_TRUE(ReadWholeFile(m_dir + "/database.db", &data));
    ASSERT_EQ(data.size(), 2 * kCacheRecordSize);
    // Unsigned bytes are needed for the shifts below; a plain char above 127 could turn negative
    // and spoil the sum.
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 0), "server1");
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 61), "GET /a");
    std::string file = reinterpret_cast<const char*>(p + 262);
    EXPECT_EQ(file.rfind(m_dir + "/I", 0), 0u);
    // Numbers are stored low byte first: 1994 is 0x07CA, so byte 522 holds 0xCA and byte 523 holds
    // 0x07. The date is a row of 16-bit fields: year, month, weekday, day, hour and on.
    EXPECT_EQ(p[522] | (p[523] << 8), 1994); // last-modified year
    EXPECT_EQ(p[524], 11);
    EXPECT_EQ(p[526], 0); // Sunday
    EXPECT_EQ(p[528], 6);
    EXPECT_EQ(p[530], 8);
    int32_t len = int32_t(Response("page a", "Last-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n").size());
    EXPECT_EQ(p[572] | (p[573] << 8) | (p[574] << 16) | (p[575] << 24), len);
    EXPECT_EQ(p[576] | (p[577] << 8) | (p[578] << 16) | (p[579] << 24), len);
    // Three times of 16 bytes fill 522 to 569. These two bytes are padding that brings the lengths
    // to 572, a multiple of four, and must be written as zero.
    EXPECT_EQ(p[570] | p[571], 0);
    // A record takes 580 bytes with no gap after it, so the second host starts right here.
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 580), "server2:8080");
    struct stat st{};
    ASSERT_EQ(stat((m_dir + "/database.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Restart(); // the destructor saves with final, the constructor loads
    ASSERT_EQ(m_cache->Entries().size(), 2u);
    EXPECT_EQ(m_cache->DroppedAtLoad(), 0);
    CacheDecision a = Fetch(Request("/a"), "");
    CacheDecision b = Fetch(Request("/b"), "", "server2", 8080);
    ASSERT_TRUE(a.reader && b.reader);
    EXPECT_EQ(ReadAll(*b.reader), Response("page b"));
    EXPECT_EQ(FromSystemTimeUtc(m_cache->Entries().front()->record.lastModified), 784111777);
}

TEST_F(CacheTest, IndexIsLeftAloneWhileTheCacheIsOff)
{
    Fetch(Request("/a"), Response("page a"));
    Restart();
    m_cfg.cacheFlags = kCacheAddNew;
    Restart(); // off: not loaded, not saved
    // Nothing was loaded, so the list is empty. A save that went ahead now would replace the one
    // stored record with an empty index.
    m_cache->SaveIndex(false);
    m_cache->WaitForSaves();
    std::string data;
    ASSERT_TRUE(ReadWholeFile(m_dir + "/database.db", &data));
    EXPECT_EQ(data.size(), kCacheRecordSize);
    // Switched on while running: the index is loaded on first use.
    m_cfg.cacheFlags = kCacheUse | kCacheAddNew;
    EXPECT_EQ(Fetch(Request("/a"), "").mode, FetchMode::Disk);
}

TEST_F(CacheTest, PurgeByAgeAndDoom)
{
    m_cfg.cacheFlags |= kCacheDeleteOld;
    m_cfg.cacheMaxDays = 2;
    Fetch(Request("/old"), Response("old"));
    Fetch(Request("/used"), Response("used"));
    // Two days are 172800 seconds. /recent is stored 10 seconds before that mark and the clock
    // then goes to 10 seconds after it, so the pages from the start are just over the limit and
    // /recent is 20 seconds old.
    m_clock.SetWall(std::chrono::system_clock::from_time_t(kStart + 2 * 86400 - 10));
    Fetch(Request("/recent"), Response("recent"));
    m_clock.SetWall(std::chrono::system_clock::from_time_t(kStart + 2 * 86400 + 10));

    std::string oldFile = m_cache->Entries().front()->record.file;
    std::string usedReq = Request("/used");
    // Held by a revalidation in flight: doomed, not deleted.
    m_cfg.cacheFlags |= kCacheRevalidateAll;
    // The ticket in this decision is what holds the entry through the save below.
    CacheDecision held = m_cache->HandleRequest(usedReq, "server1", 80);
    ASSERT_EQ(held.mode, FetchMode::Update);
    m_cfg.cacheFlags &= uint16_t(~kCacheRevalidateAll);
    CacheEntryPtr used = held.ticket.Entry();
    used->record.lastUsed = ToSystemTimeUtc(kStart); // as if unused since the start

    m_cache->SaveIndex(false);
    m_cache->WaitForSaves();
    EXPECT_FALSE(fs::exists(oldFile));
    // /old is gone, while /used stays in the list as doomed beside /recent.
    ASSERT_EQ(m_cache->Entries().size(), 2u);
    EXPECT_TRUE(used->doomed);
    ExpectTotalExact();
    EXPECT_EQ(Fetch(Request("/used"), "").mode, FetchMode::Web); // doomed: skipped
    std::string data;
    ASSERT_TRUE(ReadWholeFile(m_dir + "/database.db", &data));
    EXPECT_EQ(data.size(), kCacheRecordSize); // only /recent
    EXPECT_STREQ(reinterpret_cast<const char*>(data.data() + 61), "GET /recent");

    // Once released, the doomed entry goes at the next save, with its file.
    std::string usedFile = used->record.file;
    held.ticket.Reset();
    m_cache->SaveIndex(false);
    m_cache->WaitForSaves();
    EXPECT_EQ(m_cache->Entries().size(), 1u);
    EXPECT_FALSE(fs::exists(usedFile));

    // Without bit 4 age alone deletes nothing.
    m_cfg.cacheFlags &= uint16_t(~kCacheDeleteOld);
    m_clock.SetWall(std::chrono::system_clock::from_time_t(kStart + 400 * 86400));
    m_cache->SaveIndex(false);
    m_cache->WaitForSaves();
    EXPECT_EQ(m_cache->Entries().size(), 1u);
}

// Counts everything directly in the folder, the index included. It equals the number of entries
// only while no index has been saved there.
size_t DirFiles(const std::string& dir)
{
    return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Regression: the size limit used to be checked only at the five-minute save.
TEST_F(CacheTest, SizeBoundHoldsAsPagesAreStoredOldestGoingFirst)
{
    m_cfg.cacheSizeKb = 100; // pages up to 10240 bytes
    const std::string body(6000, 'x');
    const long long limit = 100 * 1024;
    for (int i = 1; i <= 20; ++i) {
        // Each page gets its own second, so that least recently used is a clear order and not a
        // tie.
        m_clock.SetWall(std::chrono::system_clock::from_time_t(kStart + i));
        Fetch(Request("/" + std::to_string(i)), Response(body));
        long long total = 0;
        for (const CacheEntryPtr& e : m_cache->Entries())
            total += e->record.expectedLength;
        ASSERT_LE(total, limit) << "after page " << i;
        ExpectTotalExact();
        if (i == 10) { // /1 used again: the least recently used is now /2
            EXPECT_EQ(Fetch(Request("/1"), "").mode, FetchMode::Disk);
        }
    }
    // One page takes 6041 bytes, so 16 need 96656 and a 17th would bring 102697, over the limit of
    // 102400. Four pages had to go: since /1 was used again after page 10, these are /2 to /5.
    EXPECT_EQ(m_cache->Entries().size(), 16u);
    EXPECT_EQ(Fetch(Request("/1"), "").mode, FetchMode::Disk);
    EXPECT_EQ(Fetch(Request("/2"), "").mode, FetchMode::Web);
    EXPECT_EQ(Fetch(Request("/20"), "").mode, FetchMode::Disk);
    EXPECT_EQ(DirFiles(m_dir), m_cache->Entries().size()); // purged pages took their files along

    // Over a tenth of the cache: passed on, never stored, nothing purged for it.
    Fetch(Request("/big"), Response(std::string(10241, 'b')));
    EXPECT_TRUE(m_lastPass);
    EXPECT_EQ(Fetch(Request("/big"), "").mode, FetchMode::Web);
    EXPECT_EQ(m_cache->Entries().size(), 16u);

    // A limit lowered in the settings is met at the next save, oldest first.
    m_cfg.cacheSizeKb = 30;
    m_cache->SaveIndex(false);
    m_cache->WaitForSaves();
    // 30720 bytes hold five pages of 6041. Each is now over a tenth of the limit, but that rule
    // applies to storing, not to pages already there.
    EXPECT_EQ(m_cache->Entries().size(), 5u);
    EXPECT_EQ(Fetch(Request("/20"), "").mode, FetchMode::Disk);
}

TEST_F(CacheTest, EraseAllWhenFullSparesThePageInFlight)
{
    m_cfg.cacheSizeKb = 100;
    m_cfg.cacheFlags |= kCacheEraseWhenFull;
    const std::string body(6000, 'x');
    for (int i = 1; i <= 16; ++i)
        Fetch(Request("/" + std::to_string(i)), Response(body));
    // The 16 pages take 96656 bytes. The page in flight adds 1041 and still fits; /last adds
    // another 6041 and goes over 102400, which sets off the erasing.
    ASSERT_EQ(m_cache->Entries().size(), 16u);

    // A page in flight that fits: nothing is erased, not at the save either.
    std::string req = Request("/flight");
    CacheDecision d = m_cache->HandleRequest(req, "server1", 80);
    CacheTransfer t(*m_cache);
    t.QueueRequest(std::move(d.ticket));
    std::string resp = Response(std::string(1000, 'f'));
    t.OnServerBlock(std::string_view(resp).substr(0, 100));
    m_cache->SaveIndex(false);
    m_cache->WaitForSaves();
    EXPECT_EQ(m_cache->Entries().size(), 17u);

    // The next page that does not fit erases the others, not itself nor the one in flight.
    Fetch(Request("/last"), Response(body));
    // What is left is /last and the page in flight, whose transfer can go on into its own file.
    EXPECT_EQ(m_cache->Entries().size(), 2u);
    ExpectTotalExact();
    t.OnServerBlock(std::string_view(resp).substr(100));
    EXPECT_EQ(Fetch(Request("/flight"), "").mode, FetchMode::Disk);
    EXPECT_EQ(Fetch(Request("/last"), "").mode, FetchMode::Disk);
}

// Regression: a file cut short on disk was served with the promised length.
TEST_F(CacheTest, FileShorterThanItsRecordIsRefetchedNotServed)
{
    const std::string resp = Response(std::string(5000, 'p'));
    Fetch(Request("/p"), resp);
    ASSERT_EQ(m_cache->Entries().size(), 1u);
    std::string file = m_cache->Entries().front()->record.file;
    // The record still promises the full length, so the lookup has to compare it with the real
    // size of the file.
    ASSERT_EQ(truncate(file.c_str(), 100), 0);

    CacheDecision d = Fetch(Request("/p"), resp);
    EXPECT_EQ(d.mode, FetchMode::Web);
    EXPECT_FALSE(d.reader);
    // Stored anew from the fetch and served whole.
    d = Fetch(Request("/p"), "");
    ASSERT_EQ(d.mode, FetchMode::Disk);
    ASSERT_TRUE(d.reader);
    EXPECT_EQ(ReadAll(*d.reader).size(), resp.size());

    // Cut while being sent: the reader fails instead of ending short.
    d = Fetch(Request("/p"), "");
    ASSERT_TRUE(d.reader);
    // truncate shortens the very file the reader has open, unlike a rewrite, so the loss shows
    // only while reading. By then the head may have promised the full length, so a quiet end would
    // pass for a whole page.
    ASSERT_EQ(truncate(m_cache->Entries().front()->record.file, 10), 0);
    std::string chunk;
    EXPECT_FALSE(d.reader->Next(chunk));
    EXPECT_TRUE(d.reader->Failed());
}

// Builds index files record by record with the cache's own encoder, so that a test can damage one
// field and leave the rest sound.
class CacheIndexFileTest : public CacheTest {
protected:
    // Equal lengths make the entry complete by default; a stored length below the expected one
    // stands for a page cut off while filling.
    std::string Record(const std::string& host, const std::string& request, const std::string& file,
                       int32_t expected = 10, int32_t stored = 10)
    {
        CacheIndexRecord r;
        CopyField(r.host, host);
        CopyField(r.request, request);
        CopyField(r.file, file);
        r.lastModified = r.validated = r.lastUsed = ToSystemTimeUtc(kStart);
        r.expectedLength = expected;
        r.storedLength = stored;
        uint8_t out[kCacheRecordSize];
        EncodeCacheRecord(r, out);
        // The size is passed along because the record is full of zero bytes, and a plain C string
        // would end at the first.
        return std::string(reinterpret_cast<const char*>(out), sizeof out);
    }
    void WriteIndexAndReload(const std::string& data)
    {
        // The running cache saves its index when destroyed, so it must go before the test's file
        // is written, or it would overwrite it.
        m_cache.reset();
        ASSERT_TRUE(AtomicWriteFile(m_dir + "/database.db", data));
        Open();
    }
};

TEST_F(CacheIndexFileTest, EntriesNamingFilesOutsideTheFolderAreDropped)
{
    std::string good = m_dir + "/Igood01";
    ASSERT_TRUE(AtomicWriteFile(good, Response("ok!!")));
    std::string outside = m_root + "/secret";
    ASSERT_TRUE(AtomicWriteFile(outside, "secret"));
    // The name lies inside the folder but leads out of it, so looking at the path text alone is
    // not enough.
    ASSERT_EQ(symlink(outside.c_str(), (m_dir + "/Ilink01").c_str()), 0);
    ASSERT_EQ(mkdir((m_dir + "/sub").c_str(), 0700), 0);

    // Only /good may stay. The six others are an absolute path elsewhere, a way out through "..",
    // a symbolic link, a directory, a name without the folder and the parent folder itself.
    std::string data = Record("s", "GET /good", good) + Record("s", "GET /abs", "/etc/passwd")
        + Record("s", "GET /dots", m_dir + "/../secret") + Record("s", "GET /link", m_dir + "/Ilink01")
        + Record("s", "GET /sub", m_dir + "/sub") + Record("s", "GET /rel", "Irel") + Record("s", "GET /dot", m_dir + "/..");
    WriteIndexAndReload(data);
    ASSERT_EQ(m_cache->Entries().size(), 1u);
    EXPECT_STREQ(m_cache->Entries().front()->record.request, "GET /good");
    EXPECT_EQ(m_cache->DroppedAtLoad(), 6);
    // Dropping a record must not delete the file it names when that lies outside the folder.
    EXPECT_TRUE(fs::exists(outside));
}

// Regression: a record naming the index let a purge delete the index, and the
// files of a crash (pages half filled, index images half written) stayed forever.
TEST_F(CacheIndexFileTest, LoadDropsTheIndexAsAPageAndSweepsCrashLeftovers)
{
    std::string good = m_dir + "/Igood01", half = m_dir + "/Ihalf01";
    ASSERT_TRUE(AtomicWriteFile(good, Response("ok!!")));
    ASSERT_TRUE(AtomicWriteFile(half, "HTTP/1.0 2"));
    ASSERT_TRUE(AtomicWriteFile(m_dir + "/Ileft99", "orphan"));
    ASSERT_TRUE(AtomicWriteFile(m_dir + "/.tmp-abc123", "half an index"));
    // Two records are dropped, and they differ in what happens to the file: the half-filled page
    // is deleted, the index is kept. The other two leftovers are named by no record and are swept
    // for that reason.
    std::string data = Record("s", "GET /good", good) + Record("s", "GET /index", m_dir + "/database.db")
        + Record("s", "GET /half", half, 100, 10);
    WriteIndexAndReload(data);
    ASSERT_EQ(m_cache->Entries().size(), 1u);
    EXPECT_EQ(m_cache->DroppedAtLoad(), 2);
    EXPECT_TRUE(fs::exists(good));
    EXPECT_TRUE(fs::exists(m_dir + "/database.db"));
    EXPECT_FALSE(fs::exists(half));
    EXPECT_FALSE(fs::exists(m_dir + "/Ileft99"));
    EXPECT_FALSE(fs::exists(m_dir + "/.tmp-abc123"));
}

TEST_F(CacheIndexFileTest, DamagedIndexLoadsWhatIsSound)
{
    // This file is not created: loading checks the record and does not ask for the page to be
    // there.
    std::string file = m_dir + "/Ia";
    std::string good = Record("s", "GET /a", file);
    std::string noNul = good;
    std::memset(noNul.data(), 'h', kCacheHostSize); // host without its zero
    std::string badLength = Record("s", "GET /b", file, 10, -5);
    std::string badCount = Record("s", "GET /c", file, -7, 0);
    std::string badDate = good;
    badDate[cacheindex::kValidated + 2] = 13; // month 13
    // Four whole records are bad: no zero after the host, a negative stored length, a negative
    // expected length and an impossible month. The last 300 bytes are less than a record; they are
    // ignored and not counted as dropped.
    WriteIndexAndReload(good + noNul + badLength + badCount + badDate + good.substr(0, 300));
    EXPECT_EQ(m_cache->Entries().size(), 1u);
    EXPECT_EQ(m_cache->DroppedAtLoad(), 4);
}

TEST_F(CacheIndexFileTest, ParserSurvivesEveryTruncationAndRandomBytes)
{
    std::string data = Record("s", "GET /a", m_dir + "/Ia") + Record("t", "GET /b", m_dir + "/Ib");
    for (size_t n = 0; n <= data.size(); ++n) {
        auto recs = ParseCacheIndex(std::string_view(data).substr(0, n));
        // Only whole records count: 1159 bytes give one, 1160 give two.
        EXPECT_EQ(recs.size(), n / kCacheRecordSize);
    }
    // The fixed seed makes each run use the same bytes, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::string junk(rng() % 3000, '\0');
        for (char& c : junk)
            c = char(rng());
        if (round % 2) // keep the zeros where the fields end, so some records pass
            for (size_t off = 0; off + kCacheRecordSize <= junk.size(); off += kCacheRecordSize)
                junk[off + 60] = junk[off + 261] = junk[off + 521] = 0;
        int dropped = 0;
        auto recs = ParseCacheIndex(junk, &dropped);
        // Each whole record is either returned or counted as dropped; none may vanish silently.
        EXPECT_EQ(recs.size() + size_t(dropped), junk.size() / kCacheRecordSize);
        for (const auto& r : recs) {
            // Later code reads these fields as C strings, so a record that gets through must have
            // its zero inside the field.
            EXPECT_LT(strnlen(r.host, kCacheHostSize), kCacheHostSize);
            EXPECT_GE(r.storedLength, 0);
        }
    }
}

TEST(CacheFactory, EngineDocumentCreatesAndSavesTheCache)
{
    char tmpl[] = "/tmp/vs-cachedoc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string home = tmpl;
    {
        ManualClock clock;
        clock.SetWall(std::chrono::system_clock::from_time_t(kStart));
        Reactor reactor(clock);
        RegistryStore registry(home + "/registry.reg");
        EngineDoc doc(reactor, registry, home);
        // The factory is set before the engine starts, so that the cache exists once StartEngine
        // returns.
        doc.SetCacheFactory(CreatePageCache);
        doc.StartEngine();
        doc.Config().cacheFlags |= kCacheUse;
        PageCache* cache = PageCache::Of(doc);
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache->IndexPath(), home + "/cache/database.db");
        std::string req = Request("/doc");
        CacheDecision d = cache->HandleRequest(req, "server1", 80);
        {
            // The transfer refers to the cache, so it has to end in this block, before Shutdown
            // does away with the cache.
            CacheTransfer t(*cache);
            t.QueueRequest(std::move(d.ticket));
            t.OnServerBlock(Response("doc page"));
        }
        doc.Shutdown();
        EXPECT_EQ(PageCache::Of(doc), nullptr);
    }
    std::string data;
    EXPECT_TRUE(ReadWholeFile(home + "/cache/database.db", &data));
    // The index was not saved by hand here, so this one record shows that shutting down wrote it.
    EXPECT_EQ(data.size(), kCacheRecordSize);
    fs::remove_all(home);
}

// Regression: a saver thread the system would not start threw out of
// std::thread's constructor and ended the program; the image is now written
// at once instead, and a later save gets its thread.
TEST_F(CacheTest, IndexIsSavedEvenWhenTheSaverThreadIsRefused)
{
    Fetch(Request("/a"), Response("page a"));
    // Only the next thread start fails, so the second save below gets its thread again.
    FailThreadStartsForTest(1);
    testing::internal::CaptureStderr();
    m_cache->SaveIndex(false);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot start the cache saver thread"), std::string::npos);
    std::string data;
    // There is no WaitForSaves before this read: with the thread refused, SaveIndex must have
    // written the file itself before returning.
    ASSERT_TRUE(ReadWholeFile(m_dir + "/database.db", &data));
    EXPECT_EQ(data.size(), kCacheRecordSize);

    Fetch(Request("/b"), Response("page b"));
    m_cache->SaveIndex(false);
    m_cache->WaitForSaves();
    ASSERT_TRUE(ReadWholeFile(m_dir + "/database.db", &data));
    EXPECT_EQ(data.size(), 2 * kCacheRecordSize);
}


} // namespace
} // namespace vs
