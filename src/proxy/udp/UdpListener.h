#pragma once
// The datagram socket every UDP relay is made of: a listening port that
// serves both families, or an upstream socket on a random port. Datagrams
// are received and sent by NetEndpoint, in batches of one system call.
//
// A listening port bound to every address remembers, per datagram, the
// address it was sent to, and its replies leave from that address: a client
// that asked one of several addresses of this machine (an IPv6 host has
// several, and a LAN card may carry aliases) takes answers only from the
// address it asked.
//
// Thread: the engine thread. The owner's handler runs when the socket is
// readable; the owner reads with a DatagramBatch.
#include "platform/net/AsyncSocket.h"
#include "platform/net/NetAddress.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace vs {

class UdpListener : public AsyncSocket {
public:
    using Handler = std::function<void(UdpListener&)>;
    UdpListener(Reactor& reactor, Handler onReadable);

    // A listening port: one AF_INET6 socket for both families bound to "::"
    // (AF_INET where the kernel has no IPv6). Port 0 binds a free port now,
    // so it can be announced before any datagram has passed.
    bool OpenListening(uint16_t port);
    // An upstream socket on a random free port, bound at once: family
    // AF_INET or AF_INET6, or AF_UNSPEC for one that reaches both (its
    // target is not known yet).
    bool OpenUpstream(int family);
    uint16_t LocalPort() const;
    // Where datagrams to this socket arrive, for the forwarding match.
    NetAddress LocalAddress() const;

    // Sends one datagram; from (a listening port's receiving address) picks
    // the source, nullopt leaves it to the kernel.
    int SendDatagram(std::string_view data, const NetEndpoint& to, const std::optional<NetAddress>& from = {});
    // Whether datagrams carry their arrival address (a listening port).
    bool KnowsArrival() const { return m_pktinfo; }

protected:
    void OnReceive(int err) override;

private:
    Handler m_onReadable;
    bool m_pktinfo = false;
};

// The largest a UDP datagram can be: datagrams are read whole.
constexpr int kMaxDatagram = 65535;

// Datagrams read with one system call: a busy relay otherwise spends a call
// per datagram and one more to learn that nothing is left.
class DatagramBatch {
public:
    static constexpr int kSlots = 16;
    DatagramBatch();
    // How many were read (0 when none was waiting, or on an error).
    int Receive(UdpListener& s);
    std::string_view Data(int i) const;
    // The sender; an IPv4 sender of an IPv6 socket comes out as IPv4.
    const NetEndpoint& From(int i) const { return m_fromEp[size_t(i)]; }
    // The address it was sent to, when the socket reports it.
    const std::optional<NetAddress>& To(int i) const { return m_toAddr[size_t(i)]; }

private:
    std::vector<char> m_buf;
    mmsghdr m_msgs[kSlots];
    iovec m_iov[kSlots];
    sockaddr_storage m_from[kSlots];
    // Room for both IP_PKTINFO and IPV6_PKTINFO (an IPv4 datagram on an IPv6 socket brings both).
    alignas(cmsghdr) char m_control[kSlots][128];
    NetEndpoint m_fromEp[kSlots];
    std::optional<NetAddress> m_toAddr[kSlots];
};

// One per engine thread; the handlers that use it never nest.
DatagramBatch& EngineDatagramBatch();

// Datagrams to send, gathered while received ones are handled and then sent
// with one system call per socket: by the owner at the end of the loop
// iteration, or at once when no batch is open. The bytes are kept in one
// reused buffer, so a relayed datagram costs no allocation here.
class SendBatch {
public:
    void Begin() { m_active = true; }
    // data with its first two bytes (the DNS message ID) replaced by id.
    void Send(UdpListener& s, std::string_view data, uint16_t id, const NetEndpoint& to,
              const std::optional<NetAddress>& from = {});
    void Flush();

private:
    static constexpr size_t kKeepBytes = size_t(1) << 20;
    struct Item {
        int fd;
        int family;
        NetEndpoint to;
        std::optional<NetAddress> from;
        size_t offset;
        size_t size;
    };
    std::vector<Item> m_items;
    std::vector<char> m_bytes;
    std::vector<bool> m_sent;
    bool m_active = false;
};

} // namespace vs
