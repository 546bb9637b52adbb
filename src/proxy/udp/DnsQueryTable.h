#pragma once
// Outstanding DNS queries of one UDP listener. Each query sent upstream
// carries a fresh random ID of its own; the reply is matched by that ID, the
// socket it came in on, the server it came from and the question it echoes,
// so every client gets its own answer and a forged reply finds nothing.
// Bounded (the oldest query goes first) and aged: entries expire after
// kLifetime. Queries for a server whose name is still being resolved wait
// here too, with their datagram.
//
// Pure bookkeeping: no sockets, time passed in. Engine thread only.
#include "platform/Clock.h"
#include "platform/net/NetAddress.h"

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vs {

struct DnsQuery {
    uint16_t upstreamId = 0;
    uint16_t clientId = 0;
    std::string questionKey; // dns::Question::key
    std::string questionName; // dotted, for the audit
    NetEndpoint client;
    // Where the client's datagram arrived: its answer leaves from there.
    std::optional<NetAddress> arrival;
    std::string serverHost; // as configured
    NetEndpoint server; // the address is known once the host is resolved
    const void* socket = nullptr; // the upstream socket it was sent from
    // The client's rights, as far as the reply's audit needs them.
    std::string displayName;
    bool audit = false;
    bool show = false;
    uint32_t usageKey = UINT32_MAX; // the answer's bytes count for the client here
    // Waiting for the server's name: the query, ready to send.
    bool waiting = false;
    std::string datagram;
    SteadyTime expires{};
};

class DnsQueryTable {
public:
    static constexpr size_t kDefaultCapacity = 4096;
    static constexpr Millis kLifetime{5000};

    explicit DnsQueryTable(size_t capacity = kDefaultCapacity) : m_capacity(capacity) {}

    // A random ID that no outstanding query uses (the table never holds
    // 65536 entries, so one exists).
    uint16_t FreshId() const;
    // Adds the query (expiring kLifetime after now); when the table is full
    // the oldest entry is dropped and returned.
    std::optional<DnsQuery> Add(DnsQuery q, SteadyTime now);
    // The query a reply answers, taken out of the table; none when the ID,
    // socket, server or question (compared in place) does not match (a match
    // on the ID alone leaves the entry in place for the real reply).
    std::optional<DnsQuery> TakeReply(std::string_view reply, const void* socket, const NetEndpoint& from);
    // Removes and returns the expired entries.
    std::vector<DnsQuery> Expire(SteadyTime now);
    // Removes and returns the queries waiting for host's address.
    std::vector<DnsQuery> TakeWaiting(const std::string& host);
    // Drops every entry sent from socket (it is being closed).
    void ForgetSocket(const void* socket);

    size_t Size() const { return m_byId.size(); }
    bool Contains(uint16_t id) const { return m_byId.count(id) != 0; }

private:
    using Order = std::list<uint16_t>;
    struct Slot {
        DnsQuery query;
        Order::iterator order;
    };
    DnsQuery Remove(std::unordered_map<uint16_t, Slot>::iterator it);

    size_t m_capacity;
    std::unordered_map<uint16_t, Slot> m_byId;
    Order m_order; // oldest first; every entry has the same lifetime
};

// A uniformly random 16-bit value from the system's generator.
uint16_t RandomId16();

} // namespace vs
