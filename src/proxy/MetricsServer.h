#pragma once
// The metrics port: answers GET /metrics with the engine's counters in the
// text format scrapers read, and 404 to anything else. Off unless
// "metrics_port" is set; bound to "metrics_address" (127.0.0.1 by default),
// so only this machine reads it unless the administrator says otherwise.
// No audit record, no admission: it is the administrator's own port.
//
// Thread: the engine thread. Connections are owned by the server and deleted
// at its next sweep once closed.
#include "platform/Clock.h"
#include "platform/net/AsyncSocket.h"

#include <functional>
#include <list>
#include <memory>
#include <string>

namespace vs {

class MetricsConnection;

class MetricsServer : public AsyncSocket {
public:
    using Collect = std::function<std::string()>; // the page's text
    static constexpr Millis kIdle{10000};
    static constexpr size_t kMaxConnections = 16;

    MetricsServer(Reactor& reactor, const Clock& clock, Collect collect);
    ~MetricsServer() override;
    bool Open(const std::string& address, uint16_t port);
    // Deletes closed connections and closes those idle for kIdle.
    void Sweep();
    const Clock& GetClock() const { return m_clock; }
    std::string Render() const;

protected:
    void OnAccept(int err) override;

private:
    const Clock& m_clock;
    Collect m_collect;
    std::list<std::unique_ptr<MetricsConnection>> m_connections;
};

} // namespace vs
