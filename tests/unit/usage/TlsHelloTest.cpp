/*
 * Runs ScanClientHello over recorded and hand-built bytes to pin when it answers NeedMore, Named,
 * Unnamed or NotHello. Recorded hellos come from the fuzz corpus through Hello, while Reframe and
 * Record wrap message bytes in TLS records of a chosen size. VS_SOURCE_DIR must name the source
 * root before the tests start.
 */
#include "usage/TlsHello.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using vs::tls::HelloResult;
using vs::tls::ScanClientHello;

namespace {

// Hellos made by a real TLS client (python's ssl module over memory BIOs),
// shared with the fuzz target's seeds.
std::string Hello(const std::string& name)
{
    std::ifstream f(std::string(std::getenv("VS_SOURCE_DIR")) + "/tests/fuzz/corpus/tls_hello/" + name,
                    std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The same handshake message carried in records of at most `size` bytes.
std::string Reframe(const std::string& hello, size_t size)
{
    // Strips one 5-byte record header (type, two version bytes, two length bytes), so the input
    // must be a single record; later headers would end up inside the message.
    std::string message = hello.substr(5);
    std::string out;
    for (size_t at = 0; at < message.size(); at += size) {
        std::string body = message.substr(at, size);
        // The length goes high byte first: a 100-byte body gives 0x00 0x64.
        out += std::string{'\x16', '\x03', '\x01', char(body.size() >> 8), char(body.size() & 0xff)};
        out += body;
    }
    return out;
}

std::string Record(const std::string& body)
{
    return std::string{'\x16', '\x03', '\x01', char(body.size() >> 8), char(body.size() & 0xff)} + body;
}

} // namespace

TEST(TlsHello, RealHellosAreNamedOnlyOnceWholeAtEverySplit)
{
    struct Case {
        std::string hello;
        HelloResult result;
        std::string name;
    } cases[] = {
        {Hello("named-example.org"), HelloResult::Named, "example.org"}, // asked for as Example.ORG
        {Hello("named-tls12"), HelloResult::Named, "tls12.test"},
        {Hello("unnamed"), HelloResult::Unnamed, ""},
        {Reframe(Hello("named-example.org"), 100), HelloResult::Named, "example.org"},
        {Reframe(Hello("named-tls12"), 1), HelloResult::Named, "tls12.test"},
    };
    for (const Case& c : cases) {
        // A corpus file that cannot be opened loads as an empty string, and the loop over prefixes
        // would then pass without checking anything.
        ASSERT_GT(c.hello.size(), 100u);
        for (size_t n = 0; n < c.hello.size(); ++n)
            ASSERT_EQ(ScanClientHello(std::string_view(c.hello).substr(0, n)).result, HelloResult::NeedMore)
                << c.name << " cut at " << n;
        // Bytes after a whole hello must change neither the result nor the name.
        vs::tls::HelloScan s = ScanClientHello(c.hello + "trailing application data");
        EXPECT_EQ(s.result, c.result) << c.name;
        EXPECT_EQ(s.name, c.name);
    }
}

TEST(TlsHello, OtherBytesAreNotAHello)
{
    std::string hello = Hello("named-example.org");
    std::string wrongType = hello;
    // Index 5 is the first byte after the record header, where the handshake type stands.
    wrongType[5] = 2; // a server hello
    // The explicit lengths keep the zero bytes in these literals. After an empty session id, the
    // cipher suite list claims one byte, though a suite takes two.
    std::string oddSuites = Record(std::string("\x01\x00\x00\x27\x03\x03", 6) + std::string(32, 'r') +
                                   std::string("\x00\x00\x01\x00", 4) + std::string("\x01\x00", 2));
    // Four message bytes are enough for a refusal: the announced size is already over the limit,
    // so the scan must not ask for more.
    std::string bigHello = Record(std::string("\x01\x00\x50\x00", 4)); // announces 20 KiB
    for (const std::string& in : {std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), std::string("SSH-2.0-x\r\n"),
                                  wrongType, oddSuites, bigHello, std::string("\x16\x03\x01\x00\x00", 5)})
        EXPECT_EQ(ScanClientHello(in).result, HelloResult::NotHello) << in.size();
}

TEST(TlsHello, AHelloNotEndedWithinTheLimitIsGivenUp)
{
    // Records that keep a 16000-byte hello coming one byte at a time never end it within 16 KiB.
    std::string header("\x01\x00\x3e\x80", 4);
    std::string in;
    for (char c : header)
        in += Record(std::string(1, c));
    // Each record spends six bytes to carry one, so 16 KiB of input delivers about 2,730 of the
    // 16,000 message bytes. The limit therefore has to count raw input, record headers included.
    while (in.size() < vs::tls::kMaxHelloBytes)
        in += Record("x");
    EXPECT_EQ(ScanClientHello(in.substr(0, 2000)).result, HelloResult::NeedMore);
    EXPECT_EQ(ScanClientHello(in).result, HelloResult::NotHello);
}

TEST(TlsHello, ANameUnfitForARecordIsLeftOut)
{
    std::string hello = Hello("named-tls12");
    size_t at = hello.find("tls12.test");
    ASSERT_NE(at, std::string::npos);
    for (char bad : {',', '\n', '\x1b', ' '}) {
        std::string h = hello;
        // Offset 5 is the dot, giving for example "tls12,test". Swapping one byte for another
        // leaves every length field right, so the hello still parses and just the name is dropped.
        h[at + 5] = bad;
        vs::tls::HelloScan s = ScanClientHello(h);
        EXPECT_EQ(s.result, HelloResult::Unnamed) << int(bad);
        EXPECT_TRUE(s.name.empty());
    }
}
