/*
 * Speaks SOCKS 4, 4a and 5 with the client until a target is known, then reports how the
 * connection went. ExtractTarget gathers input in m_in and moves m_phase from greeting through
 * login to request; each parser asks for more bytes, rejects the input or says how much of it was
 * used. Target turns the request into host and port, prepares the audit line and, for TLS ports,
 * starts watching for the client's hello. ServerConnected sends the final reply, and client data
 * is switched to relaying only when no hello is being watched.
 */
#include "proxy/steps/SocksStep.h"

#include "proxy/steps/ConnectTunnel.h"
#include "engine/EngineDoc.h"

#include "http/HttpHead.h"
#include "engine/Configuration.h"
#include "platform/net/SocketError.h"
#include "proxy/HttpRequest.h"
#include "proxy/RequestSocket.h"
#include "proxy/ServerSocket.h"

#include <strings.h>

#include <charconv>
#include <cstring>

namespace vs {

namespace socks {

namespace {

uint16_t Be16(std::string_view in, size_t at)
{
    return uint16_t(uint8_t(in[at]) << 8 | uint8_t(in[at + 1]));
}

// Network order: C0 00 02 01 gives 0xC0000201, which is 192.0.2.1.
uint32_t Be32(std::string_view in, size_t at)
{
    return uint32_t(Be16(in, at)) << 16 | Be16(in, at + 2);
}

// A NUL-terminated field starting at at; Incomplete until the NUL arrives.
Parse ZeroField(std::string_view in, size_t at, std::string& out, size_t& end)
{
    // The extra byte leaves room for the NUL, so a field of exactly kMaxField bytes is still
    // accepted.
    size_t limit = std::min(in.size(), at + kMaxField + 1);
    for (size_t i = at; i < limit; ++i)
        if (in[i] == '\0') {
            out.assign(in.substr(at, i - at));
            end = i + 1;
            return Parse::Done;
        }
    // With more than kMaxField bytes there and no NUL among them, waiting cannot help; this also
    // bounds what a client can make the step gather.
    return in.size() > at + kMaxField ? Parse::Bad : Parse::Incomplete;
}

void PutBe16(std::string& s, uint16_t v)
{
    s += char(v >> 8);
    s += char(v & 0xFF);
}

void PutBe32(std::string& s, uint32_t v)
{
    PutBe16(s, uint16_t(v >> 16));
    PutBe16(s, uint16_t(v));
}

} // namespace

// The version byte is judged as soon as it is there, before the length, so a wrong protocol is
// refused without waiting for nine bytes: the eight fixed ones and at least the NUL of the user
// id.
Parse ParseRequest4(std::string_view in, Request4& out, size_t& used)
{
    if (in.empty())
        return Parse::Incomplete;
    if (uint8_t(in[0]) != 4)
        return Parse::Bad;
    if (in.size() < 9)
        return Parse::Incomplete;
    out = Request4{};
    out.command = uint8_t(in[1]);
    out.port = Be16(in, 2);
    out.address = Be32(in, 4);
    size_t end = 0;
    Parse p = ZeroField(in, 8, out.userId, end);
    if (p != Parse::Done)
        return p;
    // 4a: 0.0.0.x with x not 0 announces a host name after the user id.
    if ((out.address & 0xFFFFFF00u) == 0 && out.address != 0) {
        p = ZeroField(in, end, out.host, end);
        if (p != Parse::Done)
            return p;
        if (out.host.empty())
            return Parse::Bad;
        out.named = true;
    } else {
        out.host = AddressToText(out.address);
    }
    used = end;
    return Parse::Done;
}

Parse ParseGreeting5(std::string_view in, std::string_view& methods, size_t& used)
{
    if (in.empty())
        return Parse::Incomplete;
    if (uint8_t(in[0]) != 5)
        return Parse::Bad;
    if (in.size() < 2)
        return Parse::Incomplete;
    // No methods at all is still a greeting: it is answered "no acceptable method".
    size_t n = uint8_t(in[1]);
    if (in.size() < 2 + n)
        return Parse::Incomplete;
    // A view into in, not a copy: it is valid only until the caller changes that buffer.
    methods = in.substr(2, n);
    used = 2 + n;
    return Parse::Done;
}

// Two fields, each after its own length byte. For 01 03 "bob" 02 "pw", ulen is 3, plen is read at
// byte 5, the password starts at 6 and used is 8.
Parse ParseAuth5(std::string_view in, std::string& user, std::string& password, size_t& used)
{
    if (in.empty())
        return Parse::Incomplete;
    if (uint8_t(in[0]) != 1)
        return Parse::Bad;
    if (in.size() < 2)
        return Parse::Incomplete;
    size_t ulen = uint8_t(in[1]);
    if (in.size() < 3 + ulen)
        return Parse::Incomplete;
    size_t plen = uint8_t(in[2 + ulen]);
    if (in.size() < 3 + ulen + plen)
        return Parse::Incomplete;
    user.assign(in.substr(2, ulen));
    password.assign(in.substr(3 + ulen, plen));
    used = 3 + ulen + plen;
    return Parse::Done;
}

Parse ParseRequest5(std::string_view in, Request5& out, size_t& used)
{
    if (in.empty())
        return Parse::Incomplete;
    if (uint8_t(in[0]) != 5)
        return Parse::Bad;
    // The fifth byte is needed already: for a host name it holds the length.
    if (in.size() < 5)
        return Parse::Incomplete;
    out = Request5{};
    out.command = uint8_t(in[1]);
    out.addressType = uint8_t(in[3]);
    // Start of the address; a host name starts one byte later, after its length. With a name of 9
    // bytes, at is 5, the port is at 14 and used is 16.
    size_t at = 4, len;
    switch (out.addressType) {
    case 1:
        len = 4;
        break;
    case 3:
        len = uint8_t(in[4]);
        if (len == 0)
            return Parse::Bad;
        at = 5;
        break;
    case 4:
        len = 16;
        break;
    default:
        // The length of an unknown address cannot be known: nothing after it can be read.
        used = in.size();
        return Parse::Done;
    }
    if (in.size() < at + len + 2)
        return Parse::Incomplete;
    if (out.addressType == 1) {
        out.host = AddressToText(Be32(in, at));
    } else if (out.addressType == 3) {
        out.host.assign(in.substr(at, len));
    } else {
        NetAddress::Bytes raw;
        std::memcpy(raw.data(), in.data() + at, raw.size());
        // A v4-mapped address is an IPv4 target from here on.
        out.host = NetAddress(raw).ToString();
    }
    out.port = Be16(in, at + len);
    used = at + len + 2;
    return Parse::Done;
}

uint8_t ReplyForError(int socketError)
{
    switch (socketError) {
    case kSockConnRefused:
        return kRefused;
    case kSockAccess:
        return kNotAllowed; // the target rule
    case kSockNetUnreach:
    case kSockNetDown:
        return kNetUnreachable;
    case kSockHostUnreach:
    case kSockHostNotFound:
    case kSockTryAgain:
    case kSockNoData:
        return kHostUnreachable;
    // A connect that is still pending when it is given up counts as a timeout.
    case kSockTimedOut:
    case kSockWouldBlock:
    case kSockInProgress:
        return kTtlExpired;
    default:
        return kGeneralFailure;
    }
}

// The port comes before the address here, the reverse of the order in a SOCKS 5 reply.
std::string Reply4(bool granted, uint32_t address, uint16_t port)
{
    std::string s;
    s += '\0';
    s += char(granted ? 90 : 91);
    PutBe16(s, port);
    PutBe32(s, address);
    return s;
}

// The address type follows the family of bound, as it tells the client how many address bytes come
// before the port: an IPv4 reply is 4 + 4 + 2 = 10 bytes long.
std::string Reply5Text(uint8_t code, const NetEndpoint& bound)
{
    const bool v4 = bound.address.IsV4();
    std::string s = {5, char(code), 0, char(v4 ? 1 : 4)};
    if (v4)
        PutBe32(s, bound.address.V4());
    else
        s.append(reinterpret_cast<const char*>(bound.address.Raw().data()), bound.address.Raw().size());
    PutBe16(s, bound.port);
    return s;
}

std::string Reply5Text(uint8_t code)
{
    return Reply5Text(code, NetEndpoint{NetAddress::FromV4(0), 0});
}

} // namespace socks

namespace {

constexpr uint8_t kNoAuth = 0, kUserPassword = 2, kNoMethod = 0xFF;

void Send(RequestSocket& session, std::string bytes)
{
    session.QueueToClient(std::move(bytes));
    session.FlushToClient();
}

} // namespace

// Without a login name on record any user will do; otherwise the names must be equal, ignoring
// case.
bool SocksStep::UserMatches(const RequestSocket& session, const std::string& user) const
{
    std::string login = session.Rights().LoginId();
    return login.empty() || strcasecmp(login.c_str(), user.c_str()) == 0;
}

// Always returns false, so callers can refuse and leave ExtractTarget in one statement. The code
// is used for version 5 only, as version 4 has a single refusal. Phase Failed makes later calls
// stop at once.
bool SocksStep::Refuse(RequestSocket& session, uint8_t code5)
{
    if (m_version == 4)
        Send(session, socks::Reply4(false, 0, 0));
    else if (m_version == 5)
        Send(session, socks::Reply5Text(code5));
    m_phase = Phase::Failed;
    m_in.clear();
    return false;
}

bool SocksStep::Target(RequestSocket& session, std::string& block, std::string& host, int& port,
                       const std::string& name, uint16_t toPort, size_t used)
{
    // The gateway's own addresses are the server connection's target rule.
    if (toPort == 0)
        return Refuse(session, socks::kNotAllowed);
    // What follows the request is already meant for the server. It must be copied out before m_in
    // is cleared.
    block = m_in.substr(used);
    m_in.clear();
    host = name;
    port = toPort;
    session.SetServerPort(toPort);
    // An HTTP request riding in the SOCKS 4 request may name its own target.
    if (m_version == 4 && IsHttpRequest(block)) {
        std::string urlHost;
        int urlPort = port;
        // Host and port are replaced together, and only when a target was found; otherwise the
        // SOCKS target stands.
        if (ExtractHttpTarget(block, urlHost, urlPort, port, true) == HttpTarget::Found) {
            host = urlHost;
            port = urlPort;
        }
    }
    // An IPv6 target in brackets, so the port after it stays readable.
    const bool v6 = host.find(':') != std::string::npos;
    char digits[8];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
    m_audit.clear();
    // The fixed parts take at most 13 bytes: "CONNECT " is 8, the brackets and the colon 3, the
    // line end 2. Host 2001:db8::1 with port 443 gives "CONNECT [2001:db8::1]:443".
    m_audit.reserve(16 + host.size() + size_t(end - digits));
    m_audit.append("CONNECT ").append(v6 ? "[" : "").append(host).append(v6 ? "]:" : ":");
    m_audit.append(digits, end).append("\r\n");
    // A TLS port: the record waits for the hello's server name.
    if (port == 443 || connect::PortListed(session.Doc().Config().connectPorts, port)) {
        // Room for the line end the record gets when it is written.
        std::string command;
        command.reserve(m_audit.size());
        // The last two bytes are the line end, which the watched command goes without.
        command.assign(m_audit, 0, m_audit.size() - 2);
        m_hello.Watch(host, port, std::move(command));
        // The hello may have come in the same read as the request, so the bytes left over are
        // examined right away.
        m_hello.Feed(session, block);
    }
    m_phase = Phase::Connecting;
    return true;
}

void SocksStep::SplitClientData(RequestSocket& session, std::string data, std::vector<ClientPiece>& out)
{
    // Takes over the switch to relaying that ServerConnected leaves undone while the hello is
    // watched. Feed has to see the bytes before data is moved away below.
    if (m_phase == Phase::Relay && m_hello.Watching() && m_hello.Feed(session, data))
        session.RelayClientData(true);
    ProtocolStep::SplitClientData(session, std::move(data), out);
}

void SocksStep::SessionEnded(RequestSocket& session)
{
    // AuditText gives no CONNECT line while the hello is watched, so a session that ends in that
    // time has to finish the watch here.
    m_hello.Finish(session);
}

bool SocksStep::Version4(RequestSocket& session, std::string& block, std::string& host, int& port)
{
    socks::Request4 req;
    size_t used = 0;
    socks::Parse p = socks::ParseRequest4(m_in, req, used);
    if (p == socks::Parse::Incomplete)
        return false;
    // Only command 1 is served. The 0 is a filler, since the version 4 refusal ignores the code.
    if (p == socks::Parse::Bad || req.command != 1 || !UserMatches(session, req.userId))
        return Refuse(session, 0);
    return Target(session, block, host, port, req.host, req.port, used);
}

// Returns true only when host and port are set; false means more input is needed, the session was
// refused or there is nothing to extract. Input that is still incomplete stays in m_in, and the
// next call parses it again together with the new block.
bool SocksStep::ExtractTarget(RequestSocket& session, std::string& block, std::string& host, int& port)
{
    if (m_phase == Phase::Connecting || m_phase == Phase::Relay || m_phase == Phase::Failed)
        return false; // relayed as it comes (or dropped, closing)
    // Only the very first block picks the version. When a greeting arrives in parts the phase is
    // still First, but m_in is no longer empty, so the later parts are not taken for a new start.
    if (m_phase == Phase::First && m_in.empty()) {
        if (session.Server())
            return false; // the body of an HTTP request the port took
        uint8_t v = block.empty() ? 0 : uint8_t(block[0]);
        if (v != 4 && v != 5) {
            // A client speaking SSL-wrapped HTTP to the port without a login name.
            if (session.Rights().LoginId().empty() && httphead::StartsWithNoCase(block, "SSL")) {
                std::string rest = block.size() > 4 ? block.substr(4) : std::string();
                bool request = false;
                bool found = session.ExtractTarget(rest, host, port, request);
                block = std::move(rest);
                return found;
            }
            m_phase = Phase::Failed;
            return false;
        }
        m_version = v;
        // Version 4 has no greeting and goes straight to its request; for version 5 phase First
        // stands for the greeting.
        m_phase = v == 4 ? Phase::Request4 : Phase::First;
    }
    m_in += block;
    block.clear();

    size_t used = 0;
    switch (m_phase) {
    case Phase::Request4:
        return Version4(session, block, host, port);
    case Phase::First: {
        std::string_view methods;
        socks::Parse p = socks::ParseGreeting5(m_in, methods, used);
        if (p == socks::Parse::Incomplete)
            return false;
        if (p == socks::Parse::Bad)
            return Refuse(session, socks::kGeneralFailure);
        auto offered = [&](uint8_t m) { return methods.find(char(m)) != std::string_view::npos; };
        bool needLogin = !session.Rights().LoginId().empty();
        // With no login name set, an offer of both methods gives kNoAuth; with one set it gives
        // kUserPassword, and an offer of kNoAuth alone ends in kNoMethod. A client that offers
        // only kUserPassword gets it even if no login is needed.
        uint8_t method = kNoMethod;
        if (!needLogin && offered(kNoAuth))
            method = kNoAuth;
        else if (offered(kUserPassword))
            method = kUserPassword;
        // The braces make a string of two bytes; parentheses would ask for five copies of the
        // method.
        Send(session, std::string{5, char(method)});
        if (method == kNoMethod) {
            m_phase = Phase::Failed;
            m_in.clear();
            return false;
        }
        // This invalidates methods, which points into m_in, so the choice has to be made before
        // it.
        m_in.erase(0, used);
        // The phase moves on before the call below, which adds an empty block to m_in and parses
        // the rest under the new phase. Each such call goes one phase further, so the depth is
        // bounded.
        m_phase = method == kNoAuth ? Phase::Request5 : Phase::Auth5;
        if (m_in.empty())
            return false;
        // The request came with the greeting: what follows it is the
        // caller's block (the first bytes for the server).
        return ExtractTarget(session, block, host, port);
    }
    case Phase::Auth5: {
        std::string user, password;
        socks::Parse p = socks::ParseAuth5(m_in, user, password, used);
        if (p == socks::Parse::Incomplete)
            return false;
        std::string internal = session.Rights().Mailbox().Password();
        // The password is compared only when both a login name and a mailbox password are set. A
        // malformed login gets the same status as a wrong one.
        bool ok = p == socks::Parse::Done && UserMatches(session, user) &&
                  (session.Rights().LoginId().empty() || internal.empty() || internal == password);
        // Any status but 0 is a refusal; 2 says the user was not allowed.
        Send(session, std::string{1, char(ok ? 0 : 2)});
        if (!ok) {
            m_phase = Phase::Failed;
            m_in.clear();
            return false;
        }
        m_in.erase(0, used);
        m_phase = Phase::Request5;
        if (m_in.empty())
            return false;
        return ExtractTarget(session, block, host, port);
    }
    case Phase::Request5: {
        socks::Request5 req;
        socks::Parse p = socks::ParseRequest5(m_in, req, used);
        if (p == socks::Parse::Incomplete)
            return false;
        if (p == socks::Parse::Bad)
            return Refuse(session, socks::kGeneralFailure);
        if (req.command != 1)
            return Refuse(session, socks::kCommandNotSupported);
        // ParseRequest5 gives no host or port for other types, so they must be turned away before
        // Target.
        if (req.addressType != 1 && req.addressType != 3 && req.addressType != 4)
            return Refuse(session, socks::kAddressNotSupported);
        return Target(session, block, host, port, req.host, req.port, used);
    }
    default:
        return false;
    }
}

std::optional<std::string_view> SocksStep::AuditText(std::string_view block, bool hostFound) const
{
    // The first block of a tunnel is audited as a CONNECT line in place of its raw bytes, while an
    // HTTP request keeps its own text. The view points into m_audit, which the next Target call
    // would rewrite.
    if (hostFound && !m_audit.empty() && !IsHttpRequest(block))
        return m_hello.Watching() ? std::nullopt : std::optional<std::string_view>(m_audit);
    return block;
}

void SocksStep::ServerConnected(RequestSocket& session, ServerSocket& server, bool ok)
{
    // Sessions that never got a target from a SOCKS request, such as HTTP ones on this port, must
    // not be sent a SOCKS reply.
    if (m_phase != Phase::Connecting)
        return;
    if (!ok) {
        m_hello.Finish(session);
        Refuse(session, socks::ReplyForError(server.GetLastError()));
        return;
    }
    // The end of the server connection, in its own family. A SOCKS 4 reply
    // holds only IPv4: for a 4a name reached over IPv6 it says 0.0.0.0 with
    // the bound port (clients do not use the field).
    NetEndpoint bound = server.LocalEndpoint().value_or(NetEndpoint{NetAddress::FromV4(0), 0});
    if (m_version == 4)
        Send(session, socks::Reply4(true, bound.address.IsV4() ? bound.address.V4() : 0, bound.port));
    else
        Send(session, socks::Reply5Text(socks::kSucceeded, bound));
    m_phase = Phase::Relay;
    // If the hello is still awaited, SplitClientData makes this call once Feed reports that it is
    // done.
    if (!m_hello.Watching())
        session.RelayClientData(true);
}

} // namespace vs
