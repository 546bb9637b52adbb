/*
 * Checks how settings move between a registry-like store and the in-memory configuration record,
 * and how addresses are then matched against that record. The load and save tests pass a
 * Configuration and a RegistryStore through ExchangeConfiguration, then look at both sides,
 * because a load also writes defaults back into the store. Stored numbers are compared as raw
 * little-endian bytes, so width and byte order are part of what is fixed. The matching tests fill
 * in ranges and forwarding records directly and ask which one applies. The last test overrides one
 * lookup of a document and confirms that the other lookups end up in it.
 */
#include "engine/Configuration.h"
#include "engine/EngineDoc.h"
#include "platform/Clock.h"
#include "platform/Reactor.h"
#include "platform/net/NetAddress.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vs;

namespace {
const std::string kRoot = "Software\\Korvel\\Tarn-Share";

// Returns the raw stored bytes, so a number comes back as a little-endian byte string. A missing
// value gives the text "<missing>", which keeps it distinct from a value that exists but is empty.
// In that case *type is left untouched, so a type check means something only after the data check
// has passed.
std::string Value(const RegistryStore& s, const std::string& key, const std::string& name, RegType* type = nullptr)
{
    std::string data;
    RegType t;
    if (!s.QueryValue(key, name, &t, &data))
        return "<missing>";
    if (type)
        *type = t;
    return data;
}
} // namespace

TEST(Configuration, FirstLoadWritesTheWholeDefaultTree)
{
    RegistryStore s("");
    Configuration c;
    ExchangeConfiguration(Exchange::Load, c, s, "/home/x", "Velmar-Share");

    EXPECT_EQ(s.SubKeys(kRoot + "\\Protocols").size(), 20u);
    EXPECT_EQ(s.SubKeys(kRoot + "\\FwdTable").size(), 30u);
    RegType type;
    EXPECT_EQ(Value(s, kRoot + "\\Protocols\\Port_8", "sign"), "dns");
    // The explicit length is needed because the bytes start with zero; without it the string would
    // end up empty. The bytes 00 41 are the 16-bit type 0x4100 with its low byte first.
    EXPECT_EQ(Value(s, kRoot + "\\Protocols\\Port_8", "type", &type), std::string("\x00\x41", 2));
    EXPECT_EQ(type, RegType::Binary);
    // 00 c8 00 00 reads as 0x0000C800, which is 51200. The number of bytes shows the field's
    // stored width: four here, one for "Thread" and two for "timeout_conn".
    EXPECT_EQ(Value(s, kRoot, "Kbytes cache"), std::string("\x00\xc8\x00\x00", 4));
    EXPECT_EQ(Value(s, kRoot, "Thread"), std::string("\x32", 1));
    EXPECT_EQ(Value(s, kRoot + "\\MailServer", "timeout_conn"), std::string("\x3c\x00", 2));
    EXPECT_EQ(Value(s, kRoot + "\\MailServer", "hostname", &type), "");
    EXPECT_EQ(type, RegType::String);

    // The record itself: 11 protocols, dns on UDP 53, cache off, idle 5 minutes.
    int used = 0;
    // A listening port of zero marks an unused slot. All 20 protocol keys are written, yet only 11
    // of them carry a port, and slot 11 is the first empty one.
    for (auto& p : c.protocols)
        used += p.listenPort != 0;
    EXPECT_EQ(used, 11);
    EXPECT_STREQ(c.protocols[8].name, "dns");
    EXPECT_EQ(c.protocols[8].type, 0x4100);
    EXPECT_EQ(c.protocols[8].listenPort, 53u);
    EXPECT_EQ(c.protocols[10].type, 0x8800);
    EXPECT_STREQ(c.protocols[10].description, "Real audio protocol");
    EXPECT_EQ(c.protocols[0].options, 2);
    EXPECT_EQ(c.protocols[11].type, 0);
    EXPECT_EQ(c.cacheFlags & kCacheUse, 0);
    EXPECT_EQ(c.idleTimeout, 5u);
    EXPECT_EQ(c.flags, 1);
    EXPECT_STREQ(c.logFilePath, "Velmar-Share.log"); // in the home, wherever it moves
    for (auto& f : c.forwarding)
        EXPECT_EQ(f.listenPort, 0u);
}

TEST(Configuration, MissingValueIsWrittenBackAndTheOthersAreKept)
{
    RegistryStore s("");
    Configuration c;
    // Loading first gives the record its defaults, so the save below writes a full tree in which
    // only the three changed fields differ.
    ExchangeConfiguration(Exchange::Load, c, s, "/h", "P");
    CopyField(c.smtpServer, "mail.example.net");
    c.idleTimeout = 12;
    c.cacheSizeKb = 999;
    ExchangeConfiguration(Exchange::Save, c, s, "/h", "P");
    // 999 was saved under this name. With the value gone, the next load has to produce the default
    // 51200, while the neighbouring values keep what was saved.
    s.DeleteValue(kRoot, "Kbytes cache");

    Configuration d;
    ExchangeConfiguration(Exchange::Load, d, s, "/h", "P");
    EXPECT_EQ(d.cacheSizeKb, 51200u);
    EXPECT_EQ(Value(s, kRoot, "Kbytes cache"), std::string("\x00\xc8\x00\x00", 4));
    EXPECT_STREQ(d.smtpServer, "mail.example.net");
    EXPECT_EQ(d.idleTimeout, 12u);
}

TEST(Configuration, DamagedValuesFallBackToTheirDefaults)
{
    RegistryStore s("");
    Configuration c;
    ExchangeConfiguration(Exchange::Load, c, s, "/h", "P");
    // Each damaged value replaces a good one written by the load above. A number wider than its
    // field is rejected whole and not cut down, so 01 02 03 04 gives the default 50 and not 1.
    s.SetValue(kRoot, "Thread", RegType::Binary, std::string("\x01\x02\x03\x04", 4)); // too wide for 1 byte
    s.SetValue(kRoot, "DNS server", RegType::String, std::string(300, 'a')); // too long
    s.SetValue(kRoot, "Timeout", RegType::Binary, std::string("\x09", 1)); // narrower: low byte only
    s.SetValue(kRoot, "Flags", RegType::Dword, std::string("\x04\x00\x00\x00", 4)); // too wide for 2 bytes
    // The length 9 counts the eight characters and the terminating zero. Text stored with its
    // terminator must load the same as text stored without it.
    s.SetValue(kRoot, "SMTP server", RegType::String, std::string("smtp.lan\0", 9)); // with its zero
    s.SetValue(kRoot, "Kbytes cache", RegType::Dword, std::string("\x10\x00\x00\x00", 4)); // dword type is read
    s.SetValue(kRoot, "Provider Name", RegType::Binary, ""); // empty

    Configuration d;
    ExchangeConfiguration(Exchange::Load, d, s, "/h", "P");
    EXPECT_EQ(d.threadLimit, 50);
    // The fallback repairs the store too: the four bad bytes have been replaced by the single
    // default byte 0x32, which is 50.
    EXPECT_EQ(Value(s, kRoot, "Thread"), std::string("\x32", 1));
    EXPECT_STREQ(d.dnsServer, "");
    EXPECT_EQ(Value(s, kRoot, "DNS server"), "");
    EXPECT_EQ(d.idleTimeout, 9u);
    EXPECT_EQ(d.flags, 1);
    EXPECT_STREQ(d.smtpServer, "smtp.lan");
    EXPECT_EQ(d.cacheSizeKb, 16u);
    EXPECT_STREQ(d.providerName, "");
}

TEST(Configuration, AddressFromText)
{
    struct {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"192.168.0.1", 0xC0A80001u},
        {"10.0.0.55", 0x0A000037u},
        {"0.0.0.0", 0},
        {"192.168.1", kNoAddressValue},
        {"", kNoAddressValue},
        {"host.example", kNoAddressValue},
    };
    for (auto& c : cases)
        EXPECT_EQ(AddressFromText(c.text), c.value) << c.text;
    EXPECT_EQ(AddressFromText(nullptr), kNoAddressValue);
    EXPECT_EQ(AddressToText(0xC0A80001u), "192.168.0.1");
}

TEST(Configuration, AddressInRangeIsOctetByOctet)
{
    uint32_t first = AddressFromText("192.168.0.1"), last = AddressFromText("192.168.0.254");
    EXPECT_TRUE(AddressInRange(AddressFromText("192.168.0.1"), first, last));
    EXPECT_TRUE(AddressInRange(AddressFromText("192.168.0.254"), first, last));
    EXPECT_FALSE(AddressInRange(AddressFromText("192.168.0.255"), first, last));
    EXPECT_FALSE(AddressInRange(AddressFromText("192.168.1.1"), first, last));
    // Numerically inside, but 1 < 9 in the last octet.
    EXPECT_FALSE(AddressInRange(AddressFromText("10.0.5.1"), AddressFromText("10.0.0.9"), AddressFromText("10.0.9.0")));
}

TEST(Configuration, FindForwardingTakesTheFirstMatchingRecord)
{
    // Zero-initialised so that the unused records have listening port 0 and cannot match the ports
    // asked for below.
    ForwardingRecord table[kForwardingCount] = {};
    auto rule = [](ForwardingRecord& f, uint32_t port, uint32_t local, const char* host) {
        f.listenPort = port;
        f.listenAddress = local;
        f.rangeFirst = AddressFromText("10.0.0.1");
        f.rangeLast = AddressFromText("10.0.0.100");
        f.socketType = kProtoTcp;
        f.direction = 1;
        CopyField(f.targetHost, host);
        f.targetPort = 2323;
    };
    rule(table[3], 2000, AddressFromText("192.168.0.1"), "only-on-that-card");
    rule(table[5], 2000, 0, "any-card");
    rule(table[9], 2000, 0, "later");
    ForwardingRecord out{};
    uint32_t client = AddressFromText("10.0.0.7");
    ASSERT_TRUE(FindForwarding(client, AddressFromText("192.168.0.1"), kProtoTcp, 1, 2000, table, &out));
    EXPECT_STREQ(out.targetHost, "only-on-that-card");
    ASSERT_TRUE(FindForwarding(client, AddressFromText("172.16.0.1"), kProtoTcp, 1, 2000, table, &out));
    EXPECT_STREQ(out.targetHost, "any-card");
    // From here each call spoils one condition of an otherwise matching request: socket type,
    // direction, client range, then port. The local address 0 still fits records 5 and 9, so it is
    // not the cause of the misses.
    EXPECT_FALSE(FindForwarding(client, 0, kProtoUdp, 1, 2000, table, &out));
    EXPECT_FALSE(FindForwarding(client, 0, kProtoTcp, 0, 2000, table, &out));
    EXPECT_FALSE(FindForwarding(AddressFromText("10.0.1.7"), 0, kProtoTcp, 1, 2000, table, &out));
    EXPECT_FALSE(FindForwarding(client, 0, kProtoTcp, 1, 2001, table, &out));
}

TEST(Configuration, HandEditedFileWithWrongTypesAndJunkKeepsTheRest)
{
    // The closing bracket is left off so that the same prefix can open both the root section and
    // the Port_ subkeys.
    const std::string k = "[HKEY_LOCAL_MACHINE\\Software\\Korvel\\Tarn-Share";
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n" + k + "]\r\n"
                       "\"Timeout\"=\"10\"\r\n"                       // text in a number: default
                       "\"SMTP server\"=dword:00000001\r\n"           // number in a text: default
                       "\"NEWS server\"=\"" + std::string(254, 'n') + "\"\r\n" // longest accepted
                       "\"DNS server\"=\"" + std::string(255, 'd') + "\"\r\n"  // one too long
                       "\"Kbytes cache\"=dword:00000010\r\n"          // a dword reads like binary
                       "\"hours cache\"=hex:01,02\r\n"                // too wide
                       "\"Flags\"=hex(0):05\r\n"                      // other binary types read too
                       "no value syntax here\r\n"
                       "\"Retry call\"=hex:03\r\n"
                       "\r\n" + k + "\\Protocols\\Port_0]\r\n"
                       "\"from_cli\"=hex:90,1f,\\\r\n"                // continuation cut off by damage
                       + k + "\\Protocols\\Port_1]\r\n"
                       "\"sign\"=\"telnet2\"\r\n"
                       "\"from_cli\"=hex:17,10,00,00\r\n";
    RegistryStore s("");
    s.ParseText(text);
    Configuration c;
    ExchangeConfiguration(Exchange::Load, c, s, "/h", "P");
    EXPECT_EQ(c.idleTimeout, 5u);
    // The text "10" is not converted to a number. It is replaced in the store by the default 5 in
    // four binary bytes.
    EXPECT_EQ(Value(s, kRoot, "Timeout"), std::string("\x05\x00\x00\x00", 4));
    RegType type;
    EXPECT_STREQ(c.smtpServer, "");
    EXPECT_EQ(Value(s, kRoot, "SMTP server", &type), "");
    EXPECT_EQ(type, RegType::String);
    EXPECT_EQ(std::string(c.newsServer), std::string(254, 'n'));
    EXPECT_STREQ(c.dnsServer, "");
    EXPECT_EQ(c.cacheSizeKb, 16u);
    EXPECT_EQ(c.cacheHours, 8);
    // One byte is enough for the two-byte field, as narrower data is accepted where wider data is
    // not.
    EXPECT_EQ(c.flags, 5);
    EXPECT_EQ(c.dialAttempts, 3);
    // Port_1's values stay in Port_1; Port_0 reads the two bytes it got.
    EXPECT_STREQ(c.protocols[1].name, "telnet2");
    // The bytes 17 10 00 00 give 0x1017, low byte first. The section header after the broken
    // continuation must still be recognised, otherwise these values would land in Port_0.
    EXPECT_EQ(c.protocols[1].listenPort, 0x1017u);
    EXPECT_STREQ(c.protocols[0].name, "http");
    // 90 1f is 0x1F90, which is 8080. The name stays "http" because that section has no "sign"
    // value, so the default fills it.
    EXPECT_EQ(c.protocols[0].listenPort, 8080u);
}

// The IPv6 ranges are text values beside the IPv4 words, which keep their type.
TEST(Configuration, Ipv6RangesAreTextValuesBesideTheIpv4Ones)
{
    RegistryStore s("");
    Configuration c;
    ExchangeConfiguration(Exchange::Load, c, s, "/h", "P");
    RegType type;
    EXPECT_EQ(Value(s, kRoot, "intranet_ipv6", &type), "");
    EXPECT_EQ(type, RegType::String);
    EXPECT_EQ(Value(s, kRoot + "\\FwdTable\\Table_0", "range_ipv6", &type), "");
    EXPECT_EQ(type, RegType::String);
    CopyField(c.intranet6, "fd00::/16");
    CopyField(c.forwarding[3].range6, "fd00:1::-fd00:1::ff");
    // The 10 is the highest byte of the number and so comes last in the stored bytes checked
    // below.
    c.intranetFirst = 0x0A000000;
    ExchangeConfiguration(Exchange::Save, c, s, "/h", "P");
    EXPECT_EQ(Value(s, kRoot, "intranet_first", &type), std::string("\x00\x00\x00\x0a", 4));
    EXPECT_EQ(type, RegType::Binary);

    // A fresh record, so the texts found in it can only have come from the store.
    Configuration d;
    ExchangeConfiguration(Exchange::Load, d, s, "/h", "P");
    EXPECT_STREQ(d.intranet6, "fd00::/16");
    EXPECT_STREQ(d.forwarding[3].range6, "fd00:1::-fd00:1::ff");
}

TEST(Configuration, IntranetAndForwardingForEitherFamily)
{
    Configuration c{};
    c.intranetFirst = AddressFromText("10.0.0.0");
    c.intranetLast = AddressFromText("10.255.255.255");
    auto in = [&](const char* t) { return InIntranet(c, *NetAddress::Parse(t)); };
    EXPECT_TRUE(in("10.1.2.3"));
    // An IPv4 address in its IPv6-mapped form is tested against the IPv4 range, not the IPv6 one.
    EXPECT_TRUE(in("::ffff:10.1.2.3"));
    EXPECT_FALSE(in("fd00::1")); // no IPv6 intranet set
    CopyField(c.intranet6, "fd00::/16");
    EXPECT_TRUE(in("fd00:9::1"));
    EXPECT_FALSE(in("fe80::1"));
    EXPECT_FALSE(in("11.0.0.1"));
    // A range text that cannot be parsed matches nothing, just like an empty one.
    CopyField(c.intranet6, "not a range");
    EXPECT_FALSE(in("fd00:9::1"));

    ForwardingRecord table[kForwardingCount]{};
    auto rule = [](ForwardingRecord& f, uint32_t local, const char* range6, const char* target) {
        f.listenPort = 2000;
        f.listenAddress = local;
        f.socketType = kProtoTcp;
        f.direction = 1;
        f.rangeFirst = AddressFromText("10.0.0.1");
        f.rangeLast = AddressFromText("10.0.0.100");
        CopyField(f.range6, range6);
        CopyField(f.targetHost, target);
    };
    // For fd00:1::7 the first record's range would fit, but its IPv4 listenAddress does not match
    // the local fd00::53. The second has no IPv6 range, so the third is chosen. fd00:2::7 lies
    // outside fd00:1::/64 and finds nothing.
    rule(table[0], AddressFromText("192.168.0.1"), "fd00::/16", "bound-to-an-ipv4-card");
    rule(table[1], 0, "", "ipv4-only");
    rule(table[2], 0, "fd00:1::/64", "lab6");
    ForwardingRecord out{};
    const NetAddress any6 = *NetAddress::Parse("fd00::53");
    ASSERT_TRUE(FindForwarding(*NetAddress::Parse("fd00:1::7"), any6, kProtoTcp, 1, 2000, table, &out));
    EXPECT_STREQ(out.targetHost, "lab6");
    EXPECT_FALSE(FindForwarding(*NetAddress::Parse("fd00:2::7"), any6, kProtoTcp, 1, 2000, table, &out));
    ASSERT_TRUE(FindForwarding(NetAddress::FromV4(AddressFromText("10.0.0.7")),
                               NetAddress::FromV4(AddressFromText("192.168.0.1")), kProtoTcp, 1, 2000, table, &out));
    EXPECT_STREQ(out.targetHost, "bound-to-an-ipv4-card"); // IPv4 exactly as before
    // An IPv4 client of a socket bound to "::" matches the records for any local address.
    ASSERT_TRUE(FindForwarding(NetAddress::FromV4(AddressFromText("10.0.0.7")), NetAddress(), kProtoTcp, 1, 2000, table,
                               &out));
    EXPECT_STREQ(out.targetHost, "ipv4-only");
}

namespace {
// A document that answers only the u32 lookup, as documents written before
// the NetAddress one do.
class Ipv4OnlyDoc : public EngineDoc {
public:
    using EngineDoc::EngineDoc;
    int FindClientByAddress(uint32_t addr, ClientRights& out) override
    {
        if (addr != 0x0A000001u && addr != 0)
            return 0;
        // The base call fills in the record first and the name is set afterwards, so the base
        // cannot overwrite it.
        int found = EngineDoc::FindClientByAddress(addr, out);
        out.SetDisplayName(addr ? "pc1" : "everyone");
        return found;
    }
};
} // namespace

TEST(EngineDocLookup, EveryEntryPointReachesTheDocumentsAnswer)
{
    ManualClock clock;
    Reactor reactor(clock);
    RegistryStore reg("");
    Ipv4OnlyDoc doc(reactor, reg, "/nonexistent");
    doc.Config().intranetFirst = 0x0A000000u; // 10.0.0.0/8
    doc.Config().intranetLast = 0x0AFFFFFFu;
    // Gives "-" when nothing was found, so that a client found with an empty name shows up as ""
    // instead. The rights are taken by reference, so the name is read after the lookup in the same
    // call has filled them.
    auto who = [](int found, const ClientRights& r) { return found > 0 ? r.DisplayName() : std::string("-"); };
    ClientRights r;
    // The override takes only a 32-bit address, so getting "pc1" here shows that the NetAddress
    // lookup is passed on to it.
    EXPECT_EQ(who(doc.FindClient(*NetAddress::Parse("10.0.0.1"), r), r), "pc1");
    EXPECT_EQ(who(doc.FindClientByAddressText("10.0.0.1", r), r), "pc1");
    EXPECT_EQ(who(doc.FindClientByAddressText("10.0.0.1.5", r), r), "-"); // not an address
    NetAddress matched;
    EXPECT_EQ(who(doc.AdmitClient(*NetAddress::Parse("10.0.0.2"), r, &matched), r), "-"); // intranet, unknown
    EXPECT_EQ(who(doc.AdmitClient(*NetAddress::Parse("192.0.2.9"), r, &matched), r), "everyone");
    EXPECT_EQ(matched, NetAddress::FromV4(0));
    // A document without IPv6 answers admits an IPv6 client as the engine's own does.
    EXPECT_EQ(who(doc.FindClient(*NetAddress::Parse("fd00::1"), r), r), "");
    // The rights object is reused from the calls above, so these checks also show that it now
    // describes the IPv6 client and no longer "everyone".
    EXPECT_EQ(r.AddressText(), "fd00::1");
    EXPECT_EQ(r.AllowedMask(), kProtoAll);
}
