// The tunnel transform, its reassembly of split frames and the key file.
#include "proxy/Tunnel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vs {
namespace {

using namespace tunnel;

// Shared by all the tests here. As hex digits it reads 0102 up to 0f10, which is the text the key
// file test writes.
const Key kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The four bytes that open a frame, written out so that a change to them in the transform fails
// these tests.
std::string Marker()
{
    return std::string("\x03\x5c\x1a\x7e", 4);
}

// The block itself picks the direction: one that begins with a frame is unwrapped and gives true,
// anything else is wrapped and gives false.
TEST(Tunnel, TransformCases)
{
    std::string plain = "GET / HTTP/1.0\r\n\r\n";
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 7);
    // The header takes 12 bytes, so the row cut to 15 keeps 3 of its 6 payload bytes and restores
    // "abc". Eleven bytes that begin with the marker are one short of a header and are wrapped
    // like plain data.
    struct Case {
        const char* what;
        std::string block;
        bool frames; // the result of the transform
        std::string expect; // what the far side restores (frames) or the block's length after wrap
    } cases[] = {
        {"a plain block is wrapped", plain, false, plain},
        {"a long payload wraps past the counter's wrap", big, false, big},
        {"an empty block", "", false, ""},
        {"two frames in one block", WrapFrame("first ", kKey, 1) + WrapFrame("second", kKey, 2), true,
         "first second"},
        {"11 bytes that begin with the marker are no frame", Marker() + "1234567", false, ""},
        {"a length past the end is cut", WrapFrame("abcdef", kKey, 9).substr(0, 15), true, "abc"},
        {"a rest shorter than a header is dropped", WrapFrame("xy", kKey, 3) + Marker() + "12", true, "xy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string block = c.block;
        EXPECT_EQ(TunnelTransform(block, kKey, 1234), c.frames);
        if (c.frames) {
            EXPECT_EQ(block, c.expect);
            continue;
        }
        EXPECT_EQ(block.size(), c.block.size() + kHeaderSize);
        EXPECT_TRUE(IsTunnelFrame(block));
        // An empty expect skips this check, both for the empty block, which has nothing to hide,
        // and for the 11-byte one. Both still go through the round trip below.
        if (!c.expect.empty()) {
            EXPECT_NE(block.substr(kHeaderSize), c.block) << "payload left readable";
        }
        std::string back = block;
        // The number passed is 0, not the 1234 used to wrap, so unwrapping has to take it from the
        // frame.
        EXPECT_TRUE(TunnelTransform(back, kKey, 0));
        EXPECT_EQ(back, c.block);
    }
    EXPECT_FALSE(IsTunnelFrame(Marker() + "1234567"));
    EXPECT_TRUE(IsTunnelFrame(Marker() + "12345678"));
}

TEST(Tunnel, CipherIsKeyedAndInvertible)
{
    std::string p(300, 'a');
    // Both copies start from the same text and use the same number, so only the one changed key
    // bit can make them differ.
    std::string a = p, b = p;
    Encipher(a, kKey, 0x11111111);
    Key other = kKey;
    other[0] ^= 1;
    Encipher(b, other, 0x11111111);
    EXPECT_NE(a, b);
    Decipher(a, kKey, 0x11111111);
    EXPECT_EQ(a, p);
}

TEST(Tunnel, UnwrapperJoinsFramesSplitAnywhere)
{
    std::string payload;
    for (int i = 0; i < 5000; ++i)
        payload += char(i % 251);
    // Two frames, of 4096 and 904 payload bytes, make 5024 bytes on the wire with their headers.
    std::string wire = WrapFrame(payload.substr(0, 4096), kKey, 5) + WrapFrame(payload.substr(4096), kKey, 6);
    for (size_t cut = 0; cut <= wire.size(); cut += 37) {
        Unwrapper u(kKey);
        std::string out;
        // Feed appends to out, so the two calls together must yield the payload once and in order.
        ASSERT_TRUE(u.Feed(std::string_view(wire).substr(0, cut), out));
        ASSERT_TRUE(u.Feed(std::string_view(wire).substr(cut), out));
        ASSERT_EQ(out, payload) << "cut at " << cut;
        EXPECT_EQ(u.Pending(), 0u);
    }
    // Byte by byte.
    Unwrapper u(kKey);
    std::string out;
    // The steps of 37 above never cut inside a header, which lie at bytes 0 to 11 and 4108 to
    // 4119. This pass splits both at every byte.
    for (char c : wire)
        ASSERT_TRUE(u.Feed(std::string_view(&c, 1), out));
    EXPECT_EQ(out, payload);
}

// Only a header is fed, so the refusal must come from the length it announces, before any payload
// is there to be stored.
TEST(Tunnel, OversizedFrameIsRefused)
{
    std::string header = Marker();
    // The length travels XORed with the nonce, and both are written low byte first by the loop
    // below.
    uint32_t nonce = 0x01020304, length = uint32_t(kMaxPayload + 1) ^ nonce;
    for (uint32_t v : {nonce, length})
        for (int i = 0; i < 4; ++i)
            header += char(uint8_t(v >> (8 * i)));
    Unwrapper u(kKey);
    std::string out;
    EXPECT_FALSE(u.Feed(header, out));
}

// Inbound has to come first on each filter, as what it reads settles whether Outbound wraps. Its
// flag says whether the client is on the intranet.
TEST(Tunnel, FilterWrapsForTheIntranetAndRefusesPlainOutsiders)
{
    TunnelFilter near(kKey), far(kKey), outsider(kKey);
    // An intranet client's read stays plain for its step; each block leaving
    // (a head, then a body) is one frame, and the far side restores the
    // stream however TCP cuts it.
    std::string head = "POST http://o/ HTTP/1.1\r\nContent-Length: 4\r\n\r\n", body = "ab\0d";
    std::string read = head + body;
    ASSERT_TRUE(near.Inbound(read, true));
    EXPECT_EQ(read, head + body);
    EXPECT_TRUE(near.Wraps());
    std::string a = head, b = body;
    near.Outbound(a);
    near.Outbound(b);
    EXPECT_EQ(a.size(), head.size() + kHeaderSize);
    std::string wire = a + b, got;
    // Pieces of 7 bytes are shorter than a header, so no header arrives whole. Inbound replaces
    // each piece with the bytes it can release, which may be none.
    for (size_t at = 0; at < wire.size(); at += 7) {
        std::string piece = wire.substr(at, 7);
        ASSERT_TRUE(far.Inbound(piece, false));
        got += piece;
    }
    EXPECT_EQ(got, head + body);
    EXPECT_FALSE(far.Wraps());
    std::string again = got;
    far.Outbound(again); // unwrapped bytes go on as they are
    EXPECT_EQ(again, got);
    std::string plain = "plain";
    // Bytes that are no frame are accepted only with the intranet flag; without it Inbound returns
    // false.
    EXPECT_FALSE(outsider.Inbound(plain, false));
}

// The first read may be a single byte: that it matches the marker's first
// byte decides nothing yet, for frames and for plain bytes alike.
TEST(Tunnel, FilterDecidesOnlyOnAWholeMarker)
{
    const std::string marker = Marker();
    TunnelFilter far(kKey), near(kKey);
    std::string wire = "GET http://o/ HTTP/1.0\r\n\r\n";
    TunnelFilter wrapper(kKey);
    std::string first = wire;
    ASSERT_TRUE(wrapper.Inbound(first, true));
    wrapper.Outbound(first);
    std::string one = first.substr(0, 1), rest = first.substr(1);
    ASSERT_TRUE(far.Inbound(one, false));
    // The single byte is held back, so an empty result with true means "not decided yet" and not
    // the end of the stream.
    EXPECT_EQ(one, "");
    ASSERT_TRUE(far.Inbound(rest, false));
    EXPECT_EQ(rest, wire);
    EXPECT_FALSE(far.Wraps());

    std::string lookalike = marker.substr(0, 1), after = "plain bytes";
    ASSERT_TRUE(near.Inbound(lookalike, true));
    EXPECT_EQ(lookalike, "");
    ASSERT_TRUE(near.Inbound(after, true));
    // The second byte, 'p', breaks the match with the marker. The held byte must come back in
    // front, or the client's stream would lose its start.
    EXPECT_EQ(after, marker.substr(0, 1) + "plain bytes");
    EXPECT_TRUE(near.Wraps());
}

// Gives each test a temporary directory of its own. The key file is not created until Write is
// called, so a test can also look at the missing case.
class KeyFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X characters.
        char dir[] = "/tmp/vs-tunnel-key-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_path = m_dir + "/tunnel.key";
    }
    void TearDown() override
    {
        // The file goes first, since rmdir removes only an empty directory.
        std::remove(m_path.c_str());
        rmdir(m_dir.c_str());
    }
    void Write(const std::string& text, mode_t mode)
    {
        // The unnamed stream closes at the end of this statement, so the text is written out
        // before the mode changes.
        std::ofstream(m_path, std::ios::binary) << text;
        chmod(m_path.c_str(), mode);
    }
    std::string m_dir, m_path;
};

TEST_F(KeyFile, RawHexUnsafeAndMalformed)
{
    Key key{};
    EXPECT_EQ(LoadKey(m_path, key), KeyLoad::Missing);
    Write(std::string(reinterpret_cast<const char*>(kKey.data()), 16), 0600);
    EXPECT_EQ(LoadKey(m_path, key), KeyLoad::Ok);
    EXPECT_EQ(key, kKey);
    Write("0102030405060708090a0b0c0d0E0F10\n", 0400);
    // Cleared so that the match below cannot be left over from the raw load. The hex text may mix
    // cases and end in a newline.
    key = {};
    EXPECT_EQ(LoadKey(m_path, key), KeyLoad::Ok);
    EXPECT_EQ(key, kKey);
    // The digits are good, so the mode alone, readable by group and others, makes this Unsafe.
    Write("0102030405060708090a0b0c0d0e0f10\n", 0644);
    EXPECT_EQ(LoadKey(m_path, key), KeyLoad::Unsafe);
    // With its newline this is 32 bytes but only 31 digits, so counting bytes would not catch it.
    Write("0102030405060708090a0b0c0d0e0f1\n", 0600);
    EXPECT_EQ(LoadKey(m_path, key), KeyLoad::Malformed);
    // The length is right here, and the two letters that are not hex digits make it Malformed.
    Write("zz02030405060708090a0b0c0d0e0f10", 0600);
    EXPECT_EQ(LoadKey(m_path, key), KeyLoad::Malformed);
    EXPECT_NE(KeyLoadText(KeyLoad::Unsafe, m_path).find(m_path), std::string::npos);
}

} // namespace
} // namespace vs
