/*
 * Reads a PNA client's opening bytes, finds the target in them and swaps UDP port numbers so that
 * media passes through the session's relays. ExtractTarget gathers reads in m_in until header and
 * request are complete, then RewriteRequest opens the relays and patches the ports in place. After
 * the connect the first relay learns the server's address, and ServerData gives the second its
 * target once the server announces a port. The parsers keep no state: on Incomplete they run again
 * over the longer buffer.
 */
#include "proxy/steps/RealAudioStep.h"

#include "engine/Configuration.h"
#include "proxy/RequestSocket.h"
#include "proxy/ServerSocket.h"
#include "proxy/udp/MediaRelay.h"

namespace vs {

namespace pna {

namespace {

// The header and the request come in the client's first packet: anything
// longer is no PNA session.
constexpr size_t kMaxHeader = 1024;
constexpr size_t kMaxRequest = 16 * 1024;
constexpr size_t kRecordsStart = 5;

// The casts matter where char is signed: bytes 1F 90 give 0x1F90, 8080, while a sign-extended 0x90
// would set all the high bits. The caller checks that at + 1 lies within s.
uint16_t Be16(std::string_view s, size_t at)
{
    return uint16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1]));
}

} // namespace

// Overwrites two existing bytes, so the string keeps its length and record offsets found earlier
// stay valid.
void PutBe16(std::string& s, size_t at, uint16_t v)
{
    s[at] = char(v >> 8);
    s[at + 1] = char(v & 0xFF);
}

Parse ParseProxyHeader(std::string_view in, ProxyHeader& out, size_t& used)
{
    out = ProxyHeader{};
    size_t at = 0;
    while (true) {
        if (at > kMaxHeader)
            return Parse::Bad;
        if (in.size() < at + 3)
            return Parse::Incomplete;
        size_t n = Be16(in, at);
        uint8_t tag = uint8_t(in[at + 2]);
        // The size includes the tag, so 0 is impossible, and n - 1 below would wrap around.
        if (n == 0)
            return Parse::Bad;
        // n counts the tag but not its own two bytes. For 00 04 02 'a' 'b' 'c' at offset 0, n is
        // 4, the value starts at 3, end is 6 and v holds the three letters.
        size_t value = at + 3, end = at + 2 + n;
        if (end > kMaxHeader)
            return Parse::Bad;
        if (in.size() < end)
            return Parse::Incomplete;
        std::string_view v = in.substr(value, n - 1);
        switch (tag) {
        case 0:
            used = end;
            return out.host.empty() ? Parse::Bad : Parse::Done;
        case 1:
            if (v.size() != 1 || v[0] != 1)
                return Parse::Bad;
            break;
        case 2:
            out.host.assign(v);
            break;
        case 3:
            if (v.size() != 2)
                return Parse::Bad;
            out.port = Be16(v, 0);
            break;
        case 5:
            if (v.size() != 1)
                return Parse::Bad;
            out.flag = uint8_t(v[0]);
            break;
        default:
            break; // fields of no interest are skipped
        }
        at = end;
    }
}

Parse ParseRecords(std::string_view in, std::vector<Record>& out, size_t& used)
{
    out.clear();
    size_t at = kRecordsStart;
    while (true) {
        if (at > kMaxRequest)
            return Parse::Bad;
        if (in.size() < at + 2)
            return Parse::Incomplete;
        uint16_t type = Be16(in, at);
        // The end marker is a bare type without a length, so it is tested before four bytes are
        // required; otherwise a request ending in it would stay Incomplete.
        if (type == 0) {
            used = at + 2;
            return Parse::Done;
        }
        if (in.size() < at + 4)
            return Parse::Incomplete;
        uint16_t length = Be16(in, at + 2);
        // Judged by the stated length, before the data arrives, so that nobody waits for bytes
        // past the limit.
        if (at + 4 + length > kMaxRequest)
            return Parse::Bad;
        if (in.size() < at + 4 + length)
            return Parse::Incomplete;
        out.push_back(Record{type, at + 4, length});
        at += 4 + size_t(length);
    }
}

bool ParseAnnouncement(std::string_view in, uint16_t& port)
{
    if (in.size() < 6 || in[0] != 'O' || Be16(in, 2) != 7)
        return false;
    port = Be16(in, 4);
    return port != 0;
}

} // namespace pna

// Defined here, where MediaRelay is a complete type: the unique_ptr members need that to destroy
// their relays, and the header only declares it.
RealAudioStep::RealAudioStep() = default;
RealAudioStep::~RealAudioStep() = default;

bool RealAudioStep::Start(RequestSocket& session)
{
    // The explicit length is needed: the first byte is NUL, and a string built from the bare
    // literal would be empty.
    session.QueueToClient(std::string("\x00\x02\x01\x01", 4));
    session.FlushToClient();
    return true;
}

void RealAudioStep::RewriteRequest(RequestSocket& session, std::string& request)
{
    std::vector<pna::Record> records;
    size_t used = 0;
    if (pna::ParseRecords(request, records, used) != pna::Parse::Done)
        return;
    for (const pna::Record& r : records) {
        if (r.type == 1 && r.length >= 2 && !m_toClient) {
            uint16_t clientPort = uint16_t(uint8_t(request[r.offset]) << 8 | uint8_t(request[r.offset + 1]));
            if (clientPort == 0)
                continue;
            auto relay = std::make_unique<MediaRelay>(session.Engine(), session.ClientAddress().ToString(), clientPort);
            relay->AcceptOnlyFrom(0); // the server's address, once connected
            if (!relay->Open(0))
                continue;
            // Written only after Open succeeded, so a relay that fails to open leaves the client's
            // own port in the request.
            pna::PutBe16(request, r.offset, relay->Port());
            m_toClient = std::move(relay);
        } else if (r.type == 7 && r.length >= 2 && !m_toServer) {
            // No target yet: ServerData sets it. The server is told the relay's upstream port
            // here, while the client gets Port() in the rewritten announcement.
            auto relay = std::make_unique<MediaRelay>(session.Engine(), std::string(), 0);
            relay->AcceptOnlyFrom(session.ClientAddress());
            if (!relay->Open(0))
                continue;
            pna::PutBe16(request, r.offset, relay->UpstreamPort());
            m_toServer = std::move(relay);
        }
    }
}

bool RealAudioStep::ExtractTarget(RequestSocket& session, std::string& block, std::string& host, int& port)
{
    m_gathering = false;
    if (!session.FirstBlock())
        return false;
    // m_in holds the bytes for the next call; emptying block keeps them from going on before the
    // target is known.
    m_in += block;
    block.clear();
    pna::ProxyHeader header;
    size_t used = 0;
    pna::Parse p = pna::ParseProxyHeader(m_in, header, used);
    if (p == pna::Parse::Incomplete) {
        m_gathering = true;
        return false;
    }
    if (p == pna::Parse::Bad) {
        // The gathered bytes go back to the caller unchanged, and the swap leaves m_in empty
        // because block was cleared above.
        session.ClearFirstBlock();
        block.swap(m_in);
        return false;
    }
    std::string rest = m_in.substr(used);
    if (header.flag == 0 && rest.compare(0, 3, "PNA") == 0) {
        std::vector<pna::Record> records;
        size_t end = 0;
        pna::Parse r = pna::ParseRecords(rest, records, end);
        if (r == pna::Parse::Incomplete) {
            m_gathering = true;
            return false;
        }
        if (r == pna::Parse::Done)
            RewriteRequest(session, rest);
    } else if (header.flag == 0 && !rest.empty() && rest.size() < 3 && std::string_view("PNA").substr(0, rest.size()) == rest) {
        m_gathering = true; // the request's start may still come
        return false;
    }
    session.ClearFirstBlock();
    m_in.clear();
    block = std::move(rest);
    host = header.host;
    port = header.port ? header.port : int(session.ServerPort());
    return true;
}

void RealAudioStep::ServerCreated(RequestSocket&, ServerSocket& server)
{
    // FIXME: the media relay admits its server by an IPv4 address only.
    server.ConnectIPv4Only(true);
}

void RealAudioStep::ServerConnected(RequestSocket& session, ServerSocket& server, bool ok)
{
    if (ok) {
        uint16_t port = 0;
        server.GetPeerName(&m_serverAddr, &port);
        if (m_toClient)
            m_toClient->AcceptOnlyFrom(m_serverAddr);
    }
    // Laid out like a header field: size 2, tag 6 and one value byte, 0 for success and 1 for
    // failure.
    session.QueueToClient(std::string("\x00\x02\x06", 3) + char(ok ? 0 : 1));
    session.FlushToClient();
}

bool RealAudioStep::ServerData(RequestSocket&, ServerSocket& server, std::string& block)
{
    size_t from = 0;
    // State 1 waits for the first block, 2 means it began with "PNA", and 0 ends the watching. The
    // announcement is looked for at byte 9 of that first block and at byte 0 of later ones.
    if (m_serverState == 1) {
        if (block.compare(0, 3, "PNA") == 0) {
            m_serverState = 2;
            from = 9;
        } else {
            m_serverState = 0;
        }
    }
    uint16_t port = 0;
    // A short first block can end before byte 9, and substr would throw for a start past the end.
    if (from < block.size() && pna::ParseAnnouncement(std::string_view(block).substr(from), port)) {
        if (m_toServer) {
            std::string host = m_serverAddr ? AddressToText(m_serverAddr) : server.Host();
            m_toServer->SetFixedTarget(host, port);
            pna::PutBe16(block, from + 4, m_toServer->Port());
        }
        m_serverState = 0;
    }
    return true;
}

void RealAudioStep::SessionEnded(RequestSocket&)
{
    m_toClient.reset();
    m_toServer.reset();
}

} // namespace vs
