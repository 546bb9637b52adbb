/*
 * Gives a Configuration its defaults, moves it to and from the registry store, and answers address
 * questions from its tables. ExchangeConfiguration runs one list of fields for both directions
 * through Exchanger. On load the defaults go in first, so a field whose stored value is missing or
 * unusable already holds its replacement, which is written back. The log path helpers convert
 * between a path relative to the home and a full one. InIntranet and FindForwarding compare a
 * client with the configured ranges, by octets for IPv4 and by range text for IPv6.
 */
#include "engine/Configuration.h"

#include "platform/net/NetAddress.h"
#include "platform/registry/RegistryStore.h"

#include <cstdio>
#include <cstring>

namespace vs {

const char kRegistryRoot[] = "Software\\Korvel\\Tarn-Share";

namespace {

// Position matters: the first kDefaultProtocolRecords rows seed the protocol records with the same
// index, and row 0 also serves as the fallback of ProtocolDefaultAt.
const ProtocolDefault kDefaultProtocols[kProtocolDefaults] = {
    {"http", kProtoHttp | kProtoTcp, 80, "World Wide Web protocol"},
    {"telnet", kProtoTelnet | kProtoTcp, 23, "Telnet protocol"},
    {"pop3", kProtoPop3 | kProtoTcp, 110, "Post Office protocol"},
    {"ftp", kProtoFtp | kProtoTcp, 21, "File Transfer protocol"},
    {"smtp", kProtoSmtp | kProtoTcp, 25, "Simple Mail Transfer protocol"},
    {"nntp", kProtoNntp | kProtoTcp, 119, "News Network Transfer protocol"},
    {"gopher", kProtoGopher | kProtoTcp, 70, "Gopher protocol"},
    {"socks", kProtoSocks | kProtoTcp, 1080, "Socks protocol"},
    {"dns", kProtoDns | kProtoUdp, 53, "Domain Name Server protocol"},
    {"irc", kProtoIrc | kProtoTcp, 6667, "Internet Relay Chat protocol"},
    {"real audio", kProtoRealAudio | kProtoTcp, 7070, "Real audio protocol"},
    {"generic", kProtoGeneric | kProtoTcp, 2000, "Generic protocol"},
};

// Applies to writing as well as reading: a longer text would be refused at the next load and
// replaced by the default.
constexpr size_t kStringReadLimit = 254;

// Text types (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ). A number field takes any
// other type (a REG_DWORD written by another tool reads like the binary
// value); text in a number field, or a number in a text field, is a value
// of the wrong type and is replaced by the default like an unreadable one.
bool IsTextType(RegType t)
{
    return t == RegType::String || uint32_t(t) == 2 || uint32_t(t) == 7;
}

// One value of the exchange. Load: read into the field, or write back what
// the field holds (its default) when the value is missing or too wide.
class Exchanger {
public:
    // Keeps a reference to the store, which must outlive the exchanger.
    Exchanger(Exchange dir, RegistryStore& store)
        : m_dir(dir)
        , m_store(store)
    {
    }

    template <size_t N>
    void String(const std::string& key, const char* name, char (&field)[N])
    {
        // Forces a terminator before strlen, so a field filled to its last byte can't send the
        // scan past the array.
        field[N - 1] = '\0';
        size_t len = std::strlen(field);
        if (m_dir == Exchange::Load) {
            RegType type;
            std::string data;
            // The size must also stay below N to leave room for the terminator: a 61-byte field
            // takes 60 characters, and a stored text of 61 falls back to the default.
            if (m_store.QueryValue(key, name, &type, &data) && IsTextType(type) && data.size() <= kStringReadLimit
                && data.size() < N) {
                std::memcpy(field, data.data(), data.size());
                field[data.size()] = '\0';
                return;
            }
            Cut(field);
            // The length is measured again because Cut may just have shortened the field.
            m_store.SetValue(key, name, RegType::String, std::string_view(field, std::strlen(field)));
            return;
        }
        Cut(field);
        m_store.SetValue(key, name, RegType::String, std::string_view(field, std::min(len, kStringReadLimit)));
    }

    template <typename T>
    void Number(const std::string& key, const char* name, T& field)
    {
        static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
        if (m_dir == Exchange::Load) {
            RegType type;
            std::string data;
            // Too wide counts as unusable: a 4-byte value for a 2-byte field is not truncated but
            // replaced by the default. The code then falls through to the write below, which
            // stores that default.
            if (m_store.QueryValue(key, name, &type, &data) && !IsTextType(type) && data.size() <= sizeof(T)) {
                // A narrower value fills the low bytes; the rest keep the default.
                uint32_t v = uint32_t(field);
                // Each stored byte replaces the byte at its own position, lowest first. With a
                // default of 51200 (0xC800), a one-byte value 0x10 gives 0xC810. An empty value
                // leaves the default whole.
                for (size_t i = 0; i < data.size(); ++i) {
                    v &= ~(0xffu << (8 * i));
                    v |= uint32_t(static_cast<unsigned char>(data[i])) << (8 * i);
                }
                field = T(v);
                return;
            }
        }
        char bytes[sizeof(T)];
        uint32_t v = uint32_t(field);
        // Shifting instead of copying memory fixes the stored order as low byte first on any host,
        // which is the order the load loop expects.
        for (size_t i = 0; i < sizeof(T); ++i)
            bytes[i] = char((v >> (8 * i)) & 0xff);
        m_store.SetValue(key, name, RegType::Binary, std::string_view(bytes, sizeof(T)));
    }

private:
    template <size_t N>
    static void Cut(char (&field)[N])
    {
        // The test also keeps the index valid, as smaller arrays have no element 254.
        if (N > kStringReadLimit)
            field[kStringReadLimit] = '\0';
    }

    Exchange m_dir;
    RegistryStore& m_store;
};

} // namespace

const ProtocolDefault& ProtocolDefaultAt(int n)
{
    return kDefaultProtocols[n < 0 || n >= kProtocolDefaults ? 0 : n];
}

// The second argument is ignored, since the log path set below doesn't depend on a directory.
void ApplyDefaults(Configuration& cfg, const std::string&, const std::string& productName)
{
    // Everything not assigned below stays zero, including the forwarding table and the protocol
    // records after the defaults. Clearing raw memory is valid only while Configuration is made of
    // plain data, so don't give it members such as std::string.
    std::memset(&cfg, 0, sizeof cfg);
    for (int i = 0; i < kDefaultProtocolRecords; ++i) {
        const ProtocolDefault& d = kDefaultProtocols[i];
        ProtocolRecord& p = cfg.protocols[i];
        CopyField(p.name, d.name);
        CopyField(p.description, d.description);
        p.listenPort = p.serverPort = d.port;
        p.type = d.type;
        p.options = 2;
    }
    cfg.idleTimeout = 5;
    cfg.dialAttempts = 1;
    cfg.flags = kFlagAutoConnect;
    // Relative to the home, so a moved or copied home keeps its own log.
    CopyField(cfg.logFilePath, productName + ".log");
    cfg.threadLimit = 50;
    cfg.cacheHours = 8;
    cfg.cacheMaxDays = 30;
    cfg.cacheFlags = 0x3a;
    cfg.cacheSizeKb = 51200;
    cfg.mailDialEnabled = 0;
    cfg.mailDialInterval = 60;
    cfg.mailExchangeInterval = 5;
    cfg.ftpPassiveRelay = 1;
    cfg.mailSessionLimit = 4;
    cfg.mailMaxMessageKb = 50 * 1024;
    cfg.sessionLimit = 0;
    cfg.idleFirstSeconds = 120;
    cfg.idleHttpSeconds = 15 * 60;
    cfg.idleOtherSeconds = 2 * 60 * 60;
    cfg.headTimeoutSeconds = 30;
    cfg.maxPerClient = 0;
    cfg.metricsPort = 0;
    CopyField(cfg.metricsAddress, "127.0.0.1");
}

// Both directions write to the store: a load puts back the default for each value it couldn't use.
// A save can change cfg too, by cutting texts that are too long. The value names are the stored
// format, so renaming one makes the next load miss the user's setting and take the default.
void ExchangeConfiguration(Exchange direction, Configuration& cfg, RegistryStore& store, const std::string& logDir,
                           const std::string& productName)
{
    // Must come before the exchange, because Exchanger takes the replacement for a missing value
    // from the field itself. Whatever cfg held before a load is lost.
    if (direction == Exchange::Load)
        ApplyDefaults(cfg, logDir, productName);
    Exchanger x(direction, store);
    const std::string root = kRegistryRoot;
    store.CreateKey(root);
    x.Number(root, "Thread", cfg.threadLimit);
    x.String(root, "Provider Name", cfg.providerName);
    x.String(root, "DNS server", cfg.dnsServer);
    x.String(root, "SMTP server", cfg.smtpServer);
    x.String(root, "NEWS server", cfg.newsServer);
    x.String(root, "Path log file", cfg.logFilePath);
    x.Number(root, "Timeout", cfg.idleTimeout);
    x.Number(root, "Flags", cfg.flags);
    x.Number(root, "Retry call", cfg.dialAttempts);
    x.Number(root, "intranet_first", cfg.intranetFirst);
    x.Number(root, "intranet_last", cfg.intranetLast);
    x.Number(root, "intranet_mask", cfg.intranetMask);
    x.String(root, "intranet_ipv6", cfg.intranet6);
    x.Number(root, "flags cache", cfg.cacheFlags);
    x.Number(root, "max days cache", cfg.cacheMaxDays);
    x.Number(root, "hours cache", cfg.cacheHours);
    x.Number(root, "Kbytes cache", cfg.cacheSizeKb);
    x.Number(root, "Ftp passive relay", cfg.ftpPassiveRelay);
    x.String(root, "Connect ports", cfg.connectPorts);

    char sub[64];
    // The index is part of the key name, as in \Protocols\Port_0, so a record's position is its
    // stored identity.
    for (int i = 0; i < kProtocolCount; ++i) {
        std::snprintf(sub, sizeof sub, "\\Protocols\\Port_%d", i);
        const std::string key = root + sub;
        store.CreateKey(key);
        ProtocolRecord& p = cfg.protocols[i];
        x.Number(key, "to_srv", p.serverPort);
        x.Number(key, "from_cli", p.listenPort);
        x.Number(key, "type", p.type);
        x.Number(key, "flags", p.options);
        x.String(key, "sign", p.name);
        x.String(key, "descr", p.description);
        x.String(key, "to_srv_name", p.serverName);
    }
    // Table order is also priority order, since FindForwarding returns the first record that fits.
    for (int i = 0; i < kForwardingCount; ++i) {
        std::snprintf(sub, sizeof sub, "\\FwdTable\\Table_%d", i);
        const std::string key = root + sub;
        store.CreateKey(key);
        ForwardingRecord& f = cfg.forwarding[i];
        x.Number(key, "lst_indi", f.listenAddress);
        x.Number(key, "lst_port", f.listenPort);
        x.Number(key, "type", f.socketType);
        // The value called "flush" holds the direction; the name has to stay for settings already
        // stored.
        x.Number(key, "flush", f.direction);
        x.Number(key, "port_to", f.targetPort);
        x.Number(key, "range_first", f.rangeFirst);
        x.Number(key, "range_last", f.rangeLast);
        x.Number(key, "range_mask", f.rangeMask);
        x.String(key, "send_to", f.targetHost);
        x.String(key, "range_ipv6", f.range6);
    }
    const std::string mail = root + "\\MailServer";
    store.CreateKey(mail);
    x.Number(mail, "abil", cfg.mailDialEnabled);
    x.Number(mail, "timeout_conn", cfg.mailDialInterval);
    x.Number(mail, "timeout_att", cfg.mailExchangeInterval);
    x.String(mail, "hostname", cfg.smtpHostName);
    x.Number(mail, "sessions", cfg.mailSessionLimit);
    x.Number(mail, "max_message_kb", cfg.mailMaxMessageKb);
    const std::string sessions = root + "\\Sessions";
    store.CreateKey(sessions);
    x.Number(sessions, "max_sessions", cfg.sessionLimit);
    x.Number(sessions, "idle_first", cfg.idleFirstSeconds);
    x.Number(sessions, "idle_http", cfg.idleHttpSeconds);
    x.Number(sessions, "idle_other", cfg.idleOtherSeconds);
    x.Number(sessions, "head_timeout", cfg.headTimeoutSeconds);
    x.Number(sessions, "max_per_client", cfg.maxPerClient);
    const std::string services = root + "\\Services";
    store.CreateKey(services);
    x.Number(services, "metrics_port", cfg.metricsPort);
    x.String(services, "metrics_address", cfg.metricsAddress);
    x.String(services, "wpad_domain", cfg.wpadDomain);
    // One flush covers all the keys, and a load needs it as well because it may have written
    // defaults.
    store.Flush();
}

std::string DefaultLogPath(const std::string& home, const std::string& productName)
{
    return home + "/" + productName + ".log";
}

// An empty setting stays empty and does not become the home directory. An absolute path is used as
// it is.
std::string ResolveLogFilePath(const std::string& configured, const std::string& home)
{
    if (configured.empty() || configured[0] == '/')
        return configured;
    return home + "/" + configured;
}

// The reverse of ResolveLogFilePath: with home "/srv/a", "/srv/a/log/x.log" is stored as
// "log/x.log". The byte after the home must be a slash, so "/srv/ab/x.log" keeps its full path.
// Give home without a trailing slash, or nothing is shortened.
std::string StoredLogFilePath(const std::string& path, const std::string& home)
{
    if (home.empty() || path.size() <= home.size() + 1 || path.compare(0, home.size(), home) != 0 ||
        path[home.size()] != '/')
        return path;
    std::string rest = path.substr(home.size() + 1);
    // A path that climbs out of the home is no path inside it.
    if (rest[0] == '/' || rest == ".." || rest.compare(0, 3, "../") == 0 || rest.find("/../") != std::string::npos ||
        (rest.size() >= 3 && rest.compare(rest.size() - 3, 3, "/..") == 0))
        return path;
    return rest;
}

uint32_t AddressFromText(const char* text)
{
    if (!text)
        return kNoAddressValue;
    int a, b, c, d;
    if (std::sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) != 4)
        return kNoAddressValue;
    return ((uint32_t(a) * 256 + uint32_t(b)) * 256 + uint32_t(c)) * 256 + uint32_t(d);
}

std::string AddressToText(uint32_t addr)
{
    char buf[20];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", int(addr >> 24), int((addr >> 16) & 255), int((addr >> 8) & 255),
                  int(addr & 255));
    return buf;
}

bool AddressInRange(uint32_t addr, uint32_t first, uint32_t last)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        uint32_t o = (addr >> shift) & 255, lo = (first >> shift) & 255, hi = (last >> shift) & 255;
        if (o < lo || o > hi)
            return false;
    }
    return true;
}

namespace {
// An IPv6 range setting holds the client; an empty or unreadable one none.
template <size_t N>
bool RangeTextHolds(const char (&text)[N], const NetAddress& client)
{
    if (text[0] == '\0')
        return false;
    // strnlen stops at the array's end even when the text has no terminator.
    std::optional<NetRange> r = ParseRange(std::string_view(text, strnlen(text, N)));
    return r && r->Contains(client);
}
} // namespace

// The two families use separate settings, so an IPv4 range says nothing about IPv6 clients. With
// the defaults, where both are blank, no IPv6 client is inside.
bool InIntranet(const Configuration& cfg, const NetAddress& client)
{
    if (client.IsV4())
        return AddressInRange(client.V4(), cfg.intranetFirst, cfg.intranetLast);
    return RangeTextHolds(cfg.intranet6, client);
}

// IPv4 clients are handed to the overload below; the loop here serves the others and looks only at
// the IPv6 range text. A record without that text never matches an IPv6 client.
bool FindForwarding(const NetAddress& client, const NetAddress& local, uint16_t socketType, uint8_t direction,
                    uint32_t listenPort, const ForwardingRecord* table, ForwardingRecord* out)
{
    // A local end that is not IPv4 ("::" of a socket bound to every address)
    // matches the records for any local address.
    if (client.IsV4())
        return FindForwarding(client.V4(), local.IsV4() ? local.V4() : 0, socketType, direction, listenPort, table, out);
    for (int i = 0; i < kForwardingCount; ++i) {
        const ForwardingRecord& f = table[i];
        if (f.listenPort != listenPort || f.socketType != socketType || f.direction != direction)
            continue;
        // A record tied to one IPv4 address needs a local end with that address; zero accepts any
        // local end.
        if (f.listenAddress != 0 && !(local.IsV4() && f.listenAddress == local.V4()))
            continue;
        if (!RangeTextHolds(f.range6, client))
            continue;
        if (out)
            *out = f;
        return true;
    }
    return false;
}

// The first fitting record wins, so a narrow range must stand before a wider one that also covers
// it. The table must have kForwardingCount entries. Pass null for out to learn only whether a
// record exists; when none fits, out is left untouched.
bool FindForwarding(uint32_t clientAddr, uint32_t localAddr, uint16_t socketType, uint8_t direction,
                    uint32_t listenPort, const ForwardingRecord* table, ForwardingRecord* out)
{
    for (int i = 0; i < kForwardingCount; ++i) {
        const ForwardingRecord& f = table[i];
        if (f.listenPort != listenPort)
            continue;
        if (f.listenAddress != 0 && f.listenAddress != localAddr)
            continue;
        if (f.socketType != socketType || f.direction != direction)
            continue;
        if (!AddressInRange(clientAddr, f.rangeFirst, f.rangeLast))
            continue;
        if (out)
            *out = f;
        return true;
    }
    return false;
}

} // namespace vs
