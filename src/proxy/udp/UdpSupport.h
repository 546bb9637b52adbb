#pragma once
// What the UDP relays share without sharing state: the admission of a
// client datagram, the forwarding match, the DNS server setting's forms, and
// a cache of target names each relay keeps for itself.
//
// Thread: the engine thread.
#include "engine/ClientRights.h"
#include "engine/Configuration.h"
#include "platform/Clock.h"
#include "platform/net/NetAddress.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vs {

class EngineDoc;
class AsyncSocket;

// Inside the configured intranet range of the client's family.
bool UdpInIntranet(const Configuration& config, const NetAddress& client);

// The admission every relayed client datagram of a record passes (UDP and
// TCP alike): identified by its address or as everyone else, the record's
// protocol bit allowed, the connection up or brought up. matched: the
// address whose entry admitted it (0.0.0.0 for everyone else's).
bool AdmitUdpClient(EngineDoc& doc, const NetAddress& client, uint16_t type, ClientRights& rights,
                    NetAddress* matched = nullptr);

// Client datagrams are admitted through the access tree: while a question
// about it is on screen they wait in the socket, in order. True when it is
// held: reading stops until it is free again (wait keeps the promise).
bool WaitForAccessTree(EngineDoc& doc, AsyncSocket& socket, std::shared_ptr<void>& wait);

// The UDP forwarding record for a client of listenPort arriving at local.
bool FindUdpForwarding(const Configuration& config, const NetAddress& client, const NetAddress& local,
                       uint32_t listenPort, ForwardingRecord* out);

// A server setting: "host", "host:port", "a.b.c.d:port", an IPv6 address
// ("2001:db8::53") or one in brackets with a port ("[2001:db8::53]:5353").
// port keeps its value when the text names none. False for a text that
// looks like one of these but is broken ("[::1", "host:0").
bool SplitServerSetting(std::string text, std::string& host, int& port);

// Target names of one relay, resolved once off the engine thread and kept a
// while. Numeric hosts (either family, IPv6 also in brackets) need no lookup.
// A name with an IPv4 address gets it, as names always have; one with only
// IPv6 addresses gets the first of them.
class UdpTargetNames {
public:
    enum class Lookup { Known, Pending, Failed };
    using Done = std::function<void(bool ok, const NetAddress& addr)>;
    explicit UdpTargetNames(EngineDoc& doc);
    ~UdpTargetNames();
    UdpTargetNames(const UdpTargetNames&) = delete;
    UdpTargetNames& operator=(const UdpTargetNames&) = delete;

    // Known: the address is in addr. Failed: the name did not resolve a
    // moment ago. Pending: done runs on the engine thread when the answer
    // comes (never after this object is gone).
    Lookup Find(const std::string& host, NetAddress* addr, Done done);
    // A numeric host's address, without any lookup.
    static std::optional<NetAddress> Numeric(const std::string& host);

private:
    struct Entry {
        bool resolving = false;
        bool ok = false;
        NetAddress addr;
        SteadyTime until{};
        std::vector<Done> waiters;
    };
    EngineDoc& m_doc;
    std::unordered_map<std::string, Entry> m_hosts;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace vs
