#include "engine/GeneralSettings.h"

#include "engine/PreferenceChecks.h"
#include "platform/registry/RegistryStore.h"

#include <strings.h>

#include <cstring>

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
    c.flags = uint16_t(c.flags & ~(kFlagAutoConnect | kFlagDnsWhileOffline | kFlagViaLan));
    if (block.autoConnect)
        c.flags |= kFlagAutoConnect;
    if (block.dnsAutoConnect)
        c.flags |= kFlagDnsWhileOffline;
    if (block.viaLan)
        c.flags |= kFlagViaLan;
    c.dialAttempts = uint8_t(block.attempts);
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
    b.logPath = c.logFilePath;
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
    CopyField(c.logFilePath, b.logPath);
    c.intranetFirst = b.rangeFirst;
    c.intranetLast = b.rangeLast;
    c.intranetMask = b.rangeMask;
}

std::string ApplyFreshHomeRule(RegistryStore& store, const std::string& rasBackendName)
{
    if (rasBackendName != "none" || store.KeyExists(kRegistryRoot))
        return "";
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
    for (size_t i = 0; i < entries.size(); ++i)
        if (strncasecmp(entries[i].c_str(), stored.c_str(), stored.size()) == 0)
            return int(i);
    return -1;
}

} // namespace vs
