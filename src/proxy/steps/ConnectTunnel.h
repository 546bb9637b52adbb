#pragma once
// HTTPS through the http port: a CONNECT request to a port listed in
// "Connect ports" becomes a raw relay to host:port. The client is told
// "200 Connection established" once the server connection is made, 502 when
// it fails, 403 for a port that is not listed. Tunnelled bytes never meet the
// page cache. With the list empty CONNECT is not taken (the session closes).
#include "proxy/steps/TunnelHello.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vs {

class RequestSocket;
class ServerSocket;

namespace connect {

enum class Parse { Incomplete, Done, Bad, NotConnect };

// A CONNECT head at the start of in, up to its blank line: "CONNECT host:port
// HTTP/1.x", or "CONNECT [v6]:port HTTP/1.x" (host: the address without its
// brackets). used: the head's length. Bad for a malformed or overlong head,
// and for a host with a colon outside brackets.
Parse ParseConnect(std::string_view in, std::string& host, int& port, size_t& used);

// "443, 8443" to the set of ports; what is not a port is skipped.
std::set<int> ParsePortList(std::string_view text);
// Whether port is in such a list, without building the set.
bool PortListed(std::string_view text, int port);

} // namespace connect

class ConnectTunnel {
public:
    // A client block of the http port that is not a GET/POST/HEAD request.
    // None: no CONNECT (or the list is empty); the step goes on as without.
    // Otherwise whether the target was found.
    std::optional<bool> ExtractTarget(RequestSocket& session, std::string& block, std::string& host, int& port);
    // A CONNECT was taken: its server connection bypasses the page cache.
    bool Taken() const { return m_phase == Phase::Connecting || m_phase == Phase::Relay; }
    bool Relaying() const { return m_phase == Phase::Relay; }
    // The head is still arriving: the session waits for the rest.
    bool Gathering() const { return m_phase == Phase::Gathering; }
    // The audit text of the block that named the target.
    std::optional<std::string_view> AuditText(bool hostFound) const;
    // The last block was a CONNECT answered with a refusal, which wrote its
    // own "Stop" record: no other record is due for it.
    bool Refused() const { return m_refused; }
    void ServerConnected(RequestSocket& session, bool ok);
    // Tunnelled client bytes while the record waits for the TLS hello.
    bool WatchingHello() const { return m_hello.Watching(); }
    void ClientBytes(RequestSocket& session, std::string_view bytes);
    // The session ends: a record still due is written.
    void Finish(RequestSocket& session);

private:
    enum class Phase { Idle, Gathering, Connecting, Relay, Done };
    bool Answer(RequestSocket& session, const char* status, const char* body);
    bool Refuse(RequestSocket& session, const char* status, const char* body, const std::string& host, int port);

    Phase m_phase = Phase::Idle;
    std::string m_head;
    TunnelHello m_hello;
    bool m_refused = false;
};

} // namespace vs
