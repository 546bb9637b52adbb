#include "proxy/steps/TunnelHello.h"

#include "proxy/RequestSocket.h"
#include "usage/TlsHello.h"

namespace vs {

void TunnelHello::Watch(std::string host, int port, std::string command)
{
    m_watching = true;
    m_host = std::move(host);
    m_port = port;
    m_command = std::move(command);
    m_seen.clear();
}

bool TunnelHello::Feed(RequestSocket& session, std::string_view bytes)
{
    if (!m_watching)
        return true;
    if (bytes.empty())
        return false;
    m_seen.append(bytes.substr(0, tls::kMaxHelloBytes - std::min(m_seen.size(), tls::kMaxHelloBytes)));
    tls::HelloScan scan = tls::ScanClientHello(m_seen);
    if (scan.result == tls::HelloResult::NeedMore && m_seen.size() < tls::kMaxHelloBytes)
        return false;
    Write(session, scan.result == tls::HelloResult::Named ? scan.name : std::string());
    return true;
}

void TunnelHello::Finish(RequestSocket& session)
{
    if (m_watching)
        Write(session, {});
}

void TunnelHello::Write(RequestSocket& session, const std::string& name)
{
    m_watching = false;
    m_seen.clear();
    m_seen.shrink_to_fit();
    std::string text = m_command;
    if (!name.empty())
        text += " sni=" + name;
    text += "\r\n";
    session.AuditTunnel(m_host, m_port, text);
}

} // namespace vs
