#pragma once
// Asynchronous TCP/UDP socket over the Reactor, the base of the engine's
// listeners, client sessions, server connections and UDP relays.
//
// Notifications (virtual On* below) run on the reactor thread:
// - OnAccept: a listening socket has a connection to accept.
// - OnConnect(err): a Connect finished; err 0 or a SocketError. A successful
//   connect is followed by OnSend when FD_WRITE is selected.
// - OnReceive: data (or a datagram) can be read. Level-triggered: a handler that
//   does not read must drop FD_READ with AsyncSelect, or it is called again.
//   A read inside it may still find nothing (would block): the end of the
//   stream is never reported here, only through OnClose.
// - OnSend: sending is possible again after a Send that would have blocked
//   (and once after connect or accept), and for as long as SetWriteInterest
//   keeps asking for it.
// - OnClose(err): the peer closed (err 0) or the connection failed; delivered
//   once, after all data that arrived before it could be read.
// A socket may be deleted from inside its own notification only through the
// reactor's QueueAfter; the object must outlive the notification that runs.
#include "platform/Reactor.h"
#include "platform/net/NetAddress.h"
#include "platform/net/SocketError.h"

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vs {

class Connector;

class AsyncSocket {
public:
    enum class Kind : uint8_t { Stream, Datagram };
    enum : long {
        FD_READ = 0x01,
        FD_WRITE = 0x02,
        FD_OOB = 0x04,
        FD_ACCEPT = 0x08,
        FD_CONNECT = 0x10,
        FD_CLOSE = 0x20,
        FD_ALL = 0x3f,
    };
    enum { kShutReceive = 0, kShutSend = 1, kShutBoth = 2 };

    explicit AsyncSocket(Reactor& reactor);
    virtual ~AsyncSocket();
    AsyncSocket(const AsyncSocket&) = delete;
    AsyncSocket& operator=(const AsyncSocket&) = delete;

    // Creates the socket and binds it to port (0: any) on address ("" or
    // "0.0.0.0": every local address).
    bool Create(uint16_t port = 0, Kind kind = Kind::Stream, long events = FD_ALL, const std::string& address = "");
    // For listeners and UDP ports that serve both families: "", "0.0.0.0"
    // or "::" bind one AF_INET6 socket to "::" with IPV6_V6ONLY off, or an
    // AF_INET one where the kernel has no IPv6; an IPv4 address binds
    // AF_INET as Create does, an IPv6 address AF_INET6. IPv4 peers of an
    // IPv6 socket are reported as IPv4 everywhere (a.b.c.d, not ::ffff:).
    // A stream socket to connect to host: of the family of an address
    // literal, else IPv4 (a name whose addresses are IPv6 replaces it then).
    bool CreateStreamFor(const std::string& host, long events = FD_ALL);
    bool CreateBothFamilies(uint16_t port, Kind kind = Kind::Stream, long events = FD_ALL,
                            const std::string& address = "");
    // AF_INET or AF_INET6; 0 when not open.
    int Family() const;
    bool Listen(int backlog = 64);
    // Accepts into a socket that has not been created; it gets this socket's events.
    bool Accept(AsyncSocket& into);
    // Numeric host (IPv4, IPv6, ::ffff:a.b.c.d): connects at once. A name is
    // looked up on a resolver thread first, for at most kLookupTimeout (then
    // OnConnect gets kSockTimedOut), for every address of both families. One
    // address is one plain connect; several are raced by a Connector (IPv6
    // first, the next one kAttemptDelay later), the winner's socket replacing
    // this one. The socket is switched to the family of the address used, with
    // TCP_NODELAY, SO_KEEPALIVE and SO_LINGER carried over; a local binding
    // is not. Returns true when already connected; false with kSockWouldBlock
    // when the result comes through OnConnect; false with another error when
    // it failed now. When CheckConnect refused every address, the error is
    // its refusal; otherwise that of the last address tried.
    bool Connect(const std::string& host, uint16_t port);
    static constexpr Millis kLookupTimeout{30000};
    bool ConnectAddress(uint32_t addr, uint16_t port);
    bool ConnectAddress(const NetAddress& addr, uint16_t port);
    // Connect's part after the lookup, for a list of addresses in hand.
    bool ConnectAddresses(std::vector<NetAddress> addrs, uint16_t port);
    // On: Connect and ConnectAddresses use IPv4 addresses only, as for a
    // peer whose protocol handling cannot yet name an IPv6 end; a name or
    // literal with none fails with kSockHostNotFound.
    void ConnectIPv4Only(bool on) { m_ipv4Only = on; }

    int Send(const void* data, int len);
    // What is sent from now on ends the stream: it waits in the kernel for
    // the FIN that the close or a shutdown right after adds to its last
    // segment (one packet less per connection). Only for a caller whose close
    // follows within the same loop iteration.
    void HoldForEnd() { m_holdForEnd = true; }
    // On: a connect under way when connect() returns is not watched at once.
    // At the end of the loop iteration the first send (SendOnConnect's, or an
    // empty one) asks whether it is already made, as a connection to this
    // machine is: then OnConnect comes without a wait for writability, and
    // the socket joins the reactor once, with its interest as it then is.
    void ProbeConnects(bool on) { m_probeConnect = on; }
    int Receive(void* data, int len);
    // Moves up to max bytes from the socket into a pipe without copying them;
    // counts as a read as Receive does. -1 with errno (EAGAIN: nothing waits).
    long ReceiveToPipe(int pipeFd, size_t max);
    int SendTo(const void* data, int len, uint16_t port, const std::string& host);
    int SendToAddress(const void* data, int len, uint32_t addr, uint16_t port);
    // On an IPv6 socket a sender the u32 form cannot hold (a real IPv6
    // address) is dropped: the datagram is read and kSockWouldBlock returned.
    int ReceiveFrom(void* data, int len, uint32_t* addr, uint16_t* port);
    int SendToEndpoint(const void* data, int len, const NetEndpoint& to);
    int ReceiveFromEndpoint(void* data, int len, NetEndpoint* from);

    bool ShutDown(int how = kShutSend);
    void Close();
    // Another descriptor of this socket stays open after Close (a dup): the
    // close then leaves epoll explicitly, since epoll drops an entry only
    // when every copy is closed.
    void DescriptorShared() { m_shared = true; }
    bool AsyncSelect(long events);
    long SelectedEvents() const { return m_events; }
    // Write interest owned by the caller: on, OnSend comes whenever the socket
    // can take more (FD_WRITE selected); off, none comes. An output queue
    // keeps it on while bytes remain after a short or refused send.
    void SetWriteInterest(bool on);
    bool WriteInterest() const { return m_wantWrite; }

    bool PendingBytes(unsigned long* bytes) const;
    // The u32 forms fail for an end with a real IPv6 address.
    bool GetPeerName(uint32_t* addr, uint16_t* port) const;
    bool GetSockName(uint32_t* addr, uint16_t* port) const;
    std::optional<NetEndpoint> PeerEndpoint() const;
    std::optional<NetEndpoint> LocalEndpoint() const;
    bool SetLinger(bool on, int seconds);
    bool SetReuseAddress(bool on);
    bool SetNoDelay(bool on);

    // Leaves the reactor and returns the descriptor in blocking mode, for a
    // hand-over to a thread that owns it from then on. -1 when not open.
    int DetachBlocking();
    // Takes over an open descriptor (made non-blocking) with the given events.
    bool Attach(int fd, long events = FD_ALL);
    // Takes over a connected stream socket accepted non-blocking, without
    // the first writability report (fewer system calls per connection).
    // registerLater: it joins the reactor only at RegisterHeld, so a first
    // read made at once (the client's bytes are there already) and the
    // interest changes it causes cost no epoll call of their own.
    bool AttachAccepted(int fd, long events, bool registerLater = false);
    // Ends the hold of AttachAccepted: the socket joins the reactor with the
    // interest it has now.
    void RegisterHeld();

    int Fd() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    bool IsConnecting() const { return m_connecting; }
    // A Connect is still waiting for its name lookup.
    bool IsResolving() const { return m_resolving; }
    int GetLastError() const { return m_lastError; }
    Reactor& GetReactor() const { return m_reactor; }

    // Bytes this socket has read and sent, whatever the path (copied,
    // spliced, sent from a file): the usage counts come from here, so no
    // path needs a call of its own per block.
    uint64_t BytesRead() const { return m_bytesRead; }
    uint64_t BytesSent() const { return m_bytesSent; }
    // For sends made on the descriptor directly (splice out of a pipe, sendfile).
    void CountSent(uint64_t n) { m_bytesSent += n; }

protected:
    virtual void OnAccept(int /*err*/) {}
    virtual void OnConnect(int /*err*/) {}
    virtual void OnReceive(int /*err*/) {}
    virtual void OnSend(int /*err*/) {}
    virtual void OnClose(int /*err*/) {}
    // Asked with the address a connect is about to use, after any lookup:
    // a socket error refuses it (the connect fails with it), 0 lets it go.
    virtual int CheckConnect(const sockaddr* /*to*/, socklen_t /*len*/) { return 0; }
    // With ProbeConnects: sends what is queued for the peer through Send
    // while the connect may still be under way (Send would block then).
    virtual void SendOnConnect() {}

private:
    void UpdateInterest();
    void OnEvents(uint32_t events);
    void FinishConnect(uint32_t e);
    void LookupDone(int err, std::vector<NetAddress> addrs, uint16_t port);
    // Replaces the unconnected socket by one of family, keeping its options.
    bool UseFamily(int family);
    void CarryOptions(int to) const;
    // fd takes the socket's place (family 0: asked when needed), with its options.
    void ReplaceDescriptor(int fd, int family);
    void ConnectorDone(int fd, int err);
    // A Connector races the addresses: this socket waits outside the reactor.
    bool Racing() const;
    // The end of a connect: state, OnConnect and the first OnSend.
    void ReportConnected(int err);
    // Readable after the peer's shutdown; false when the handler read nothing.
    bool TakeRestAndEnd();
    void CancelLookupTimer();
    bool StartConnect(const NetAddress& addr, uint16_t port);
    void ProbeConnect();
    int Fail(int err);
    // The sender is empty when the socket gives none (a stream socket).
    int ReceiveFromAny(void* data, int len, std::optional<NetEndpoint>* from);
    bool CreateOn(int family, const NetAddress& bindTo, uint16_t port, Kind kind, long events);

    Reactor& m_reactor;
    int m_fd = -1;
    mutable int m_family = 0; // 0: not known yet (attached), asked when needed
    Kind m_kind = Kind::Stream;
    // Small fields side by side: every connection has two of these objects.
    bool m_endRead = false; // a Receive returned the end of the stream
    uint32_t m_reads = 0; // Receive calls, to tell whether a handler read
    long m_events = 0;
    bool m_listening = false;
    bool m_connecting = false;
    bool m_connected = false;
    bool m_resolving = false;
    bool m_wantWrite = false;
    bool m_closeDelivered = false;
    bool m_registered = false;
    bool m_holdRegistration = false;
    bool m_shared = false;
    bool m_ipv4Only = false;
    bool m_holdForEnd = false;
    bool m_probeConnect = false;
    bool m_noDelay = false; // set through SetNoDelay: carried to a socket of another family
    int16_t m_lingerSeconds = -1; // set through SetLinger (-1: off), carried likewise
    int m_lastError = 0;
    uint32_t m_resolveSeq = 0; // the lookup whose answer Connect waits for
    uint64_t m_bytesRead = 0;
    uint64_t m_bytesSent = 0;
    Reactor::TimerId m_lookupTimer = 0;
    std::unique_ptr<Connector> m_connector; // made on the first name with several addresses
    std::shared_ptr<bool> m_alive;
};

} // namespace vs
