/*
 * Keeps outstanding DNS queries in a map by upstream ID, beside a list of the same IDs in order of
 * arrival. Add and Remove change both together, and the other methods rely on finding every listed
 * ID in the map. The list's front serves both eviction and expiry.
 */
#include "proxy/udp/DnsQueryTable.h"

#include "dns/DnsMessage.h"

#include <stdlib.h>
#include <sys/random.h>

#include <cstring>

namespace vs {

uint16_t RandomId16()
{
    // The system's generator, read a buffer at a time: one call per query
    // would cost a system call on every relayed datagram.
    thread_local unsigned char buf[1024];
    // Starting at the buffer's end makes a thread's first call fill it.
    thread_local size_t used = sizeof buf;
    if (used + 2 > sizeof buf) {
        ssize_t n = getrandom(buf, sizeof buf, 0);
        if (n != ssize_t(sizeof buf))
            arc4random_buf(buf, sizeof buf);
        used = 0;
    }
    uint16_t v;
    std::memcpy(&v, buf + used, 2);
    used += 2;
    return v;
}

uint16_t DnsQueryTable::FreshId() const
{
    for (;;) {
        uint16_t id = RandomId16();
        if (!m_byId.count(id))
            return id;
    }
}

DnsQuery DnsQueryTable::Remove(std::unordered_map<uint16_t, Slot>::iterator it)
{
    DnsQuery q = std::move(it->second.query);
    // The list node goes first, while the slot holding its iterator still exists.
    m_order.erase(it->second.order);
    m_byId.erase(it);
    return q;
}

std::optional<DnsQuery> DnsQueryTable::Add(DnsQuery q, SteadyTime now)
{
    std::optional<DnsQuery> dropped;
    // A table without room hands the query straight back as the dropped one.
    if (m_capacity == 0)
        return q;
    if (m_byId.size() >= m_capacity)
        dropped = Remove(m_byId.find(m_order.front()));
    auto old = m_byId.find(q.upstreamId);
    if (old != m_byId.end())
        Remove(old); // callers take FreshId; never two entries for one ID
    q.expires = now + kLifetime;
    // The ID is read before q is moved into the slot.
    uint16_t id = q.upstreamId;
    m_order.push_back(id);
    m_byId.emplace(id, Slot{std::move(q), std::prev(m_order.end())});
    return dropped;
}

std::optional<DnsQuery> DnsQueryTable::TakeReply(std::string_view reply, const void* socket, const NetEndpoint& from)
{
    auto it = m_byId.find(dns::MessageId(reply));
    if (it == m_byId.end())
        return std::nullopt;
    const DnsQuery& q = it->second.query;
    if (q.waiting || q.socket != socket || q.server != from ||
        !dns::QuestionMatches(reply, q.questionKey))
        return std::nullopt;
    return Remove(it);
}

std::vector<DnsQuery> DnsQueryTable::Expire(SteadyTime now)
{
    std::vector<DnsQuery> out;
    while (!m_order.empty()) {
        auto it = m_byId.find(m_order.front());
        // Entries lie in order of expiry, so the first one still alive ends the search.
        if (it->second.query.expires > now)
            break;
        out.push_back(Remove(it));
    }
    return out;
}

std::vector<DnsQuery> DnsQueryTable::TakeWaiting(const std::string& host)
{
    std::vector<DnsQuery> out;
    for (auto oit = m_order.begin(); oit != m_order.end();) {
        auto it = m_byId.find(*oit);
        // The iterator moves on first, because Remove erases the node it stood on.
        ++oit;
        if (it->second.query.waiting && it->second.query.serverHost == host)
            out.push_back(Remove(it));
    }
    return out;
}

void DnsQueryTable::ForgetSocket(const void* socket)
{
    for (auto oit = m_order.begin(); oit != m_order.end();) {
        auto it = m_byId.find(*oit);
        // Stepping on before Remove keeps the iterator valid here too.
        ++oit;
        if (it->second.query.socket == socket)
            Remove(it);
    }
}

} // namespace vs
