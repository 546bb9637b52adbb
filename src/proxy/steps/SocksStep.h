#pragma once
// The "socks" port: SOCKS 4, 4a and 5 on one port, told apart by the first
// byte. The reply goes out once the outcome is known: after the server
// connection is made, or with the refusal just before the session closes.
#include "platform/net/NetAddress.h"
#include "proxy/steps/ProtocolStep.h"
#include "proxy/steps/TunnelHello.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

// The client's messages, parsed from the bytes gathered so far. Pure: a
// parse of a prefix says Incomplete, of too long or malformed bytes Bad.
namespace socks {

enum class Parse { Incomplete, Done, Bad };

constexpr size_t kMaxField = 255; // user id, host name, password

struct Request4 {
    uint8_t command = 0;
    uint16_t port = 0;
    uint32_t address = 0; // host order
    std::string userId;
    std::string host; // 4a: the name the proxy resolves; else the dotted address
    bool named = false; // 4a
};
// A SOCKS 4/4a request at the start of in (in[0] is 4).
Parse ParseRequest4(std::string_view in, Request4& out, size_t& used);

// A SOCKS 5 method offer (version, count, methods); methods points into in.
Parse ParseGreeting5(std::string_view in, std::string_view& methods, size_t& used);

// A user name/password sub-negotiation (version 1).
Parse ParseAuth5(std::string_view in, std::string& user, std::string& password, size_t& used);

struct Request5 {
    uint8_t command = 0;
    uint8_t addressType = 0;
    std::string host; // dotted, a name, or IPv6 text (RFC 5952; v4-mapped as dotted)
    uint16_t port = 0;
};
Parse ParseRequest5(std::string_view in, Request5& out, size_t& used);

// SOCKS 5 reply codes.
enum Reply5 : uint8_t {
    kSucceeded = 0,
    kGeneralFailure = 1,
    kNotAllowed = 2,
    kNetUnreachable = 3,
    kHostUnreachable = 4,
    kRefused = 5,
    kTtlExpired = 6,
    kCommandNotSupported = 7,
    kAddressNotSupported = 8,
};
// The reply code for a failed connect's socket error.
uint8_t ReplyForError(int socketError);

std::string Reply4(bool granted, uint32_t address, uint16_t port);
// A reply naming the bound end in its own family (type 1 for IPv4, 4 for
// IPv6); without one, a refusal with 0.0.0.0:0.
std::string Reply5Text(uint8_t code, const NetEndpoint& bound);
std::string Reply5Text(uint8_t code);

} // namespace socks

class SocksStep : public ProtocolStep {
public:
    bool ExtractTarget(RequestSocket& session, std::string& block, std::string& host, int& port) override;
    bool HttpKeepsPort() const override { return true; }
    bool KeepsSessionWithoutTarget() const override { return m_phase != Phase::Failed; }
    bool RelaysRaw() const override { return m_phase == Phase::Relay; }
    std::optional<std::string_view> AuditText(std::string_view block, bool hostFound) const override;
    void ServerConnected(RequestSocket& session, ServerSocket& server, bool ok) override;
    void SplitClientData(RequestSocket& session, std::string data, std::vector<ClientPiece>& out) override;
    void SessionEnded(RequestSocket& session) override;

private:
    enum class Phase { First, Auth5, Request5, Request4, Connecting, Relay, Failed };
    // Refuses with the version's reply; the session then closes.
    bool Refuse(RequestSocket& session, uint8_t code5);
    bool Target(RequestSocket& session, std::string& block, std::string& host, int& port, const std::string& name,
                uint16_t toPort, size_t used);
    bool Version4(RequestSocket& session, std::string& block, std::string& host, int& port);
    bool UserMatches(const RequestSocket& session, const std::string& user) const;

    Phase m_phase = Phase::First;
    int m_version = 0;
    std::string m_in; // the client's bytes not yet parsed
    std::string m_audit;
    TunnelHello m_hello;
};

} // namespace vs
