#pragma once
// The record of a tunnel (a CONNECT on the http port, a SOCKS relay) to a
// TLS port waits for the client's first bytes: a ClientHello that names its
// server puts the name into the record ("CONNECT 93.184.216.34:443
// sni=example.org"). Nothing is held back: the bytes go on to the server as
// they come, and the record is written once the hello is read, found not to
// be one, gives up at 16 KiB, or the tunnel ends first.
#include <memory>
#include <string>
#include <string_view>

namespace vs {

class RequestSocket;

class TunnelHello {
public:
    // command: the record's text without the name ("CONNECT host:port").
    void Watch(std::string host, int port, std::string command);
    bool Watching() const { return m_watch != nullptr; }
    // Client bytes of the tunnel, in order; true once the record is written.
    bool Feed(RequestSocket& session, std::string_view bytes);
    // Writes the record without a name if it is still due.
    void Finish(RequestSocket& session);

private:
    void Write(RequestSocket& session, const std::string& name);

    // Only while a record waits for the hello: most sessions never watch.
    struct Watched {
        std::string host, command, seen;
        int port = 0;
    };
    std::unique_ptr<Watched> m_watch;
};

} // namespace vs
