#pragma once
// The "smtp" and "nntp" ports: the session connects at once to the configured
// server (the provider's SMTP server, or its news server) on the record's
// server port; the client sees that server's own greeting.
#include "proxy/steps/ProtocolStep.h"

#include <string>
#include <string_view>

namespace vs {

// Keeps credentials out of the per-block audit of the mail and news relays:
// "AUTHINFO PASS" loses its argument, and after an "AUTH" command the bare
// lines that follow (the exchange of a SASL mechanism) are not audited until
// a line with an argument or another command comes.
class CredentialFilter {
public:
    std::optional<std::string_view> Text(std::string_view block);

private:
    bool m_inAuth = false;
};

class RelayStep : public ProtocolStep {
public:
    enum class Server { Smtp, News };
    explicit RelayStep(Server server) : m_server(server) {}

    bool Start(RequestSocket& session) override;
    std::optional<std::string_view> AuditText(std::string_view block, bool) const override
    {
        return m_audit.Text(block);
    }

private:
    Server m_server;
    mutable CredentialFilter m_audit;
};

} // namespace vs
