#include "proxy/steps/Pop3Step.h"

#include "http/HttpHead.h"
#include "engine/EngineDoc.h"
#include "platform/net/Resolver.h"
#include "proxy/RequestSocket.h"

namespace vs {

bool RewritePop3User(std::string& block, std::string& host, const std::string& defaultHost)
{
    if (!httphead::StartsWithNoCase(block, "USER "))
        return false;
    // Only the USER line's own "#host" counts: what follows it is another
    // command (a password may hold a "#" too).
    size_t lineEnd = block.find('\n');
    lineEnd = lineEnd == std::string::npos ? block.size() : lineEnd + 1;
    size_t hash = block.find('#');
    if (hash != std::string::npos && hash < lineEnd) {
        std::string_view rest(block.data() + hash + 1, lineEnd - hash - 1);
        host.assign(rest.substr(0, rest.find_first_of("\r\n")));
        block = block.substr(0, hash) + "\r\n" + block.substr(lineEnd);
        return true;
    }
    // The provider's mail host: "SMTP server" without the port it may name
    // for SMTP (the POP3 port is the record's).
    host = defaultHost;
    uint16_t smtpPort = 0;
    SplitServerPort(host, smtpPort);
    return true;
}

void Pop3Step::SplitClientData(RequestSocket&, std::string data, std::vector<ClientPiece>& out)
{
    // One command per piece: a USER line and the PASS line sent with it are
    // judged apart, and a command split over reads waits for its end.
    m_lines.Feed(data);
    std::string line;
    while (m_lines.Next(line))
        out.push_back(ClientPiece{std::move(line), false});
}

bool Pop3Step::Start(RequestSocket& session)
{
    session.Doc().ConnectProvider(false, false);
    session.QueueToClient("+OK\r\n");
    session.FlushToClient();
    session.SetGreetingSent();
    return true;
}

bool Pop3Step::ExtractTarget(RequestSocket& session, std::string& block, std::string& host, int& port)
{
    m_answered = false;
    if (!RewritePop3User(block, host, session.Doc().Config().smtpServer)) {
        if (!session.Server()) {
            // Clients ask for the capabilities before they log in: there is no
            // server yet, so the system answers for the login it offers.
            const char* answer = nullptr;
            using httphead::StartsWithNoCase;
            if (StartsWithNoCase(block, "CAPA"))
                answer = "+OK\r\nUSER\r\n.\r\n";
            else if (StartsWithNoCase(block, "NOOP"))
                answer = "+OK\r\n";
            else if (StartsWithNoCase(block, "STLS") || StartsWithNoCase(block, "AUTH") ||
                     StartsWithNoCase(block, "APOP"))
                answer = "-ERR USER name#host first\r\n";
            if (answer) {
                session.QueueToClient(answer);
                session.FlushToClient();
                block.clear();
                m_answered = true;
            }
        }
        return false;
    }
    port = int(session.ServerPort());
    return true;
}

void Pop3Step::FixedTargetBlock(RequestSocket& session, std::string& block)
{
    std::string host;
    RewritePop3User(block, host, session.Doc().Config().smtpServer);
}

} // namespace vs
