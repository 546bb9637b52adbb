/*
 * Decides whether a client datagram may pass, splits DNS server settings, and caches resolved
 * target names for the UDP relays. Admission goes from the client's entry to its protocol bits and
 * ends with the provider connection. While the access tree is held, the socket's read events are
 * switched off and come back from a callback. UdpTargetNames answers from its cache when it can
 * and otherwise queues the caller's callback on one shared lookup for that host.
 */
#include "proxy/udp/UdpSupport.h"

#include "engine/EngineDoc.h"
#include "platform/net/AsyncSocket.h"
#include "platform/net/Resolver.h"

namespace vs {

namespace {
// A resolved name is kept 300000 ms, five minutes; a failure only 5000 ms, so a name that starts
// to resolve is picked up soon.
constexpr Millis kHostKeep{300000};
constexpr Millis kHostFailKeep{5000};
} // namespace

bool UdpInIntranet(const Configuration& config, const NetAddress& client)
{
    return InIntranet(config, client);
}

bool AdmitUdpClient(EngineDoc& doc, const NetAddress& client, uint16_t type, ClientRights& rights,
                    NetAddress* matched)
{
    const bool inIntranet = UdpInIntranet(doc.Config(), client);
    int found = doc.FindClient(client, rights);
    if (matched)
        *matched = client;
    if (found <= 0) {
        if (inIntranet)
            return false;
        found = doc.FindClientByAddress(0, rights); // the entry for everyone else, 0.0.0.0
        if (found <= 0)
            return false;
        if (matched)
            *matched = NetAddress::FromV4(0);
    }
    if ((rights.AllowedMask() & (type & kProtoAll)) == 0)
        return false;
    return doc.ConnectProvider(false, false);
}

bool WaitForAccessTree(EngineDoc& doc, AsyncSocket& socket, std::shared_ptr<void>& wait)
{
    if (!doc.AccessTreeHeld())
        return false;
    socket.AsyncSelect(socket.SelectedEvents() & ~AsyncSocket::FD_READ);
    // The callback holds references to socket and wait, so both must outlive the wait.
    wait = doc.WhenAccessTreeFree([&socket, &wait] {
        wait.reset();
        if (socket.IsOpen())
            socket.AsyncSelect(socket.SelectedEvents() | AsyncSocket::FD_READ);
    });
    return true;
}

bool FindUdpForwarding(const Configuration& config, const NetAddress& client, const NetAddress& local,
                       uint32_t listenPort, ForwardingRecord* out)
{
    // A socket bound to every address ("::" or 0.0.0.0) matches records for any.
    return FindForwarding(client, local, kProtoUdp, uint8_t(UdpInIntranet(config, client) ? 1 : 0), listenPort,
                          config.forwarding, out);
}

bool SplitServerSetting(std::string text, std::string& host, int& port)
{
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        std::string inner = text.substr(1, close - 1);
        if (!NetAddress::Parse(inner) || NetAddress::Parse(inner)->IsV4())
            return false;
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            uint16_t p = 0;
            // SplitServerPort gets a dummy host: for "[2001:db8::53]:5353" rest is ":5353", and
            // probe "x:5353" must come back as "x" with p 5353.
            std::string probe = "x" + rest;
            if (rest[0] != ':' || !SplitServerPort(probe, p) || probe != "x")
                return false;
            port = p;
        }
        host = inner;
        return true;
    }
    if (std::optional<NetAddress> a = NetAddress::Parse(text); a && !a->IsV4()) {
        host = text; // a bare IPv6 address: its colons are not a port
        return true;
    }
    uint16_t p = 0;
    if (text.find(':') != std::string::npos) {
        if (!SplitServerPort(text, p))
            return false;
        port = p;
    }
    host = text;
    return true;
}

UdpTargetNames::UdpTargetNames(EngineDoc& doc)
    : m_doc(doc)
{
}

UdpTargetNames::~UdpTargetNames()
{
    *m_alive = false;
}

std::optional<NetAddress> UdpTargetNames::Numeric(const std::string& host)
{
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return NetAddress::Parse(std::string_view(host).substr(1, host.size() - 2));
    return NetAddress::Parse(host);
}

UdpTargetNames::Lookup UdpTargetNames::Find(const std::string& host, NetAddress* addr, Done done)
{
    if (std::optional<NetAddress> a = Numeric(host)) {
        *addr = *a;
        return Lookup::Known;
    }
    const SteadyTime now = m_doc.GetClock().Now();
    Entry& e = m_hosts[host];
    if (!e.resolving && now < e.until) {
        *addr = e.addr;
        return e.ok ? Lookup::Known : Lookup::Failed;
    }
    // Queued before the resolving test, so callers who arrive during a lookup share its answer and
    // start no second one.
    e.waiters.push_back(std::move(done));
    if (e.resolving)
        return Lookup::Pending;
    e.resolving = true;
    // The destructor sets the flag to false and the weak pointer expires with it, so a late answer
    // returns before it touches a member.
    std::weak_ptr<bool> alive = m_alive;
    Resolver::ResolveAll(m_doc.GetReactor(), host, [this, alive, host](int err, std::vector<NetAddress> all) {
        auto live = alive.lock();
        if (!live || !*live)
            return;
        Entry& entry = m_hosts[host];
        entry.resolving = false;
        entry.ok = err == 0 && !all.empty();
        if (entry.ok) {
            entry.addr = all.front();
            for (const NetAddress& a : all)
                if (a.IsV4()) {
                    entry.addr = a;
                    break;
                }
        }
        entry.until = m_doc.GetClock().Now() + (entry.ok ? kHostKeep : kHostFailKeep);
        // The waiters leave the entry before they run, so one that calls Find again cannot alter
        // the list being walked.
        std::vector<Done> waiters;
        waiters.swap(entry.waiters);
        const NetAddress a = entry.addr;
        const bool ok = entry.ok;
        for (auto& w : waiters)
            w(ok, a);
    });
    return Lookup::Pending;
}

} // namespace vs
