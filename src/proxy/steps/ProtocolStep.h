#pragma once
// A protocol's own steps in the session pipeline. RequestSocket and
// ServerSocket know no protocol: they call these hooks at fixed points of the
// pipeline, and each protocol overrides the ones it needs. One step object per
// session, made once by MakeProtocolStep from the listener's type; nothing
// else in the proxy switches on the protocol type.
//
// Thread: the engine thread. The step belongs to its session and is deleted
// with it; it must not keep pointers to server connections beyond a call.
#include "platform/Clock.h"
#include "proxy/HttpRequest.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

class RequestSocket;
class ServerSocket;

// Why a session ends without its server's answer.
enum class SessionFailure {
    Refused, // the client or its protocol is not admitted
    Unreachable, // the server cannot be reached, or the dial failed
    TimedOut, // the server accepted too late
    Loop, // the target is the gateway itself (the target rule)
    BadTarget, // the command names a target that cannot be used (a port out of range)
};

// A piece of the client's byte stream as the pipeline takes it: a command
// goes through target extraction, audit and forwarding; payload (a request
// body) goes to the server connection as it is, never examined or audited.
struct ClientPiece {
    std::string bytes;
    bool payload = false;
};

class ProtocolStep {
public:
    virtual ~ProtocolStep() = default;

    // Session start on a port without a fixed target: the greeting, or a
    // connection to a configured server. False closes the session.
    virtual bool Start(RequestSocket& session);
    // Session start on a port with a fixed target, once its connection is
    // being made (Telnet writes its connection record here).
    virtual void StartFixed(RequestSocket& session, const std::string& host, int port);

    // A client block that is not an HTTP request (HTTP requests are taken by
    // the HTTP extraction on every port): the type's own target extraction.
    // May rewrite the block. Returns whether a target host was found.
    virtual bool ExtractTarget(RequestSocket& session, std::string& block, std::string& host, int& port);
    // A client block of a session with a fixed target, before it is relayed:
    // may rewrite it (POP3 still takes the host out of its USER line).
    virtual void FixedTargetBlock(RequestSocket& session, std::string& block);
    // An HTTP request's own port is kept instead of the record's server port
    // when its URI names none (SOCKS sessions keep the port they asked for).
    virtual bool HttpKeepsPort() const { return false; }
    // An HTTP request's target, taken before the type's own extraction on
    // every port (ExtractHttpTarget over the block). A step that frames
    // requests reads it from the head it parsed; when it finds a target with
    // a host it may leave block to PrepareCommand, which always follows then.
    virtual HttpTarget HttpRequestTarget(RequestSocket& session, std::string& block, std::string& host, int& port,
                                         int defaultPort);
    // Cuts what the client sent into the pieces the pipeline handles, in
    // order. The default hands on every read as one command; a step that
    // frames messages holds a cut command back until it is complete.
    virtual void SplitClientData(RequestSocket& session, std::string data, std::vector<ClientPiece>& out);
    // A command with a target, before its server connection is chosen: the
    // fetch mode (0 "Disk": the step answers it, nothing goes to a server;
    // 1 "Web"; 2 "Update"), or -1 to refuse it (the step has answered and
    // recorded why; the session closes). May rewrite the block.
    virtual int PrepareCommand(RequestSocket& session, std::string& block, const std::string& host, int port);
    // The command was queued to server.
    virtual void CommandForwarded(RequestSocket& session, ServerSocket& server, std::string_view block);
    // The file handed to RequestSocket::StartReader has been sent or dropped.
    virtual void FileSent(RequestSocket& session);
    // The client side carries bulk data, not commands (the data connections
    // of reversed sessions): it is read in large blocks, not command-sized ones.
    virtual bool BulkClientData() const { return false; }
    // A later command naming another host may move the session to a new
    // server connection (the old one delivers its answers first). Only a
    // step that frames each request can tell one request from the next;
    // every other session keeps its first server for good.
    virtual bool MovesServer() const { return false; }
    // A block without a target leaves the session open (Telnet's prompt).
    virtual bool KeepsSessionWithoutTarget() const { return false; }
    // The target is set and the client's bytes go to it as they come: no
    // target extraction any more (SOCKS and CONNECT relays).
    virtual bool RelaysRaw() const { return false; }
    // The command text the per-block audit records for this block, or none
    // for no record. hostFound: the block named the session's target.
    virtual std::optional<std::string_view> AuditText(std::string_view block, bool hostFound) const;

    // A server connection was created for the session, before it starts to
    // connect; ServerConnected follows (at once when the connect fails).
    virtual void ServerCreated(RequestSocket& session, ServerSocket& server);
    // The server connection's connect completed; ok: it is connected.
    virtual void ServerConnected(RequestSocket& session, ServerSocket& server, bool ok);
    // Server data on its way to the client, before the greeting drop and the
    // page cache: may rewrite the block; false drops it. Only called for a
    // step that watches server data: other sessions may splice it past.
    virtual bool WatchesServerData() const { return false; }
    virtual bool ServerData(RequestSocket& session, ServerSocket& server, std::string& block);
    // How many of the server's next bytes a watching step need not see (a
    // body on its way to the client): those may be spliced past it, and
    // ServerDataSkipped then says how many went.
    virtual uint64_t UnwatchedServerBytes(RequestSocket& session, ServerSocket& server);
    virtual void ServerDataSkipped(RequestSocket& session, ServerSocket& server, uint64_t bytes);
    // The server connection has delivered everything it will, and it is its
    // turn in delivery order: the end of its data (ServerSocket::ReadEnded
    // tells a close from a reset).
    virtual void ServerFinished(RequestSocket& session, ServerSocket& server);

    // What the client is told when its session ends for that reason; empty:
    // the connection just closes.
    virtual std::string FailureAnswer(SessionFailure) const { return {}; }
    // Clients come back with new requests on the same connection (HTTP): the
    // shorter idle time-out applies between them.
    virtual bool ShortIdle() const { return false; }
    // A framed request head under way: when its first byte came.
    virtual std::optional<SteadyTime> HeadSince() const { return std::nullopt; }
    // The client's last request was read whole and nothing came after it: at
    // the close the session need not linger for the client's FIN.
    virtual bool ClientDone() const { return false; }

    // The session is going away: release what the step opened for it
    // (data listeners, media relays).
    virtual void SessionEnded(RequestSocket& session);
};

// The step for a listener type (one protocol bit, or the reversed mark).
std::unique_ptr<ProtocolStep> MakeProtocolStep(uint16_t type);

} // namespace vs
