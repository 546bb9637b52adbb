#pragma once
// The "http" port: requests name their target in an absolute URI (taken by
// the HTTP extraction that every port runs first) and go through the page
// cache.
#include "proxy/steps/ConnectTunnel.h"
#include "proxy/steps/ProtocolStep.h"

namespace vs {

class HttpStep : public ProtocolStep {
public:
    bool UsesPageCache() const override { return !m_connect.Taken(); }

    // HTTPS: CONNECT to a listed port (ConnectTunnel).
    bool ExtractTarget(RequestSocket& session, std::string& block, std::string& host, int& port) override
    {
        return m_connect.ExtractTarget(session, block, host, port).value_or(false);
    }
    bool RelaysRaw() const override { return m_connect.Relaying(); }
    bool KeepsSessionWithoutTarget() const override { return m_connect.Gathering(); }
    std::optional<std::string_view> AuditText(std::string_view block, bool hostFound) const override
    {
        if (auto text = m_connect.AuditText(hostFound))
            return text;
        return ProtocolStep::AuditText(block, hostFound);
    }
    void ServerConnected(RequestSocket& session, ServerSocket&, bool ok) override
    {
        m_connect.ServerConnected(session, ok);
    }

private:
    ConnectTunnel m_connect;
};

} // namespace vs
