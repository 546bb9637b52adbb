#pragma once
// The "pop3" port: the system greets the client itself, and the USER command
// names the mail server: "USER name#host" logs in as name at host, a plain
// "USER name" goes to the provider's mail host. The server's own greeting
// is dropped.
#include "proxy/steps/LineAssembler.h"
#include "proxy/steps/ProtocolStep.h"
#include "proxy/steps/RelayStep.h"

#include <string>
#include <string_view>

namespace vs {

// The USER rewrite on its own: false when the block is no USER command.
// host: the text after the first "#" of the USER line (without one,
// defaultHost without a ":port"); the line becomes the text before the "#"
// and "\r\n", any lines after it are kept as they are.
bool RewritePop3User(std::string& block, std::string& host, const std::string& defaultHost);

class Pop3Step : public ProtocolStep {
public:
    bool Start(RequestSocket& session) override;
    std::string FailureAnswer(SessionFailure why) const override
    {
        return why == SessionFailure::Loop ? "-ERR The gateway does not connect to itself.\r\n" : "";
    }
    bool ExtractTarget(RequestSocket& session, std::string& block, std::string& host, int& port) override;
    void FixedTargetBlock(RequestSocket& session, std::string& block) override;
    void SplitClientData(RequestSocket& session, std::string data, std::vector<ClientPiece>& out) override;
    bool KeepsSessionWithoutTarget() const override { return m_answered; }
    std::optional<std::string_view> AuditText(std::string_view block, bool) const override
    {
        return m_audit.Text(block);
    }

private:
    mutable CredentialFilter m_audit;
    LineAssembler m_lines;
    bool m_answered = false; // the block was answered here: the session waits for USER
};

} // namespace vs
