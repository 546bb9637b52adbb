#pragma once
// The server side of a session: the connection to the real server, its
// output queue, connect completion and time-out (ageing), and the relay of
// server data to the session, through its protocol step.
//
// Thread: the engine thread. Created by its session; listed in the engine's
// server-connection list; deletes itself (deferred) once closed.
#include "platform/net/AsyncSocket.h"
#include "proxy/Channel.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace vs {

class EngineDoc;
class ProxyEngine;
class RequestSocket;

enum class ServerState : int { Connecting = 0, Connected = 1, Closing = 4, Closed = 6 };

class ServerSocket : public AsyncSocket {
public:
    ServerSocket(ProxyEngine& engine, RequestSocket* session, std::string host, int port, bool skipGreeting);
    ~ServerSocket() override;

    // The target comes from the configuration (a fixed target, a configured
    // server), not from the client: of the target rule only the check
    // against the session's own end applies to it.
    void TrustTarget() { m_checkTarget = false; }
    // Creates the socket and starts connecting; false when it failed at once
    // (the state is then closed).
    bool Open();

    void QueueToServer(std::string block);
    // Returns whether the connection is closed.
    bool FlushToServer();
    // Zero-copy relay of the client's bytes: spliced into this connection's
    // pipe and sent before anything queued after them. Only while connected
    // and nothing is queued or waiting in the pipe.
    bool CanTakeSplice() const;
    long SpliceIn(AsyncSocket& from, size_t max); // bytes moved, 0 at the end of data, -1 would block/error
    // Returns whether data was read.
    bool ReadServerData();
    // Reads what the server has delivered while the session lets it; finishes
    // the connection once the server's close was seen and nothing is left.
    void Pump();
    // The client has just taken everything spliced: one read at once, without
    // waiting for the next readiness report.
    void ReadAhead();
    // The session's close: moves the pending input to the client, then goes on alone.
    void DetachClosing();
    // The session's close once the step has the whole answer: nothing more
    // of the server's is wanted, so it goes at once (unless client bytes
    // still wait to be sent to it).
    void CloseAnswered();
    // The client stopped sending: pass that on once the queue is sent.
    void ShutdownWhenDrained();
    // Disposal: the engine calls it once the connection is closed and detached.
    void DeleteIfClosed();
    // The session lets go of it; a closed connection is then disposed of.
    void Detach();
    // Detached and closed at once: nothing queued either way is sent.
    void Drop();
    // Re-selects the notifications for the current read permission.
    void UpdateSelect();

    // Ageing (3-second passes): 2 at creation, 10 once the connect completed.
    int ageing = 2;
    bool flushQueued = false; // listed by the engine's FlushSoon
    // A pass found the connect unfinished for too long.
    void ConnectTimedOut();

    // Idle time-out of a detached connection still draining its queue.
    void Touch();
    SteadyTime LastActivity() const { return m_lastActivity; }
    Millis IdleLimit() const { return m_idleLimit; }
    void IdleTimedOut();

    ServerState State() const { return m_state; }
    const std::string& Host() const { return m_host; }
    int Port() const { return m_port; }
    RequestSocket* Session() const { return m_session; }
    // The engine's handle of it, for work deferred past the current call.
    uint64_t Id() const { return m_id; }
    bool PeerClosed() const { return m_peerEof; }
    // The server's data ended with its close (not a reset or an error).
    bool ReadEnded() const { return m_readEnd && !m_closeError; }
    bool Finished() const { return m_finished; }
    size_t QueuedBytes() const { return m_toServer.Bytes(); }
    // Why the connect did not succeed (a SessionFailure), -1 when it did or is under way.
    int ConnectFailure() const { return m_connectFailure; }

protected:
    void OnConnect(int err) override;
    void SendOnConnect() override;
    void OnReceive(int err) override;
    void OnSend(int err) override;
    void OnClose(int err) override;
    // The target rule, on the address about to be connected to.
    int CheckConnect(const sockaddr* to, socklen_t len) override;

private:
    friend class ProxyEngine;
    uint64_t m_id = 0; // given by the engine's AddServer
    // Its links in the engine's ageing list (intrusive: joining and leaving
    // it cost no allocation and no search).
    ServerSocket* m_agePrev = nullptr;
    ServerSocket* m_ageNext = nullptr;
    bool m_ageingListed = false;

    // The failure to report for a connect that did not succeed.
    int ConnectFailureNow() const;
    // Records a connect the target rule refused, once, when it failed with err.
    void NoteRefusal(int err);
    // Creates the socket and starts connecting, once the line is up.
    bool OpenNow();
    void ConnectDone(bool ok);
    // Drops the connection at once: no more data either way.
    void Abort();
    void ReportFinished();
    // Keeps the session's own end for the target rule (either family fits).
    void KeepLocalEnd();
    void EnterClosed();
    // Tells the session when the connection stops or starts taking more:
    // the queue past the high-water mark, or spliced bytes still waiting.
    void NoteFull();

    ProxyEngine& m_engine;
    EngineDoc& m_doc;
    std::shared_ptr<void> m_dialWait; // while Open waits for a dial
    RequestSocket* m_session;
    Channel m_toServer; // its pipe holds client data spliced on its way to the server
    std::string m_host;
    int m_port;
    ServerState m_state = ServerState::Connecting;
    bool m_skipGreeting;
    bool m_closeFailed = false;
    bool m_peerEof = false;
    bool m_finished = false; // reported to the session
    bool m_reportedFull = false; // what the session was last told
    bool m_pumping = false;
    bool m_buried = false;
    int m_lastRead = 0; // bytes of the latest read
    // A read filled a whole block: more is likely waiting, so reads ask how
    // much before choosing splice or copy, until less than a splice's worth waits.
    bool m_bulk = false;
    bool m_readEnd = false; // a read returned the end of the server's data
    bool m_closeError = false; // the close came with an error (a reset): reads after it find a false end
    SteadyTime m_lastActivity{};
    int m_connectFailure = -1;
    bool m_checkTarget = true;
    bool m_loopSeen = false; // the target rule refused an address
    bool m_targetRefused = false; // the target rule refused the connect
    bool m_clientOnLoopback = false;
    sockaddr_in6 m_localEnd{}; // the session's own end (either family fits)
    Millis m_idleLimit{0};
};

} // namespace vs
