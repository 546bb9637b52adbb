#include "proxy/udp/UdpListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vs {

namespace {

// A datagram socket made on port 0 is bound only by its first send; a relay
// needs its port at once (to announce it), so it binds now.
bool BindAnyPortV4(int fd)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool IsMulticast(const NetAddress& a)
{
    return a.IsV4() ? (a.V4() >> 28) == 0xE : a.Raw()[0] == 0xff;
}

// The control message that makes a datagram leave from `from`; its length
// (0: none fits, the kernel picks the source).
size_t PutSource(char* buf, size_t cap, const NetAddress& from)
{
    std::memset(buf, 0, cap);
    if (from.IsV4()) {
        if (cap < CMSG_SPACE(sizeof(in_pktinfo)))
            return 0;
        auto* c = reinterpret_cast<cmsghdr*>(buf);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo pi{};
        pi.ipi_spec_dst.s_addr = htonl(from.V4());
        std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
        return CMSG_SPACE(sizeof(in_pktinfo));
    }
    if (cap < CMSG_SPACE(sizeof(in6_pktinfo)))
        return 0;
    auto* c = reinterpret_cast<cmsghdr*>(buf);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo pi{};
    std::memcpy(&pi.ipi6_addr, from.Raw().data(), 16);
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    return CMSG_SPACE(sizeof(in6_pktinfo));
}

// The address a received datagram was sent to, from its control messages.
// For IPv4 the kernel's reply address (ipi_spec_dst: the interface's own
// address when the datagram was a broadcast); a multicast destination gives
// none, its reply leaves from the kernel's choice.
std::optional<NetAddress> ArrivalAddress(msghdr& h)
{
    std::optional<NetAddress> v6;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
            NetAddress a = NetAddress::FromV4(ntohl(pi.ipi_spec_dst.s_addr));
            if (a.V4() != 0 && !IsMulticast(a))
                return a;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                   c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
            NetAddress::Bytes b;
            std::memcpy(b.data(), &pi.ipi6_addr, 16);
            NetAddress a(b);
            if (!IsMulticast(a) && a != NetAddress() && a != NetAddress::FromV4(0))
                v6 = a;
        }
    }
    return v6;
}

} // namespace

UdpListener::UdpListener(Reactor& reactor, Handler onReadable)
    : AsyncSocket(reactor)
    , m_onReadable(std::move(onReadable))
{
}

bool UdpListener::OpenListening(uint16_t port)
{
    if (!CreateBothFamilies(port, Kind::Datagram, FD_READ))
        return false;
    if (port == 0 && Family() == AF_INET && !BindAnyPortV4(Fd()))
        return false;
    // IPv4 datagrams report IP_PKTINFO on either family of socket, IPv6 ones
    // IPV6_PKTINFO.
    int one = 1;
    m_pktinfo = setsockopt(Fd(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0;
    if (Family() == AF_INET6)
        m_pktinfo = setsockopt(Fd(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) == 0 && m_pktinfo;
    return true;
}

bool UdpListener::OpenUpstream(int family)
{
    if (family == AF_INET)
        return Create(0, Kind::Datagram, FD_READ) && BindAnyPortV4(Fd());
    // "::" with IPV6_V6ONLY off reaches IPv4 targets too.
    if (!CreateBothFamilies(0, Kind::Datagram, FD_READ))
        return false;
    if (Family() == AF_INET6)
        return true;
    return family == AF_UNSPEC && BindAnyPortV4(Fd()); // a kernel without IPv6
}

uint16_t UdpListener::LocalPort() const
{
    std::optional<NetEndpoint> e = LocalEndpoint();
    return e ? e->port : 0;
}

NetAddress UdpListener::LocalAddress() const
{
    std::optional<NetEndpoint> e = LocalEndpoint();
    return e ? e->address : NetAddress();
}

int UdpListener::SendDatagram(std::string_view data, const NetEndpoint& to, const std::optional<NetAddress>& from)
{
    if (!from || !m_pktinfo)
        return SendToEndpoint(data.data(), int(data.size()), to);
    sockaddr_storage ss;
    socklen_t sl = to.address.ToSockaddr(to.port, ss, Family());
    if (sl == 0)
        return -1;
    alignas(cmsghdr) char control[64];
    iovec iov{const_cast<char*>(data.data()), data.size()};
    msghdr h{};
    h.msg_name = &ss;
    h.msg_namelen = sl;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = PutSource(control, sizeof control, *from);
    if (h.msg_controllen == 0)
        h.msg_control = nullptr;
    ssize_t n = ::sendmsg(Fd(), &h, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINVAL && h.msg_control) {
        // The address it came to is gone: from the kernel's choice instead.
        h.msg_control = nullptr;
        h.msg_controllen = 0;
        n = ::sendmsg(Fd(), &h, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    return n < 0 ? -1 : int(n);
}

void UdpListener::OnReceive(int)
{
    m_onReadable(*this);
}

DatagramBatch::DatagramBatch()
    : m_buf(size_t(kSlots) * kMaxDatagram)
{
}

int DatagramBatch::Receive(UdpListener& s)
{
    const bool control = s.KnowsArrival();
    for (int i = 0; i < kSlots; ++i) {
        m_iov[i] = iovec{m_buf.data() + size_t(i) * kMaxDatagram, size_t(kMaxDatagram)};
        m_msgs[i] = mmsghdr{};
        m_msgs[i].msg_hdr.msg_name = &m_from[i];
        m_msgs[i].msg_hdr.msg_namelen = sizeof m_from[i];
        m_msgs[i].msg_hdr.msg_iov = &m_iov[i];
        m_msgs[i].msg_hdr.msg_iovlen = 1;
        if (control) {
            m_msgs[i].msg_hdr.msg_control = m_control[i];
            m_msgs[i].msg_hdr.msg_controllen = sizeof m_control[i];
        }
    }
    int n = recvmmsg(s.Fd(), m_msgs, kSlots, MSG_DONTWAIT, nullptr);
    if (n < 0)
        return 0;
    for (int i = 0; i < n; ++i) {
        std::optional<NetEndpoint> from = NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&m_from[i]),
                                                                   m_msgs[i].msg_hdr.msg_namelen);
        m_fromEp[i] = from.value_or(NetEndpoint{});
        m_toAddr[i] = control ? ArrivalAddress(m_msgs[i].msg_hdr) : std::nullopt;
    }
    return n;
}

std::string_view DatagramBatch::Data(int i) const
{
    return std::string_view(m_buf.data() + size_t(i) * kMaxDatagram, m_msgs[i].msg_len);
}

DatagramBatch& EngineDatagramBatch()
{
    thread_local DatagramBatch batch;
    return batch;
}

void SendBatch::Send(UdpListener& s, std::string_view data, uint16_t id, const NetEndpoint& to,
                     const std::optional<NetAddress>& from)
{
    const size_t at = m_bytes.size();
    m_bytes.insert(m_bytes.end(), data.begin(), data.end());
    if (data.size() >= 2) {
        m_bytes[at] = char(id >> 8);
        m_bytes[at + 1] = char(id & 0xFF);
    }
    m_items.push_back(Item{s.Fd(), s.Family(), to, s.KnowsArrival() ? from : std::nullopt, at, data.size()});
    if (!m_active)
        Flush();
}

void SendBatch::Flush()
{
    m_active = false;
    if (m_items.empty())
        return;
    // Grouped by socket in the order they were queued: a batch spans only a
    // few sockets, so a pass per socket costs less than a sort.
    constexpr size_t kMax = 64;
    mmsghdr msgs[kMax];
    iovec iov[kMax];
    sockaddr_storage to[kMax];
    alignas(cmsghdr) char control[kMax][64];
    m_sent.assign(m_items.size(), false);
    for (size_t first = 0; first < m_items.size(); ++first) {
        if (m_sent[first])
            continue;
        const int fd = m_items[first].fd;
        for (size_t j = first; j < m_items.size();) {
            size_t n = 0;
            for (; j < m_items.size() && n < kMax; ++j) {
                if (m_sent[j] || m_items[j].fd != fd)
                    continue;
                m_sent[j] = true;
                const Item& it = m_items[j];
                socklen_t sl = it.to.address.ToSockaddr(it.to.port, to[n], it.family);
                if (sl == 0)
                    continue; // an IPv6 peer of an IPv4 socket: cannot be reached from it
                iov[n] = iovec{m_bytes.data() + it.offset, it.size};
                msgs[n] = mmsghdr{};
                msgs[n].msg_hdr.msg_name = &to[n];
                msgs[n].msg_hdr.msg_namelen = sl;
                msgs[n].msg_hdr.msg_iov = &iov[n];
                msgs[n].msg_hdr.msg_iovlen = 1;
                if (it.from) {
                    size_t cl = PutSource(control[n], sizeof control[n], *it.from);
                    if (cl) {
                        msgs[n].msg_hdr.msg_control = control[n];
                        msgs[n].msg_hdr.msg_controllen = cl;
                    }
                }
                ++n;
            }
            for (size_t sent = 0; sent < n;) {
                int k = sendmmsg(fd, msgs + sent, unsigned(n - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (k < 0 && errno == EINVAL && msgs[sent].msg_hdr.msg_control) {
                    // The address it came to is gone: from the kernel's choice instead.
                    msgs[sent].msg_hdr.msg_control = nullptr;
                    msgs[sent].msg_hdr.msg_controllen = 0;
                    continue;
                }
                if (k <= 0)
                    break; // lost like any datagram; the client asks again
                sent += size_t(k);
            }
        }
    }
    m_items.clear();
    m_bytes.clear();
    if (m_bytes.capacity() > kKeepBytes)
        std::vector<char>().swap(m_bytes); // a burst of large replies is not kept
}

} // namespace vs
