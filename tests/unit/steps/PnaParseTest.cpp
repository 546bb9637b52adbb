// The real-audio proxy header, the PNA request records and the server's port
// announcement on their own, fed every prefix.
#include "proxy/steps/RealAudioStep.h"

#include <gtest/gtest.h>

namespace vs {
namespace {

// The size is two bytes, high byte first, and counts the tag along with the value: Field(2, "h")
// is 00 02 02 'h'. It is therefore at least 1, and the zero size among the bad headers is written
// by hand.
std::string Field(uint8_t tag, const std::string& value)
{
    size_t n = value.size() + 1;
    return std::string{char(n >> 8), char(n & 0xFF), char(tag)} + value;
}

// Unlike in Field, the length covers the data alone: Record(3, "abc") is 00 03 00 03 'a' 'b' 'c'.
std::string Record(uint16_t type, const std::string& data)
{
    return std::string{char(type >> 8), char(type & 0xFF), char(data.size() >> 8), char(data.size() & 0xFF)} + data;
}

TEST(PnaParse, ProxyHeaderAtEverySplit)
{
    // Tag 3 holds the port, high byte first: 0x1b9e is 7070. The tag 9 field must not stop the
    // parse, and the tag 0 field ends the header.
    std::string header = Field(1, "\x01") + Field(2, "media.example.org") + Field(3, std::string("\x1b\x9e", 2)) +
                         Field(5, std::string(1, '\0')) + Field(9, "ignored") + Field(0, "");
    for (size_t cut = 0; cut < header.size(); ++cut) {
        pna::ProxyHeader h;
        size_t used = 0;
        EXPECT_EQ(pna::ParseProxyHeader(header.substr(0, cut), h, used), pna::Parse::Incomplete) << cut;
    }
    pna::ProxyHeader h;
    size_t used = 0;
    // The "PNA" behind the header belongs to the next message and must stay out of used.
    ASSERT_EQ(pna::ParseProxyHeader(header + "PNA", h, used), pna::Parse::Done);
    EXPECT_EQ(used, header.size());
    EXPECT_EQ(h.host, "media.example.org");
    EXPECT_EQ(h.port, 7070);
    EXPECT_EQ(h.flag, 0);

    const std::string bad[] = {
        Field(1, "\x02") + Field(2, "h") + Field(0, ""), // tag 1 must hold 1
        Field(1, "\x01") + Field(0, ""), // no host
        std::string("\x00\x00\x01", 3), // a zero size
        Field(1, "\x01") + Field(3, "\x01") + Field(0, ""), // a port of one byte
        Field(1, "\x01") + Field(2, std::string(1100, 'h')) + Field(0, ""),
    };
    for (const std::string& b : bad)
        EXPECT_EQ(pna::ParseProxyHeader(b, h, used), pna::Parse::Bad);
}

TEST(PnaParse, RequestRecordsAtEverySplit)
{
    // The explicit sizes keep the zero bytes, at which a plain C string would end. Two zero bytes
    // close the request.
    std::string request = std::string("PNA\x00\x0a", 5) + Record(1, std::string("\x1f\x40", 2)) +
                          Record(3, "abc") + Record(7, std::string("\x00\x00", 2)) + std::string(2, '\0');
    for (size_t cut = 0; cut < request.size(); ++cut) {
        std::vector<pna::Record> r;
        size_t used = 0;
        EXPECT_EQ(pna::ParseRecords(request.substr(0, cut), r, used), pna::Parse::Incomplete) << cut;
    }
    std::vector<pna::Record> r;
    size_t used = 0;
    ASSERT_EQ(pna::ParseRecords(request + "rest", r, used), pna::Parse::Done);
    EXPECT_EQ(used, request.size());
    // The closing zero bytes end the list and are not a record themselves.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].type, 1);
    // The offset is that of the record's data in the input: 5 opening bytes plus 4 of type and
    // length make 9.
    EXPECT_EQ(r[0].offset, 9u);
    EXPECT_EQ(r[2].type, 7);
    EXPECT_EQ(r[2].length, 2);
}

TEST(PnaParse, Announcement)
{
    uint16_t port = 0;
    // The last two bytes are the port, high byte first: 0x1388 is 5000. A zero port, an 8 in place
    // of the 7 and a missing last byte are each refused below.
    EXPECT_TRUE(pna::ParseAnnouncement(std::string("O\x00\x00\x07\x13\x88", 6), port));
    EXPECT_EQ(port, 5000);
    EXPECT_FALSE(pna::ParseAnnouncement(std::string("O\x00\x00\x07\x00\x00", 6), port));
    EXPECT_FALSE(pna::ParseAnnouncement(std::string("O\x00\x00\x08\x13\x88", 6), port));
    EXPECT_FALSE(pna::ParseAnnouncement(std::string("O\x00\x00\x07\x13", 5), port));
}

} // namespace
} // namespace vs
