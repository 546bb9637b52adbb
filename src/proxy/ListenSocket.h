#pragma once
// Listening sockets of the protocol table. A TCP listener accepts LAN
// clients, identifies and admits them, and hands each admitted connection to
// a new client session or, for the mail ports of local-mail users, to the
// system's own POP3 or SMTP server. With the reversed type 0x200 the same
// class serves as an FTP data-connection listener relaying to a fixed target.
//
// Thread: the engine thread; owned by the ProxyEngine slot (or an FTP session).
#include "engine/Configuration.h"
#include "platform/net/AsyncSocket.h"
#include "platform/net/NetAddress.h"
#include "usage/UsageTable.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vs {

class ClientRights;
class EngineDoc;
class ProxyEngine;

class ListenSocket : public AsyncSocket {
public:
    // protocolIndex 255: an FTP data listener. type: the record's type without 0x8000.
    ListenSocket(ProxyEngine& engine, int protocolIndex, uint16_t type);
    ~ListenSocket() override;

    // A port of the protocol table: both families, on port.
    bool Open(uint16_t port);
    // The client sends before the server may (HTTP, SOCKS, the plain relays,
    // without a fixed server): its connections are accepted once its first
    // bytes are in (a second at most).
    static bool ClientSpeaksFirst(const ProtocolRecord& rec, const ForwardingRecord* forwarding);

    int ProtocolIndex() const { return m_protocolIndex; }
    uint16_t Type() const { return m_type; }
    bool IsReversed() const { return (m_type & kProtoReversed) != 0; }

    // For reversed listeners: where accepted connections are relayed.
    std::string fixedTargetHost;
    int fixedTargetPort = 0;
    // For reversed listeners: the one peer address they accept (an FTP data
    // listener's server or client); others are closed at once. None: any.
    std::optional<NetAddress> acceptOnlyFrom;
    // Reversed: the data connections count under the control session's
    // usage slot; usageFromServer when the accepted end is the server.
    uint32_t usageKey = UsageMeter::kNoKey;
    bool usageFromServer = false;

protected:
    void OnAccept(int err) override;

private:
    // One incoming connection; false when nothing was waiting.
    bool AcceptOne();
    // The access tree's answer for a client address (0: no item).
    int LookupClient(const NetAddress& addr, ClientRights& rights);
    void PauseAccepting();
    // True while admissions wait for the access tree; accepting resumes by itself.
    bool WaitForAccessTree();
    // The port listened on, asked once.
    uint16_t OwnPort();
    bool ForwardingNamesLocalAddress(uint32_t listenPort) const;
    uint16_t m_ownPort = 0;
    bool m_clientSpeaksFirst = false;
    uint64_t m_pauseTimer = 0;
    std::shared_ptr<void> m_treeWait;

    ProxyEngine& m_engine;
    EngineDoc& m_doc;
    Configuration& m_config;
    int m_protocolIndex;
    uint16_t m_type;
};

} // namespace vs
