/*
 * Shows and changes the engine's settings from the command line. A ConfigSession locks and loads
 * registry.reg, pulls it into a settings object and builds a table of Setting entries, each tying
 * a name to a function that prints the value and one that checks and stores it. The show, set and
 * ports commands then work on that object in memory, and a change reaches the file only through
 * Save at the very end, so a refusal on the way leaves the file as it was. Setters report success
 * as an empty string and a refusal as the message to print. The last two functions serve a running
 * engine document instead.
 */
#include "app/ConfigCommand.h"

#include "access/DatabaseFile.h"
#include "dialup/DialupManager.h"
#include "engine/EngineDoc.h"
#include "engine/GeneralSettings.h"
#include "engine/PreferenceChecks.h"
#include "platform/Fs.h"
#include "platform/StringTable.h"
#include "platform/net/NetAddress.h"
#include "platform/ras/Ras.h"
#include "platform/registry/RegistryStore.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>

namespace vs {

namespace {

const char kHelp[] =
    "Usage: velmar-share [--home DIR] admin config COMMAND\n"
    "\n"
    "The settings of the Preferences pages, with the same checks and messages, and\n"
    "the engine's advanced values that no page shows (see 'set --help').\n"
    "A change is saved to <home>/registry.reg and a running program follows at once.\n"
    "\n"
    "  show [NAME]               every setting by the name its page shows, or one value\n"
    "  set NAME VALUE...         change one or more settings (all or none are saved)\n"
    "  ports [list]              the protocol records (the Ports page)\n"
    "  ports add PROTOCOL [OPTIONS]\n"
    "  ports modify ROW [--protocol PROTOCOL] [OPTIONS]\n"
    "  ports remove ROW\n"
    "\n"
    "Names compare without regard to case; '-' and '_' count as blanks, so\n"
    "use-cache is \"Use cache\". Values: on/off for boxes, numbers in the unit shown.\n"
    "Each COMMAND takes --help.\n";

const char kShowHelp[] =
    "Usage: velmar-share admin config show [NAME]\n"
    "\n"
    "Without NAME: every setting of the Preferences pages, page by page, then the\n"
    "advanced values, as \"name: value unit\". With NAME: that setting's value alone.\n";

// The limits in this text are typed by hand and must follow the constants given to AdvancedNumber:
// 604800 is kIdleSecondsMax (7 * 86400) and 1048576 is kMaxMessageKbMax.
const char kSetHelp[] =
    "Usage: velmar-share admin config set NAME VALUE [NAME VALUE]...\n"
    "\n"
    "Each value passes its page's check; on the first refusal its message is\n"
    "printed, the exit status is 1 and nothing is saved.\n"
    "Boxes take on/off (yes/no, 1/0); \"Auto disconnect after\" takes minutes, 0 or off\n"
    "clears it; \"Limit the amount of cache data in\" takes MBytes.\n"
    "\"Primary address\", \"Final Address\" and \"Mask\" (or intranet_first, intranet_last,\n"
    "intranet_mask) are the internal address range (the Miscellaneous page keeps\n"
    "them hidden) as a.b.c.d, the first not above the last: clients inside it are\n"
    "the intranet of the forwarding rules and of tunnel ports.\n"
    "Server names are a host or a.b.c.d, optionally :PORT (1-65535), without blanks.\n"
    "The audit file may not be a folder; a missing folder for it is made.\n"
    "\n"
    "Advanced values (no page shows them; named as in registry.reg):\n"
    "  \"Connect ports\"      ports a CONNECT on the http port may reach, as \"443, 8443\";\n"
    "                       \"\" refuses every CONNECT\n"
    "  \"Ftp passive relay\"  on/off: the FTP proxy relays passive data connections\n"
    "  max_sessions         concurrent client sessions, 0-100000 (0: from the descriptor limit)\n"
    "  idle_first           seconds a new session may wait for its first request\n"
    "  idle_http            seconds an HTTP session may be silent\n"
    "  idle_other           the same for every other protocol\n"
    "  head_timeout         seconds a later HTTP request head may take from its first byte\n"
    "                       (idle_*, head_timeout: 0-604800, 0 turns the time-out off)\n"
    "  max_per_client       concurrent sessions of one client address, 0-100000\n"
    "                       (0: a quarter of the session cap, at least 16)\n"
    "  mail_sessions        sessions of the LAN SMTP and POP3 servers each, 1-1000\n"
    "                       (MailServer \"sessions\")\n"
    "  max_message_kb       largest mail message taken or fetched, 1-1048576 KiB\n"
    "  metrics_port         port of the metrics page (GET /metrics), 0 turns it off\n"
    "  metrics_address      address it listens on, 127.0.0.1 unless others may read it\n"
    "  wpad_domain          the DNS relay answers wpad.<domain> with this machine's address\n"
    "                       for intranet clients, so browsers detect the proxy; \"\": off\n";

const char kPortsHelp[] =
    "Usage: velmar-share admin config ports [list]\n"
    "       velmar-share admin config ports add PROTOCOL [OPTIONS]\n"
    "       velmar-share admin config ports modify ROW [--protocol PROTOCOL] [OPTIONS]\n"
    "       velmar-share admin config ports remove ROW\n"
    "\n"
    "The protocol records of the Ports page, with the rules of its \"Protocol\n"
    "parameters\" dialog: a new record takes its protocol's default ports and\n"
    "description; a listening port may not be one another record listens on;\n"
    "both ports must be set; at most 20 records. ROW is the number list shows.\n"
    "Removing a row moves the later ones up. A running program closes the\n"
    "listeners of changed records and opens the new ones at once.\n"
    "\n"
    "  --port N            the port the LAN's clients connect to (0-65535)\n"
    "  --server HOST       a fixed server (\"\" takes it from each request)\n"
    "  --server-port N     the real server's port (0-65535)\n"
    "  --description TEXT  at most 100 characters\n"
    "  --tcp, --udp        the transport (generic only)\n"
    "  --tunnel on|off     a tunnel port: its sessions travel in frames to another\n"
    "                      installation's same port (flags bit 0; needs <home>/tunnel.key)\n"
    "\n"
    "PROTOCOL: http telnet pop3 ftp smtp nntp gopher socks dns irc \"real audio\" generic\n";

// Reduces a name to lower-case words with single blanks, so "Use-Cache", "use_cache" and " USE
// cache" all become "use cache". A blank is written only when another letter or digit follows,
// which drops leading and trailing separators. Text without letters or digits becomes empty.
std::string Normal(const std::string& s)
{
    std::string out;
    bool blank = false;
    for (char c : s) {
        // The character functions are undefined for negative values, which a plain char above 127
        // can have.
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) {
            if (blank && !out.empty())
                out += ' ';
            blank = false;
            out += char(std::tolower(u));
        } else {
            blank = true;
        }
    }
    return out;
}

std::string OnOff(bool b)
{
    return b ? "on" : "off";
}

// The words only: Normal() would read "-1" as "1".
bool ParseBool(const std::string& v, bool* out)
{
    // Blanks and tabs are dropped wherever they stand and case is ignored. When the word is not
    // recognised *out is left untouched; several callers pass an uninitialised bool, so they must
    // return on false without reading it.
    std::string n;
    for (char c : v)
        if (c != ' ' && c != '\t')
            n += char(std::tolower(static_cast<unsigned char>(c)));
    if (n == "on" || n == "yes" || n == "1") {
        *out = true;
        return true;
    }
    if (n == "off" || n == "no" || n == "0") {
        *out = false;
        return true;
    }
    return false;
}

const char kBoolMessage[] = "Please enter on or off.";

// One setting of a page: its shown name, how it prints and how it is set.
struct Setting {
    // Entries of one page must stand together in the table, because Show prints a heading whenever
    // the page changes. Advanced entries must use the kAdvanced array itself, since Show compares
    // its address.
    const char* page;
    const char* name;
    const char* unit;
    std::function<std::string(const CGeneralSettings&)> get;
    // Returns an empty string when the value was taken, otherwise the message for the user. It
    // changes the settings object only, not the file.
    std::function<std::string(CGeneralSettings&, const std::string&)> set;
    const char* alias = nullptr; // the registry value's name, where the page's differs
};

// A Provider-block field through the page's own conversion and checks.
Setting ProviderBool(const char* name, bool ProviderBlock::*field)
{
    // The pointer to member lets one function serve each on/off field of the block. The setter
    // copies the whole block, changes one field and gives the block back, so SetProvider judges
    // the new value together with the others. The field is captured by value because the lambdas
    // outlive this call.
    return {"Provider", name, "",
            [field](const CGeneralSettings& s) { return OnOff(s.GetProvider().*field); },
            [field](CGeneralSettings& s, const std::string& v) {
                ProviderBlock b = s.GetProvider();
                bool on;
                // The message is wrapped in std::string because a lambda without a declared return
                // type must return the same type everywhere.
                if (!ParseBool(v, &on))
                    return std::string(kBoolMessage);
                b.*field = on;
                return s.SetProvider(b);
            }};
}

Setting CacheBool(const char* name, bool CachePageValues::*field)
{
    return {"Cache", name, "",
            [field](const CGeneralSettings& s) { return OnOff(CacheValuesFrom(s.Config()).*field); },
            [field](CGeneralSettings& s, const std::string& v) {
                // The page values are rebuilt from the configuration on every call, so a later
                // pair of the same set command sees what an earlier one stored.
                CachePageValues c = CacheValuesFrom(s.Config());
                bool on;
                if (!ParseBool(v, &on))
                    return std::string(kBoolMessage);
                c.*field = on;
                return ApplyCacheValues(c, s.Config());
            }};
}

Setting CacheText(const char* name, const char* unit, std::string CachePageValues::*field)
{
    // Works like CacheBool, but passes the text on as typed; whether it is acceptable is decided
    // by ApplyCacheValues, whose message is returned.
    return {"Cache", name, unit, [field](const CGeneralSettings& s) { return CacheValuesFrom(s.Config()).*field; },
            [field](CGeneralSettings& s, const std::string& v) {
                CachePageValues c = CacheValuesFrom(s.Config());
                c.*field = v;
                return ApplyCacheValues(c, s.Config());
            }};
}

Setting ServerText(const char* name, std::string ServersBlock::*field)
{
    return {"Miscellaneous", name, "", [field](const CGeneralSettings& s) { return s.GetServers().*field; },
            [field](CGeneralSettings& s, const std::string& v) {
                ServersBlock b = s.GetServers();
                // One function serves the server names and the audit file, and the member pointer
                // picks the limit and the check: log path, DNS server, or an ordinary server name
                // for the rest. The checks have to be made here because SetServers, unlike
                // SetProvider, gives no message back.
                const bool log = field == &ServersBlock::logPath;
                if (std::string m = CheckMaxChars(v, log ? kLogPathMax : kServerNameMax); !m.empty())
                    return m;
                const bool dns = field == &ServersBlock::dnsServer;
                if (std::string m = log ? CheckLogPath(v, s.Home()) : dns ? CheckDnsServerName(v) : CheckServerName(v);
                    !m.empty())
                    return m;
                b.*field = v;
                s.SetServers(b);
                return std::string();
            }};
}

Setting RangeAddress(const char* name, const char* alias, uint32_t ServersBlock::*field)
{
    return {"Miscellaneous", name, "", [field](const CGeneralSettings& s) { return AddressToText(s.GetServers().*field); },
            [field](CGeneralSettings& s, const std::string& v) {
                // Only the address text is checked. Whether the first address lies above the last
                // is left to Set, which looks once the remaining pairs have been applied.
                ServersBlock b = s.GetServers();
                uint32_t addr = 0;
                if (std::string m = CheckAddressText(v, &addr); !m.empty())
                    return m;
                b.*field = addr;
                s.SetServers(b);
                return std::string();
            },
            alias};
}

// The group of the engine values that only registry.reg held.
const char kAdvanced[] = "Advanced (no Preferences page)";
// Upper limits for the advanced numbers. This one bounds both max_sessions and max_per_client; the
// idle limit works out at 604800 seconds, seven days, and the message limit at 1048576 KiB, one
// GiB.
constexpr long kMaxSessionsMax = 100000;
constexpr long kIdleSecondsMax = 7 * 24 * 60 * 60;
constexpr long kMailSessionsMax = 1000;
constexpr long kMaxMessageKbMax = 1024 * 1024;

// "443, 8443": every item a port 1-65535; "" is the empty list. *out gets the
// list written the same way whatever blanks the text had.
std::string CheckPortList(const std::string& text, std::string* out)
{
    // For "443,8443" the first comma is at 3, giving "443"; the next search starts at 4 and takes
    // the rest, so *out becomes "443, 8443". Duplicates are kept as given. After a refusal *out
    // still holds the ports accepted before the bad one, so the caller must not store it.
    out->clear();
    if (text.find_first_not_of(" \t") == std::string::npos)
        return "";
    size_t at = 0;
    for (;;) {
        size_t comma = text.find(',', at);
        // After a trailing comma the position equals the text's length, which substr accepts; the
        // result is an empty item that goes through the same integer check.
        std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        long port = 0;
        if (!CheckInteger(item, 1, kPortMax, &port).empty())
            return "\"" + item + "\" is not a port: please enter ports between 1 and 65535, separated by commas "
                   "(\"\" for none).";
        *out += (out->empty() ? "" : ", ") + std::to_string(port);
        if (comma == std::string::npos)
            return "";
        at = comma + 1;
    }
}

Setting AdvancedBool(const char* name, uint32_t Configuration::*field)
{
    // The field is a number: any non-zero value shows as on, while setting it stores exactly 1 or
    // 0.
    return {kAdvanced, name, "", [field](const CGeneralSettings& s) { return OnOff(s.Config().*field != 0); },
            [field](CGeneralSettings& s, const std::string& v) {
                bool on;
                if (!ParseBool(v, &on))
                    return std::string(kBoolMessage);
                s.Config().*field = on ? 1 : 0;
                return std::string();
            }};
}

template <typename T>
Setting AdvancedNumber(const char* name, const char* unit, T Configuration::*field, long lo, long hi)
{
    // T is deduced from the field, so one template serves fields of different widths. The cast
    // back to T does not check anything, so hi must fit the field's type; the range test before it
    // is what prevents a cut-off value.
    return {kAdvanced, name, unit, [field](const CGeneralSettings& s) { return std::to_string(s.Config().*field); },
            [field, lo, hi](CGeneralSettings& s, const std::string& v) {
                long n = 0;
                if (std::string m = CheckInteger(v, lo, hi, &n); !m.empty())
                    return m;
                s.Config().*field = T(n);
                return std::string();
            }};
}

// The order of the entries is the order in which show prints them, page by page, with the advanced
// group last because the port list is printed just before it. Names and aliases must stay distinct
// after Normal, since FindSetting takes the first match. The Provider setter keeps the raw ras
// pointer, so the backend must outlive the returned table.
std::vector<Setting> BuildSettings(RasBackend* ras)
{
    std::vector<Setting> all;
    all.push_back(ProviderBool("Internet connection via LAN", &ProviderBlock::viaLan));
    all.push_back({"Provider", "Provider", "",
                   [](const CGeneralSettings& s) { return s.GetProvider().providerName; },
                   [ras](CGeneralSettings& s, const std::string& v) {
                       if (std::string m = CheckProviderName(v); !m.empty())
                           return m;
                       // The page offers only the phone book's entries.
                       std::vector<std::string> entries;
                       // An empty name is accepted without a look at the phone book. If there is
                       // no backend, or its entries cannot be listed, this test is skipped and the
                       // name is not refused for being unknown.
                       if (!v.empty() && ras && ras->EnumEntries(entries) == kRasOk &&
                           MatchProviderEntry(entries, v) < 0)
                           return "There is no phone-book entry \"" + v + "\".";
                       // A match whose length differs from the typed text is not the same name, so
                       // it is refused and the entry's full name is offered as a hint.
                       if (int i = MatchProviderEntry(entries, v); !v.empty() && i >= 0 &&
                           entries[size_t(i)].size() != v.size())
                           return "There is no phone-book entry \"" + v + "\" (did you mean \"" +
                                  entries[size_t(i)] + "\"?).";
                       ProviderBlock b = s.GetProvider();
                       b.providerName = v;
                       return s.SetProvider(b);
                   }});
    all.push_back(ProviderBool("Automatic connection", &ProviderBlock::autoConnect));
    all.push_back({"Provider", "Number of Attempt", "",
                   [](const CGeneralSettings& s) { return std::to_string(s.GetProvider().attempts); },
                   [](CGeneralSettings& s, const std::string& v) {
                       long n = 0;
                       if (std::string m = CheckInteger(v, kAttemptsMin, kAttemptsMax, &n); !m.empty())
                           return m;
                       ProviderBlock b = s.GetProvider();
                       b.attempts = int(n);
                       return s.SetProvider(b);
                   }});
    all.push_back(ProviderBool("Auto Connect on DNS requests", &ProviderBlock::dnsAutoConnect));
    all.push_back({"Provider", "Auto disconnect after", "minutes of inactivity (0: off)",
                   [](const CGeneralSettings& s) { return std::to_string(s.GetProvider().minutes); },
                   [](CGeneralSettings& s, const std::string& v) {
                       long n = 0;
                       bool on = true;
                       // A value meaning off gives 0 without passing the range check. "1" also
                       // reads as a boolean, but as on, so it goes to CheckInteger and means one
                       // minute.
                       if (ParseBool(v, &on) && !on)
                           n = 0;
                       else if (std::string m = CheckInteger(v, kIdleMinutesMin, kIdleMinutesMax, &n); !m.empty())
                           return m;
                       ProviderBlock b = s.GetProvider();
                       // The box has no setting of its own here; it follows from the minutes. "15"
                       // stores true and 15, "off" stores false and 0.
                       b.autoDisconnect = n != 0;
                       b.minutes = int(n);
                       return s.SetProvider(b);
                   }});

    all.push_back(ServerText("SMTP Server", &ServersBlock::smtpServer));
    all.push_back(ServerText("NEWS Server", &ServersBlock::newsServer));
    all.push_back(ServerText("Primary DNS Server", &ServersBlock::dnsServer));
    // The box mirrors the audit path: it shows on whenever a path is set, and setting it rewrites
    // the same field as "Audit file". When one command names both, the later pair therefore works
    // on the result of the earlier one.
    all.push_back({"Miscellaneous", "Put log on file", "",
                   [](const CGeneralSettings& s) { return OnOff(!s.GetServers().logPath.empty()); },
                   [](CGeneralSettings& s, const std::string& v) {
                       bool on;
                       if (!ParseBool(v, &on))
                           return std::string(kBoolMessage);
                       ServersBlock b = s.GetServers();
                       // The resulting path is not checked here; Set does that after the last
                       // pair, when it sees that the path has changed.
                       b.logPath = LogPathForCheckBox(on, b.logPath, s.Home(), s.ProductName());
                       s.SetServers(b);
                       return std::string();
                   }});
    all.push_back(ServerText("Audit file", &ServersBlock::logPath));
    // The aliases let these three be named as in the registry too, so intranet_first finds
    // "Primary address".
    all.push_back(RangeAddress("Primary address", "intranet_first", &ServersBlock::rangeFirst));
    all.push_back(RangeAddress("Final Address", "intranet_last", &ServersBlock::rangeLast));
    all.push_back(RangeAddress("Mask", "intranet_mask", &ServersBlock::rangeMask));

    all.push_back(CacheBool("Use cache", &CachePageValues::useCache));
    all.push_back(CacheBool("Check the presence of new page on server only if", &CachePageValues::checkOnlyIfOlder));
    all.push_back(CacheText("olther than", "days", &CachePageValues::olderThanDays));
    all.push_back(CacheBool("Delete page that are not used since", &CachePageValues::deleteUnused));
    all.push_back(CacheText("not used since", "days", &CachePageValues::unusedDays));
    all.push_back(CacheBool("Erase all cache data when full", &CachePageValues::eraseWhenFull));
    all.push_back(CacheBool("Add new page on cache", &CachePageValues::addNew));
    all.push_back({"Cache", "Limit the amount of cache data in", "MBytes",
                   [](const CGeneralSettings& s) { return CacheValuesFrom(s.Config()).sizeMb; },
                   [](CGeneralSettings& s, const std::string& v) {
                       CachePageValues c = CacheValuesFrom(s.Config());
                       c.sizeMb = v;
                       return ApplyCacheValues(c, s.Config());
                   }});

    // The counterpart of CacheText for the mail page: take the page's values, replace one text and
    // let ApplyMailValues judge the result.
    auto mailText = [](const char* name, std::string MailPageValues::*field, const char* unit) {
        return Setting{"Mailbox Server", name, unit,
                       [field](const CGeneralSettings& s) { return MailValuesFrom(s.Config()).*field; },
                       [field](CGeneralSettings& s, const std::string& v) {
                           MailPageValues m = MailValuesFrom(s.Config());
                           m.*field = v;
                           return ApplyMailValues(m, s.Config());
                       }};
    };
    all.push_back(mailText("send and receive email every", &MailPageValues::exchangeMinutes, "minutes"));
    all.push_back({"Mailbox Server", "dial the Internet connection to send and receive mail", "",
                   [](const CGeneralSettings& s) { return OnOff(MailValuesFrom(s.Config()).dialEnabled); },
                   [](CGeneralSettings& s, const std::string& v) {
                       MailPageValues m = MailValuesFrom(s.Config());
                       // Parsing writes straight into m, which is a copy, so a refused word leaves
                       // the settings unchanged.
                       if (!ParseBool(v, &m.dialEnabled))
                           return std::string(kBoolMessage);
                       return ApplyMailValues(m, s.Config());
                   }});
    all.push_back(mailText("has been closed for", &MailPageValues::dialMinutes, "minutes"));
    all.push_back(mailText("SMTP Domain", &MailPageValues::hostName, ""));

    // Engine values no page shows, by their registry names.
    all.push_back({kAdvanced, "Connect ports", "(comma-separated; empty: CONNECT refused)",
                   [](const CGeneralSettings& s) { return std::string(s.Config().connectPorts); },
                   [](CGeneralSettings& s, const std::string& v) {
                       std::string list;
                       if (std::string m = CheckPortList(v, &list); !m.empty())
                           return m;
                       // The length is tested on the rewritten list, which can be longer than what
                       // was typed: "80,443" has 6 characters and becomes "80, 443" with 7. One
                       // byte of the field is left for the terminator.
                       if (std::string m = CheckMaxChars(list, sizeof s.Config().connectPorts - 1); !m.empty())
                           return m;
                       CopyField(s.Config().connectPorts, list);
                       return std::string();
                   }});
    all.push_back(AdvancedBool("Ftp passive relay", &Configuration::ftpPassiveRelay));
    all.push_back(AdvancedNumber("max_sessions", "sessions (0: from the descriptor limit)", &Configuration::sessionLimit,
                                 0, kMaxSessionsMax));
    all.push_back(AdvancedNumber("idle_first", "seconds (0: off)", &Configuration::idleFirstSeconds, 0, kIdleSecondsMax));
    all.push_back(AdvancedNumber("idle_http", "seconds (0: off)", &Configuration::idleHttpSeconds, 0, kIdleSecondsMax));
    all.push_back(AdvancedNumber("idle_other", "seconds (0: off)", &Configuration::idleOtherSeconds, 0, kIdleSecondsMax));
    all.push_back(AdvancedNumber("head_timeout", "seconds (0: off)", &Configuration::headTimeoutSeconds, 0,
                                 kIdleSecondsMax));
    all.push_back(AdvancedNumber("max_per_client", "sessions (0: a quarter of the cap, at least 16)",
                                 &Configuration::maxPerClient, 0, kMaxSessionsMax));
    // These two numbers start at 1, while the other advanced numbers also accept 0, with the
    // special meaning given in their unit text.
    all.push_back(AdvancedNumber("mail_sessions", "sessions of each LAN mail server", &Configuration::mailSessionLimit,
                                 1, kMailSessionsMax));
    all.push_back(AdvancedNumber("max_message_kb", "KiB", &Configuration::mailMaxMessageKb, 1, kMaxMessageKbMax));
    all.push_back(AdvancedNumber("metrics_port", "(0: off)", &Configuration::metricsPort, 0, 65535));
    all.push_back({kAdvanced, "metrics_address", "(a.b.c.d or an IPv6 address)",
                   [](const CGeneralSettings& s) { return std::string(s.Config().metricsAddress); },
                   [](CGeneralSettings& s, const std::string& v) {
                       // A text as long as the field is refused too, because the terminator needs
                       // the last byte. Only what NetAddress can parse is accepted.
                       if (v.size() >= sizeof s.Config().metricsAddress || !NetAddress::Parse(v))
                           return "\"" + v + "\" is not an address a.b.c.d or an IPv6 address";
                       CopyField(s.Config().metricsAddress, v);
                       return std::string();
                   }});
    all.push_back({kAdvanced, "intranet_ipv6", "(a prefix such as fd00:1::/64, or first-last; \"\": none)",
                   [](const CGeneralSettings& s) { return std::string(s.Config().intranet6); },
                   [](CGeneralSettings& s, const std::string& v) {
                       // What gets stored is the canonical form that the check produces, not the
                       // text as typed. The check is given the field's size less one for the
                       // terminator.
                       std::string canonical;
                       if (std::string m = CheckIpv6RangeText(v, sizeof s.Config().intranet6 - 1, &canonical); !m.empty())
                           return m;
                       CopyField(s.Config().intranet6, canonical);
                       return std::string();
                   }});
    all.push_back({kAdvanced, "wpad_domain", "(\"\": the DNS relay answers no wpad name)",
                   [](const CGeneralSettings& s) { return std::string(s.Config().wpadDomain); },
                   [](CGeneralSettings& s, const std::string& v) {
                       // Refuses empty labels, so ".lan", "lan." and "a..b" fail while
                       // "office.example.com" passes. An empty text skips the dot tests and the
                       // character loop and is stored, which turns the answer off.
                       bool ok = v.size() < sizeof s.Config().wpadDomain && v.find("..") == std::string::npos &&
                                 (v.empty() || (v.front() != '.' && v.back() != '.'));
                       for (char c : v)
                           ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.');
                       if (!ok)
                           return "\"" + v + "\" is not a domain name";
                       CopyField(s.Config().wpadDomain, v);
                       return std::string();
                   }});
    return all;
}

// Both sides go through Normal, so "intranet-first" finds the alias intranet_first. The pointer
// returned points into the vector and is valid only while that is neither changed nor destroyed.
// Null means no such name.
const Setting* FindSetting(const std::vector<Setting>& all, const std::string& name)
{
    std::string n = Normal(name);
    for (const Setting& s : all)
        if (Normal(s.name) == n || (s.alias && Normal(s.alias) == n))
            return &s;
    return nullptr;
}

// "flags" bit 0 of a protocol record.
constexpr uint16_t kTunnelFlag = 1;

std::string Describe(const ProtocolRecord& r)
{
    return std::string(r.name);
}

// One command on one home. Run must come first and is meant for a single command, since the lock,
// the loaded store and the table belong to it. The exit status is 0 for success or help asked for,
// 1 for a refused value or a failed read, lock or write, and 2 for a command line that names
// something unknown or is incomplete.
class ConfigSession {
public:
    ConfigSession(const std::string& home, std::ostream& out, std::ostream& err)
        : m_home(home)
        , m_out(out)
        , m_err(err)
        , m_store(JoinPath(home, "registry.reg"))
        , m_settings(home, LoadString(1226))
        , m_ras(CreateRasBackend(home))
    {
    }

    int Run(const std::vector<std::string>& args)
    {
        // With no command the help goes to the error stream with status 2; when asked for, it is
        // normal output with status 0.
        if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
            (args.empty() ? m_err : m_out) << kHelp;
            return args.empty() ? 2 : 0;
        }
        const std::string& cmd = args[0];
        // The choice of help text also decides whether the command is known. A new command needs
        // an entry here and a branch at the end of Run; without the branch it would end up in
        // Ports.
        const char* help = cmd == "show" ? kShowHelp : cmd == "set" ? kSetHelp : cmd == "ports" ? kPortsHelp : nullptr;
        if (!help) {
            m_err << "unknown command " << cmd << "\n" << kHelp;
            return 2;
        }
        // Looks at every argument after the command, so --help or -h wins even where a value was
        // expected. It is answered before the lock and the load, and so works while another
        // program holds the lock.
        if (std::find_if(args.begin() + 1, args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; }) !=
            args.end()) {
            m_out << help;
            return 0;
        }
        // Held from the read to the write, so the window's Preferences (which
        // takes the same lock) and a second command never lose this change.
        if (cmd != "show" && !m_lock.Acquire(m_store.Path(), 5000)) {
            // A non-zero error means the lock itself failed, for instance through missing rights;
            // zero means somebody else held it until the wait ended.
            if (m_lock.Error())
                m_err << "cannot lock " << m_store.Path() << ".lock: " << std::strerror(m_lock.Error())
                      << "; nothing changed\n";
            else
                m_err << "another program is changing " << m_store.Path() << "; nothing changed, try again\n";
            return 1;
        }
        // Cleared first because Load can fail without a system error; otherwise the message would
        // quote a stale one. The value is copied at once, since writing to a stream may change
        // errno.
        errno = 0;
        if (!m_store.Load()) {
            const int e = errno;
            m_err << "cannot read " << m_store.Path() << (e ? std::string(": ") + std::strerror(e) : "")
                  << "; nothing changed\n";
            return 1;
        }
        // Must run before Pull, because it works on the store and the settings object takes its
        // values from there. A non-empty line is a notice for the user and does not stop the
        // command.
        if (std::string line = ApplyFreshHomeRule(m_store, m_ras->Name()); !line.empty())
            m_err << "velmar-share: " << line << "\n";
        m_settings.Pull(m_store);
        // The table is built after the backend exists and before any command runs, as show and set
        // both look names up in it.
        m_all = BuildSettings(m_ras.get());
        std::vector<std::string> rest(args.begin() + 1, args.end());
        if (cmd == "show")
            return Show(rest);
        if (cmd == "set")
            return Set(rest);
        return Ports(rest);
    }

private:
    int Show(const std::vector<std::string>& a)
    {
        if (a.size() > 1) {
            m_err << "show takes at most one NAME (quote names with blanks)\n" << kShowHelp;
            return 2;
        }
        if (a.size() == 1) {
            const Setting* s = FindSetting(m_all, a[0]);
            if (!s)
                return UnknownName(a[0]);
            m_out << s->get(m_settings) << "\n";
            return 0;
        }
        const char* page = "";
        for (const Setting& s : m_all) {
            // Comparing addresses is enough here because kAdvanced is a single array. The
            // condition holds once: further down in the same pass page is set to kAdvanced.
            if (s.page == kAdvanced && page != kAdvanced) {
                // The pages end with Ports; the values no page shows come last.
                m_out << "\nPorts\n";
                ListPorts("  ");
            }
            // The other page names are separate string literals, and equal literals need not share
            // an address, so the text has to be compared.
            if (std::strcmp(page, s.page) != 0) {
                page = s.page;
                // page was just taken from this entry, so it equals the front entry's pointer only
                // for the first heading, which gets no blank line before it.
                m_out << (page == m_all.front().page ? "" : "\n") << page << "\n";
            }
            std::string v = s.get(m_settings);
            m_out << "  " << s.name << ": " << v;
            if (*s.unit)
                m_out << " " << s.unit;
            // The name is repeated from BuildSettings and must be changed in both places, or the
            // kilobytes silently disappear from the listing.
            if (std::strcmp(s.name, "Limit the amount of cache data in") == 0)
                m_out << " (" << m_settings.Config().cacheSizeKb << " kilobytes)";
            m_out << "\n";
        }
        return 0;
    }

    int Set(const std::vector<std::string>& a)
    {
        if (a.empty() || a.size() % 2) {
            m_err << "set needs NAME VALUE pairs\n" << kSetHelp;
            return 2;
        }
        // Kept so that the checks after the loop apply only to what this command changed. A range
        // or path already stored that would fail them does not block an unrelated setting.
        const ServersBlock before = m_settings.GetServers();
        for (size_t i = 0; i < a.size(); i += 2) {
            const Setting* s = FindSetting(m_all, a[i]);
            if (!s)
                return UnknownName(a[i]);
            // Pairs take effect in the order given, but only in memory. The first refusal returns
            // before Save, so the pairs accepted earlier are lost with the session.
            if (std::string m = s->set(m_settings, a[i + 1]); !m.empty()) {
                m_err << s->name << ": " << m << "\n";
                return 1;
            }
        }
        // Checked on the result, so the two ends may be moved in either order.
        const ServersBlock b = m_settings.GetServers();
        const bool rangeMoved = b.rangeFirst != before.rangeFirst || b.rangeLast != before.rangeLast;
        if (rangeMoved && b.rangeFirst > b.rangeLast) {
            m_err << "Primary address, Final Address: The initial address can't be greater then the final ! ("
                  << AddressToText(b.rangeFirst) << " > " << AddressToText(b.rangeLast) << ")\n";
            return 1;
        }
        // Filled by CheckLogPath when the path needs a folder that has to be made. This check also
        // covers a path chosen through "Put log on file", whose setter does not check it.
        std::string folder;
        if (std::string m = b.logPath == before.logPath ? "" : CheckLogPath(b.logPath, m_home, &folder); !m.empty()) {
            m_err << "Audit file: " << m << "\n";
            return 1;
        }
        // The audit writer opens the file, not its folder.
        if (!folder.empty() && !MakeDirs(folder, 0750)) {
            // The folder is made only after the other checks have passed but before the save, so
            // if the save fails the folder remains.
            m_err << "Audit file: cannot make the folder " << folder << ": " << std::strerror(errno)
                  << "; nothing changed\n";
            return 1;
        }
        return Save();
    }

    int Ports(const std::vector<std::string>& a)
    {
        if (a.empty() || a[0] == "list") {
            ListPorts("");
            return 0;
        }
        // Points into the settings object, so a change made through it is what Save writes.
        ProtocolRecord* table = m_settings.Config().protocols;
        const std::string& op = a[0];
        if (op == "remove") {
            // Row has already printed the reason when it returns a negative number.
            int row = Row(a, 1);
            if (row < 0)
                return 2;
            RemoveProtocolRecord(table, row);
            return Save();
        }
        if (op != "add" && op != "modify") {
            m_err << "unknown ports command " << op << "\n" << kPortsHelp;
            return 2;
        }
        if (a.size() < 2) {
            m_err << "ports " << op << " needs " << (op == "add" ? "a PROTOCOL" : "a ROW") << "\n" << kPortsHelp;
            return 2;
        }
        // The row the finished record goes to: the first unused one for add, the listed one for
        // modify. The dialog values in v are edited first, and the table is not touched until they
        // have passed the checks.
        int index;
        ProtocolDialogValues v;
        if (op == "add") {
            index = FirstUnusedProtocol(table);
            if (index < 0) {
                m_err << "all " << kProtocolCount << " protocol records are in use; nothing added\n";
                return 1;
            }
            int choice = ProtocolChoiceByName(a[1]);
            if (choice < 0)
                return UnknownProtocol(a[1]);
            // A new record starts from empty dialog values and then takes the defaults of its
            // protocol, which the options below may replace.
            v = DialogValuesFor(nullptr);
            SelectProtocolChoice(v, choice);
        } else {
            index = Row(a, 1);
            if (index < 0)
                return 2;
            v = DialogValuesFor(&table[index]);
        }
        for (size_t i = 2; i < a.size(); ++i) {
            const std::string& o = a[i];
            // Moves i onto the value, so the loop continues after it. Whatever follows is taken as
            // the value, even if it looks like an option; false means that the command line ended.
            auto value = [&](std::string* dst) {
                if (i + 1 >= a.size())
                    return false;
                *dst = a[++i];
                return true;
            };
            std::string s;
            bool ok = true;
            if (o == "--protocol" && op == "modify") {
                ok = value(&s);
                // Options work from left to right, and choosing another protocol loads its
                // defaults, so options meant to override those must come after --protocol. Naming
                // the protocol the record already has keeps its values.
                int choice = ok ? ProtocolChoiceByName(s) : -1;
                if (ok && choice < 0)
                    return UnknownProtocol(s);
                if (ok && choice != v.choice)
                    SelectProtocolChoice(v, choice); // another protocol: its defaults
            } else if (o == "--port") {
                ok = value(&v.listenPort);
            } else if (o == "--server-port") {
                ok = value(&v.serverPort);
            } else if (o == "--server") {
                ok = value(&v.serverName);
            } else if (o == "--description") {
                ok = value(&v.description);
            } else if (o == "--tunnel") {
                bool on = false;
                ok = value(&s);
                if (ok && !ParseBool(s, &on)) {
                    m_err << "--tunnel: " << kBoolMessage << "\n";
                    return 1;
                }
                // Sets or clears bit 0 and leaves the rest: flags 4 become 5 with on and 4 again
                // with off. The cast is needed because the arithmetic is done in int.
                v.flags = uint16_t(on ? v.flags | kTunnelFlag : v.flags & ~kTunnelFlag);
            } else if (o == "--tcp" || o == "--udp") {
                // Judged by the protocol chosen so far: on an http record "--protocol generic
                // --udp" works, while "--udp --protocol generic" is refused.
                if (v.choice != kGenericChoice) {
                    m_err << "only generic records choose Tcp or Udp (" << ProtocolChoiceAt(v.choice).name << " is "
                          << (v.udp ? "Udp" : "Tcp") << ")\n";
                    return 1;
                }
                v.udp = o == "--udp";
            } else {
                m_err << "unknown option " << o << "\n" << kPortsHelp;
                return 2;
            }
            if (!ok) {
                m_err << o << " needs a value\n";
                return 2;
            }
        }
        ProtocolRecord rec;
        bool stores = false;
        // The row being modified is passed along, or -1 for a new record, so that the record's own
        // listening port can be told from one used by another record.
        if (std::string m = CheckProtocolDialog(v, table, op == "add" ? -1 : index, &rec, &stores); !m.empty()) {
            m_err << m << "\n";
            return 1;
        }
        // The values can pass the check and still give nothing to store. Writing such a record
        // would matter beyond its own row, because the listing stops at the first listening port
        // of 0.
        if (!stores) {
            m_err << "both ports must be set (a port of 0 stores nothing); nothing changed\n";
            return 1;
        }
        table[index] = rec;
        return Save();
    }

    // Turns the ROW the user sees, counted from 1, into a table index counted from 0, so "3" gives
    // 2. It returns -1 after printing the message. The length is tested first, so a missing
    // argument is never read, and with no records in use any number is refused.
    int Row(const std::vector<std::string>& a, size_t at)
    {
        long row = 0;
        int n = ProtocolRecordsInUse(m_settings.Config().protocols);
        if (at >= a.size() || !CheckInteger(a[at], 1, kProtocolCount, &row).empty() || row > n) {
            m_err << "ROW must be the number of a listed record (1 to " << n << ")\n";
            return -1;
        }
        return int(row - 1);
    }

    void ListPorts(const char* indent)
    {
        const ProtocolRecord* t = m_settings.Config().protocols;
        char line[512];
        std::snprintf(line, sizeof line, "%s%-4s%-12s%-7s%-6s%-28s%-7s%s\n", indent, "Row", "Name", "Port", "Type",
                      "Send to server", "Tunnel", "Description");
        m_out << line;
        // Records in use are expected to stand together at the front, so the first listening port
        // of 0 ends the list.
        for (int i = 0; i < kProtocolCount && t[i].listenPort; ++i) {
            std::string to = std::string(*t[i].serverName ? t[i].serverName : "(each request)") + ":" +
                             std::to_string(t[i].serverPort);
            // The widths match those of the heading and are minimums: a long server name shifts
            // the later columns instead of being cut. Only a line beyond the buffer would be
            // shortened.
            std::snprintf(line, sizeof line, "%s%-4d%-12s%-7u%-6s%-28s%-7s%s\n", indent, i + 1, Describe(t[i]).c_str(),
                          t[i].listenPort, t[i].IsUdp() ? "udp" : "tcp", to.c_str(),
                          (t[i].options & kTunnelFlag) ? "on" : "off", t[i].description);
            m_out << line;
        }
    }

    // The one way from memory to the file, used by set and by the three ports changes. Success
    // prints nothing and shows only in the exit status.
    int Save()
    {
        // Cleared for the same reason as before Load: a failure without a system error must not
        // quote an old one.
        errno = 0;
        if (!m_settings.Push(m_store)) {
            const int e = errno;
            m_err << "could not write " << m_store.Path() << (e ? std::string(": ") + std::strerror(e) : "")
                  << "; nothing changed\n";
            return 1;
        }
        return 0;
    }

    int UnknownName(const std::string& name)
    {
        m_err << "no setting named \"" << name << "\"; 'admin config show' lists them\n";
        return 2;
    }

    int UnknownProtocol(const std::string& name)
    {
        m_err << "no protocol named \"" << name << "\"\n" << kPortsHelp;
        return 2;
    }

    std::string m_home;
    std::ostream& m_out;
    std::ostream& m_err;
    RegistryStore m_store;
    DatabaseFileLock m_lock;
    CGeneralSettings m_settings;
    std::unique_ptr<RasBackend> m_ras;
    // Declared after m_ras, so it is destroyed first; the Provider setter in it holds a plain
    // pointer to that backend.
    std::vector<Setting> m_all;
};

} // namespace

int RunConfigCommand(const std::string& home, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err)
{
    // The session lives for this call only, and so do its lock object and the changes it did not
    // save. The arguments start after the word "config", which RunAdmin has removed.
    ConfigSession s(home, out, err);
    return s.Run(args);
}

void ReloadConfiguration(EngineDoc& doc)
{
    doc.ReloadConfiguration();
}

void PrepareNewHome(EngineDoc& doc)
{
    // Has an effect only once InstallEngineParts has set the dial-up part; before that the pointer
    // is null and nothing happens. The cast relies on that part being a DialupManager.
    auto* dialup = static_cast<DialupManager*>(doc.Dialup());
    if (!dialup)
        return;
    // The same rule that Run applies to the file, here applied to the registry of the running
    // document, with its notice going to standard error.
    if (std::string line = ApplyFreshHomeRule(doc.Registry(), dialup->Ras().Name()); !line.empty())
        std::fprintf(stderr, "velmar-share: %s\n", line.c_str());
}

} // namespace vs
