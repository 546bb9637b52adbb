#include "proxy/steps/RelayStep.h"

#include "http/HttpHead.h"
#include "engine/EngineDoc.h"
#include "platform/net/Resolver.h"
#include "proxy/RequestSocket.h"

namespace vs {

namespace {
using httphead::StartsWithNoCase;
constexpr std::string_view kAuthInfoPass = "AUTHINFO PASS\r\n";
} // namespace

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
