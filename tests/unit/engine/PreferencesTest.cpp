// The Preferences pages' checks and conversions, the working copy's Pull
// and Push, and the live configuration's snapshots.
#include "engine/EngineDoc.h"
#include "engine/GeneralSettings.h"
#include "engine/PreferenceChecks.h"
#include "platform/Fs.h"
#include "platform/Reactor.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

using namespace vs;

namespace {

// The key Push writes to. The tests find Flags and Timeout under this spelling although the
// settings object is given a different program name, so the key does not follow that name.
const std::string kRoot = "Software\\Korvel\\Tarn-Share";
const char kRange15[] = "Please enter an integer between 1 and 5.";
const char kHostPort[] = "Please enter a port between 1 and 65535 after the colon (host:port).";
const char kNoBlank[] = "Please enter a server name without blanks or control characters.";
const char kDotted[] = "Please enter an address as four numbers from 0 to 255 separated by dots (a.b.c.d).";

// Builds a fresh record filled with the defaults. The cache, mail and dialog cases make one per
// run, so a value accepted and written by one case cannot affect the next.
std::unique_ptr<Configuration> Defaults()
{
    auto c = std::make_unique<Configuration>();
    ApplyDefaults(*c, "/h", "Velmar-Share");
    return c;
}

} // namespace

// Every check of the five pages and the dialog: the value typed and the
// message the user sees ("" accepted).
TEST(PreferenceChecks, EachPageRefusesWithItsMessage)
{
    // The check is stored as a function and run in the loop at the end, so each row is one call
    // with its expected message.
    struct Case {
        const char* what;
        std::function<std::string()> check;
        std::string message;
    };
    // Returns a closure that owns a copy of the page values, since it runs after the arguments are
    // gone. The null second argument asks for the message only, without a converted block.
    auto provider = [](std::string attempts, std::string minutes, std::string name = "") {
        ProviderPageValues v;
        v.attempts = attempts;
        v.minutes = minutes;
        v.providerName = name;
        return [v] { return ProviderBlockFromPage(v, nullptr); };
    };
    // Same pattern for the servers page: one field under test, with the path empty unless the row
    // is about it.
    auto servers = [](std::string smtp, std::string path = "") {
        ServersPageValues v;
        v.smtpServer = smtp;
        v.logPath = path;
        return [v] { return ServersBlockFromPage(v, nullptr); };
    };
    // Starts from the values of a default record, so that only the three fields given can cause a
    // refusal. The first argument, hours, is put into olderThanDays.
    auto cache = [](std::string hours, std::string days, std::string mb) {
        return [=] {
            auto c = Defaults();
            CachePageValues v = CacheValuesFrom(*c);
            v.olderThanDays = hours;
            v.unusedDays = days;
            v.sizeMb = mb;
            return ApplyCacheValues(v, *c);
        };
    };
    // The first argument goes to the exchange interval and the second to the dial interval; both
    // have the range 1 to 1440.
    auto mail = [](std::string att, std::string conn) {
        return [=] {
            auto c = Defaults();
            MailPageValues v = MailValuesFrom(*c);
            v.exchangeMinutes = att;
            v.dialMinutes = conn;
            return ApplyMailValues(v, *c);
        };
    };
    // A null record gives the dialog its values for a new entry, and index -1 says that no
    // existing record is being edited, so a match with any record in use is a clash.
    auto dialog = [](std::string listen, std::string server, std::string name = "") {
        return [=] {
            auto c = Defaults();
            ProtocolDialogValues v = DialogValuesFor(nullptr);
            v.listenPort = listen;
            v.serverPort = server;
            v.serverName = name;
            return CheckProtocolDialog(v, c->protocols, -1, nullptr, nullptr);
        };
    };
    const Case cases[] = {
        {"attempts 6", provider("6", "5"), kRange15},
        {"attempts 0", provider("0", "5"), kRange15},
        {"attempts 5", provider("5", "5"), ""},
        {"attempts text", provider("x", "5"), "Please enter an integer."},
        {"minutes 61", provider("1", "61"), "Please enter an integer between 0 and 60."},
        {"minutes 0", provider("1", "0"), ""},
        {"name of 30", provider("1", "5", std::string(30, 'p')), ""},
        {"name of 31", provider("1", "5", std::string(31, 'p')),
         "The provider name \"" + std::string(31, 'p') +
             "\" is longer than the 30 characters that can be stored: rename the phone-book entry."},
        {"server of 29", servers(std::string(29, 's')), ""},
        {"server of 30", servers(std::string(30, 's')), "Please enter no more than 29 characters."},
        {"path of 256", servers("", std::string(256, 'l')), "Please enter no more than 255 characters."},
        {"server host:port", servers("smtp.example.org:2525"), ""},
        {"server address", servers("192.0.2.25:25"), ""},
        {"server port 99999", servers("host:99999"), kHostPort},
        {"server port 0", servers("host:0"), kHostPort},
        {"server port abc", servers("host:abc"), kHostPort},
        {"server port +25", servers("host:+25"), kHostPort},
        {"server port empty", servers("host:"), kHostPort},
        {"server two colons", servers("host:25:26"), kHostPort},
        {"server no host", servers(":25"), "Please enter the server's name before the colon (host:port)."},
        {"server blank", servers("smtp host"), kNoBlank},
        {"server CR LF", servers("smtp\r\nhost"), kNoBlank},
        {"server octet 300", servers("300.1.1.1"), kDotted},
        {"server three parts", servers("1.2.3:25"), kDotted},
        {"hours 0", cache("0", "30", "50"), "Please enter an integer between 1 and 255."},
        {"days 256", cache("8", "256", "50"), "Please enter an integer between 1 and 255."},
        {"size 4097", cache("8", "30", "4097"), "Please enter an integer between 1 and 4096."},
        {"size 4096", cache("8", "30", "4096"), ""},
        {"mail 0", mail("0", "60"), "Please enter an integer between 1 and 1440."},
        {"mail 1441", mail("5", "1441"), "Please enter an integer between 1 and 1440."},
        {"mail 1440", mail("1440", "1"), ""},
        {"port 65536", dialog("65536", "80"), "Please enter an integer between 0 and 65535."},
        {"port -1", dialog("8081", "-1"), "Please enter an integer between 0 and 65535."},
        {"port in use", dialog("23", "23"), "Listen port 23 already in use !"},
        {"server name 101", dialog("8081", "80", std::string(101, 'n')), "Please enter no more than 100 characters."},
        {"free port", dialog("8081", "80"), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.check(), c.message) << c.what;

    // The first number becomes the highest byte: 192, 168, 1, 254 are C0, A8, 01, FE. The refused
    // texts pass a null pointer, so the check must accept having nowhere to put the result.
    uint32_t addr = 0;
    EXPECT_EQ(CheckAddressText("192.168.1.254", &addr), "");
    EXPECT_EQ(addr, 0xC0A801FEu);
    for (const char* bad : {"192.168.1", "192.168.1.256", "a.b.c.d", "1.2.3.4x", "-1.2.3.4"})
        EXPECT_NE(CheckAddressText(bad, nullptr), "") << bad;
}

// The audit path of `admin config`: a file, in a folder that is there or can be made.
// The DNS server alone takes IPv6 forms: the SMTP and news servers' texts
// are split at their last colon by the relays and the mail exchange.
TEST(PreferenceChecks, DnsServerTakesIpv6Forms)
{
    // The DNS field has two messages of its own kind: one for what stands between the brackets,
    // one for what follows them.
    const char* kBrackets = "Please enter an IPv6 address between the brackets ([2001:db8::53]:port).";
    const char* kPort = "Please enter a port between 1 and 65535 after the colon (host:port).";
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"2001:db8::53", ""},
        {"::1", ""},
        {"[::1]", ""},
        {"[2001:db8::53]:5353", ""},
        {"10.0.0.53:53", ""},
        {"dns.provider", ""},
        {"[::1", kBrackets},
        {"[10.0.0.1]:53", kBrackets},
        {"[zz]:53", kBrackets},
        {"[::1]:0", kPort},
        {"[::1]:", kPort},
        {"[::1]53", kPort},
        {"[::1]:65536", kPort},
        {"2001:db8::zz", CheckServerName("2001:db8::zz")},
    };
    // Each text is checked twice, directly and through the servers page, to show that the page
    // applies this check to its DNS field.
    for (const Case& c : cases) {
        EXPECT_EQ(CheckDnsServerName(c.text), c.message) << c.text;
        ServersPageValues v;
        v.dnsServer = c.text;
        EXPECT_EQ(ServersBlockFromPage(v, nullptr), c.message) << c.text;
    }
    ServersPageValues v;
    // The same address that passes as a DNS server must be refused in the SMTP field.
    v.smtpServer = "::1";
    EXPECT_NE(ServersBlockFromPage(v, nullptr), "");
}

TEST(PreferenceChecks, AuditPathIsAFileInAUsableFolder)
{
    char tmpl[] = "/tmp/pref-log-XXXXXX";
    const std::string home = mkdtemp(tmpl);
    // A plain file that one of the cases uses as if it were a folder.
    ASSERT_TRUE(AtomicWriteFile(home + "/plain", "x"));
    struct Case {
        // The folder is the third result: the one that has to be made before the file can be
        // opened, or empty when there is none to make. For home/new/deeper/audit.log it is
        // home/new/deeper, with both missing levels; a relative path is taken from the home.
        std::string path, message, folder;
    };
    const Case cases[] = {
        {"", "", ""},
        {"Velmar-Share.log", "", ""},
        {home + "/new/deeper/audit.log", "", home + "/new/deeper"},
        {"logs/audit.log", "", home + "/logs"},
        {home, home + " is a folder: please enter the path of a file in it.", ""},
        {"logs/", home + "/logs/ is a folder: please enter the path of a file in it.", ""},
        {"plain/audit.log", "The folder of the audit file cannot be made: " + home + "/plain is not a folder.", ""},
        {"a\nb.log", "Please enter a path without control characters.", ""},
    };
    for (const Case& c : cases) {
        // Preset to a value no case expects, so the check has to write the folder each time,
        // including when it refuses the path.
        std::string folder = "unset";
        EXPECT_EQ(CheckLogPath(c.path, home, &folder), c.message) << c.path;
        EXPECT_EQ(folder, c.folder) << c.path;
    }
    std::system(("rm -rf " + home).c_str());
}

// The conversions work apart from the range checks and force a value into range instead of
// refusing it, so a text that never went through the page's check still gives a usable number.
TEST(PreferenceChecks, ProviderConversions)
{
    ProviderPageValues v;
    v.autoDisconnect = false;
    v.minutes = "30";
    v.attempts = "0"; // refused by the range check; the conversion alone gives 1
    EXPECT_EQ(AttemptsFromText("0"), 1);
    EXPECT_EQ(AttemptsFromText("-3"), 1);
    EXPECT_EQ(MinutesFromText("-3"), 0);
    EXPECT_EQ(MinutesFromText("123456"), 1234); // the first four characters
    v.attempts = "3";
    ProviderBlock b;
    ASSERT_EQ(ProviderBlockFromPage(v, &b), "");
    // The 30 typed in the minutes field is dropped, because 0 is how a cleared box is stored.
    EXPECT_EQ(b.minutes, 0) << "clearing Auto disconnect after stores Timeout 0";
    EXPECT_EQ(b.attempts, 3);
    // Ticking the box proposes a file in the home only when the path is empty; a path already
    // there is kept. Clearing the box gives an empty path, whatever was typed.
    EXPECT_EQ(LogPathForCheckBox(true, "", "/srv/vs", "Velmar-Share"), "/srv/vs/Velmar-Share.log");
    EXPECT_EQ(LogPathForCheckBox(true, "/var/log/x.log", "/srv/vs", "Velmar-Share"), "/var/log/x.log");
    EXPECT_EQ(LogPathForCheckBox(false, "/var/log/x.log", "/srv/vs", "Velmar-Share"), "");
    // Three numbers are not an address, and the conversion reports that as all bits set.
    EXPECT_EQ(RangeValueFromText("10.0.0"), 0xFFFFFFFFu);

    // An exact entry wins over one listed earlier that only begins with it.
    std::vector<std::string> entries = {"Workplace", "work", "Home"};
    // Matching ignores case. "Work" equals entry 1 and so passes over "Workplace" at 0, which only
    // begins with it; "ho" has no equal and takes the entry it begins, 2. Without any match the
    // result is -1.
    EXPECT_EQ(MatchProviderEntry(entries, "Work"), 1);
    EXPECT_EQ(MatchProviderEntry(entries, "ho"), 2);
    EXPECT_EQ(MatchProviderEntry(entries, "Gone"), -1);
}

TEST(PreferenceChecks, ProtocolDialogRules)
{
    auto c = Defaults();
    // dns is Udp, generic+Udp 0x5000, generic defaults to Tcp 0x9000 and 2000.
    ProtocolDialogValues v = DialogValuesFor(nullptr);
    // The choice must come before the ports are set, since selecting a protocol overwrites ports
    // and description with that protocol's defaults.
    SelectProtocolChoice(v, ProtocolChoiceByName("dns"));
    v.listenPort = v.serverPort = "5353";
    ProtocolRecord r;
    // The check gives two answers: the message, and whether the record is to be stored. Callers
    // need both, because an empty message alone does not mean that there is something to save.
    bool stores = false;
    ASSERT_EQ(CheckProtocolDialog(v, c->protocols, -1, &r, &stores), "");
    EXPECT_TRUE(stores);
    // Generic is 0x5000 with Udp and 0x9000 with Tcp, so 0x4000 is the Udp bit and 0x1000 the
    // generic one. Here Udp joins the dns bit: 0x4000 + 0x0100.
    EXPECT_EQ(r.type, 0x4100);
    EXPECT_EQ(r.options, 2);
    // Selecting generic discards the 5353 typed for dns and brings in 2000.
    SelectProtocolChoice(v, kGenericChoice);
    EXPECT_EQ(v.listenPort, "2000");
    EXPECT_EQ(v.description, "Generic protocol");
    v.udp = true;
    ASSERT_EQ(CheckProtocolDialog(v, c->protocols, -1, &r, &stores), "");
    // Ticking Udp replaces the Tcp bit and is not added to it: the type is 0x5000, not 0xD000.
    EXPECT_EQ(r.type, 0x5000);
    EXPECT_STREQ(r.name, "generic");

    // A server port of 0 passes the checks but is not stored.
    v.serverPort = "0";
    ASSERT_EQ(CheckProtocolDialog(v, c->protocols, -1, &r, &stores), "");
    EXPECT_FALSE(stores);

    // An existing record keeps its own ports, flags and Udp; its own port is no clash.
    ProtocolRecord own = c->protocols[0];
    // Changed on a copy, so the table that the clash check reads keeps its original record 0.
    own.options = 3;
    ProtocolDialogValues e = DialogValuesFor(&own);
    EXPECT_EQ(e.choice, 0);
    EXPECT_EQ(e.flags, 3);
    // Passing 0 names the record being edited and leaves it out of the clash check; with -1 its
    // own listen port would count as taken.
    EXPECT_EQ(CheckProtocolDialog(e, c->protocols, 0, &r, &stores), "");
    EXPECT_EQ(r.options, 3) << "the hidden Cypher data box carries the flags through";
    // Changing its protocol replaces ports and description with the new defaults.
    SelectProtocolChoice(e, ProtocolChoiceByName("ftp"));
    EXPECT_EQ(e.listenPort, "21");
    EXPECT_EQ(e.description, "File Transfer protocol");
    // The highest protocol bit wins; no type counts as http.
    EXPECT_EQ(ProtocolChoiceOfType(0x8000 | kProtoHttp | kProtoFtp), 3);
    EXPECT_EQ(ProtocolChoiceOfType(0), 0);
    // Built from zeros with just the type and ports filled in. The ports are not 0, since a listen
    // port of 0 marks an unused record.
    ProtocolRecord udpGeneric{};
    udpGeneric.type = 0x5000;
    udpGeneric.listenPort = udpGeneric.serverPort = 9;
    EXPECT_TRUE(DialogValuesFor(&udpGeneric).udp);

    // No clash check while the first record is unused.
    auto empty = std::make_unique<Configuration>();
    // In an all-zero table record 0 has listen port 0 and counts as unused. The 8080 in record 1
    // is therefore not seen, which means that records in use must stand together from the front.
    std::memset(empty.get(), 0, sizeof *empty);
    empty->protocols[1].listenPort = 8080;
    EXPECT_EQ(CheckListenPortFree(empty->protocols, -1, 8080), "");
    EXPECT_EQ(CheckListenPortFree(c->protocols, -1, 80), "Listen port 80 already in use !");
}

TEST(PreferenceChecks, ProtocolTableEdits)
{
    auto c = Defaults();
    // The defaults fill records 0 to 10, so the count and the first free index are both 11. The
    // two agree only while the table has no gaps.
    EXPECT_EQ(ProtocolRecordsInUse(c->protocols), 11);
    EXPECT_EQ(FirstUnusedProtocol(c->protocols), 11);
    // Removing a record moves the later ones down and clears the last place: telnet goes from 1 to
    // 0, port 7070 from 10 to 9, and record 10 becomes unused. This keeps the table free of gaps.
    RemoveProtocolRecord(c->protocols, 0);
    EXPECT_STREQ(c->protocols[0].name, "telnet");
    EXPECT_EQ(c->protocols[9].listenPort, 7070u);
    EXPECT_EQ(c->protocols[10].listenPort, 0u);
    EXPECT_EQ(c->protocols[19].listenPort, 0u);
    // A listen port other than 0 is enough to mark a record as used, so setting that one field
    // fills the whole table.
    for (int i = 0; i < kProtocolCount; ++i)
        c->protocols[i].listenPort = uint32_t(9000 + i);
    EXPECT_EQ(FirstUnusedProtocol(c->protocols), -1) << "a twenty-first Add finds no record";
}

TEST(PreferenceChecks, CacheAndMailConversions)
{
    auto c = Defaults();
    // The page shows whole megabytes, rounded down: 1500 / 1024 gives 1.
    c->cacheSizeKb = 1500;
    CachePageValues v = CacheValuesFrom(*c);
    EXPECT_EQ(v.sizeMb, "1");
    // The box is the reverse of the stored bit: ticked means kCacheRevalidateAll is clear. The
    // checks further down follow it both ways, set when the box is cleared and clear when it is
    // ticked again.
    EXPECT_TRUE(v.checkOnlyIfOlder); // default 0x3a has bit 2 clear
    v.sizeMb = "4096";
    v.checkOnlyIfOlder = false;
    v.deleteUnused = false;
    v.useCache = true;
    c->cacheFlags |= kCacheRevalidateStale; // bits the page does not show stay
    ASSERT_EQ(ApplyCacheValues(v, *c), "");
    // Back to kilobytes: 4096 * 1024 = 4194304.
    EXPECT_EQ(c->cacheSizeKb, 4194304u);
    // The flags are compared as a whole, so a bit lost or added by the page shows. kCacheUnused20
    // stays on although deleteUnused was cleared.
    EXPECT_EQ(c->cacheFlags, kCacheUse | kCacheAddNew | kCacheRevalidateAll | kCacheEraseWhenFull | kCacheUnused20 |
                                 kCacheRevalidateStale);
    v.checkOnlyIfOlder = true;
    ASSERT_EQ(ApplyCacheValues(v, *c), "");
    EXPECT_EQ(c->cacheFlags & kCacheRevalidateAll, 0);
    // A refusal changes nothing.
    auto before = *c;
    // One bad value next to a valid change: if the page wrote fields as it checked them, the
    // cleared useCache would already be in the record.
    v.sizeMb = "0";
    v.useCache = false;
    EXPECT_NE(ApplyCacheValues(v, *c), "");
    // Compares every byte of the record, so no field can have changed before the refusal.
    EXPECT_EQ(std::memcmp(&before, c.get(), sizeof before), 0);

    // The number and the switch are separate fields, so 90 is stored in mailDialInterval while
    // mailDialEnabled is 0.
    MailPageValues m = MailValuesFrom(*c);
    m.dialEnabled = false;
    m.dialMinutes = "90"; // stored although the box is clear
    m.hostName = "mail.example.net";
    ASSERT_EQ(ApplyMailValues(m, *c), "");
    EXPECT_EQ(c->mailDialInterval, 90);
    EXPECT_EQ(c->mailDialEnabled, 0u);
    EXPECT_STREQ(c->smtpHostName, "mail.example.net");
}

TEST(GeneralSettings, PullAndPushThroughTheStore)
{
    RegistryStore store("");
    CGeneralSettings s("/srv/vs", "Velmar-Share");
    // Nothing has been written to the store yet, so Pull leaves the defaults that the next checks
    // read.
    s.Pull(store);
    ProviderBlock b = s.GetProvider();
    EXPECT_TRUE(b.autoConnect);
    EXPECT_TRUE(b.autoDisconnect);
    EXPECT_EQ(b.minutes, 5);
    // GetProvider returns a block of its own: edits reach the working copy only through
    // SetProvider, and the store only through Push.
    b.viaLan = true;
    b.autoDisconnect = false;
    b.providerName = "Office line";
    ASSERT_EQ(s.SetProvider(b), "");

    ServersBlock sv = s.GetServers();
    EXPECT_EQ(sv.logPath, "/srv/vs/Velmar-Share.log");
    sv.dnsServer = "10.0.0.53";
    sv.rangeFirst = 0x0A000001;
    s.SetServers(sv);
    s.Config().protocols[0].listenPort = 8080;
    s.Push(store);

    std::string data;
    RegType type;
    ASSERT_TRUE(store.QueryValue(kRoot, "Flags", &type, &data));
    // With autoConnect and viaLan on and autoDisconnect off the flags are 5, stored in two bytes
    // with the low one first.
    EXPECT_EQ(data, std::string("\x05\x00", 2));
    ASSERT_TRUE(store.QueryValue(kRoot, "Timeout", &type, &data));
    // Four zero bytes: the block still says 5 minutes, but with autoDisconnect off the timeout is
    // stored as 0.
    EXPECT_EQ(data, std::string(4, '\0'));

    // A second object reads the values back, so they must have come from the store and not from
    // the first object's working copy.
    CGeneralSettings again("/srv/vs", "Velmar-Share");
    again.Pull(store);
    EXPECT_TRUE(again.GetProvider().viaLan);
    EXPECT_FALSE(again.GetProvider().autoDisconnect);
    EXPECT_EQ(again.GetProvider().providerName, "Office line");
    EXPECT_EQ(again.GetServers().dnsServer, "10.0.0.53");
    EXPECT_EQ(again.GetServers().rangeFirst, 0x0A000001u) << "the hidden range survives";
    EXPECT_EQ(again.Config().protocols[0].listenPort, 8080u);

    // A name longer than the store keeps is refused; the stored one stays.
    b.providerName = std::string(40, 'x');
    // 40 characters are over the limit of 30. The refusal must leave the earlier name in place
    // instead of storing a shortened one.
    EXPECT_NE(again.SetProvider(b), "");
    EXPECT_EQ(again.GetProvider().providerName, "Office line");
}

// Regression: the page stored the home's absolute path, so a moved or
// copied home went on writing into the old one's log.
TEST(GeneralSettings, ALogInTheHomeIsStoredRelativeToIt)
{
    // A path becomes relative only when it lies below the home. /srv/vsx shares the first letters
    // but is another folder, so the comparison has to include the slash. Paths with ".." that lead
    // out of the home stay as typed, and so does the bare home with its slash, which would leave
    // nothing to store.
    struct {
        std::string shown; // what the page's edit holds
        std::string stored;
    } cases[] = {
        {"/srv/vs/Velmar-Share.log", "Velmar-Share.log"},
        {"/srv/vs/logs/audit.log", "logs/audit.log"},
        {"/srv/vsx/audit.log", "/srv/vsx/audit.log"},
        {"/srv/vs/../other.log", "/srv/vs/../other.log"},
        {"/srv/vs/a/../../x.log", "/srv/vs/a/../../x.log"},
        {"/srv/vs/", "/srv/vs/"},
        {"/var/log/vs.log", "/var/log/vs.log"},
        {"", ""},
    };
    for (const auto& c : cases) {
        CGeneralSettings s("/srv/vs", "Velmar-Share");
        RegistryStore store("");
        s.Pull(store);
        ServersBlock b = s.GetServers();
        b.logPath = c.shown;
        s.SetServers(b);
        EXPECT_STREQ(s.Config().logFilePath, c.stored.c_str()) << c.shown;
        // GetServers gives back the path as it was typed, so the user does not see the relative
        // form. An empty path stays empty and is not turned into the home itself.
        EXPECT_EQ(s.GetServers().logPath, c.shown);
        EXPECT_EQ(ResolveLogFilePath(s.Config().logFilePath, "/srv/vs"), c.shown);
    }
    // The same stored value names the log of whichever home holds it; an
    // absolute one stays where it was.
    EXPECT_EQ(ResolveLogFilePath("Velmar-Share.log", "/mnt/copy"), "/mnt/copy/Velmar-Share.log");
    EXPECT_EQ(ResolveLogFilePath("/srv/vs/Velmar-Share.log", "/mnt/copy"), "/srv/vs/Velmar-Share.log");
    // "Put log on file" proposes the home's file, stored relative.
    EXPECT_EQ(LogPathForCheckBox(true, "", "/srv/vs", "Velmar-Share"), "/srv/vs/Velmar-Share.log");
    EXPECT_EQ(LogPathForCheckBox(false, "/srv/vs/Velmar-Share.log", "/srv/vs", "Velmar-Share"), "");
}

// The rule acts only on a store without a configuration, and a message that is not empty tells the
// caller that it has written one.
TEST(GeneralSettings, NewHomeWithoutPhoneBookReachesTheInternetThroughTheLan)
{
    RegistryStore store("");
    // This call must leave the store untouched, or the next one would no longer find a new home.
    EXPECT_EQ(ApplyFreshHomeRule(store, "commands"), "");
    EXPECT_FALSE(store.KeyExists(kRoot)) << "with a phone book the default (dial on demand) holds";
    EXPECT_NE(ApplyFreshHomeRule(store, "none"), "");
    CGeneralSettings s("/h", "Velmar-Share");
    s.Pull(store);
    EXPECT_TRUE(s.GetProvider().viaLan);
    EXPECT_TRUE(s.GetProvider().autoConnect);
    // A home that has a configuration keeps it.
    s.Config().flags = kFlagAutoConnect;
    s.Push(store);
    EXPECT_EQ(ApplyFreshHomeRule(store, "none"), "");
    s.Pull(store);
    EXPECT_FALSE(s.GetProvider().viaLan);
}

// Regression: a reload refilled the live record while mail threads read it.
TEST(LiveConfiguration, ReadersOnOtherThreadsSeeWholeRecords)
{
    Reactor reactor;
    RegistryStore store("");
    EngineDoc doc(reactor, store, "/h");
    doc.LoadConfiguration();
    // Two stored states whose fields always change together.
    auto write = [&](const char* server, uint32_t timeout) {
        // Pulls first so that the other fields keep their stored values, then changes the pair
        // together and pushes. The live record changes only when LoadConfiguration runs.
        CGeneralSettings s("/h", "Test");
        s.Pull(store);
        CopyField(s.Config().smtpServer, server);
        s.Config().idleTimeout = timeout;
        s.Push(store);
    };
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // Both fields are read from one snapshot. Two separate calls could fall on either side
            // of a reload and give a mixed pair without any fault in the record.
            auto snap = doc.ConfigSnapshot();
            std::string server = snap->smtpServer;
            uint32_t t = snap->idleTimeout;
            // Three pairs are whole: the two written below and the defaults, an empty server with
            // 5, which the reader may see before the first reload. Anything else mixes two states.
            if (!((server == "a.example" && t == 11) || (server == "bb.example.net" && t == 22) ||
                  (server.empty() && t == 5)))
                ++torn;
            ++reads;
        }
    });
    // Runs until there have been at least 300 reloads and 300 reads, so that a reader thread that
    // starts late still meets reloads. The limit on i ends the loop if the reader makes no
    // progress.
    for (int i = 0; i < 300 || reads.load() < 300; ++i) {
        write(i % 2 ? "a.example" : "bb.example.net", i % 2 ? 11 : 22);
        doc.LoadConfiguration();
        if (i > 100000)
            break;
    }
    // The reader must be stopped and joined before the steps below, which bring in values it would
    // count as torn.
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);

    // A snapshot is never changed by a later reload.
    auto held = doc.ConfigSnapshot();
    // Copied to a string of its own, so that a change inside the held record would show in the
    // comparison.
    std::string before = held->smtpServer;
    write("c.example", 33);
    doc.LoadConfiguration();
    EXPECT_EQ(std::string(held->smtpServer), before);
    EXPECT_STREQ(doc.ConfigSnapshot()->smtpServer, "c.example");
    // Set-up writes on the engine thread reach the next snapshot.
    doc.Config().idleTimeout = 44;
    EXPECT_EQ(doc.ConfigSnapshot()->idleTimeout, 44u);
}
