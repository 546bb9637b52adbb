#pragma once
// The "real audio" port (PNA): the client's proxy header names the target;
// the PNA request that follows is rewritten so that the media streams run
// through two UDP relays of the session: the first carries the server's
// datagrams to the client's UDP port, the second the client's to the port the
// server announces. The relays go with the session and take datagrams only
// from the peer they were opened for.
#include "proxy/steps/ProtocolStep.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

class MediaRelay;

namespace pna {

enum class Parse { Incomplete, Done, Bad };

// The proxy header: fields of a 2-byte big-endian size n, a tag and n - 1
// value bytes, up to tag 0. Bad: no proxy header (tag 1 not holding 1, a
// zero size, a header past its limit).
struct ProxyHeader {
    std::string host;
    uint16_t port = 0;
    uint8_t flag = 0xFF; // tag 5; 0xFF when absent
};
Parse ParseProxyHeader(std::string_view in, ProxyHeader& out, size_t& used);

// The records of a PNA request (from offset 5: 2-byte type, 2-byte length,
// data; type 0 ends them). offset: of the record's data within in.
struct Record {
    uint16_t type;
    size_t offset;
    uint16_t length;
};
Parse ParseRecords(std::string_view in, std::vector<Record>& out, size_t& used);

// The server's port announcement at the start of in: "O", type 7 in bytes 2
// and 3, a non-zero port in bytes 4 and 5.
bool ParseAnnouncement(std::string_view in, uint16_t& port);

void PutBe16(std::string& s, size_t at, uint16_t v);

} // namespace pna

class RealAudioStep : public ProtocolStep {
public:
    RealAudioStep();
    ~RealAudioStep() override;

    bool Start(RequestSocket& session) override;
    bool ExtractTarget(RequestSocket& session, std::string& block, std::string& host, int& port) override;
    bool KeepsSessionWithoutTarget() const override { return m_gathering; }
    void ServerCreated(RequestSocket& session, ServerSocket& server) override;
    void ServerConnected(RequestSocket& session, ServerSocket& server, bool ok) override;
    bool WatchesServerData() const override { return m_serverState != 0; }
    bool ServerData(RequestSocket& session, ServerSocket& server, std::string& block) override;
    void SessionEnded(RequestSocket& session) override;

    // The relays, for tests: the first (to the client) and the second (to the server).
    MediaRelay* ToClient() const { return m_toClient.get(); }
    MediaRelay* ToServer() const { return m_toServer.get(); }

private:
    void RewriteRequest(RequestSocket& session, std::string& request);

    std::string m_in; // the first bytes, until the header and request are whole
    bool m_gathering = false;
    int m_serverState = 1;
    uint32_t m_serverAddr = 0;
    std::unique_ptr<MediaRelay> m_toClient;
    std::unique_ptr<MediaRelay> m_toServer;
};

} // namespace vs
