/*
 * Answers one request per connection, then shuts down the sending side. OnAccept puts a
 * MetricsConnection in the server's list; its input piles up until the request parser reaches a
 * verdict, then Render supplies the page and Flush sends as much as the socket takes, going on at
 * the next write event. A closed connection stays in the list until a Sweep erases it.
 */
#include "proxy/MetricsServer.h"

#include "usage/MetricsText.h"

namespace vs {

class MetricsConnection : public AsyncSocket {
public:
    MetricsConnection(MetricsServer& owner) : AsyncSocket(owner.GetReactor()), m_owner(owner)
    {
        m_since = owner.GetClock().Now();
    }
    bool Done() const { return !IsOpen(); }
    SteadyTime Since() const { return m_since; }

protected:
    void OnReceive(int) override
    {
        char buf[2048];
        int n = Receive(buf, sizeof buf);
        if (n <= 0 || m_answered)
            return; // the close notification follows; bytes after the head are not read as requests
        m_in.append(buf, size_t(n));
        MetricsAsk ask = ParseMetricsRequest(m_in);
        if (ask == MetricsAsk::Incomplete)
            return;
        // Set before the answer is built: later input is dropped, and Flush may now shut down the
        // sending side once m_out is sent.
        m_answered = true;
        bool head = m_in.compare(0, 5, "HEAD ") == 0;
        std::string body, status = "200 OK", type = MetricsText::kContentType;
        if (ask == MetricsAsk::Metrics) {
            body = m_owner.Render();
        } else {
            status = ask == MetricsAsk::NotFound ? "404 Not Found" : "400 Bad Request";
            type = "text/plain; charset=utf-8";
            // Skips the code and its space: "404 Not Found" gives the body "Not Found" and a line
            // break.
            body = status.substr(4) + "\n";
        }
        m_out = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        // A HEAD answer keeps the Content-Length of the body it leaves out.
        if (!head)
            m_out += body;
        Flush();
    }
    void OnSend(int) override { Flush(); }
    void OnClose(int) override { Close(); }

private:
    void Flush()
    {
        while (m_sent < m_out.size()) {
            int n = Send(m_out.data() + m_sent, int(m_out.size() - m_sent));
            if (n < 0) {
                if (GetLastError() != kSockWouldBlock)
                    Close();
                return;
            }
            m_sent += size_t(n);
        }
        // A write event can come before any request; m_out is empty then, and only this test keeps
        // the sending side open for the answer.
        if (m_answered)
            ShutDown(kShutSend); // the client's close ends it
    }

    MetricsServer& m_owner;
    SteadyTime m_since;
    std::string m_in, m_out;
    size_t m_sent = 0;
    bool m_answered = false;
};

MetricsServer::MetricsServer(Reactor& reactor, const Clock& clock, Collect collect)
    : AsyncSocket(reactor), m_clock(clock), m_collect(std::move(collect))
{
}

MetricsServer::~MetricsServer()
{
    for (auto& c : m_connections)
        c->Close();
}

bool MetricsServer::Open(const std::string& address, uint16_t port)
{
    // "" or "0.0.0.0" serves both families; a named address its own.
    return CreateBothFamilies(port, Kind::Stream, FD_ACCEPT, address) && Listen(16);
}

std::string MetricsServer::Render() const
{
    return m_collect ? m_collect() : std::string();
}

void MetricsServer::Sweep()
{
    // Since is the time of construction and does not move with traffic: a connection still open 10
    // s after that is closed.
    SteadyTime now = m_clock.Now();
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (!(*it)->Done() && now - (*it)->Since() >= kIdle)
            (*it)->Close();
        if ((*it)->Done())
            it = m_connections.erase(it);
        else
            ++it;
    }
}

void MetricsServer::OnAccept(int)
{
    // Closed connections leave the list first, so that they do not count against kMaxConnections.
    Sweep();
    auto c = std::make_unique<MetricsConnection>(*this);
    if (!Accept(*c))
        return;
    if (m_connections.size() >= kMaxConnections) {
        c->Close(); // a scraper needs one; more is a flood
        return;
    }
    c->AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
    m_connections.push_back(std::move(c));
}

} // namespace vs
