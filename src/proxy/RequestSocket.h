#pragma once
// The client side of a session: the client's connection, the pipeline every
// client block passes through (target extraction, audit, forwarding), the
// output queue towards the client and the orderly close.
//
// Thread: the engine thread. Created by the accept handler; deletes itself
// (deferred, through the ProxyEngine) once closed. Holds its server
// connections by pointer; each side clears the other's pointer before it goes.
#include "audit/AuditLog.h"
#include "engine/ClientRights.h"
#include "engine/Configuration.h"
#include "platform/net/AsyncSocket.h"
#include "platform/net/NetAddress.h"
#include "proxy/Channel.h"
#include "usage/UsageTable.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

class EngineDoc;
class ProxyEngine;
class ServerSocket;
class CachedReader;
class ProtocolStep;
class TunnelFilter;
enum class SessionFailure;

// Where the conversation is (the steps set the Telnet ones); Closing and
// Closed are how the close phase shows to the steps.
enum class SessionState : int { Open = 0, TelnetPrompt = 2, TelnetHost = 3, Closing = 4, Closed = 6 };

// How far the session's end has come; each step forward has one place.
enum class SessionPhase : int {
    Open, // both ways flow
    HalfClosed, // the client stopped sending; its answer still flows
    Draining, // closing: what is queued goes to the client, then its end
    Lingering, // closed and sent: the client's late bytes are read and dropped until its FIN
    Closed, // nothing more either way: the descriptor goes after this iteration
};

class RequestSocket : public AsyncSocket {
public:
    RequestSocket(ProxyEngine& engine, int protocolIndex, uint16_t type);
    ~RequestSocket() override;

    // Filled by the accept handler before StartSession. localAddr: the
    // address the client reached, when the handler knows it already.
    void SetEnds(const NetEndpoint& client, uint16_t localPort, std::optional<NetAddress> localAddr = std::nullopt);
    void SetAdmission(const ClientRights& rights, bool inIntranet, const ForwardingRecord* fixedTarget);
    void SetListenerTarget(const std::string& host, int port);
    // Greeting or fixed-target connection.
    void StartSession();
    // The client's first bytes are most likely waiting (an accept the kernel
    // held for them): read as a readiness report would, before the session
    // joins the reactor. A read that would block costs nothing more.
    void ReadArrived();

    void QueueToClient(std::string data);
    // Returns whether the session is closed.
    bool FlushToClient();
    // Returns whether closing began now.
    bool StartClose();
    // Ends the session at once, dropping what is queued.
    void Abort();
    // Disposal: the engine calls it after the iteration in which the session
    // became closed (EnterClosed is the one way there); lingers or deletes.
    void DeleteIfClosed();

    // Idle time-out: the last byte either way, and the limit that applies now.
    void Touch();
    SteadyTime LastActivity() const { return m_lastActivity; }
    Millis IdleLimit() const;
    // Past a limit at now: idle too long; no first command within the first
    // limit of the accept; a request head under way longer than its limit.
    bool TimedOut(SteadyTime now) const;
    void IdleTimedOut();
    // The address was entered in the active-client table for this session.
    void SetCounted() { m_counted = true; }
    // Writes the record with the block's command as its text when the rights
    // audit this protocol.
    void LogCommand(std::string_view block, AuditFields record);
    // The record of a tunnel to host:port written after its command (when
    // the client's first bytes named the TLS server).
    void AuditTunnel(const std::string& host, int port, std::string_view command);

    // For the server connections.
    bool ServerMayRead(const ServerSocket* s) const;
    void OnServerBlock(ServerSocket& from, std::string block);
    // A cached page answers in place of the server's response.
    void StartReader(std::unique_ptr<CachedReader> reader);
    // A server connection has delivered everything it will deliver.
    void ServerFinished(ServerSocket* s);
    void ServerQueueFull(bool full);
    void ForgetServer(ServerSocket* s);
    // Lets go of the server connection with that id, if it is still one of
    // this session's, and ends it at once: nothing more of it reaches the
    // client. The session runs on.
    void DropServer(uint64_t serverId);

    // Zero-copy relay: server data spliced into the session's pipe, sent to
    // the client before anything queued after it. Only while nothing is queued.
    bool CanTakeSplice() const;
    long SpliceIn(AsyncSocket& from, size_t max); // bytes moved, 0 at the end of data, -1 would block/error
    // The server has just sent everything spliced to it: one client read at
    // once, without waiting for the next readiness report.
    void ReadAheadClient();
    // The client connection can still take data.
    bool WantsData() const { return !m_toClient.failed && m_phase < SessionPhase::Lingering; }
    SessionState State() const
    {
        return m_phase >= SessionPhase::Lingering ? SessionState::Closed
            : m_phase == SessionPhase::Draining   ? SessionState::Closing
                                                  : m_state;
    }
    SessionPhase Phase() const { return m_phase; }
    bool IsReversed() const { return (m_type & kProtoReversed) != 0; }
    uint16_t Type() const { return m_type; }
    const NetAddress& ClientAddress() const { return m_client.address; }
    const std::string& DisplayName() const { return m_displayName; }
    const ClientRights& Rights() const;
    ServerSocket* Server() const { return m_server; }
    // The engine's handle of it, for work deferred past the current call.
    uint64_t Id() const { return m_id; }

    // For the protocol steps (src/proxy/steps).
    ProtocolStep& Step() const { return *m_step; }
    ProxyEngine& Engine() const { return m_engine; }
    bool flushQueued = false; // listed by the engine's FlushSoon
    EngineDoc& Doc() const { return m_doc; }
    const ProtocolRecord* Record() const;
    // The HTTP extraction first, then the step's own; request: the block is
    // an HTTP request. bad: it names a target that cannot be used.
    bool ExtractTarget(std::string& block, std::string& host, int& port, bool& request, bool* bad = nullptr);
    // Creates the server connection; false when it failed at once (the
    // client has been given the step's answer). configured: the target is
    // the configuration's, not the client's, and the target rule lets it be.
    bool ConnectServer(const std::string& host, int port, bool configured = false);
    void SetState(SessionState state) { m_state = state; }
    bool FirstBlock() const { return m_firstBlock != 0; }
    void ClearFirstBlock() { m_firstBlock = 0; }
    // The system greeted the client itself: the server's own greeting is dropped.
    void SetGreetingSent() { m_greetingSent = 1; }
    const std::string& ListenerTargetHost() const { return m_fixedTargetHost; }
    int ListenerTargetPort() const { return m_fixedTargetPort; }
    uint32_t ServerPort() const { return m_serverPort; }
    void SetServerPort(uint32_t port) { m_serverPort = port; }
    const std::string& ClientText() const { return m_clientText; }
    int ClientPort() const { return m_client.port; }
    // The address the client reached us on (the socket is asked the first time).
    const NetAddress& LocalAddress() const;
    int LocalPort() const { return m_localPort; }
    // Runs the close path: StartClose and the drain; the session is disposed
    // of once closed.
    void CloseSession();
    // The step has the end of the last answer the client asked for: the
    // server connections are closed without waiting for their FIN, and the
    // client gets what is queued, then its end.
    void CloseAnswered();
    // Ends the session with the step's answer for that reason (if any).
    void Refuse(SessionFailure why);
    // From now on the client's bytes go to the current server as they come:
    // no step reads them, no target is taken from them. audited: they would
    // pass the per-block audit, so with the protocol audited for this client
    // they stay on the block path (and a tunnel port always does).
    void RelayClientData(bool audited);
    // Client bytes for s past the step (a body, a relay), queued; a tunnel port wraps them.
    void PayloadToServer(ServerSocket& s, std::string bytes);
    // Usage: the meter slot this session's bytes count under. reversed: this
    // socket is the server's end (an active FTP data connection), so what it
    // reads goes to the client.
    void SetUsageKey(uint32_t key, bool reversed = false);
    uint32_t UsageKey() const { return m_usageKey; }
    // The session now carries another protocol (a CONNECT tunnel).
    void SetUsageProtocol(std::string_view protocol);
    // Adds the bytes moved since the last call to the meter.
    void HarvestUsage();
    // The connection is to end in a reset, not a FIN (the step ends it): no shutdown is sent.
    void ResetAtClose() { m_resetAtClose = true; }
    // The session's end under way: draining, lingering or closed.
    bool Ending() const { return m_phase >= SessionPhase::Draining; }

protected:
    void OnReceive(int err) override;
    void OnSend(int err) override;
    void OnClose(int err) override;

private:
    void ProcessBlock(std::string block);
    // A request body: to the current server connection, unexamined.
    void ForwardPayload(std::string bytes);
    void RetireServer();
    void UpdateSelect();
    // The first server connection in delivery order.
    ServerSocket* FirstInLine() const;
    void ResumeServerReading();
    // Moves cached file chunks into the queue; false when there is no reader left.
    bool PumpReader();
    // Views into host and the session: used within the caller's statement.
    AuditFields RecordFields(int mode, int port, const std::string& host) const;

    ProxyEngine& m_engine;
    uint64_t m_id = 0;
    EngineDoc& m_doc;
    Configuration& m_config;
    uint16_t m_type;
    int m_protocolIndex;
    // The listener's record as the session was accepted: a protocol table
    // changed while it runs (records moved up, a port edited) does not reach it.
    // Shared with the other sessions of equal copies (SharedSnapshots).
    std::shared_ptr<const ProtocolRecord> m_record;
    std::unique_ptr<ProtocolStep> m_step;
    std::unique_ptr<TunnelFilter> m_tunnel; // tunnel ports: made at the first block
    SessionPhase m_phase = SessionPhase::Open; // the close; m_state is the conversation
    std::string m_fixedTargetHost;
    int m_fixedTargetPort = 0;
    int m_greetingSent = 0;
    int m_firstBlock = 0;
    SessionState m_state = SessionState::Open;
    ServerSocket* m_server = nullptr;
    // Earlier server connections of a keep-alive client that asked for another
    // host; they finish delivering, in order, before the current one may.
    std::vector<ServerSocket*> m_retiring;
    std::shared_ptr<const ClientRights> m_rights; // shared like m_record
    std::unique_ptr<const ForwardingRecord> m_forwarding; // the fixed target, if any
    Channel m_toClient; // its pipe holds server data spliced on its way to the client
    std::unique_ptr<CachedReader> m_reader;
    std::string m_displayName;
    std::string m_clientText;
    NetEndpoint m_client;
    uint16_t m_localPort = 0;
    mutable std::optional<NetAddress> m_localAddr;
    uint32_t m_serverPort = 0;
    bool m_serverFull = false; // the server's channel passed its high-water mark: client reading stopped
    bool m_resetAtClose = false;
    bool m_buried = false;
    bool m_clientClosed = false; // the close notification came
    bool m_answered = false; // CloseAnswered: nothing more is wanted from the servers
    // The phase's steps: Draining -> Lingering or Closed once everything is
    // sent; Lingering -> Closed at the client's FIN (or the linger's limit).
    void CheckDrained();
    void EnterClosed();
    void FinishLinger();
    // Lingering: the client may still be sending, and closing on its unread
    // bytes would become a reset that destroys the end of the reply on its way.
    bool MustLinger() const;
    // Drained: the FIN may go with the close itself, no linger after it.
    bool ClosesAtOnce() const;
    bool m_requested = false; // the first command reached its server or the step answered it
    SteadyTime m_lastActivity{};
    SteadyTime m_acceptedAt{};
    bool m_counted = false;
    bool m_detaching = false;
    bool m_usageReversed = false;
    uint32_t m_usageKey = UsageMeter::kNoKey;
    uint64_t m_usageRead = 0, m_usageSent = 0;
    bool FlushPipe(); // false when the client would block or failed
    // The client's bytes go to the server unseen (RelayClientData): read in
    // bulk blocks, spliced once a read fills a whole one.
    bool m_relayClient = false;
    bool m_clientBulk = false;
    // A server connection was made: unless the step moves sessions between
    // hosts, no later block chooses another.
    bool m_hadServer = false;
    bool m_inIntranet = false;
    void RelayClientBlock(ServerSocket& s);
};

} // namespace vs
