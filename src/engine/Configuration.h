#pragma once
// The engine's configuration record: protocol table, forwarding table,
// provider servers, connection flags, intranet range, cache and mail schedule
// settings, with their registry exchange and the address helpers.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vs {

class NetAddress;

class RegistryStore;

// Protocol type bits, shared by every protocol mask of the system.
enum ProtocolBits : uint16_t {
    kProtoHttp = 0x0001,
    kProtoTelnet = 0x0002,
    kProtoPop3 = 0x0004,
    kProtoFtp = 0x0008,
    kProtoSmtp = 0x0010,
    kProtoNntp = 0x0020,
    kProtoGopher = 0x0040,
    kProtoSocks = 0x0080,
    kProtoDns = 0x0100,
    kProtoReversed = 0x0200, // not a protocol: marks a reversed port
    kProtoIrc = 0x0400,
    kProtoRealAudio = 0x0800,
    kProtoGeneric = 0x1000,
    kProtoUdp = 0x4000,
    kProtoTcp = 0x8000,
    kProtoAll = 0x1dff,
};

// Connection flags ("Flags").
enum ConnectionFlags : uint16_t {
    kFlagAutoConnect = 0x1,
    kFlagDnsWhileOffline = 0x2,
    kFlagViaLan = 0x4,
};

// Cache flags ("flags cache").
enum CacheFlags : uint16_t {
    kCacheUse = 0x01,
    kCacheAddNew = 0x02,
    kCacheRevalidateAll = 0x04,
    kCacheEraseWhenFull = 0x08,
    kCacheDeleteOld = 0x10,
    kCacheUnused20 = 0x20,
    kCacheRevalidateStale = 0x40,
};

constexpr int kProtocolCount = 20;
constexpr int kForwardingCount = 30;
constexpr uint32_t kNoAddressValue = 0xFFFFFFFFu;

struct ProtocolRecord {
    char serverName[256]; // "to_srv_name": "" takes the server from each request
    uint32_t serverPort; // "to_srv"
    uint32_t listenPort; // "from_cli": 0 = unused record
    uint16_t type; // one protocol bit + kProtoTcp/kProtoUdp (+ kProtoReversed)
    char name[255]; // "sign"
    char description[255]; // "descr"
    uint16_t options; // "flags": bit 0 enciphers the port's sessions

    uint16_t ProtocolBit() const { return uint16_t(type & kProtoAll); }
    bool IsUdp() const { return (type & kProtoUdp) != 0; }
    bool IsReversed() const { return (type & kProtoReversed) != 0; }
};

// The protocols of a new configuration, in the order of its records, then
// "generic", which the Ports page offers but no default record uses.
struct ProtocolDefault {
    const char* name;
    uint16_t type; // protocol bit and transport
    uint16_t port; // listening and server port
    const char* description;
};
constexpr int kDefaultProtocolRecords = 11;
constexpr int kProtocolDefaults = 12;
// n outside 0..kProtocolDefaults-1 gives the first ("http").
const ProtocolDefault& ProtocolDefaultAt(int n);

struct ForwardingRecord {
    uint32_t listenPort; // "lst_port"
    uint32_t listenAddress; // "lst_indi": 0 = any local address
    uint32_t rangeFirst; // "range_first"
    uint32_t rangeLast; // "range_last"
    uint32_t rangeMask; // "range_mask": kept, not used by the match
    uint16_t socketType; // "type": kProtoTcp or kProtoUdp
    uint8_t direction; // "flush": 1 In (inside the intranet), 0 Out
    char targetHost[257]; // "send_to"
    uint32_t targetPort; // "port_to"
    // "range_ipv6": the IPv6 clients the record takes, as a prefix or
    // first-last ("": none); the IPv4 range above is for IPv4 clients.
    char range6[64];
};

struct Configuration {
    ForwardingRecord forwarding[kForwardingCount];
    ProtocolRecord protocols[kProtocolCount];
    char smtpServer[255];
    char newsServer[255];
    char providerName[255];
    char dnsServer[255];
    uint32_t idleTimeout; // minutes
    uint8_t dialAttempts;
    uint16_t flags;
    char logFilePath[260];
    uint32_t intranetFirst;
    uint32_t intranetLast;
    uint32_t intranetMask;
    // "intranet_ipv6": the IPv6 intranet range as text (prefix or first-last); "" none.
    char intranet6[64];
    uint8_t threadLimit;
    uint8_t cacheHours;
    uint8_t cacheMaxDays;
    uint16_t cacheFlags;
    uint32_t cacheSizeKb;
    uint32_t mailDialEnabled; // "abil"
    uint16_t mailDialInterval; // "timeout_conn", minutes
    uint16_t mailExchangeInterval; // "timeout_att", minutes
    char smtpHostName[256]; // "hostname"
    uint32_t ftpPassiveRelay; // "Ftp passive relay": non-zero, the FTP proxy relays passive data connections
    uint16_t mailSessionLimit; // "sessions": live sessions of each LAN mail server
    uint32_t mailMaxMessageKb; // "max_message_kb": largest message taken or downloaded
    // "Sessions" key: cap on concurrent client sessions (0: derived from the
    // descriptor limit) and client-session idle time-outs, in seconds.
    uint32_t sessionLimit; // "max_sessions"
    uint32_t idleFirstSeconds; // "idle_first": before the first request
    uint32_t idleHttpSeconds; // "idle_http"
    uint32_t idleOtherSeconds; // "idle_other": every other protocol
    uint32_t headTimeoutSeconds; // "head_timeout": a later HTTP request head, from its first byte
    uint32_t maxPerClient; // "max_per_client": sessions of one client address (0: derived from the cap)
    char connectPorts[255]; // "Connect ports": CONNECT targets allowed on the http port; "" = none
    // "Services" key: the metrics port (0: off) and the address it is bound
    // to, and the domain whose "wpad" name the DNS relay answers ("": none).
    uint32_t metricsPort; // "metrics_port"
    char metricsAddress[64]; // "metrics_address"
    char wpadDomain[255]; // "wpad_domain"
};

// Fills every byte with zero, then the defaults. The default audit file is
// productName.log in the home (logDir), stored relative to it.
void ApplyDefaults(Configuration& cfg, const std::string& logDir, const std::string& productName);

enum class Exchange { Load, Save };
// Load: defaults first, then every value from the store, writing back the
// default of each value that is missing or unreadable. Save: writes every field.
// The store is flushed to its file afterwards.
void ExchangeConfiguration(Exchange direction, Configuration& cfg, RegistryStore& store, const std::string& logDir,
                           const std::string& productName);

// The audit file's path: a relative "Path log file" lies under home; an
// empty one is no file.
std::string ResolveLogFilePath(const std::string& configured, const std::string& home);
// The "Path log file" to store for path: relative to home when it lies in it.
std::string StoredLogFilePath(const std::string& path, const std::string& home);
// The audit file in the home folder: the default, and what "Put log on file"
// proposes when no path is set.
std::string DefaultLogPath(const std::string& home, const std::string& productName);

// "%d.%d.%d.%d" to an address value; kNoAddressValue unless four numbers are read.
uint32_t AddressFromText(const char* text);
std::string AddressToText(uint32_t addr);
// The octet-by-octet test: every octet between the bounds' octets.
bool AddressInRange(uint32_t addr, uint32_t first, uint32_t last);
// Whether a client is inside the intranet: an IPv4 one by the octet test on
// the IPv4 range, an IPv6 one inside the IPv6 range (none when unset).
bool InIntranet(const Configuration& cfg, const NetAddress& client);
bool FindForwarding(uint32_t clientAddr, uint32_t localAddr, uint16_t socketType, uint8_t direction,
                    uint32_t listenPort, const ForwardingRecord* table, ForwardingRecord* out);
// The same for a client of either family: an IPv4 one exactly as above (a
// local end that is not IPv4, such as "::", counts as any), an IPv6 one by
// the record's IPv6 range; a record bound to an IPv4 local address takes no
// client that reached an IPv6 one.
bool FindForwarding(const NetAddress& client, const NetAddress& local, uint16_t socketType, uint8_t direction,
                    uint32_t listenPort, const ForwardingRecord* table, ForwardingRecord* out);

// Copies src into a fixed field, cut to fit, always NUL-terminated.
template <size_t N>
void CopyField(char (&dst)[N], const std::string& src)
{
    size_t n = src.size() < N - 1 ? src.size() : N - 1;
    src.copy(dst, n);
    dst[n] = '\0';
}

extern const char kRegistryRoot[]; // "Software\\Korvel\\Tarn-Share"

} // namespace vs
