#include "proxy/steps/FtpStep.h"

#include "engine/Configuration.h"
#include "engine/EngineDoc.h"
#include "http/HttpHead.h"
#include "proxy/ListenSocket.h"
#include "proxy/ProxyEngine.h"
#include "proxy/RequestSocket.h"
#include "proxy/ServerSocket.h"

#include <cctype>
#include <cstdio>

namespace vs {

namespace ftp {

std::string CommandWord(std::string_view line)
{
    std::string word;
    for (char c : line) {
        if (!std::isalpha(static_cast<unsigned char>(c)))
            break;
        word += char(std::toupper(static_cast<unsigned char>(c)));
    }
    return word;
}

namespace {

// Reads up to count comma-separated numbers 0..255 at pos.
bool ReadNumbers(std::string_view s, size_t pos, int count, int* out)
{
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            if (pos >= s.size() || s[pos] != ',')
                return false;
            ++pos;
        }
        while (pos < s.size() && s[pos] == ' ')
            ++pos;
        int v = 0, digits = 0;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])) && digits < 4) {
            v = v * 10 + (s[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || v > 255)
            return false;
        out[i] = v;
    }
    return true;
}

HostPort FromNumbers(const int* n)
{
    return HostPort{(uint32_t(n[0]) << 24) | (uint32_t(n[1]) << 16) | (uint32_t(n[2]) << 8) | uint32_t(n[3]),
                    n[4] * 256 + n[5]};
}

// Where the six numbers of a 227 reply start and end.
bool Find227(std::string_view line, size_t* begin, size_t* end, int* numbers)
{
    if (line.size() < 4 || line.compare(0, 3, "227") != 0)
        return false;
    for (size_t pos = 3; pos < line.size(); ++pos) {
        if (!std::isdigit(static_cast<unsigned char>(line[pos])))
            continue;
        if (ReadNumbers(line, pos, 6, numbers)) {
            size_t e = pos;
            int commas = 0;
            while (e < line.size() && (std::isdigit(static_cast<unsigned char>(line[e])) || line[e] == ' ' ||
                                       (line[e] == ',' && commas < 5))) {
                if (line[e] == ',')
                    ++commas;
                ++e;
            }
            while (e > pos && line[e - 1] == ' ')
                --e;
            *begin = pos;
            *end = e;
            return true;
        }
        while (pos + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[pos + 1])))
            ++pos;
    }
    return false;
}

bool Find229(std::string_view line, size_t* begin, size_t* end, int* port)
{
    if (line.size() < 4 || line.compare(0, 3, "229") != 0)
        return false;
    size_t open = line.find('(');
    if (open == std::string_view::npos || open + 5 > line.size())
        return false;
    char d = line[open + 1];
    // Any printable delimiter but a digit, which would run into the port.
    if (d < 33 || d > 126 || std::isdigit(static_cast<unsigned char>(d)) || line[open + 2] != d ||
        line[open + 3] != d)
        return false;
    size_t pos = open + 4;
    int v = 0, digits = 0;
    while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos])) && digits < 6) {
        v = v * 10 + (line[pos] - '0');
        ++pos;
        ++digits;
    }
    if (digits == 0 || v < 1 || v > 65535 || pos >= line.size() || line[pos] != d)
        return false;
    *begin = open + 4;
    *end = pos;
    *port = v;
    return true;
}

} // namespace

std::optional<HostPort> ParsePort(std::string_view line)
{
    if (line.size() < 5 || CommandWord(line) != "PORT" || line[4] != ' ')
        return std::nullopt;
    size_t pos = 5;
    int n[6];
    if (!ReadNumbers(line, pos, 6, n))
        return std::nullopt;
    return FromNumbers(n);
}

std::optional<HostPort> Parse227(std::string_view line)
{
    size_t b, e;
    int n[6];
    if (!Find227(line, &b, &e, n))
        return std::nullopt;
    return FromNumbers(n);
}

std::optional<int> Parse229(std::string_view line)
{
    size_t b, e;
    int port;
    if (!Find229(line, &b, &e, &port))
        return std::nullopt;
    return port;
}

namespace {
std::string Numbers(uint32_t addr, int port)
{
    char text[32];
    std::snprintf(text, sizeof text, "%u,%u,%u,%u,%d,%d", addr >> 24, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF,
                  addr & 0xFF, (port >> 8) & 0xFF, port & 0xFF);
    return text;
}
} // namespace

std::string PortCommand(uint32_t addr, int port)
{
    return "PORT " + Numbers(addr, port) + "\r\n";
}

std::optional<UserHost> SplitUser(std::string_view line)
{
    if (line.size() <= 4 || CommandWord(line) != "USER" || line[4] != ' ')
        return std::nullopt;
    size_t at = line.find('@');
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view host = line.substr(at + 1);
    while (!host.empty() && (host.back() == '\n' || host.back() == '\r'))
        host.remove_suffix(1);
    UserHost out;
    out.line.assign(line.substr(0, at)).append("\r\n");
    out.host.assign(host);
    return out;
}

namespace {
// The code of a line that starts with three digits, or -1.
int LineCode(std::string_view line)
{
    if (line.size() < 3)
        return -1;
    for (int i = 0; i < 3; ++i)
        if (!std::isdigit(static_cast<unsigned char>(line[size_t(i)])))
            return -1;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}
} // namespace

ReplyFramer::Line ReplyFramer::Next(std::string_view line)
{
    const int code = LineCode(line);
    Line out;
    if (m_open >= 0) {
        out.code = m_open;
        // "ddd text" ends it, and so does a bare "ddd".
        if (code == m_open && (line.size() == 3 || line[3] == ' ' || line[3] == '\r' || line[3] == '\n')) {
            out.last = true;
            m_open = -1;
        }
        return out;
    }
    out.code = code;
    out.first = true;
    if (code >= 0 && line.size() > 3 && line[3] == '-')
        m_open = code;
    else
        out.last = true;
    return out;
}

std::string Rewrite227(std::string_view line, uint32_t addr, int port)
{
    size_t b, e;
    int n[6];
    if (!Find227(line, &b, &e, n))
        return std::string(line);
    std::string out(line.substr(0, b));
    out += Numbers(addr, port);
    out.append(line.substr(e));
    return out;
}

std::string Rewrite229(std::string_view line, int port)
{
    size_t b, e;
    int old;
    if (!Find229(line, &b, &e, &old))
        return std::string(line);
    std::string out(line.substr(0, b));
    out += std::to_string(port);
    out.append(line.substr(e));
    return out;
}

} // namespace ftp

namespace {

std::string WithoutLineEnd(std::string_view s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

// A data listener: reversed, bound to bindAddr:port, accepting only onlyFrom,
// relaying to target (acceptsServer: the server connects to it, the active
// mode). Null when it cannot listen.
std::unique_ptr<ListenSocket> OpenListener(RequestSocket& session, const NetAddress& bindAddr, uint16_t port,
                                           const NetAddress& onlyFrom, const NetAddress& targetAddr, int targetPort,
                                           bool acceptsServer)
{
    auto ls = std::make_unique<ListenSocket>(session.Engine(), 255, kProtoReversed);
    ls->usageKey = session.UsageKey();
    ls->usageFromServer = acceptsServer;
    ls->fixedTargetHost = targetAddr.ToString();
    ls->fixedTargetPort = targetPort;
    ls->acceptOnlyFrom = onlyFrom;
    const bool created = bindAddr.IsV4()
                             ? ls->Create(port, AsyncSocket::Kind::Stream, AsyncSocket::FD_ACCEPT, bindAddr.ToString())
                             : ls->CreateBothFamilies(port, AsyncSocket::Kind::Stream, AsyncSocket::FD_ACCEPT,
                                                      bindAddr.ToString());
    if (!created || !ls->Listen(5))
        return nullptr;
    return ls;
}

uint16_t ListenerPort(const ListenSocket& ls)
{
    std::optional<NetEndpoint> end = ls.LocalEndpoint();
    return end ? end->port : 0;
}

} // namespace

FtpStep::FtpStep() = default;
FtpStep::~FtpStep() = default;

bool FtpStep::Start(RequestSocket& session)
{
    // The server's own greeting is dropped by ServerData, which sees whole
    // replies (a multi-line greeting too), rather than by the first block.
    m_greeted = true;
    session.QueueToClient("220 " + session.Doc().ProductName() + " FTP server ready.\r\n");
    session.FlushToClient();
    return true;
}

bool FtpStep::ExtractTarget(RequestSocket& session, std::string& block, std::string& host, int& port)
{
    m_client.Feed(block);
    m_answered = false;
    m_heldAudit.clear();
    std::string out;
    bool found = false;
    std::string line;
    while (m_client.Next(line)) {
        // Commands sent on with USER (or before the server has greeted) wait
        // for the greeting: only then can they be read against a server.
        if (!m_serverGreetingSeen && (found || session.Server())) {
            if (out.empty() && m_heldAudit.empty())
                m_heldAudit = line;
            m_heldBytes += line.size();
            m_held.push_back(std::move(line));
            if (m_heldBytes > kMaxHeld && session.Server()) {
                // No real client sends this much unanswered: it only fills memory.
                session.QueueToClient("421 Too many commands before the server's greeting.\r\n");
                session.CloseSession();
                block.clear();
                m_keepOpen = false;
                return false;
            }
            continue;
        }
        out += ClientLine(session, std::move(line), host, port, found);
    }
    block = std::move(out);
    // A block that was only part of a line, or answered here, leaves the
    // session open; one with commands for a server is judged as usual.
    m_keepOpen = block.empty() && !found && (m_answered || m_client.HasPartial());
    return found;
}

std::string FtpStep::ClientLine(RequestSocket& session, std::string line, std::string& host, int& port, bool& found)
{
    const std::string word = ftp::CommandWord(line);
    if (word == "USER") {
        std::optional<ftp::UserHost> u = ftp::SplitUser(line);
        if (!u)
            return line;
        host = std::move(u->host);
        port = int(session.ServerPort());
        found = true;
        return std::move(u->line);
    }
    if (!session.Server()) {
        if (word.empty() && WithoutLineEnd(line).empty())
            return ""; // an empty line: nothing to answer
        // Before the login has named a server there is nobody to ask: clients
        // that probe first (FEAT, AUTH TLS) hear so and go on with USER.
        if (word == "QUIT") {
            session.QueueToClient("221 Goodbye.\r\n");
            return line; // no server: the session ends once the reply is out
        }
        session.QueueToClient("530 Please login with USER name@host.\r\n");
        session.FlushToClient();
        m_answered = true;
        return "";
    }
    if (word == "PORT") {
        std::optional<ftp::HostPort> p = ftp::ParsePort(line);
        // The data port is the client's own: only the address of its control
        // connection is used, and never a privileged port there.
        int dataPort = p ? p->port : -1;
        if (dataPort == 0)
            dataPort = session.ClientPort();
        if (dataPort < 1024) {
            session.QueueToClient("500 Illegal PORT command\r\n");
            session.FlushToClient();
            return "";
        }
        return PrepareDataListener(session, dataPort, false);
    }
    if (word == "EPRT") {
        session.QueueToClient("522 EPRT not supported, use PORT or PASV\r\n");
        session.FlushToClient();
        return "";
    }
    if (session.Doc().Config().ftpPassiveRelay != 0) {
        if (word == "PASV")
            m_passivePending = Passive::Pasv;
        else if (word == "EPSV" && !httphead::StartsWithNoCase(line, "EPSV ALL"))
            m_passivePending = Passive::Epsv;
    }
    return line;
}

std::string FtpStep::PrepareDataListener(RequestSocket& session, int dataPort, bool defaultPort)
{
    m_data.reset();
    ServerSocket* server = session.Server();
    uint32_t localAddr = 0, serverAddr = 0;
    uint16_t localPort = 0, serverPort = 0;
    if (!server || !server->GetSockName(&localAddr, &localPort) || !server->GetPeerName(&serverAddr, &serverPort))
        return "PORT ASA\r\n";
    if (dataPort == 0)
        dataPort = session.ClientPort();
    m_data = OpenListener(session, NetAddress::FromV4(localAddr), defaultPort ? localPort : 0,
                          NetAddress::FromV4(serverAddr), session.ClientAddress(), dataPort, true);
    if (!m_data)
        return "PORT ASA\r\n"; // the server refuses it and the client sees why
    return ftp::PortCommand(localAddr, ListenerPort(*m_data));
}

void FtpStep::ServerCreated(RequestSocket&, ServerSocket& server)
{
    // FIXME: PORT and PASV name IPv4 ends only; IPv6 servers wait for EPRT/EPSV.
    server.ConnectIPv4Only(true);
}

void FtpStep::ServerConnected(RequestSocket& session, ServerSocket&, bool ok)
{
    // The default data listener, for a client that never sends PORT; it can
    // share the control connection's port only where the system lets it.
    if (ok && m_greeted && !m_data && session.Server())
        PrepareDataListener(session, 0, true);
}

bool FtpStep::ServerData(RequestSocket& session, ServerSocket& server, std::string& block)
{
    m_server.Feed(block);
    std::string out;
    std::string line;
    while (m_server.Next(line))
        out += ServerLine(session, server, std::move(line));
    block = std::move(out);
    return !block.empty();
}

std::string FtpStep::ServerLine(RequestSocket& session, ServerSocket& server, std::string line)
{
    const ftp::ReplyFramer::Line at = m_replies.Next(line);
    if (!m_serverGreetingSeen) {
        // The first reply is the server's greeting, every line of it however
        // it is framed. Any other first reply (a refusal) is the client's to see.
        if (at.last) {
            m_serverGreetingSeen = true;
            ReleaseHeld(session, server);
        }
        return at.code == 220 ? std::string() : line;
    }
    if (!at.last)
        return line; // only a reply's last line carries what is read below
    if (m_passivePending == Passive::Pasv && at.code == 227 && line.compare(0, 4, "227 ") == 0) {
        m_passivePending = Passive::None;
        return RelayPassive(session, server, line, false);
    }
    if (m_passivePending == Passive::Epsv && at.code == 229 && line.compare(0, 4, "229 ") == 0) {
        m_passivePending = Passive::None;
        return RelayPassive(session, server, line, true);
    }
    if (m_passivePending != Passive::None && at.code >= 400)
        m_passivePending = Passive::None; // refused: nothing to relay
    return line;
}

std::string FtpStep::RelayPassive(RequestSocket& session, ServerSocket& server, const std::string& line,
                                  bool extended)
{
    uint32_t serverAddr = 0;
    uint16_t controlPort = 0;
    if (!server.GetPeerName(&serverAddr, &controlPort))
        return line;
    ftp::HostPort target{serverAddr, 0};
    if (extended) {
        std::optional<int> p = ftp::Parse229(line);
        if (!p)
            return line;
        target.port = *p;
    } else {
        std::optional<ftp::HostPort> p = ftp::Parse227(line);
        if (!p || p->port == 0)
            return line;
        // Only the port is taken: the data connection goes to the server the
        // control connection reached, so a server cannot aim the proxy at
        // another host (and one behind NAT announcing its inside address works).
        target.port = p->port;
    }
    m_passive.reset();
    // Our LAN side: the address the client reached us on, any free port. A
    // 227 answer can only name an IPv4 one.
    const NetAddress& lanSide = session.LocalAddress();
    if (!extended && !lanSide.IsV4())
        return "425 Can't open data connection.\r\n";
    m_passive = OpenListener(session, lanSide, 0, session.ClientAddress(), NetAddress::FromV4(target.addr), target.port,
                             false);
    if (!m_passive)
        return "425 Can't open data connection.\r\n";
    const int port = ListenerPort(*m_passive);
    return extended ? ftp::Rewrite229(line, port) : ftp::Rewrite227(line, lanSide.V4(), port);
}

void FtpStep::ReleaseHeld(RequestSocket& session, ServerSocket& server)
{
    std::vector<std::string> held;
    held.swap(m_held);
    m_heldBytes = 0;
    std::string out, host;
    int port = 0;
    bool found = false; // a second USER's host is not taken: the session keeps its server
    for (std::string& line : held)
        out += ClientLine(session, std::move(line), host, port, found);
    if (out.empty())
        return;
    session.PayloadToServer(server, std::move(out));
    // Sent once this read is done: a failed send now would end the session
    // under the server connection's read.
    ProxyEngine* engine = &session.Engine();
    ServerSocket* target = &server;
    RequestSocket* self = &session;
    engine->Defer([engine, target, self] {
        if (engine->IsLive(target) && engine->IsLive(self) && target->Session() == self)
            target->FlushToServer();
    });
}

std::optional<std::string_view> FtpStep::AuditText(std::string_view block, bool) const
{
    // A block held back whole is recorded by its first command.
    if (block.empty() && !m_heldAudit.empty())
        return std::string_view(m_heldAudit);
    return block;
}

void FtpStep::SessionEnded(RequestSocket&)
{
    m_data.reset();
    m_passive.reset();
}

} // namespace vs
