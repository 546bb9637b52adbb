#pragma once
// The "telnet" port: the user types the target at a prompt of the system,
// "host" or "host:port" ("[addr]:port" for IPv6), and the session then
// connects and relays.
#include "proxy/steps/ProtocolStep.h"

#include <string>
#include <string_view>

namespace vs {

// The host line being typed, fed one client block at a time. Pure: the caller
// sends what it answers and connects to what it completes.
class TelnetLine {
public:
    static constexpr size_t kMaxLine = 255;

    struct Result {
        std::string answer; // echo, bell or the prompt again (prompt: repeatPrompt)
        bool repeatPrompt = false;
        bool done = false; // line: the completed host line
        std::string line;
    };
    Result Feed(std::string_view block);
    const std::string& Typed() const { return m_line; }

private:
    std::string m_line;
};

// "host:port" to host and port (the text after ":" is the port; a carriage
// return and what follows are cut off). port keeps its value without ":".
// An IPv6 address is "[addr]:port", "[addr]" or the bare address.
// False for a port that is not a number from 1 to 65535.
bool SplitHostLine(const std::string& line, std::string& host, int& port);

class TelnetStep : public ProtocolStep {
public:
    bool Start(RequestSocket& session) override;
    std::string FailureAnswer(SessionFailure why) const override
    {
        return why == SessionFailure::Loop ? "\r\nThe gateway does not connect to itself.\r\n" : "";
    }
    void StartFixed(RequestSocket& session, const std::string& host, int port) override;
    bool ExtractTarget(RequestSocket& session, std::string& block, std::string& host, int& port) override;
    bool KeepsSessionWithoutTarget() const override { return true; }
    std::optional<std::string_view> AuditText(std::string_view block, bool hostFound) const override;

private:
    TelnetLine m_line;
};

} // namespace vs
