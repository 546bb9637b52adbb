#pragma once
// Per-client state of a forwarded UDP port: one entry per client address and
// port (either family), touched by every datagram, dropped after an idle
// time. Bounded: a new client beyond the capacity evicts the one idle longest.
//
// Pure bookkeeping, time passed in. Engine thread only.
#include "platform/Clock.h"
#include "platform/net/NetAddress.h"

#include <cstdint>
#include <cstring>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vs {

template <typename T>
class UdpClientMap {
public:
    explicit UdpClientMap(size_t capacity) : m_capacity(capacity) {}

    // The client's entry, marked used now; null when it has none.
    T* Find(const NetEndpoint& client, SteadyTime now)
    {
        auto it = m_index.find(client);
        if (it == m_index.end())
            return nullptr;
        it->second->lastUsed = now;
        m_entries.splice(m_entries.end(), m_entries, it->second); // most recent last
        return &it->second->value;
    }

    // Adds the client's entry; an entry evicted to make room is returned.
    std::optional<T> Add(const NetEndpoint& client, T value, SteadyTime now, T** added)
    {
        std::optional<T> evicted;
        if (m_index.size() >= m_capacity && !m_entries.empty()) {
            evicted = std::move(m_entries.front().value);
            m_index.erase(m_entries.front().key);
            m_entries.pop_front();
        }
        m_entries.push_back(Entry{client, now, std::move(value)});
        m_index[client] = std::prev(m_entries.end());
        if (added)
            *added = &m_entries.back().value;
        return evicted;
    }

    // Removes and returns the entries unused for idle or longer.
    std::vector<T> Expire(SteadyTime now, Millis idle)
    {
        std::vector<T> out;
        while (!m_entries.empty() && now - m_entries.front().lastUsed >= idle) {
            out.push_back(std::move(m_entries.front().value));
            m_index.erase(m_entries.front().key);
            m_entries.pop_front();
        }
        return out;
    }

    size_t Size() const { return m_index.size(); }

private:
    struct Hash {
        size_t operator()(const NetEndpoint& e) const
        {
            uint64_t hi, lo;
            std::memcpy(&hi, e.address.Raw().data(), 8);
            std::memcpy(&lo, e.address.Raw().data() + 8, 8);
            uint64_t h = (hi * 0x9E3779B97F4A7C15ull) ^ lo ^ (uint64_t(e.port) << 48);
            return size_t(h ^ (h >> 29));
        }
    };
    struct Entry {
        NetEndpoint key;
        SteadyTime lastUsed;
        T value;
    };
    size_t m_capacity;
    std::list<Entry> m_entries; // least recently used first
    std::unordered_map<NetEndpoint, typename std::list<Entry>::iterator, Hash> m_index;
};

} // namespace vs
