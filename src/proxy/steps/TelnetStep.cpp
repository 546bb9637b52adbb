/*
 * Reads the target a telnet user types at a prompt and turns it into a host and port. Start sends
 * the prompt; ExtractTarget then hands client blocks to TelnetLine::Feed, sends back the echo,
 * bell or prompt it answers, and passes a completed line to SplitHostLine. The session state links
 * these steps: blocks are read as typing only in TelnetPrompt, and an accepted host moves the
 * session to TelnetHost. A bad port or an empty host leaves the state alone, so the user can try
 * again.
 */
#include "proxy/steps/TelnetStep.h"

#include "engine/EngineDoc.h"
#include "platform/net/NetAddress.h"
#include "proxy/HttpRequest.h"
#include "proxy/RequestSocket.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vs {

namespace {

constexpr char kBackspace = 0x08;
constexpr char kDelete = 0x7f;
constexpr char kBell = 0x07;

// Brackets and colons are keys too: an IPv6 target is typed "[addr]:port".
bool IsKey(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '[' || c == ']' ||
           c == '\r' || c == kBackspace || c == kDelete;
}

// What a whole host line may start with: a name, an address, "[" or "::".
bool StartsHostLine(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '[' || c == ':';
}

std::string Prompt(const RequestSocket& session)
{
    return session.Doc().ProductName() + "> ";
}

} // namespace

TelnetLine::Result TelnetLine::Feed(std::string_view block)
{
    Result r;
    // Keys typed faster than they are read arrive together: still keystrokes.
    if (block.size() > 1 && block.find_first_of("\r\n") == std::string_view::npos &&
        std::all_of(block.begin(), block.end(), IsKey)) {
        // Keys pass one by one through the single-key path, so backspaces and the length limit act
        // in typed order: "ab", backspace, "c" leaves "ac". Only the answers need joining, since
        // without a carriage return no key can finish the line or ask for the prompt.
        for (char c : block) {
            Result one = Feed(std::string_view(&c, 1));
            r.answer += one.answer;
        }
        return r;
    }
    // A carriage return comes alone, with its line feed, or as CR NUL.
    bool cr = block == "\r" || block == "\r\n" || block == std::string_view("\r\0", 2);
    if (!cr && !(block.size() == 1 && IsKey(block[0]))) {
        if (!block.empty() && StartsHostLine(block[0])) {
            // A whole host line sent at once.
            std::string line(block.substr(0, block.find_first_of("\r\n")));
            if (line.size() > kMaxLine) {
                r.answer = std::string(1, kBell);
                return r;
            }
            // The block replaces whatever was typed before it; the two are not joined.
            m_line.clear();
            r.done = true;
            r.line = std::move(line);
            return r;
        }
        r.answer.assign(block); // anything else goes back as it came
        return r;
    }
    char key = block[0];
    if (cr) {
        if (m_line.empty()) {
            r.repeatPrompt = true;
            return r;
        }
        r.done = true;
        // The swap also empties m_line, so the next attempt starts from nothing if this host line
        // is turned down.
        r.line.swap(m_line);
        return r;
    }
    if (key == kBackspace || key == kDelete) {
        if (!m_line.empty()) {
            m_line.pop_back();
            // Steps back, overwrites the character with a space and steps back again. On an empty
            // line nothing is sent, which keeps the prompt from being rubbed out.
            r.answer = "\b \b";
        }
        return r;
    }
    if (m_line.size() >= kMaxLine) {
        r.answer = std::string(1, kBell); // the line is full: the key is refused
        return r;
    }
    m_line += key;
    r.answer = std::string(1, key);
    return r;
}

bool SplitHostLine(const std::string& line, std::string& host, int& port)
{
    std::string text = line.substr(0, line.find('\r'));
    // An IPv6 address, in brackets when a port follows.
    size_t close = text.find(']');
    if (!text.empty() && text[0] == '[' && close != std::string::npos) {
        // For "[::1]:23" the bracket closes at index 4, so the three characters "::1" are parsed
        // and the port text starts at index 6.
        std::optional<NetAddress> a = NetAddress::Parse(std::string_view(text).substr(1, close - 1));
        if (a && !a->IsV4()) {
            host = text.substr(1, close - 1);
            if (close + 1 == text.size())
                return true;
            std::optional<int> p =
                text[close + 1] == ':' ? ParsePort(std::string_view(text).substr(close + 2)) : std::nullopt;
            if (!p)
                return false;
            port = *p;
            return true;
        }
    }
    // More than one colon suggests a bare IPv6 address: "::1" is taken whole, while
    // "example.org:80" goes on to the split below.
    if (std::count(text.begin(), text.end(), ':') > 1 && NetAddress::Parse(text)) {
        host = text;
        return true;
    }
    // "example.org:8080" gives host "example.org" and port 8080. The host is already set when a
    // bad port makes the call return false.
    size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (colon == std::string::npos)
        return true;
    std::optional<int> p = ParsePort(std::string_view(text).substr(colon + 1));
    if (!p)
        return false;
    port = *p;
    return true;
}

bool TelnetStep::Start(RequestSocket& session)
{
    session.SetState(SessionState::TelnetPrompt);
    session.QueueToClient(Prompt(session));
    session.FlushToClient();
    return true;
}

void TelnetStep::StartFixed(RequestSocket& session, const std::string& host, int port)
{
    const ProtocolRecord* rec = session.Record();
    // With a fixed target no host line is typed, so the record is written here, with an empty
    // protocol name when there is no record.
    session.LogCommand("CONNECT\r\n", AuditFields{" ", session.DisplayName(), port, rec ? rec->name : "", host, {}});
}

bool TelnetStep::ExtractTarget(RequestSocket& session, std::string& block, std::string& host, int& port)
{
    if (session.State() != SessionState::TelnetPrompt)
        return false; // connected: relayed as typed
    TelnetLine::Result r = m_line.Feed(block);
    // The typed bytes are used up here; none of them stay in the block as data for the server.
    block.clear();
    if (r.repeatPrompt)
        r.answer = "\r\n" + Prompt(session);
    if (!r.answer.empty()) {
        session.QueueToClient(std::move(r.answer));
        session.FlushToClient();
    }
    if (!r.done)
        return false;
    // The default must be in place before the split, which leaves port alone when the line names
    // none.
    port = int(session.ServerPort());
    if (!SplitHostLine(r.line, host, port)) {
        session.QueueToClient("\r\nBad port.\r\n" + Prompt(session));
        session.FlushToClient();
        return false;
    }
    // A line such as ":23" splits without error into an empty host and port 23, so the host needs
    // its own check.
    if (host.empty()) {
        session.QueueToClient("\r\n" + Prompt(session));
        session.FlushToClient();
        return false;
    }
    session.SetState(SessionState::TelnetHost);
    return true;
}

std::optional<std::string_view> TelnetStep::AuditText(std::string_view, bool hostFound) const
{
    if (!hostFound)
        return std::nullopt;
    return std::string_view("CONNECT\r\n");
}

} // namespace vs
