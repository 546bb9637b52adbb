#pragma once
// The "http" port. The client's bytes are framed into requests: each request
// head is one command of the pipeline (its own target, rewrite, cache ticket
// and audit record), a body is payload. Responses are framed per server
// connection and reach the client in request order: an answer from the page
// cache waits until every earlier response has been sent. A request whose
// target names the proxy host's own loopback is refused for LAN clients.
//
// A request that asks to switch protocols (Upgrade), or a CONNECT, is the
// last one framed: what the client sends behind it is held until the answer.
// A 101 (or the tunnel's 200) turns the session into a plain relay, the held
// bytes first; a refusal lets framing go on, or ends the connection when
// bytes were held. A server reset inside a tunnel resets the client too.
// An answer the server cuts (a reset, or its close before the framed end)
// ends the client connection with a reset, so it cannot pass for whole.
//
// Thread: the engine thread, as its session. Server connections are only
// keys here, never followed once their session has let go of them.
#include "cache/PageCache.h"
#include "http/HttpFramer.h"
#include "proxy/HttpRequest.h"
#include "proxy/steps/ConnectTunnel.h"
#include "proxy/steps/ProtocolStep.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace vs {

class Reactor;

// Whether a client wants its connection closed after the answer to this
// request head: "close" among its connection options, or HTTP/1.0 without
// "keep-alive". Never for CONNECT (the tunnel decides) or a head that is not
// a request.
bool HttpRequestAsksClose(std::string_view head);

class HttpStep : public ProtocolStep {
public:
    std::string FailureAnswer(SessionFailure why) const override { return HttpFailureAnswer(why); }
    bool ShortIdle() const override { return true; }
    std::optional<SteadyTime> HeadSince() const override { return m_headSince; }
    // Each request is framed: a keep-alive client may ask another host next.
    bool MovesServer() const override { return true; }
    void SessionEnded(RequestSocket& session) override
    {
        if (m_connect)
            m_connect->Finish(session);
    }
    HttpStep();
    ~HttpStep() override;

    void SplitClientData(RequestSocket& session, std::string data, std::vector<ClientPiece>& out) override;
    int PrepareCommand(RequestSocket& session, std::string& block, const std::string& host, int port) override;
    void CommandForwarded(RequestSocket& session, ServerSocket& server, std::string_view block) override;
    void FileSent(RequestSocket& session) override;
    void ServerCreated(RequestSocket& session, ServerSocket& server) override;
    void ServerConnected(RequestSocket& session, ServerSocket& server, bool ok) override;
    // A CONNECT tunnel's or a switched connection's bytes pass unframed,
    // spliced past the step (once what waited behind a cached page is out).
    bool WatchesServerData() const override { return !Tunnel().Taken() && !(m_upgraded && !Blocked()); }
    bool ServerData(RequestSocket& session, ServerSocket& server, std::string& block) override;
    uint64_t UnwatchedServerBytes(RequestSocket& session, ServerSocket& server) override;
    void ServerDataSkipped(RequestSocket& session, ServerSocket& server, uint64_t bytes) override;
    // The end of a server connection's data: a body read until close ends,
    // answers it still owes never come; its cache transfer goes.
    void ServerFinished(RequestSocket& session, ServerSocket& server) override;
    // HTTPS: CONNECT to a port listed in "Connect ports" (ConnectTunnel).
    bool ExtractTarget(RequestSocket& session, std::string& block, std::string& host, int& port) override
    {
        if (!m_connect)
            m_connect = std::make_unique<ConnectTunnel>();
        return m_connect->ExtractTarget(session, block, host, port).value_or(false);
    }
    std::optional<std::string_view> AuditText(std::string_view block, bool hostFound) const override
    {
        if (auto text = Tunnel().AuditText(hostFound))
            return text;
        if (Tunnel().Refused())
            return std::nullopt;
        return ProtocolStep::AuditText(block, hostFound);
    }

private:
    // One response the client is owed, in request order.
    // A browser's request for its configuration script (/proxy.pac,
    // /wpad.dat in origin form): the whole answer, or none for any other request.
    std::optional<std::string> AutoConfigAnswer(RequestSocket& session, std::string_view head) const;
    struct Slot {
        const ServerSocket* server = nullptr; // null: answered here
        std::string answer; // answered here: text to send
        std::unique_ptr<CachedReader> reader; // or a cached page
        bool closeAfter = false; // a framing error or a last request: answer, then close
        bool upgrade = false; // the request asked to switch protocols (or is a CONNECT)
        bool connect = false; // a CONNECT passed on: a 2xx switches
    };
    // The response side of one server connection.
    struct Upstream {
        const ServerSocket* server = nullptr;
        http::HttpFramer framer{http::Side::Response};
        std::unique_ptr<CacheTransfer> cache;
        bool swallowing = false; // the response is replaced by a cached page
        bool interim = false; // a 1xx head was taken: the End that follows is its own
        bool answering = false; // the client has the head of an answer whose end has not come
        // It sent bytes no request asked for: nothing more of it is taken.
        bool stray = false;
    };
    // Response pieces not yet delivered because a cached page is being sent.
    struct Held {
        const ServerSocket* server;
        http::Piece::Kind kind;
        std::string bytes;
    };

    Upstream* Find(const ServerSocket* s);
    // A request of the client waits for an answer from s (its pieces may be held).
    bool Owes(const ServerSocket* s) const;
    // Unasked bytes from s: dropped, never stored, and the connection goes
    // after this notification; the client's next request gets a new one.
    void DropStray(RequestSocket& session, const ServerSocket* s, Upstream& u);
    // The origin broke the framing of an answer none of which reached the
    // client yet: it gets a 502 in that answer's place. False when too late.
    bool AnswerBadGateway(const ServerSocket* s, const Upstream& u);
    void AddSlot(Slot slot);
    // Sends the answers at the front of the line that need no server.
    void Deliver(RequestSocket& session);
    // One response piece; at: its place in the server block being handled,
    // npos for bytes from elsewhere (a held copy).
    void Take(RequestSocket& session, const ServerSocket* from, http::Piece::Kind kind, std::string_view bytes,
              size_t at);
    // Bytes for the client: gathered while a server block is handled, else queued.
    void Emit(RequestSocket& session, std::string_view bytes, size_t at);
    void StartFile(RequestSocket& session, std::unique_ptr<CachedReader> reader);
    void Refuse(RequestSocket& session, const std::string& host, int port);
    bool Blocked() const { return m_sendingFile || !m_held.empty(); }
    // Client bytes behind a request that asks to switch protocols.
    void HoldForUpgrade(RequestSocket& session, std::string_view bytes);
    // A 101 to that request: from now on a plain relay.
    void SwitchProtocols(RequestSocket& session, ServerSocket& server);
    // The held bytes go to server ahead of anything relayed.
    void ReleaseHeld(RequestSocket& session, ServerSocket& server);
    // A CONNECT's server connection is made or failed.
    void TunnelConnected(RequestSocket& session, ServerSocket& server, bool ok);
    // The server answered that request without switching.
    void UpgradeDeclined(RequestSocket& session);
    // The client must not take what it got of an answer for all of it.
    void ResetClient(RequestSocket& session);

    http::HttpFramer m_requests{http::Side::Request};
    std::optional<SteadyTime> m_headSince; // the request head being read began then
    // Lists: nothing allocated while a connection is idle.
    std::list<Slot> m_slots;
    std::vector<std::unique_ptr<Upstream>> m_upstreams;
    std::list<Held> m_held;
    // The output gathered from one server block: while raw, a prefix of it.
    struct Collect {
        std::string_view block;
        size_t rawEnd = 0;
        bool raw = true;
        std::string out;
    };
    Collect* m_collect = nullptr;
    bool m_sendingFile = false;
    bool m_errorQueued = false;
    bool m_lastRequest = false; // the request being read asked for close
    bool m_lastRequestRead = false; // and it is complete: nothing more is read
    // An answer ended with its server's close, or a server closed owing
    // answers: the client connection closes after what is in line, and no
    // more server data goes to the client.
    bool m_cutOff = false;
    bool m_upgraded = false;
    std::string m_upgradeHeld;
    // Tells a reset waiter whether the session is still there.
    std::shared_ptr<RequestSocket*> m_self;
    struct ResetWaiter;
    static void PollReset(Reactor& reactor, std::shared_ptr<ResetWaiter> w);
    std::weak_ptr<ResetWaiter> m_reset; // the client connection's reset on its way
    // From PrepareCommand to CommandForwarded of the same request.
    CacheTicket m_ticket;
    // Made at the first block that could be a CONNECT: most sessions never need it.
    std::unique_ptr<ConnectTunnel> m_connect;
    const ConnectTunnel& Tunnel() const
    {
        static const ConnectTunnel kNone;
        return m_connect ? *m_connect : kNone;
    }
};

} // namespace vs
