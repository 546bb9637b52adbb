#include "proxy/steps/ConnectTunnel.h"

#include "http/HttpHead.h"
#include "http/RequestHead.h"
#include "platform/net/NetAddress.h"
#include "engine/EngineDoc.h"
#include "proxy/HttpRequest.h"
#include "proxy/RequestSocket.h"

#include <cctype>
#include <cstdlib>

namespace vs {

namespace connect {

namespace {
// Request line and headers of a CONNECT are small; a longer head is refused.
constexpr size_t kMaxHead = 8192;
} // namespace

Parse ParseConnect(std::string_view in, std::string& host, int& port, size_t& used)
{
    constexpr std::string_view kMethod = "CONNECT ";
    size_t n = std::min(in.size(), kMethod.size());
    if (!httphead::StartsWithNoCase(kMethod.substr(0, n), in.substr(0, n)))
        return Parse::NotConnect;
    size_t end = in.find("\r\n\r\n");
    size_t endLen = 4;
    size_t bare = in.find("\n\n");
    if (bare != std::string_view::npos && (end == std::string_view::npos || bare < end)) {
        end = bare;
        endLen = 2;
    }
    if (end == std::string_view::npos)
        return in.size() > kMaxHead ? Parse::Bad : Parse::Incomplete;
    if (end + endLen > kMaxHead)
        return Parse::Bad;
    std::string_view line = in.substr(0, in.find_first_of("\r\n"));
    line.remove_prefix(kMethod.size());
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos || !httphead::StartsWithNoCase(line.substr(sp + 1), "HTTP/"))
        return Parse::Bad;
    std::string_view authority = line.substr(0, sp);
    std::string_view name;
    std::string_view digits;
    std::string literal;
    if (!authority.empty() && authority.front() == '[') {
        // "[2001:db8::1]:443": the address goes on without its brackets.
        std::optional<http::Authority> a = http::SplitAuthority(authority);
        if (!a || a->port.empty())
            return Parse::Bad;
        literal = NetAddress::Parse(a->host)->ToString();
        name = literal;
        digits = a->port;
    } else {
        size_t colon = authority.rfind(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == authority.size())
            return Parse::Bad;
        name = authority.substr(0, colon);
        // An IPv6 address must be in brackets: "::1:443" names no one port.
        if (name.size() > 255 || name.find_first_of("/@ \t:") != std::string_view::npos)
            return Parse::Bad;
        digits = authority.substr(colon + 1);
    }
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9' || value > 65535)
            return Parse::Bad;
        value = value * 10 + (c - '0');
    }
    if (value <= 0 || value > 65535)
        return Parse::Bad;
    host.assign(name);
    port = value;
    used = end + endLen;
    return Parse::Done;
}

namespace {

// One item of a port list: digits with blanks around them (a '+' before
// them allowed); 0 for anything else, or a value out of range. A NUL ends
// the item.
int PortItem(std::string_view item)
{
    item = item.substr(0, item.find('\0'));
    size_t at = 0;
    while (at < item.size() && std::isspace(static_cast<unsigned char>(item[at])))
        ++at;
    if (at < item.size() && item[at] == '+')
        ++at;
    long v = 0;
    size_t digits = at;
    while (digits < item.size() && item[digits] >= '0' && item[digits] <= '9') {
        if (v <= 65535)
            v = v * 10 + (item[digits] - '0');
        ++digits;
    }
    if (digits == at)
        return 0;
    while (digits < item.size() && (item[digits] == ' ' || item[digits] == '\t'))
        ++digits;
    return digits == item.size() && v > 0 && v <= 65535 ? int(v) : 0;
}

// Calls take(port) for each port of the list, in order; stops when it says true.
template <class Take>
void EachPort(std::string_view text, Take take)
{
    size_t at = 0;
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        int v = PortItem(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        if (v != 0 && take(v))
            return;
        if (comma == std::string_view::npos)
            return;
        at = comma + 1;
    }
}

} // namespace

std::set<int> ParsePortList(std::string_view text)
{
    std::set<int> ports;
    EachPort(text, [&](int v) {
        ports.insert(v);
        return false;
    });
    return ports;
}

bool PortListed(std::string_view text, int port)
{
    bool found = false;
    EachPort(text, [&](int v) { return found = v == port; });
    return found;
}

} // namespace connect

bool ConnectTunnel::Answer(RequestSocket& session, const char* status, const char* body)
{
    session.QueueToClient(HttpTextAnswer(status, body));
    session.FlushToClient();
    m_phase = Phase::Done;
    m_head.clear();
    return false;
}

bool ConnectTunnel::Refuse(RequestSocket& session, const char* status, const char* body, const std::string& host,
                           int port)
{
    const ProtocolRecord* rec = session.Record();
    std::string why(body);
    while (!why.empty() && why.back() == '\n')
        why.pop_back();
    session.Doc().WriteAuditRecord(true, AuditFields{"Stop", session.DisplayName(), port, rec ? rec->name : "http",
                                                     host, "SECURITY: " + why});
    m_refused = true;
    return Answer(session, status, body);
}

std::optional<bool> ConnectTunnel::ExtractTarget(RequestSocket& session, std::string& block, std::string& host,
                                                 int& port)
{
    m_refused = false;
    if (m_phase == Phase::Connecting || m_phase == Phase::Relay)
        return false;
    if (m_phase == Phase::Done)
        return std::nullopt;
    std::set<int> allowed = connect::ParsePortList(session.Doc().Config().connectPorts);
    if (allowed.empty())
        return std::nullopt;
    std::string in = m_head + block;
    std::string name;
    int toPort = 0;
    size_t used = 0;
    switch (connect::ParseConnect(in, name, toPort, used)) {
    case connect::Parse::NotConnect:
        return std::nullopt;
    case connect::Parse::Incomplete:
        m_head = std::move(in);
        block.clear();
        m_phase = Phase::Gathering;
        return false;
    case connect::Parse::Bad:
        return Refuse(session, "400 Bad Request", "Malformed CONNECT request.\n", "", session.LocalPort());
    case connect::Parse::Done:
        break;
    }
    if (!allowed.count(toPort))
        return Refuse(session, "403 Forbidden", "CONNECT to this port is not allowed.\n", name, toPort);
    m_head.clear();
    block = in.substr(used); // what the client sent after the head goes to the server
    host = name;
    port = toPort;
    // Every allowed port may carry TLS: the record waits for the hello's name.
    const bool literal6 = name.find(':') != std::string::npos;
    m_hello.Watch(name, toPort,
                  "CONNECT " + (literal6 ? "[" + name + "]" : name) + ":" + std::to_string(toPort));
    m_hello.Feed(session, block);
    m_phase = Phase::Connecting;
    return true;
}

void ConnectTunnel::ClientBytes(RequestSocket& session, std::string_view bytes)
{
    if (m_hello.Watching() && m_hello.Feed(session, bytes) && m_phase == Phase::Relay)
        session.RelayClientData(false); // named: the rest goes past the step
}

void ConnectTunnel::Finish(RequestSocket& session)
{
    m_hello.Finish(session);
}

std::optional<std::string_view> ConnectTunnel::AuditText(bool) const
{
    return std::nullopt; // a taken CONNECT is recorded by its hello watch
}

void ConnectTunnel::ServerConnected(RequestSocket& session, bool ok)
{
    if (m_phase != Phase::Connecting)
        return;
    if (!ok) {
        m_hello.Finish(session);
        m_phase = Phase::Done; // the session's failure answer tells the client (502)
        return;
    }
    session.QueueToClient("HTTP/1.1 200 Connection established\r\n\r\n");
    session.FlushToClient();
    session.SetUsageProtocol("connect"); // the tunnel's bytes are not the http port's pages
    m_phase = Phase::Relay;
    if (!m_hello.Watching())
        session.RelayClientData(false); // tunnelled bytes are payload: never audited
}

} // namespace vs
