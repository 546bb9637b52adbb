/*
 * Delays a tunnel's audit record until the client's first bytes show whether a TLS server name can
 * be added. Watch stores the record's text, Feed scans the bytes and Finish writes what is still
 * due; both end in Write, which gives up the stored state.
 */
#include "proxy/steps/TunnelHello.h"

#include "proxy/RequestSocket.h"
#include "usage/TlsHello.h"

namespace vs {

void TunnelHello::Watch(std::string host, int port, std::string command)
{
    m_watch = std::make_unique<Watched>();
    m_watch->host = std::move(host);
    m_watch->port = port;
    m_watch->command = std::move(command);
}

bool TunnelHello::Feed(RequestSocket& session, std::string_view bytes)
{
    if (!m_watch)
        return true;
    if (bytes.empty())
        return false;
    std::string& seen = m_watch->seen;
    // A first block that settles it is scanned where it lies; only a hello
    // that comes in pieces is gathered.
    std::string_view take = bytes.substr(0, tls::kMaxHelloBytes - std::min(seen.size(), tls::kMaxHelloBytes));
    std::string_view all = take;
    if (!seen.empty())
        all = seen.append(take);
    tls::HelloScan scan = tls::ScanClientHello(all);
    if (scan.result == tls::HelloResult::NeedMore && all.size() < tls::kMaxHelloBytes) {
        // Later pieces were already appended above; only the first one still has to be copied.
        if (seen.empty())
            seen.assign(take);
        return false;
    }
    Write(session, scan.result == tls::HelloResult::Named ? scan.name : std::string());
    return true;
}

void TunnelHello::Finish(RequestSocket& session)
{
    if (m_watch)
        Write(session, {});
}

void TunnelHello::Write(RequestSocket& session, const std::string& name)
{
    // Taking the state out ends the watch, so a later Feed or Finish cannot write a second record.
    std::unique_ptr<Watched> w = std::move(m_watch);
    std::string text = std::move(w->command);
    text.reserve(text.size() + (name.empty() ? 0 : 5 + name.size()) + 2);
    if (!name.empty())
        text.append(" sni=").append(name);
    text += "\r\n";
    session.AuditTunnel(w->host, w->port, text);
}

} // namespace vs
