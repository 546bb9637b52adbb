#include "proxy/udp/MediaRelay.h"

#include "engine/EngineDoc.h"
#include "proxy/ProxyEngine.h"

namespace vs {

namespace {
constexpr int kReceiveBurst = 64;
} // namespace

MediaRelay::MediaRelay(ProxyEngine& engine, std::string targetHost, int targetPort)
    : m_engine(engine)
    , m_doc(engine.Doc())
    , m_socket(engine.Doc().GetReactor(), [this](UdpListener&) { OnDatagrams(); })
    , m_upstream(engine.Doc().GetReactor(), [this](UdpListener&) { OnReplies(); })
    , m_targetHost(std::move(targetHost))
    , m_targetPort(targetPort)
    , m_names(engine.Doc())
{
}

MediaRelay::~MediaRelay() = default;

bool MediaRelay::Open(uint16_t port)
{
    // The upstream socket reaches a target of either family: the second
    // relay's is known only when the server announces it.
    return m_socket.OpenListening(port) && m_upstream.OpenUpstream(AF_UNSPEC);
}

void MediaRelay::SetFixedTarget(std::string host, int port)
{
    m_targetHost = std::move(host);
    m_targetPort = port;
}

void MediaRelay::OnDatagrams()
{
    DatagramBatch& batch = EngineDatagramBatch();
    for (int round = 0; round < kReceiveBurst / DatagramBatch::kSlots && m_socket.IsOpen(); ++round) {
        int n = batch.Receive(m_socket);
        for (int i = 0; i < n && m_socket.IsOpen(); ++i) {
            std::string_view data = batch.Data(i);
            const NetEndpoint& from = batch.From(i);
            // Media datagrams go on without identification.
            if (data.empty() || !m_doc.ConnectProvider(false, false))
                continue;
            if (m_targetHost.empty() || m_targetPort <= 0 || m_targetPort > 65535)
                continue;
            if (m_restricted && (!m_onlyFrom || from.address != *m_onlyFrom))
                continue; // not the peer the relay was opened for
            m_client = from;
            m_arrival = batch.To(i);
            m_hasClient = true;
            NetAddress a;
            if (m_names.Find(m_targetHost, &a, [](bool, const NetAddress&) {}) != UdpTargetNames::Lookup::Known)
                continue; // dropped until the name is known, like a datagram lost on the way
            m_target = NetEndpoint{a, uint16_t(m_targetPort)};
            m_targetKnown = true;
            m_upstream.SendDatagram(data, m_target);
        }
        if (n < DatagramBatch::kSlots)
            return;
    }
}

void MediaRelay::OnReplies()
{
    char* buf = m_engine.ReadBuffer();
    for (int i = 0; i < kReceiveBurst && m_upstream.IsOpen(); ++i) {
        NetEndpoint from;
        int n = m_upstream.ReceiveFromEndpoint(buf, kMaxDatagram, &from);
        if (n < 0)
            return;
        if (!m_hasClient || !m_targetKnown || from != m_target)
            continue;
        m_socket.SendDatagram(std::string_view(buf, size_t(n)), m_client, m_arrival);
    }
}

} // namespace vs
