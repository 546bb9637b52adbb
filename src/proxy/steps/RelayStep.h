#pragma once
// The "smtp" and "nntp" ports: the session connects at once to the configured
// server (the provider's SMTP server, or its news server) on the record's
// server port; the client sees that server's own greeting.
#include "proxy/steps/ProtocolStep.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

// Keeps credentials out of the per-block audit of the mail and news relays:
// "AUTHINFO PASS" loses its argument, and after an "AUTH" command the bare
// lines that follow (the exchange of a SASL mechanism) are not audited until
// a line with an argument or another command comes.
class CredentialFilter {
public:
    std::optional<std::string_view> Text(std::string_view block);

private:
    bool m_inAuth = false;
};

// Follows a mail or news client's byte stream line by line, whatever its
// reads, and tells its commands from the message data it sends: SMTP from
// the server's 354 after DATA (or a BDAT chunk) to the end-of-data line,
// NNTP from the 340 after POST or the 335 after IHAVE (or a TAKETHIS) to the
// lone dot. A dot-stuffed line ("..") is data. Until the go-ahead the lines
// are commands: a server that refuses DATA gets commands next.
class MessageFraming {
public:
    enum class Protocol { Smtp, News };
    explicit MessageFraming(Protocol protocol) : m_protocol(protocol) {}

    // A stretch of a client read: commands, or bytes that are no command
    // (message data, its end line, and the rest of a line an earlier read cut).
    struct Run {
        size_t offset = 0;
        size_t length = 0;
        bool data = false;
    };
    // Cuts a client read into runs, in order, none empty.
    void Client(std::string_view bytes, std::vector<Run>& out);
    // A server read: its go-ahead reply starts the message.
    void Server(std::string_view bytes);
    // The server's replies matter only while a data command waits for its answer.
    bool AwaitsGoAhead() const { return m_state == State::Awaiting; }

private:
    enum class State { Commands, Awaiting, Message };
    void CommandLineEnded();
    bool GoAhead() const;

    Protocol m_protocol;
    State m_state = State::Commands;
    // The client's current line: its first bytes and how long it is so far.
    static constexpr size_t kLineKept = 64;
    char m_line[kLineKept] = {};
    size_t m_lineLen = 0;
    bool m_dotSince = false; // a lone dot came while awaiting the go-ahead
    uint64_t m_chunkLeft = 0; // BDAT bytes still to come
    // The server's current line.
    char m_reply[4] = {};
    size_t m_replyLen = 0;
};

class RelayStep : public ProtocolStep {
public:
    enum class Server { Smtp, News };
    explicit RelayStep(Server server)
        : m_server(server)
        , m_framing(server == Server::Smtp ? MessageFraming::Protocol::Smtp : MessageFraming::Protocol::News)
    {
    }

    bool Start(RequestSocket& session) override;
    // Message data goes on as payload: never examined or audited.
    void SplitClientData(RequestSocket& session, std::string data, std::vector<ClientPiece>& out) override;
    std::optional<std::string_view> AuditText(std::string_view block, bool) const override
    {
        return m_audit.Text(block);
    }
    bool WatchesServerData() const override { return true; }
    bool ServerData(RequestSocket& session, ServerSocket& server, std::string& block) override;
    uint64_t UnwatchedServerBytes(RequestSocket& session, ServerSocket& server) override;

private:
    Server m_server;
    mutable CredentialFilter m_audit;
    MessageFraming m_framing;
    std::vector<MessageFraming::Run> m_runs; // kept for its storage
};

} // namespace vs
