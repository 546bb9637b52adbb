/*
 * Relays mail and news sessions to the configured server while telling commands from message data.
 * SplitClientData runs each client read through the framing and hands on pieces marked as command
 * or data. ServerData feeds the replies to the same framing, as the server's go-ahead decides when
 * a message begins. That state lasts across reads, so both directions must be fed in the order
 * they arrive.
 */
#include "proxy/steps/RelayStep.h"

#include "http/HttpHead.h"
#include "engine/EngineDoc.h"
#include "platform/net/Resolver.h"
#include "proxy/RequestSocket.h"

#include <algorithm>
#include <cstdint>

namespace vs {

namespace {
using httphead::StartsWithNoCase;
constexpr std::string_view kAuthInfoPass = "AUTHINFO PASS\r\n";
} // namespace

// Returns a view into block or of a constant, so the result lives no longer than block does. No
// value means that the block is not to be audited.
std::optional<std::string_view> CredentialFilter::Text(std::string_view block)
{
    if (StartsWithNoCase(block, "AUTHINFO PASS"))
        return kAuthInfoPass;
    std::string_view line = block.substr(0, block.find_first_of("\r\n"));
    if (StartsWithNoCase(block, "AUTH ") || StartsWithNoCase(block, "AUTHINFO SASL")) {
        m_inAuth = true;
        return block; // the audit keeps the mechanism only
    }
    if (m_inAuth) {
        // A SASL response is one token: no blank, no command with an argument.
        if (line.find(' ') == std::string_view::npos && !StartsWithNoCase(line, "QUIT") &&
            !StartsWithNoCase(line, "RSET") && !StartsWithNoCase(line, "NOOP"))
            return std::nullopt;
        m_inAuth = false;
    }
    return block;
}

namespace {

// The size test turns the prefix match into a whole-line match: "data" is DATA, "DATAX" is not.
bool LineIs(std::string_view line, std::string_view word)
{
    return line.size() == word.size() && StartsWithNoCase(line, word);
}

// "BDAT <size> [LAST]": the size, or none when it does not read as one.
std::optional<uint64_t> ChunkSize(std::string_view line)
{
    if (line.size() < 6 || !StartsWithNoCase(line, "BDAT "))
        return std::nullopt;
    size_t at = 5;
    uint64_t n = 0;
    size_t digits = 0;
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at, ++digits) {
        // Nineteen digits fit in 64 bits, as 9999999999999999999 is below 2^64; a twentieth could
        // overflow n.
        if (digits >= 19)
            return std::nullopt; // past any size a server takes
        n = n * 10 + uint64_t(line[at] - '0');
    }
    // The number must end the line or be followed by a blank: "BDAT 12 LAST" gives 12, "BDAT 12x"
    // gives none.
    if (digits == 0 || (at < line.size() && line[at] != ' '))
        return std::nullopt;
    return n;
}

} // namespace

// Each pass of the loop handles one chunk part, message stretch or command line, then looks at the
// state again. "BDAT 3\r\nabcQUIT\r\n" gives a command run of 8 bytes, a data run of 3 and a
// command run of 6.
void MessageFraming::Client(std::string_view bytes, std::vector<Run>& out)
{
    auto emit = [&out](size_t from, size_t to, bool data) {
        if (to == from)
            return;
        // Adjoining stretches of the same kind become one run, so several commands in one read
        // stay together.
        if (!out.empty() && out.back().data == data && out.back().offset + out.back().length == from)
            out.back().length += to - from;
        else
            out.push_back(Run{from, to - from, data});
    };
    size_t i = 0;
    while (i < bytes.size()) {
        if (m_chunkLeft > 0) {
            // The minimum is taken in 64 bits, before the cast, so a huge chunk size is not cut
            // down where size_t is smaller.
            size_t take = size_t(std::min<uint64_t>(m_chunkLeft, bytes.size() - i));
            emit(i, i + take, true);
            i += take;
            m_chunkLeft -= take;
            continue;
        }
        if (m_state == State::Message) {
            size_t from = i;
            while (i < bytes.size() && m_state == State::Message) {
                char c = bytes[i++];
                if (c != '\n') {
                    // Two kept bytes and the full count settle the end line: ".\r" counts 2 and
                    // ends the message, "..\r" counts 3 and stays data.
                    if (m_lineLen < 2)
                        m_line[m_lineLen] = c;
                    ++m_lineLen;
                    continue;
                }
                // The end-of-data line: a lone dot (a bare LF taken too, as lenient servers do).
                if (m_line[0] == '.' && (m_lineLen == 1 || (m_lineLen == 2 && m_line[1] == '\r')))
                    m_state = State::Commands;
                m_lineLen = 0;
            }
            emit(from, i, true);
            continue;
        }
        // Commands: the rest of a line an earlier read began is no command of its own.
        const bool cut = m_lineLen > 0;
        // If "DA" and "TA\r\n" come in two reads, the second part is marked as data, yet m_line
        // holds both and the line is still recognized as DATA.
        size_t from = i;
        while (i < bytes.size()) {
            char c = bytes[i++];
            if (c == '\n') {
                CommandLineEnded();
                break;
            }
            if (m_lineLen < kLineKept)
                m_line[m_lineLen] = c;
            ++m_lineLen;
        }
        emit(from, i, cut);
    }
}

void MessageFraming::CommandLineEnded()
{
    // Both the kept text and the test for a whole line need m_lineLen, so they come before its
    // reset.
    std::string_view line(m_line, std::min(m_lineLen, kLineKept));
    const bool whole = m_lineLen <= kLineKept;
    m_lineLen = 0;
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // The client may send its message without waiting. The dot is only noted here, and Server then
    // returns to commands instead of starting a message that is already over.
    if (m_state == State::Awaiting && line == ".")
        m_dotSince = true;
    if (!whole)
        return;
    if (m_protocol == Protocol::Smtp) {
        if (LineIs(line, "DATA")) {
            m_state = State::Awaiting;
            m_dotSince = false;
        } else if (std::optional<uint64_t> n = ChunkSize(line)) {
            // A chunk needs no go-ahead: its bytes start right after this line. A size of 0 leaves
            // the framing in commands.
            m_chunkLeft = *n;
        }
        return;
    }
    if (LineIs(line, "POST") || StartsWithNoCase(line, "IHAVE ")) {
        m_state = State::Awaiting;
        m_dotSince = false;
    } else if (StartsWithNoCase(line, "TAKETHIS ")) {
        m_state = State::Message; // streamed: the article follows at once
    }
}

bool MessageFraming::GoAhead() const
{
    // The code must stand alone: "354 ", "354-" and a bare "354" pass, "3540" does not.
    if (m_replyLen < 3 || (m_replyLen > 3 && m_reply[3] != ' ' && m_reply[3] != '-' && m_reply[3] != '\r'))
        return false;
    std::string_view code(m_reply, 3);
    return m_protocol == Protocol::Smtp ? code == "354" : code == "340" || code == "335";
}

// A reply line may be spread over several reads, as m_reply and m_replyLen are reset only at its
// LF. Any other reply leaves the state at Awaiting, where client lines still count as commands.
void MessageFraming::Server(std::string_view bytes)
{
    for (char c : bytes) {
        if (c != '\n') {
            if (m_replyLen < sizeof m_reply)
                m_reply[m_replyLen] = c;
            ++m_replyLen;
            continue;
        }
        // A message the client already ended before the answer came is over.
        if (m_state == State::Awaiting && GoAhead())
            m_state = m_dotSince ? State::Commands : State::Message;
        m_replyLen = 0;
    }
}

void RelayStep::SplitClientData(RequestSocket&, std::string data, std::vector<ClientPiece>& out)
{
    m_runs.clear();
    m_framing.Client(data, m_runs);
    // The runs cover the whole read without gaps, so a single run is the entire string and can be
    // moved instead of copied. An empty read gives no piece.
    if (m_runs.size() == 1) {
        out.push_back(ClientPiece{std::move(data), m_runs[0].data});
        return;
    }
    for (const MessageFraming::Run& r : m_runs)
        out.push_back(ClientPiece{data.substr(r.offset, r.length), r.data});
}

bool RelayStep::ServerData(RequestSocket&, ServerSocket&, std::string& block)
{
    m_framing.Server(block);
    return true;
}

uint64_t RelayStep::UnwatchedServerBytes(RequestSocket&, ServerSocket&)
{
    // Bulk answers (article downloads, group lists) may pass unseen unless a go-ahead is due.
    return m_framing.AwaitsGoAhead() ? 0 : UINT64_MAX;
}

bool RelayStep::Start(RequestSocket& session)
{
    session.Doc().ConnectProvider(false, false);
    if (session.Server())
        return true;
    const Configuration& cfg = session.Doc().Config();
    std::string host = m_server == Server::Smtp ? cfg.smtpServer : cfg.newsServer;
    int port = int(session.ServerPort());
    // "SMTP server" may name its port, as it does for outgoing mail.
    uint16_t named = 0;
    if (m_server == Server::Smtp && SplitServerPort(host, named))
        port = named;
    return session.ConnectServer(host, port, true);
}

} // namespace vs
