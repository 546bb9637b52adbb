/*
 * Holds an editable copy of the configuration, converts parts of it to and from the blocks the
 * pages use, and writes it back either whole or as a three-way merge. The merge compares the state
 * at opening with the edited copy and puts only the differences onto what the file holds now. The
 * protocol table is merged by row contents, the rest field by field or slot by slot. Two free
 * helpers set the start value for a new home and find the phone-book entry for a stored name.
 */
#include "engine/GeneralSettings.h"

#include "engine/PreferenceChecks.h"
#include "platform/registry/RegistryStore.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vs {

CGeneralSettings::CGeneralSettings(std::string home, std::string productName)
    : m_home(std::move(home))
    , m_productName(std::move(productName))
    , m_config(std::make_unique<Configuration>())
{
    ApplyDefaults(*m_config, m_home, m_productName);
}

void CGeneralSettings::Pull(RegistryStore& store)
{
    ExchangeConfiguration(Exchange::Load, *m_config, store, m_home, m_productName);
}

bool CGeneralSettings::Push(RegistryStore& store)
{
    // Only 30 characters of the name are carried in either direction.
    m_config->providerName[kProviderNameMax] = '\0';
    ExchangeConfiguration(Exchange::Save, *m_config, store, m_home, m_productName);
    return store.Flush(); // a failed write left the changes pending: it fails again here
}

bool CGeneralSettings::PushChanges(RegistryStore& store, const Configuration& opened)
{
    m_config->providerName[kProviderNameMax] = '\0';
    // The file, not the store's memory: the other process wrote only the file.
    if (!store.Load())
        return false;
    auto merged = std::make_unique<Configuration>();
    ExchangeConfiguration(Exchange::Load, *merged, store, m_home, m_productName);
    // The opened state is the common base, the working copy one side and the file's present state
    // the other. The result lands in merged, so m_config does not pick up the other process's
    // changes.
    MergeConfigurationChanges(opened, *m_config, *merged);
    ExchangeConfiguration(Exchange::Save, *merged, store, m_home, m_productName);
    return store.Flush();
}

ProviderBlock CGeneralSettings::GetProvider() const
{
    const Configuration& c = *m_config;
    ProviderBlock b;
    b.autoConnect = (c.flags & kFlagAutoConnect) != 0;
    b.dnsAutoConnect = (c.flags & kFlagDnsWhileOffline) != 0;
    b.viaLan = (c.flags & kFlagViaLan) != 0;
    b.attempts = c.dialAttempts;
    b.minutes = int(c.idleTimeout);
    b.autoDisconnect = c.idleTimeout != 0;
    b.providerName.assign(c.providerName, strnlen(c.providerName, kProviderNameMax));
    return b;
}

std::string CGeneralSettings::SetProvider(const ProviderBlock& block)
{
    if (std::string msg = CheckProviderName(block.providerName); !msg.empty())
        return msg;
    Configuration& c = *m_config;
    // Only this page's three bits are cleared; the other bits of the word stay as they are.
    c.flags = uint16_t(c.flags & ~(kFlagAutoConnect | kFlagDnsWhileOffline | kFlagViaLan));
    if (block.autoConnect)
        c.flags |= kFlagAutoConnect;
    if (block.dnsAutoConnect)
        c.flags |= kFlagDnsWhileOffline;
    if (block.viaLan)
        c.flags |= kFlagViaLan;
    c.dialAttempts = uint8_t(block.attempts);
    // Zero is the stored form of no automatic disconnect: 20 minutes with the box off store 0,
    // which GetProvider reads back as autoDisconnect false.
    c.idleTimeout = block.autoDisconnect && block.minutes > 0 ? uint32_t(block.minutes) : 0;
    CopyField(c.providerName, block.providerName);
    return "";
}

ServersBlock CGeneralSettings::GetServers() const
{
    const Configuration& c = *m_config;
    ServersBlock b;
    b.smtpServer = c.smtpServer;
    b.newsServer = c.newsServer;
    b.dnsServer = c.dnsServer;
    b.logPath = ResolveLogFilePath(c.logFilePath, m_home);
    b.rangeFirst = c.intranetFirst;
    b.rangeLast = c.intranetLast;
    b.rangeMask = c.intranetMask;
    return b;
}

void CGeneralSettings::SetServers(const ServersBlock& b)
{
    Configuration& c = *m_config;
    CopyField(c.smtpServer, b.smtpServer);
    CopyField(c.newsServer, b.newsServer);
    CopyField(c.dnsServer, b.dnsServer);
    // The block carries the resolved path and the record the stored form, so this needs the
    // counterpart of the conversion in GetServers, with the same home.
    CopyField(c.logFilePath, StoredLogFilePath(b.logPath, m_home));
    c.intranetFirst = b.rangeFirst;
    c.intranetLast = b.rangeLast;
    c.intranetMask = b.rangeMask;
}

namespace {

template <typename T>
void Take(const T& opened, const T& edited, T& fresh)
{
    if (edited != opened)
        fresh = edited;
}

template <size_t N>
void Take(const char (&opened)[N], const char (&edited)[N], char (&fresh)[N])
{
    // Arrays can be neither compared by value nor assigned, hence this overload for text fields.
    // The comparison ends at the terminator, so leftover bytes behind it do not count as a change.
    if (std::strncmp(opened, edited, N) != 0)
        std::memcpy(fresh, edited, N);
}

// Bit by bit: the Provider page and `admin config` may each set a different
// bit of one word.
template <typename T>
void TakeBits(T opened, T edited, T& fresh)
{
    // With opened 001, edited 101 and fresh 011, changed is 100: the top bit comes from edited and
    // the other two from fresh, giving 111.
    const T changed = T(opened ^ edited);
    fresh = T((fresh & ~changed) | (edited & changed));
}

bool SameText(const char* a, const char* b, size_t n)
{
    return std::strncmp(a, b, n) == 0;
}

bool SameRecord(const ProtocolRecord& a, const ProtocolRecord& b)
{
    // Compared field by field rather than with memcmp, since bytes behind a text's terminator may
    // differ between equal rows.
    return a.serverPort == b.serverPort && a.listenPort == b.listenPort && a.type == b.type &&
           a.options == b.options && SameText(a.serverName, b.serverName, sizeof a.serverName) &&
           SameText(a.name, b.name, sizeof a.name) && SameText(a.description, b.description, sizeof a.description);
}

bool SameRecord(const ForwardingRecord& a, const ForwardingRecord& b)
{
    return a.listenPort == b.listenPort && a.listenAddress == b.listenAddress && a.rangeFirst == b.rangeFirst &&
           a.rangeLast == b.rangeLast && a.rangeMask == b.rangeMask && a.socketType == b.socketType &&
           a.direction == b.direction && a.targetPort == b.targetPort &&
           SameText(a.targetHost, b.targetHost, sizeof a.targetHost) && SameText(a.range6, b.range6, sizeof a.range6);
}

using Records = std::vector<const ProtocolRecord*>;

Records UsedRecords(const ProtocolRecord* table)
{
    Records out;
    for (int i = 0; i < ProtocolRecordsInUse(table); ++i)
        out.push_back(&table[i]);
    return out;
}

bool Holds(const Records& list, const ProtocolRecord& r)
{
    for (const ProtocolRecord* p : list)
        if (SameRecord(*p, r))
            return true;
    return false;
}

bool SameRecords(const Records& a, const Records& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!SameRecord(*a[i], *b[i]))
            return false;
    return true;
}

// Rows have no identity but their contents: removing one moves the later
// ones up, so slots are not compared.
void MergeProtocols(const ProtocolRecord* opened, const ProtocolRecord* edited, ProtocolRecord* fresh)
{
    // An example by listening ports, with rows otherwise unchanged: opened 80, 25; edited 80, 110;
    // fresh 80, 25, 119. Row 80 is kept, 110 is new, 25 was removed in the sheet and 119 was saved
    // meanwhile, so the table becomes 80, 110, 119.
    const Records o = UsedRecords(opened), e = UsedRecords(edited), f = UsedRecords(fresh);
    // An untouched table leaves the stored one alone. A mere change of order counts as an edit,
    // because the rows are compared in sequence.
    if (SameRecords(e, o))
        return;
    // Holds copies, not pointers: f leads into fresh, which is cleared before the result is
    // written.
    std::vector<ProtocolRecord> out;
    // The sheet's rows in its order: the ones it added or changed, and the
    // ones it kept that were not removed or changed meanwhile.
    for (const ProtocolRecord* r : e)
        if (!Holds(o, *r) || Holds(f, *r))
            out.push_back(*r);
    // Then the rows saved meanwhile, unless a row of the sheet listens on
    // the same port.
    for (const ProtocolRecord* r : f) {
        // A row that was there at opening has been settled above, either kept or dropped by one of
        // the sides. The size test keeps the result within the table.
        if (Holds(o, *r) || out.size() >= size_t(kProtocolCount))
            continue;
        bool clash = false;
        for (const ProtocolRecord& k : out)
            clash = clash || k.listenPort == r->listenPort;
        if (!clash)
            out.push_back(*r);
    }
    // Clearing all rows first leaves listenPort 0 after the last row of a shorter result, which
    // marks the end of the used ones.
    std::memset(fresh, 0, sizeof(ProtocolRecord) * kProtocolCount);
    std::copy(out.begin(), out.end(), fresh);
}

} // namespace

void MergeConfigurationChanges(const Configuration& o, const Configuration& e, Configuration& f)
{
    MergeProtocols(o.protocols, e.protocols, f.protocols);
    // A forwarding record is known by its slot, unlike a protocol row, and is taken whole: if both
    // sides changed different fields of one slot, edited's record replaces fresh's.
    for (int i = 0; i < kForwardingCount; ++i)
        if (!SameRecord(o.forwarding[i], e.forwarding[i]))
            f.forwarding[i] = e.forwarding[i];
    Take(o.smtpServer, e.smtpServer, f.smtpServer);
    Take(o.newsServer, e.newsServer, f.newsServer);
    Take(o.providerName, e.providerName, f.providerName);
    Take(o.dnsServer, e.dnsServer, f.dnsServer);
    Take(o.idleTimeout, e.idleTimeout, f.idleTimeout);
    Take(o.dialAttempts, e.dialAttempts, f.dialAttempts);
    TakeBits(o.flags, e.flags, f.flags);
    Take(o.logFilePath, e.logFilePath, f.logFilePath);
    Take(o.intranetFirst, e.intranetFirst, f.intranetFirst);
    Take(o.intranetLast, e.intranetLast, f.intranetLast);
    Take(o.intranetMask, e.intranetMask, f.intranetMask);
    Take(o.intranet6, e.intranet6, f.intranet6);
    Take(o.threadLimit, e.threadLimit, f.threadLimit);
    Take(o.cacheHours, e.cacheHours, f.cacheHours);
    Take(o.cacheMaxDays, e.cacheMaxDays, f.cacheMaxDays);
    TakeBits(o.cacheFlags, e.cacheFlags, f.cacheFlags);
    Take(o.cacheSizeKb, e.cacheSizeKb, f.cacheSizeKb);
    Take(o.mailDialEnabled, e.mailDialEnabled, f.mailDialEnabled);
    Take(o.mailDialInterval, e.mailDialInterval, f.mailDialInterval);
    Take(o.mailExchangeInterval, e.mailExchangeInterval, f.mailExchangeInterval);
    Take(o.smtpHostName, e.smtpHostName, f.smtpHostName);
    Take(o.ftpPassiveRelay, e.ftpPassiveRelay, f.ftpPassiveRelay);
    Take(o.mailSessionLimit, e.mailSessionLimit, f.mailSessionLimit);
    Take(o.mailMaxMessageKb, e.mailMaxMessageKb, f.mailMaxMessageKb);
    Take(o.sessionLimit, e.sessionLimit, f.sessionLimit);
    Take(o.idleFirstSeconds, e.idleFirstSeconds, f.idleFirstSeconds);
    Take(o.idleHttpSeconds, e.idleHttpSeconds, f.idleHttpSeconds);
    Take(o.idleOtherSeconds, e.idleOtherSeconds, f.idleOtherSeconds);
    Take(o.headTimeoutSeconds, e.headTimeoutSeconds, f.headTimeoutSeconds);
    Take(o.maxPerClient, e.maxPerClient, f.maxPerClient);
    Take(o.connectPorts, e.connectPorts, f.connectPorts);
    Take(o.metricsPort, e.metricsPort, f.metricsPort);
    Take(o.metricsAddress, e.metricsAddress, f.metricsAddress);
    Take(o.wpadDomain, e.wpadDomain, f.wpadDomain);
}

std::string ApplyFreshHomeRule(RegistryStore& store, const std::string& rasBackendName)
{
    // The missing key is what marks a fresh home, so this has to run before anything creates it.
    if (rasBackendName != "none" || store.KeyExists(kRegistryRoot))
        return "";
    // Bits 0 and 2 make 5, stored as the bytes 05 00, low byte first. The explicit length keeps
    // the zero byte, at which a plain C string would end.
    const char flags[2] = {char(kFlagAutoConnect | kFlagViaLan), 0};
    store.CreateKey(kRegistryRoot);
    store.SetValue(kRegistryRoot, "Flags", RegType::Binary, std::string_view(flags, 2));
    return "no phone book on this machine: the new configuration starts with \"Internet connection via LAN\" set";
}

int MatchProviderEntry(const std::vector<std::string>& entries, const std::string& stored)
{
    // An exact name first: "Work" must not select "Workplace" listed before it.
    for (size_t i = 0; i < entries.size(); ++i)
        if (strcasecmp(entries[i].c_str(), stored.c_str()) == 0)
            return int(i);
    // The prefix pass also finds an entry whose longer name was cut when it was stored. An empty
    // stored name compares zero characters and so matches the first entry, if there is one.
    for (size_t i = 0; i < entries.size(); ++i)
        if (strncasecmp(entries[i].c_str(), stored.c_str(), stored.size()) == 0)
            return int(i);
    return -1;
}

} // namespace vs
