#pragma once
// The "ftp" port. The system greets the client itself, takes the server from
// USER name@host, drops the server's own greeting, and proxies the data
// connections: a PORT command is replaced by one naming a listener of ours
// that connects on to the client's data port, and (with "Ftp passive
// relay") a 227 or 229 reply by one naming a listener on our LAN side that
// connects on to the port the server announced. EPRT is refused so that
// clients fall back to PORT or PASV. A port with a fixed target is relayed
// with none of this.
//
// The texts of both directions are read by the pure functions in namespace
// ftp below, which take complete lines.
#include "proxy/steps/LineAssembler.h"
#include "proxy/steps/ProtocolStep.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

class ListenSocket;

namespace ftp {

using vs::LineAssembler;

// The command word of a line, upper-cased ("" for none).
std::string CommandWord(std::string_view line);

struct HostPort {
    uint32_t addr = 0; // a.b.c.d as a*2^24 + ...
    int port = 0;
};

// "PORT h1,h2,h3,h4,p1,p2": the six numbers, each 0..255.
std::optional<HostPort> ParsePort(std::string_view line);
// A 227 reply: the first six comma-separated numbers after the code.
std::optional<HostPort> Parse227(std::string_view line);
// A 229 reply: the port between the delimiters of "(|||port|)".
std::optional<int> Parse229(std::string_view line);
// "PORT a,b,c,d,p1,p2\r\n".
std::string PortCommand(uint32_t addr, int port);

// "USER name@host": the command without "@host" (ending "\r\n") and the host,
// the text after the first "@" without its line end. None for another
// command or a USER without "@".
struct UserHost {
    std::string line;
    std::string host;
};
std::optional<UserHost> SplitUser(std::string_view line);

// Which lines of the server's stream make up one reply: "ddd text" alone, or
// "ddd-text" up to the line that starts with the same "ddd " (the lines
// between may hold anything). Fed the complete lines in order.
class ReplyFramer {
public:
    struct Line {
        int code = -1; // the reply's code; -1 for a line that starts with none
        bool first = false; // the reply's first line
        bool last = false; // the reply is complete with this line
    };
    Line Next(std::string_view line);
    bool InReply() const { return m_open >= 0; }

private:
    int m_open = -1; // the code of the multi-line reply being read
};
// The reply with its address and port (227) or port (229) replaced.
std::string Rewrite227(std::string_view line, uint32_t addr, int port);
std::string Rewrite229(std::string_view line, int port);

} // namespace ftp

class FtpStep : public ProtocolStep {
public:
    FtpStep();
    ~FtpStep() override;

    bool Start(RequestSocket& session) override;
    std::string FailureAnswer(SessionFailure why) const override
    {
        return why == SessionFailure::Loop ? "421 The gateway does not connect to itself.\r\n" : "";
    }
    bool ExtractTarget(RequestSocket& session, std::string& block, std::string& host, int& port) override;
    bool KeepsSessionWithoutTarget() const override { return m_keepOpen; }
    void ServerCreated(RequestSocket& session, ServerSocket& server) override;
    void ServerConnected(RequestSocket& session, ServerSocket& server, bool ok) override;
    bool WatchesServerData() const override { return m_greeted; }
    bool ServerData(RequestSocket& session, ServerSocket& server, std::string& block) override;
    std::optional<std::string_view> AuditText(std::string_view block, bool hostFound) const override;
    void SessionEnded(RequestSocket& session) override;

    // PrepareDataListener: replaces the active-mode data listener by one
    // bound beside the server connection that accepts only the server and
    // connects on to the client's address and dataPort. Returns the PORT
    // command for the server ("PORT ASA\r\n" when no listener could be made).
    std::string PrepareDataListener(RequestSocket& session, int dataPort, bool defaultPort);

    const ListenSocket* DataListener() const { return m_data.get(); }
    const ListenSocket* PassiveListener() const { return m_passive.get(); }

private:
    enum class Passive { None, Pasv, Epsv };
    std::string ClientLine(RequestSocket& session, std::string line, std::string& host, int& port, bool& found);
    std::string ServerLine(RequestSocket& session, ServerSocket& server, std::string line);
    // The client's lines that waited for the server's greeting, read and sent on.
    void ReleaseHeld(RequestSocket& session, ServerSocket& server);
    std::string RelayPassive(RequestSocket& session, ServerSocket& server, const std::string& line, bool extended);

    bool m_greeted = false; // we sent our greeting: the server's is dropped
    bool m_serverGreetingSeen = false;
    bool m_keepOpen = false;
    bool m_answered = false; // the latest block was answered here
    Passive m_passivePending = Passive::None;
    std::vector<std::string> m_held; // client lines waiting for the server's greeting
    size_t m_heldBytes = 0;
    static constexpr size_t kMaxHeld = 64 * 1024;
    std::string m_heldAudit; // the first of them from the latest block, when it sent nothing on
    ftp::LineAssembler m_client;
    ftp::LineAssembler m_server;
    ftp::ReplyFramer m_replies;
    std::unique_ptr<ListenSocket> m_data;
    std::unique_ptr<ListenSocket> m_passive;
};

} // namespace vs
