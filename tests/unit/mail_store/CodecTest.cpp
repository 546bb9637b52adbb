/*
 * Pins down the byte layout of a message file and how the parsers react to damage, without
 * touching a disk. Le and Rec build expected files by hand, so encoder and parser are compared
 * with an independent description and can't agree on a shared mistake. The layout is a 12-byte
 * file header of magic, kind and size, followed by records with a 12-byte header of their own. The
 * size field links the two: it must equal the summed length of the data lines, which lets a parser
 * notice missing records.
 */
#include "mail/store/MailStore.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Builds the number from shifts, so the result is little-endian whatever the byte order of the
// machine running the test.
std::string Le(uint32_t v)
{
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
}

std::string Rec(uint32_t type, const std::string& content)
{
    return Le(1234321) + Le(type) + Le(static_cast<uint32_t>(content.size())) + content;
}

// A message file spelled out byte by byte, independent of the encoder.
std::string SampleFile(uint32_t kind = 101)
{
    // The size field is 7 + 5 + 2 = 14, the bytes of the three data lines (type 203). Host, paths
    // and record headers don't count. The first record starts at offset 12, and its length field
    // is at 12 + 8 = 20.
    return Le(1234321) + Le(kind) + Le(7 + 5 + 2) + Rec(200, "pc7") + Rec(201, "<a@b>") + Rec(202, "<c@d>") +
           Rec(202, "<e@f>") + Rec(203, "Hi: 1\r\n") + Rec(203, "..x\r\n") + Rec(203, "\r\n");
}

TEST(MailStoreCodec, EncoderWritesTheFileLayoutByteForByte)
{
    const std::string bytes = MbxEncodeMessage(101, "pc7", "<a@b>", {"<c@d>", "<e@f>"}, {"Hi: 1\r\n", "..x\r\n", "\r\n"});
    EXPECT_EQ(bytes, SampleFile());
    // 1234321 is 0x0012D591, lowest byte first. The explicit length keeps the final zero byte, at
    // which a plain literal would end.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x91\xD5\x12\x00", 4));

    // No host and no reverse path: no records 200 and 201.
    EXPECT_EQ(MbxEncodeMessage(100, std::nullopt, std::nullopt, {}, {"x"}), Le(1234321) + Le(100) + Le(1) + Rec(203, "x"));
}

TEST(MailStoreCodec, ParserReadsEveryRecordAndSkipsUnknownTypes)
{
    MbxMessage m;
    std::string file = SampleFile();
    // The size field stays at 14 although seven content bytes are added: a record of unknown type
    // is skipped and not counted.
    file += Rec(999, "ignored");
    ASSERT_TRUE(MbxParseMessage(file, 101, m));
    EXPECT_EQ(m.sourceHost, "pc7");
    EXPECT_EQ(m.reversePath, "<a@b>");
    EXPECT_EQ(m.recipients, (std::vector<std::string>{"<c@d>", "<e@f>"}));
    EXPECT_EQ(m.dataLines, (std::vector<std::string>{"Hi: 1\r\n", "..x\r\n", "\r\n"}));

    // A NUL cuts the host and the path, never a data line.
    const std::string nul("a\0b\r\n", 5);
    // Only the five bytes of the data line enter the size field; the nine and five bytes of the
    // host and path records do not.
    const std::string withNul = Le(1234321) + Le(100) + Le(5) + Rec(200, std::string("helo\0name", 9)) +
                                Rec(201, std::string("<x>\0y", 5)) + Rec(203, nul);
    // The same output object is used again, so a single data line afterwards also shows that a
    // parse replaces old contents instead of adding to them.
    ASSERT_TRUE(MbxParseMessage(withNul, 100, m));
    EXPECT_EQ(m.sourceHost, "helo");
    EXPECT_EQ(m.reversePath, "<x>");
    ASSERT_EQ(m.dataLines.size(), 1u);
    EXPECT_EQ(m.dataLines[0], nul);
}

TEST(MailStoreCodec, DamagedFilesFailWithoutTouchingTheOutput)
{
    const std::string good = SampleFile();
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string badRecordMagic = good;
    badRecordMagic[12] ^= 1;
    std::string pastEnd = good;
    pastEnd.replace(12 + 8, 4, Le(1000)); // first record claims 1000 bytes
    std::string hugeLength = good;
    // Close enough to the 32-bit limit that adding the 12-byte record header in 32 bits would wrap
    // round to 4 and pass a careless end check.
    hugeLength.replace(12 + 8, 4, Le(0xFFFFFFF8));
    const Case cases[] = {
        {"bad file magic", Le(1234320) + good.substr(4)},
        {"other kind", SampleFile(100)},
        {"bad record magic", badRecordMagic},
        {"record past the end", pastEnd},
        {"length that wraps", hugeLength},
        {"size field does not add up", Le(1234321) + Le(101) + Le(99) + good.substr(12)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        MbxMessage m;
        // Old contents are planted first: after a failed parse dataLines must be empty, so a
        // caller can't mistake leftovers for a message.
        m.dataLines = {"stale"};
        std::vector<std::string> values{"stale"};
        EXPECT_FALSE(MbxParseMessage(c.bytes, 101, m)) << c.what;
        EXPECT_TRUE(m.dataLines.empty()) << c.what;
        EXPECT_FALSE(MbxParseHeader(c.bytes, 101, "Hi", values)) << c.what;
    }
}

TEST(MailStoreCodec, TruncatedAnywhereFails)
{
    const std::string good = SampleFile();
    // This includes cuts that fall exactly between two records. There the remaining records are
    // well formed, and only the size field gives the cut away: without the last record the lines
    // add up to 12, not 14.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        MbxMessage m;
        std::vector<std::string> values;
        EXPECT_FALSE(MbxParseMessage(std::string_view(good).substr(0, cut), 101, m)) << "cut at " << cut;
        EXPECT_FALSE(MbxParseHeader(std::string_view(good).substr(0, cut), 101, "Hi", values)) << "cut at " << cut;
    }
}

TEST(MailStoreCodec, RandomDamageNeverBreaksTheParsers)
{
    const std::string good = SampleFile();
    // A fixed seed makes a failing round repeatable.
    std::mt19937 rng(12345);
    int parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string bytes = good;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i)
            bytes[rng() % bytes.size()] = static_cast<char>(rng());
        // The new length runs from 0 up to the full size, so some rounds keep the whole file.
        bytes.resize(rng() % (bytes.size() + 1));
        MbxMessage m;
        std::vector<std::string> values;
        if (MbxParseMessage(bytes, 101, m)) {
            ++parsed;
            uint32_t sum = 0;
            for (const auto& l : m.dataLines)
                sum += static_cast<uint32_t>(l.size());
            // Damage inside a text can go unnoticed, so success is allowed, but then the size
            // field must still match the lines. A successful parse implies a full file header, so
            // bytes 8 to 11 exist. The unsigned casts stop bytes above 127 from being
            // sign-extended.
            EXPECT_EQ(sum, static_cast<uint32_t>(static_cast<unsigned char>(bytes[8]) |
                                                 static_cast<unsigned char>(bytes[9]) << 8 |
                                                 static_cast<unsigned char>(bytes[10]) << 16 |
                                                 static_cast<unsigned char>(bytes[11]) << 24));
        }
        // The result is ignored; the call only has to survive the damaged input.
        MbxParseHeader(bytes, 101, "Hi", values);
    }
    EXPECT_LT(parsed, 20000);
}

std::string HeaderFile(const std::vector<std::string>& lines)
{
    return MbxEncodeMessage(101, "h", std::nullopt, {}, lines);
}

TEST(MailStoreCodec, HeaderGivesEveryValueWithItsFoldedLines)
{
    const std::string file = HeaderFile({
        "Received: from x\r\n",
        "\tby y\r\n",          // continuation of a header we do not want
        "Subject:   first part\r\n",
        "  second part\r\n",   // folded: kept as it stands, blanks included
        "\tthird part\r\n",
        "X-Other: z\r\n",
        " not ours\r\n",
        ": no name\r\n",
        "no colon here\r\n",
        "subject : again\r\n", // name compared without case, trimmed on the right
        "\r\n",
        "Subject: in the body\r\n",
    });
    std::vector<std::string> values;
    // Blanks after the requested name are ignored. The lookup stops at the empty line, so the
    // Subject in the body is not returned.
    ASSERT_TRUE(MbxParseHeader(file, 101, "Subject  ", values));
    EXPECT_EQ(values, (std::vector<std::string>{"first part", "  second part", "\tthird part", "again"}));

    ASSERT_TRUE(MbxParseHeader(file, 101, "received", values));
    EXPECT_EQ(values, (std::vector<std::string>{"from x", "\tby y"}));

    // A header that does not occur is no error: the call succeeds and clears the values left by
    // the lookup before.
    ASSERT_TRUE(MbxParseHeader(file, 101, "Date", values));
    EXPECT_TRUE(values.empty());

    // Without an empty line the header part runs to the end; a line without CR LF counts too.
    ASSERT_TRUE(MbxParseHeader(HeaderFile({"Subject: a\r\n", "Subject: b"}), 101, "SUBJECT", values));
    EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));
}

} // namespace
