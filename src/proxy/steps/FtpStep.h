#pragma once
// The "ftp" port. The system greets the client itself, takes the server from
// USER name@host, drops the server's own greeting, and proxies the data
// connections: a PORT command is replaced by one naming a listener of ours
// that connects on to the client's data port, and (with "Ftp passive
// relay") a 227 or 229 reply by one naming a listener on our LAN side that
// connects on to the port the server announced. Each side hears its own
// family's commands: a server reached over IPv6 gets EPRT and EPSV (and its
// passive data is always relayed: a 227 cannot name it), one over IPv4 PORT
// and PASV as the client sent them. A client on IPv4 that sends EPRT is
// refused, so that it falls back to PORT; one on IPv6 may use EPRT. A port
// with a fixed target is relayed with none of this.
//
// The texts of both directions are read by the pure functions in namespace
// ftp below, which take complete lines.
#include "platform/net/NetAddress.h"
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

// "EPRT |p|address|port|": any delimiter from "!" to "~" but a digit,
// protocol 1 with a dotted address or 2 with an IPv6 one, a port 1..65535.
struct ExtendedPort {
    int protocol = 0;
    NetAddress address;
    int port = 0;
};
// protocolUnknown: the form was right but the protocol number is neither 1 nor 2.
std::optional<ExtendedPort> ParseEprt(std::string_view line, bool* protocolUnknown = nullptr);
// The active-mode command for addr:port in addr's family: PORT for IPv4,
// "EPRT |2|addr|port|\r\n" for IPv6.
std::string ActiveCommand(const NetAddress& addr, int port);
// "227 Entering Passive Mode (a,b,c,d,p1,p2).\r\n".
std::string PassiveReply(uint32_t addr, int port);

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

// The data-connection commands of one control connection, translated
// between what the client speaks and what the server's family takes. Fed
// the client's complete command lines and the last line of each server
// reply; pure: the step opens the listeners it is told to.
class DataCommands {
public:
    struct Families {
        bool clientV6 = false; // the client's control connection
        bool serverV6 = false; // the server connection
        bool passiveRelay = false; // "Ftp passive relay"
    };
    enum class Do {
        Forward, // text goes to the server
        Answer, // text is the client's answer; nothing goes to the server
        Active, // a data listener for the client's dataPort; its command goes to the server
    };
    struct ClientStep {
        Do what = Do::Forward;
        std::string text;
        int dataPort = 0;
    };
    // PORT, EPRT, PASV or EPSV (any other line is forwarded as it is).
    // controlPort: the client's port, the data port that PORT 0 means.
    ClientStep FromClient(std::string line, const Families& families, int controlPort);

    enum class Form { Rewrite227, New227, Rewrite229 };
    struct Relay {
        int serverPort = 0; // 0: the reply goes to the client unchanged
        Form form = Form::Rewrite227;
        // A 229 the client cannot be given (it asked PASV) and no port to
        // build a 227 from: it gets a refusal instead.
        bool unusable = false;
    };
    // The last line of a server reply and its code: the server's data port
    // when it answers the passive command in flight.
    Relay FromServer(std::string_view line, int code);
    // The client's answer for a relay listening at lan:port.
    static std::string RelayAnswer(const Relay& relay, std::string_view serverLine, const NetAddress& lan, int port);

private:
    enum class Pending { None, Pasv, Epsv, PasvAsEpsv };
    Pending m_pending = Pending::None;
};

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
    std::string ClientLine(RequestSocket& session, std::string line, std::string& host, int& port, bool& found);
    std::string ServerLine(RequestSocket& session, ServerSocket& server, std::string line);
    // The client's lines that waited for the server's greeting, read and sent on.
    void ReleaseHeld(RequestSocket& session, ServerSocket& server);
    std::string RelayPassive(RequestSocket& session, ServerSocket& server, const std::string& line,
                             const ftp::DataCommands::Relay& relay);

    bool m_greeted = false; // we sent our greeting: the server's is dropped
    bool m_serverGreetingSeen = false;
    bool m_keepOpen = false;
    bool m_answered = false; // the latest block was answered here
    ftp::DataCommands m_dataCommands;
    ftp::DataCommands::Families m_families;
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
