/*
 * Checks what the user typed on the preference pages and converts between page texts and
 * configuration values. A check answers "" when the text is acceptable and otherwise the message
 * to show. The functions that take a whole page run their checks first and write the output only
 * when none objects, so a refusal leaves the old values in place. The protocol table helpers share
 * one rule: used rows stand together from index 0, and the first row with listenPort 0 ends them.
 */
#include "engine/PreferenceChecks.h"

#include "platform/net/NetAddress.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vs {

namespace {

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

} // namespace

std::string IntegerRangeMessage(long lo, long hi)
{
    return "Please enter an integer between " + std::to_string(lo) + " and " + std::to_string(hi) + ".";
}

std::string CheckInteger(const std::string& text, long lo, long hi, long* out)
{
    std::string t = Trim(text);
    char* end = nullptr;
    errno = 0;
    // An empty text never reaches strtol, so end stays null and the test below must ask t.empty()
    // before it reads *end. "4x" leaves end on the x and is refused, " 42 " passes after trimming,
    // and errno, cleared above because strtol sets it only on failure, catches numbers too large
    // for long.
    long v = t.empty() ? 0 : std::strtol(t.c_str(), &end, 10);
    if (t.empty() || *end != '\0' || errno == ERANGE)
        return "Please enter an integer.";
    if (v < lo || v > hi)
        return IntegerRangeMessage(lo, hi);
    if (out)
        *out = v;
    return "";
}

std::string CheckMaxChars(const std::string& text, size_t max)
{
    // size() counts bytes, so a letter that takes two bytes in UTF-8 counts as two.
    if (text.size() <= max)
        return "";
    return "Please enter no more than " + std::to_string(max) + " characters.";
}

std::string CheckProviderName(const std::string& name)
{
    if (name.size() <= kProviderNameMax)
        return "";
    return "The provider name \"" + name + "\" is longer than the " + std::to_string(kProviderNameMax) +
           " characters that can be stored: rename the phone-book entry.";
}

int LeadingNumber(const std::string& text)
{
    // At most four characters are read: "12ab" gives 12, "12345" gives 1234, and a text without a
    // leading number gives 0. The cut also keeps atoi far from overflow, for which its result is
    // undefined.
    return std::atoi(text.substr(0, 4).c_str());
}

int MinutesFromText(const std::string& text)
{
    int v = LeadingNumber(text);
    return v < 0 ? 0 : v;
}

int AttemptsFromText(const std::string& text)
{
    int v = LeadingNumber(text);
    // Zero, negative or unreadable text becomes one attempt, whereas MinutesFromText keeps 0 as a
    // valid value.
    return v <= 0 ? 1 : v;
}

std::string ProviderBlockFromPage(const ProviderPageValues& v, ProviderBlock* out)
{
    if (std::string m = CheckInteger(v.attempts, kAttemptsMin, kAttemptsMax, nullptr); !m.empty())
        return m;
    // The minutes must be valid even with automatic disconnect off, although they are then stored
    // as 0.
    if (std::string m = CheckInteger(v.minutes, kIdleMinutesMin, kIdleMinutesMax, nullptr); !m.empty())
        return m;
    if (std::string m = CheckProviderName(v.providerName); !m.empty())
        return m;
    ProviderBlock b;
    b.autoDisconnect = v.autoDisconnect;
    b.minutes = MinutesFromText(v.minutes);
    b.autoConnect = v.autoConnect;
    b.attempts = AttemptsFromText(v.attempts);
    b.providerName = v.providerName.substr(0, 255);
    b.dnsAutoConnect = v.dnsAutoConnect;
    b.viaLan = v.viaLan;
    if (!b.autoDisconnect)
        b.minutes = 0;
    if (out)
        *out = b;
    return "";
}

std::string CheckServerName(const std::string& text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return "Please enter a server name without blanks or control characters.";
    const size_t colon = text.find(':');
    // Without a colon the count is npos and host is the whole text; an empty text passes. Only the
    // first colon splits, so a second one ends up in port and fails the digits test.
    const std::string host = text.substr(0, colon);
    if (colon != std::string::npos) {
        const std::string port = text.substr(colon + 1);
        long n = 0;
        if (host.empty())
            return "Please enter the server's name before the colon (host:port).";
        // Digits are tested first because CheckInteger by itself would accept a sign, as in "+80".
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
            !CheckInteger(port, 1, kPortMax, &n).empty())
            return "Please enter a port between 1 and 65535 after the colon (host:port).";
    }
    // All digits and dots: an address, which must then be a whole one.
    if (!host.empty() && host.find_first_not_of("0123456789.") == std::string::npos)
        return CheckAddressText(host, nullptr);
    return "";
}

std::string CheckDnsServerName(const std::string& text)
{
    const bool bracketed = !text.empty() && text[0] == '[';
    if (!bracketed) {
        std::optional<NetAddress> a = NetAddress::Parse(text);
        // A bare IPv6 address has to be recognised here, since CheckServerName would split it at
        // its first colon. To carry a port it needs the brackets.
        return a && !a->IsV4() ? "" : CheckServerName(text);
    }
    const size_t close = text.find(']');
    std::optional<NetAddress> a =
        close == std::string::npos ? std::nullopt : NetAddress::Parse(std::string_view(text).substr(1, close - 1));
    if (!a || a->IsV4())
        return "Please enter an IPv6 address between the brackets ([2001:db8::53]:port).";
    const std::string rest = text.substr(close + 1);
    long n = 0;
    // Behind the bracket there may be nothing, or a colon with digits: a lone ":" is caught by the
    // size, "x53" by its first character and ":0" by the range.
    if (!rest.empty() && (rest[0] != ':' || rest.size() == 1 ||
                          rest.find_first_not_of("0123456789", 1) != std::string::npos ||
                          !CheckInteger(rest.substr(1), 1, kPortMax, &n).empty()))
        return "Please enter a port between 1 and 65535 after the colon (host:port).";
    return "";
}

std::string CheckLogPath(const std::string& path, const std::string& home, std::string* folderToMake)
{
    // Cleared at once, so that after any return a non-empty value means a folder the caller has to
    // create; the check itself creates nothing.
    if (folderToMake)
        folderToMake->clear();
    if (path.empty())
        return "";
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "Please enter a path without control characters.";
    const std::string full = path[0] == '/' ? path : home + "/" + path;
    struct stat st {};
    if (full.back() == '/' || (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        return full + " is a folder: please enter the path of a file in it.";
    const std::string folder = full.substr(0, full.rfind('/'));
    // The nearest folder that exists decides whether the missing ones can be made.
    std::string existing = folder.empty() ? "/" : folder;
    // With only /var present, the path /var/a/b/log climbs from /var/a/b over /var/a to /var, and
    // folderToMake becomes /var/a/b. The root ends the climb at the latest. An error other than a
    // missing entry, such as a denied search, stops it with a message.
    while (::stat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return "The folder of the audit file cannot be used: " + existing + ": " + std::strerror(errno) + ".";
        size_t slash = existing.rfind('/');
        existing = slash == 0 || slash == std::string::npos ? "/" : existing.substr(0, slash);
    }
    if (!S_ISDIR(st.st_mode))
        return "The folder of the audit file cannot be made: " + existing + " is not a folder.";
    if (existing != (folder.empty() ? "/" : folder)) {
        // Making an entry needs both write and search permission on the folder it goes into. A log
        // folder that already exists is not put to this test.
        if (::access(existing.c_str(), W_OK | X_OK) != 0)
            return "The folder " + folder + " of the audit file does not exist and cannot be made: " + existing +
                   ": " + std::strerror(errno) + ".";
        if (folderToMake)
            *folderToMake = folder;
    }
    return "";
}

std::string ServersBlockFromPage(const ServersPageValues& v, ServersBlock* out)
{
    for (const std::string* s : {&v.smtpServer, &v.newsServer, &v.dnsServer}) {
        if (std::string m = CheckMaxChars(*s, kServerNameMax); !m.empty())
            return m;
        // The loop holds pointers to the fields, so comparing the address picks the DNS check,
        // which also takes IPv6 addresses, for that one field.
        if (std::string m = s == &v.dnsServer ? CheckDnsServerName(*s) : CheckServerName(*s); !m.empty())
            return m;
    }
    // Only the length is checked here; the folder is the business of CheckLogPath, which needs the
    // home for it.
    if (std::string m = CheckMaxChars(v.logPath, kLogPathMax); !m.empty())
        return m;
    ServersBlock b;
    b.smtpServer = v.smtpServer;
    b.newsServer = v.newsServer;
    b.dnsServer = v.dnsServer;
    b.logPath = v.logPath;
    b.rangeFirst = RangeValueFromText(v.rangeFirst);
    b.rangeLast = RangeValueFromText(v.rangeLast);
    b.rangeMask = RangeValueFromText(v.rangeMask);
    if (out)
        *out = b;
    return "";
}

std::string LogPathForCheckBox(bool checked, const std::string& current, const std::string& home,
                               const std::string& productName)
{
    if (!checked)
        return "";
    return current.empty() ? DefaultLogPath(home, productName) : current;
}

uint32_t RangeValueFromText(const std::string& text)
{
    return AddressFromText(text.c_str());
}

std::string CheckIpv6RangeText(const std::string& text, size_t max, std::string* out)
{
    if (text.empty()) {
        out->clear();
        return "";
    }
    std::optional<NetRange> r = ParseRange(text);
    if (!r)
        return "\"" + text + "\" is not an IPv6 range: give a prefix (fd00:1::/64) or first-last";
    if (r->first.IsV4() && r->last.IsV4())
        return "\"" + text + "\" is an IPv4 range; this setting holds the IPv6 one";
    // The limit applies to the normalised text, because that is what the caller receives. Unlike
    // in the other checks, out must not be null here; a refusal leaves it alone.
    std::string canonical = FormatRange(*r);
    if (canonical.size() > max)
        return "\"" + canonical + "\" is longer than " + std::to_string(max) + " characters";
    *out = canonical;
    return "";
}

std::string CheckAddressText(const std::string& text, uint32_t* out)
{
    unsigned o[4];
    char tail;
    // %3u stops after three digits, so "1234" fails where the dot should follow. A count of 5
    // means there was text behind the fourth number. strspn refuses the blanks and signs that %u
    // would accept.
    if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &o[0], &o[1], &o[2], &o[3], &tail) != 4 ||
        std::strspn(text.c_str(), "0123456789.") != text.size() || o[0] > 255 || o[1] > 255 || o[2] > 255 ||
        o[3] > 255)
        return "Please enter an address as four numbers from 0 to 255 separated by dots (a.b.c.d).";
    // The first number takes the highest byte: 1, 2, 3 and 4 give 0x01020304.
    if (out)
        *out = (o[0] << 24) | (o[1] << 16) | (o[2] << 8) | o[3];
    return "";
}

int ProtocolChoiceByName(const std::string& name)
{
    for (int i = 0; i < kProtocolChoices; ++i)
        if (name == ProtocolChoiceAt(i).name)
            return i;
    return -1;
}

int ProtocolChoiceOfType(uint16_t type)
{
    uint16_t bits = uint16_t(type & kProtoAll);
    if (bits == 0)
        return 0;
    int best = 0;
    uint16_t bestBit = 0;
    // Several bits may be set, and the choice with the numerically highest matching value wins:
    // with bits 1 and 4 set and a choice for each, that of 4 is returned. A tie goes to the
    // earlier choice, and no match gives choice 0.
    for (int i = 0; i < kProtocolChoices; ++i) {
        uint16_t bit = uint16_t(ProtocolChoiceAt(i).type & kProtoAll);
        if ((bits & bit) && bit > bestBit) {
            best = i;
            bestBit = bit;
        }
    }
    return best;
}

uint16_t ProtocolTypeFor(int choice, bool udp)
{
    // Only the generic choice follows udp; its two values share 0x1000 and differ in 0x4000
    // against 0x8000. The other choices have a fixed type.
    if (choice == kGenericChoice)
        return udp ? 0x5000 : 0x9000;
    return ProtocolChoiceAt(choice).type;
}

std::string CheckListenPortFree(const ProtocolRecord* table, int editedIndex, uint32_t port)
{
    if (table[0].listenPort == 0)
        return "";
    // The row being edited may keep its own port. A negative index excludes no row, which suits a
    // new one.
    for (int i = 0; i < kProtocolCount && table[i].listenPort != 0; ++i)
        if (i != editedIndex && table[i].listenPort == port)
            return "Listen port " + std::to_string(port) + " already in use !";
    return "";
}

int ProtocolRecordsInUse(const ProtocolRecord* table)
{
    int n = 0;
    // A gap would hide the rows behind it, which is why RemoveProtocolRecord moves the later rows
    // up.
    while (n < kProtocolCount && table[n].listenPort != 0)
        ++n;
    return n;
}

int FirstUnusedProtocol(const ProtocolRecord* table)
{
    int n = ProtocolRecordsInUse(table);
    return n < kProtocolCount ? n : -1;
}

void RemoveProtocolRecord(ProtocolRecord* table, int index)
{
    if (index < 0 || index >= kProtocolCount)
        return;
    for (int i = index; i + 1 < kProtocolCount; ++i)
        table[i] = table[i + 1];
    // After a shift the last two rows are equal; without the clearing, a full table would stay
    // full with its last row held twice.
    std::memset(&table[kProtocolCount - 1], 0, sizeof(ProtocolRecord));
}

ProtocolDialogValues DialogValuesFor(const ProtocolRecord* existing)
{
    ProtocolDialogValues v;
    if (!existing) {
        SelectProtocolChoice(v, 0);
        return v;
    }
    uint16_t type = existing->type ? existing->type : uint16_t(0x8001);
    // The choice's defaults must go in first, because they overwrite the ports and the description
    // that the record then supplies. Only the generic choice takes udp from the record.
    SelectProtocolChoice(v, ProtocolChoiceOfType(type));
    if (v.choice == kGenericChoice)
        v.udp = (type & kProtoUdp) != 0;
    v.listenPort = std::to_string(existing->listenPort);
    v.serverPort = std::to_string(existing->serverPort);
    v.description = existing->description;
    v.serverName = existing->serverName;
    v.flags = existing->options;
    return v;
}

void SelectProtocolChoice(ProtocolDialogValues& v, int choice)
{
    const ProtocolChoice& c = ProtocolChoiceAt(choice);
    v.choice = choice < 0 || choice >= kProtocolChoices ? 0 : choice;
    // The server name and the flags are not touched, so they survive a change of choice.
    v.listenPort = v.serverPort = std::to_string(c.port);
    v.description = c.description;
    v.udp = (c.type & kProtoUdp) != 0;
}

std::string CheckProtocolDialog(const ProtocolDialogValues& v, const ProtocolRecord* table, int editedIndex,
                                ProtocolRecord* out, bool* stores)
{
    long serverPort = 0, listenPort = 0;
    if (std::string m = CheckMaxChars(v.serverName, kProtocolTextMax); !m.empty())
        return m;
    if (std::string m = CheckInteger(v.serverPort, kPortMin, kPortMax, &serverPort); !m.empty())
        return m;
    if (std::string m = CheckInteger(v.listenPort, kPortMin, kPortMax, &listenPort); !m.empty())
        return m;
    if (std::string m = CheckMaxChars(v.description, kProtocolTextMax); !m.empty())
        return m;
    if (std::string m = CheckListenPortFree(table, editedIndex, uint32_t(listenPort)); !m.empty())
        return m;
    ProtocolRecord r{};
    CopyField(r.serverName, v.serverName);
    CopyField(r.description, v.description);
    CopyField(r.name, ProtocolChoiceAt(v.choice).name);
    r.serverPort = uint32_t(serverPort);
    r.listenPort = uint32_t(listenPort);
    r.type = ProtocolTypeFor(v.choice, v.udp);
    r.options = v.flags;
    if (out)
        *out = r;
    // A record with either port 0 passes the checks and fills out, so the caller has to look at
    // stores before using it: in the table, listen port 0 would end the used rows.
    if (stores)
        *stores = serverPort != 0 && listenPort != 0;
    return "";
}

CachePageValues CacheValuesFrom(const Configuration& cfg)
{
    CachePageValues v;
    v.useCache = (cfg.cacheFlags & kCacheUse) != 0;
    // The page states the opposite of the flag, so it is inverted here and again in
    // ApplyCacheValues.
    v.checkOnlyIfOlder = (cfg.cacheFlags & kCacheRevalidateAll) == 0;
    v.deleteUnused = (cfg.cacheFlags & kCacheDeleteOld) != 0;
    v.eraseWhenFull = (cfg.cacheFlags & kCacheEraseWhenFull) != 0;
    v.addNew = (cfg.cacheFlags & kCacheAddNew) != 0;
    v.olderThanDays = std::to_string(cfg.cacheHours);
    v.unusedDays = std::to_string(cfg.cacheMaxDays);
    // Whole megabytes only: 1536 KB shows as 1, and applying the page then stores 1024.
    v.sizeMb = std::to_string(cfg.cacheSizeKb / 1024);
    return v;
}

std::string ApplyCacheValues(const CachePageValues& v, Configuration& cfg)
{
    long hours = 0, days = 0, mb = 0;
    if (std::string m = CheckInteger(v.olderThanDays, kCacheDaysMin, kCacheDaysMax, &hours); !m.empty())
        return m;
    if (std::string m = CheckInteger(v.unusedDays, kCacheDaysMin, kCacheDaysMax, &days); !m.empty())
        return m;
    if (std::string m = CheckInteger(v.sizeMb, kCacheMbMin, kCacheMbMax, &mb); !m.empty())
        return m;
    // Bits that have no control on this page pass through unchanged.
    uint16_t f = uint16_t(cfg.cacheFlags & ~(kCacheUse | kCacheAddNew | kCacheRevalidateAll | kCacheEraseWhenFull |
                                             kCacheDeleteOld));
    if (v.useCache)
        f |= kCacheUse;
    if (!v.checkOnlyIfOlder)
        f |= kCacheRevalidateAll;
    if (v.deleteUnused)
        f |= kCacheDeleteOld;
    if (v.eraseWhenFull)
        f |= kCacheEraseWhenFull;
    if (v.addNew)
        f |= kCacheAddNew;
    cfg.cacheFlags = f;
    // The casts rely on the limits checked above: the day counts must fit a byte, and the
    // megabytes must stay below 4194304, where the product would no longer fit 32 bits.
    cfg.cacheHours = uint8_t(hours);
    cfg.cacheMaxDays = uint8_t(days);
    cfg.cacheSizeKb = uint32_t(mb) * 1024;
    return "";
}

MailPageValues MailValuesFrom(const Configuration& cfg)
{
    MailPageValues v;
    v.exchangeMinutes = std::to_string(cfg.mailExchangeInterval);
    v.dialEnabled = cfg.mailDialEnabled != 0;
    v.dialMinutes = std::to_string(cfg.mailDialInterval);
    v.hostName = cfg.smtpHostName;
    return v;
}

std::string ApplyMailValues(const MailPageValues& v, Configuration& cfg)
{
    long att = 0, conn = 0;
    if (std::string m = CheckInteger(v.exchangeMinutes, kMailMinutesMin, kMailMinutesMax, &att); !m.empty())
        return m;
    // Checked even with dialling off, because the interval is stored either way.
    if (std::string m = CheckInteger(v.dialMinutes, kMailMinutesMin, kMailMinutesMax, &conn); !m.empty())
        return m;
    if (std::string m = CheckMaxChars(v.hostName, kSmtpHostNameMax); !m.empty())
        return m;
    cfg.mailExchangeInterval = uint16_t(att);
    cfg.mailDialInterval = uint16_t(conn);
    cfg.mailDialEnabled = v.dialEnabled ? 1 : 0;
    CopyField(cfg.smtpHostName, v.hostName);
    return "";
}

} // namespace vs
