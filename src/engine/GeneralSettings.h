#pragma once
// The working copy of the engine configuration that the Preferences sheet
// and `admin config` edit: Pull reads the stored configuration (defaults
// first), the pages change the copy and its blocks, Push writes the whole
// record back to the store. Nothing reaches the live configuration until
// the engine reloads it. One thread at a time.
#include "engine/Configuration.h"

#include <memory>
#include <string>
#include <vector>

namespace vs {

class RegistryStore;

// The Provider page's block.
struct ProviderBlock {
    bool autoConnect = true; // "Flags" bit 0
    bool dnsAutoConnect = false; // "Flags" bit 1
    int attempts = 0; // "Retry call"
    bool autoDisconnect = false; // "Timeout" not 0
    int minutes = 0; // "Timeout"
    bool viaLan = false; // "Flags" bit 2
    std::string providerName; // "Provider Name", at most 30 characters
};

// The Miscellaneous page's block; the internal range is carried, not shown.
struct ServersBlock {
    std::string smtpServer, newsServer, dnsServer;
    std::string logPath;
    uint32_t rangeFirst = 0, rangeLast = 0, rangeMask = 0;
};

class CGeneralSettings {
public:
    CGeneralSettings(std::string home, std::string productName);

    // Defaults first, then the stored values (a missing value is written back
    // with its default, as at start-up).
    void Pull(RegistryStore& store);
    // Writes the whole working copy to the store and its file; false when
    // the file could not be written.
    bool Push(RegistryStore& store);
    // Push for an editor that pulled `opened` a while ago: reads the store's
    // file again and writes back only what the working copy changed since,
    // so a change saved meanwhile by another process (`admin config`) stays.
    // The working copy itself is left as it is. False when the file could
    // not be read or written.
    bool PushChanges(RegistryStore& store, const Configuration& opened);

    // The whole record: the Ports page edits its protocol table, the Cache
    // and Mailbox Server pages their fields.
    Configuration& Config() { return *m_config; }
    const Configuration& Config() const { return *m_config; }

    ProviderBlock GetProvider() const;
    // "" when stored; the message of the refusal otherwise (nothing changes).
    std::string SetProvider(const ProviderBlock& block);
    ServersBlock GetServers() const;
    void SetServers(const ServersBlock& block);

    const std::string& Home() const { return m_home; }
    const std::string& ProductName() const { return m_productName; }

private:
    std::string m_home;
    std::string m_productName;
    std::unique_ptr<Configuration> m_config; // 25 KB: not on the stack of its owner
};

// Onto fresh (the configuration as stored now) what edited changed against
// opened: each value, each bit of the flag words and each forwarding record
// that differs takes edited's; the protocol table is merged record by
// record, and where both sides claim one listening port, edited's record
// wins. Everything else keeps fresh's value. A new Configuration field needs
// its line here, or edits of it are dropped.
void MergeConfigurationChanges(const Configuration& opened, const Configuration& edited, Configuration& fresh);

// A home without a stored configuration on a machine without a phone book
// (the "none" ras backend) starts with "Internet connection via LAN" set:
// dialling could only fail there. Writes the flag into the store when so and
// returns the line that says it; "" when nothing was done.
std::string ApplyFreshHomeRule(RegistryStore& store, const std::string& rasBackendName);

// The first phone-book entry matching the stored provider name: an entry of
// that exact name (without regard to case), else the first that begins with
// it. -1 when none does.
int MatchProviderEntry(const std::vector<std::string>& entries, const std::string& stored);

} // namespace vs
