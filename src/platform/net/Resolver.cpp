/*
 * Turns host names into addresses, either on the calling thread or on a process-wide pool of
 * lookup threads. The asynchronous calls post numeric text straight back; for a name they queue a
 * job that runs the blocking variant and posts its result to the caller's reactor, so every
 * outcome reaches the callback through a post. The pool's queue and thread list are shared under
 * one mutex. The other functions split a port off a server name, convert IPv4 text, and report the
 * machine's own name and address.
 */
#include "platform/net/Resolver.h"

#include "platform/Reactor.h"
#include "platform/Thread.h"
#include "platform/net/SocketError.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vs {

bool ParseDottedAddress(const std::string& text, uint32_t* addr)
{
    in_addr a{};
    // inet_pton returns 1 only for a complete dotted quad; for other text *addr is left as it was.
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *addr = ntohl(a.s_addr);
    return true;
}

std::string FormatAddress(uint32_t addr)
{
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255);
    return buf;
}

bool SplitServerPort(std::string& host, uint16_t& port)
{
    if (host.size() > 2 && host.front() == '[') {
        // "[2001:db8::1]" or "[2001:db8::1]:2525": the brackets only mark the address.
        size_t close = host.find(']');
        if (close == std::string::npos || !NetAddress::Parse(std::string_view(host).substr(1, close - 1)))
            return false;
        std::string rest = host.substr(close + 1);
        std::string address = host.substr(1, close - 1);
        if (rest.empty()) {
            // False here only means that no port was given: "[2001:db8::1]" still loses its
            // brackets.
            host = address;
            return false;
        }
        // The port rules are reused on a text like "x:2525"; the letter stands in for the name
        // that must precede the colon. Only port is taken from that call.
        std::string withPort = "x" + rest;
        if (rest[0] != ':' || !SplitServerPort(withPort, port))
            return false;
        host = address;
        return true;
    }
    if (std::count(host.begin(), host.end(), ':') > 1)
        return false; // a bare IPv6 address carries no port
    size_t colon = host.rfind(':');
    // Refuses an empty name, an empty port and more than five digits, so value stays at 99999 or
    // less and the range test below can catch 65536.
    if (colon == std::string::npos || colon == 0 || colon + 1 >= host.size() || colon + 6 < host.size())
        return false;
    unsigned long value = 0;
    for (size_t i = colon + 1; i < host.size(); ++i) {
        if (host[i] < '0' || host[i] > '9')
            return false;
        value = value * 10 + unsigned(host[i] - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    // Both outputs change only after every test has passed.
    port = uint16_t(value);
    host.resize(colon);
    return true;
}

namespace {

// The addresses getaddrinfo gives for a name, in its order, each once.
int Lookup(const std::string& host, int family, std::vector<NetAddress>* addrs)
{
    addrs->clear();
    if (host.empty())
        return kSockHostNotFound;
    addrinfo hints{};
    hints.ai_family = family;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc == 0)
        for (addrinfo* i = res; i; i = i->ai_next)
            if (auto ep = NetAddress::FromSockaddr(i->ai_addr, i->ai_addrlen))
                if (std::find(addrs->begin(), addrs->end(), ep->address) == addrs->end())
                    addrs->push_back(ep->address);
    if (res)
        freeaddrinfo(res);
    // A successful call that yields no usable address also counts as not found. Only EAI_AGAIN is
    // reported as worth another try.
    if (addrs->empty())
        return rc == EAI_AGAIN ? kSockTryAgain : kSockHostNotFound;
    return 0;
}

} // namespace

int Resolver::ResolveBlocking(const std::string& host, uint32_t* addr)
{
    if (ParseDottedAddress(host, addr))
        return 0;
    std::vector<NetAddress> found;
    // The lookup asks for AF_INET alone, which makes V4() meaningful below, and its success means
    // the list has a first element.
    if (int err = Lookup(host, AF_INET, &found))
        return err;
    *addr = found.front().V4();
    return 0;
}

int Resolver::ResolveAllBlocking(const std::string& host, std::vector<NetAddress>* addrs)
{
    if (auto a = NetAddress::Parse(host)) {
        *addrs = {*a};
        return 0;
    }
    // No AI_ADDRCONFIG: it hides a name that maps only to ::1 on a host
    // without a global IPv6 address; an unreachable family fails fast.
    return Lookup(host, AF_UNSPEC, addrs);
}

namespace {

// A fixed pool: one slow lookup must not hold up the others.
class ResolverPool {
public:
    // Never destroyed: a lookup still waiting for a slow name server must not
    // hold up the end of the process (joining would wait for it).
    static ResolverPool& Instance()
    {
        static ResolverPool* pool = new ResolverPool;
        return *pool;
    }
    // False, with the job dropped, when not one lookup thread can be started.
    bool Submit(std::function<void()> job)
    {
        // Held while threads start as well: a new worker waits for this mutex until the job is
        // queued or the call gives up.
        std::lock_guard lock(m_mutex);
        // Threads the system refused before are asked for again.
        while (m_threads.size() < 4) {
            std::thread t;
            if (!StartThread(t, "name lookup", [this] { Work(); }))
                break;
            m_threads.push_back(std::move(t));
        }
        // A single thread is enough to drain the queue; with none the job would wait with nobody
        // to run it.
        if (m_threads.empty())
            return false;
        m_jobs.push_back(std::move(job));
        m_cv.notify_one();
        return true;
    }

private:
    ResolverPool() = default;
    void Work()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                // The predicate covers spurious wake-ups and jobs queued before this thread began
                // to wait.
                m_cv.wait(lock, [this] { return !m_jobs.empty(); });
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            // Runs without the lock, so a slow lookup blocks neither Submit nor the other workers.
            job();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
};

} // namespace

void Resolver::Resolve(Reactor& reactor, const std::string& host, Done done)
{
    uint32_t addr;
    if (ParseDottedAddress(host, &addr)) {
        reactor.Post([done = std::move(done), addr] { done(0, addr); });
        return;
    }
    // Shared between the job and the refusal path below: when Submit drops the job, done is still
    // here to be called.
    auto shared = std::make_shared<Done>(std::move(done));
    // The job keeps its own copy of host and a posting target, since it can run after this call
    // has returned.
    bool queued = ResolverPool::Instance().Submit([target = reactor.Target(), host, shared] {
        uint32_t a = 0;
        int err = ResolveBlocking(host, &a);
        target.Post([shared, err, a] { (*shared)(err, a); });
    });
    if (!queued)
        reactor.Post([shared] { (*shared)(kSockTryAgain, 0); });
}

void Resolver::ResolveAll(Reactor& reactor, const std::string& host, DoneAll done)
{
    if (auto a = NetAddress::Parse(host)) {
        reactor.Post([done = std::move(done), a = *a] { done(0, {a}); });
        return;
    }
    auto shared = std::make_shared<DoneAll>(std::move(done));
    bool queued = ResolverPool::Instance().Submit([target = reactor.Target(), host, shared] {
        std::vector<NetAddress> addrs;
        int err = ResolveAllBlocking(host, &addrs);
        // mutable lets the list be moved on to the receiver instead of copied.
        target.Post([shared, err, addrs = std::move(addrs)]() mutable { (*shared)(err, std::move(addrs)); });
    });
    if (!queued)
        reactor.Post([shared] { (*shared)(kSockTryAgain, {}); });
}

std::string LocalHostName()
{
    // The zeroed buffer and the byte held back below keep the name terminated even if it is cut
    // short.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return "localhost";
    return buf;
}

uint32_t LocalFirstAddress()
{
    ifaddrs* list = nullptr;
    uint32_t found = 0x7F000001u;
    if (getifaddrs(&list) != 0)
        return found;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before its family.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        found = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        break;
    }
    freeifaddrs(list);
    return found;
}

} // namespace vs
