// DNS messages as the relay reads them: questions, answer texts, the
// server-failure answer and the TCP framing, on good and hostile bytes.
#include "dns/DnsMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vs::dns {
namespace {

std::string Name(const std::vector<std::string>& labels)
{
    std::string out;
    for (const std::string& l : labels) {
        out += char(l.size());
        out += l;
    }
    out += '\0';
    return out;
}

std::string Header(uint16_t id, uint8_t flags2, uint8_t flags3, uint16_t qd, uint16_t an)
{
    return std::string{char(id >> 8), char(id & 0xFF), char(flags2), char(flags3), char(qd >> 8), char(qd & 0xFF),
                       char(an >> 8), char(an & 0xFF), 0, 0, 0, 0};
}

std::string Query(const std::vector<std::string>& labels, uint16_t type = 1, uint16_t qclass = 1, uint16_t id = 0x1234)
{
    return Header(id, 0x01, 0x00, 1, 0) + Name(labels) +
           std::string{char(type >> 8), char(type & 0xFF), char(qclass >> 8), char(qclass & 0xFF)};
}

std::string Record(const std::string& owner, uint16_t type, const std::string& data)
{
    std::string r = owner;
    r += std::string{char(type >> 8), char(type & 0xFF), 0, 1, 0, 0, 0, 60, char(data.size() >> 8),
                     char(data.size() & 0xFF)};
    return r + data;
}

const std::string kPtr12("\xc0\x0c", 2); // points at the question's name

TEST(DnsMessage, ParsesTheQuestion)
{
    std::optional<Question> q = ParseQuestion(Query({"www", "Example", "org"}, 28, 1));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->name, "www.Example.org");
    EXPECT_EQ(q->type, 28);
    EXPECT_EQ(q->qclass, 1);
    EXPECT_EQ(q->end, 12u + 17u + 4u);
    // The match key folds case: a reply that echoes another case still matches.
    EXPECT_EQ(q->key, ParseQuestion(Query({"WWW", "example", "ORG"}, 28, 1))->key);
    EXPECT_NE(q->key, ParseQuestion(Query({"www", "example", "org"}, 1, 1))->key);
    EXPECT_NE(q->key, ParseQuestion(Query({"www", "example", "org"}, 28, 3))->key);

    std::optional<Question> root = ParseQuestion(Query({}));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "");
}

TEST(DnsMessage, NamesThatWouldBreakAnAuditLineAreEscaped)
{
    std::optional<Question> q = ParseQuestion(Query({"a,b", "c\r\nd", "e.f"}));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->name, "a\\044b.c\\013\\010d.e\\046f");
}

TEST(DnsMessage, RejectsMalformedQuestions)
{
    const std::string good = Query({"host", "test"});
    std::vector<std::string> bad = {
        "",
        good.substr(0, 11), // shorter than a header
        Header(1, 1, 0, 1, 0), // no question
        good.substr(0, good.size() - 1), // class cut short
        good.substr(0, 12 + 3), // label runs past the end
        Header(1, 1, 0, 1, 0) + kPtr12 + std::string("\0\1\0\1", 4), // compression in a question
        Header(1, 1, 0, 1, 0) + std::string("\x41", 1) + std::string(0x41, 'a') + std::string("\0\0\1\0\1", 5),
    };
    // A name longer than 255 bytes in wire form.
    std::vector<std::string> labels(5, std::string(63, 'x'));
    bad.push_back(Query(labels));
    for (size_t i = 0; i < bad.size(); ++i)
        EXPECT_FALSE(ParseQuestion(bad[i])) << "case " << i;
}

TEST(DnsMessage, AnswerTextIsTheFirstAddressOrTheResponseCode)
{
    const std::string question = Name({"alias", "test"}) + std::string("\0\1\0\1", 4);
    const std::string target = Name({"known", "test"});
    struct Case {
        std::string msg;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Header(1, 0x81, 0x80, 1, 1) + question + Record(kPtr12, 1, "\x0a\x01\x02\x03"), "10.1.2.3"},
        {Header(1, 0x81, 0x80, 1, 1) + question + Record(kPtr12, 1, "\xff\x64\x0a\x63"), "255.100.10.99"},
        // A CNAME first (owner as a pointer), then the A record (owner in labels).
        {Header(1, 0x81, 0x80, 1, 2) + question + Record(kPtr12, 5, target) +
             Record(target, 1, std::string("\xc0\xa8\x00\x05", 4)),
         "192.168.0.5"},
        // A successful answer without an address.
        {Header(1, 0x81, 0x80, 1, 1) + question + Record(kPtr12, 16, "\x03txt"), ""},
        {Header(1, 0x81, 0x80, 1, 0) + question, ""},
        // Cut inside the address, or claiming more records than it holds.
        {Header(1, 0x81, 0x80, 1, 1) + question + Record(kPtr12, 1, "\x0a\x01\x02\x03").substr(0, 14), ""},
        {Header(1, 0x81, 0x80, 1, 9) + question + Record(kPtr12, 16, "\x03txt"), ""},
        {Header(1, 0x81, 0x81, 1, 0) + question, "Query syntax error"},
        {Header(1, 0x81, 0x82, 1, 0) + question, "Server failure"},
        {Header(1, 0x81, 0x83, 1, 0) + question, "Name error"},
        {Header(1, 0x81, 0x84, 1, 0) + question, "Not implemented"},
        {Header(1, 0x81, 0x85, 1, 0) + question, "Query refused"},
        {Header(1, 0x81, 0x86, 1, 0) + question, "Undefined error"},
        {Header(1, 0x81, 0x8f, 1, 0) + question, "Undefined error"},
        {"\x00\x01\x81", ""},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(AnswerText(cases[i].msg), cases[i].text) << "case " << i;
}

TEST(DnsMessage, AnswerTextOfAnAaaaReplyIsItsRfc5952Address)
{
    const std::string question = Name({"v6", "test"}) + std::string("\0\x1c\0\1", 4);
    const std::string target = Name({"real", "test"});
    const std::string six1("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16); // 2001:db8::1
    const std::string loop(std::string(15, '\0') + "\x01"); // ::1
    const std::string mapped(std::string(10, '\0') + "\xff\xff\x0a\x01\x02\x03"); // ::ffff:10.1.2.3
    const std::string zeros("\x20\x01\x0d\xb8\0\0\0\x01\0\0\0\0\0\0\0\x01", 16); // 2001:db8:0:1:0:0:0:1
    struct Case {
        std::string msg;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Header(1, 0x81, 0x80, 1, 1) + question + Record(kPtr12, 28, six1), "2001:db8::1"},
        {Header(1, 0x81, 0x80, 1, 1) + question + Record(kPtr12, 28, loop), "::1"},
        // The longest zero run is the one shortened, not the first.
        {Header(1, 0x81, 0x80, 1, 1) + question + Record(kPtr12, 28, zeros), "2001:db8:0:1::1"},
        // A v4-mapped AAAA stays an IPv6 text.
        {Header(1, 0x81, 0x80, 1, 1) + question + Record(kPtr12, 28, mapped), "::ffff:10.1.2.3"},
        // Behind a CNAME, as A records are.
        {Header(1, 0x81, 0x80, 1, 2) + question + Record(kPtr12, 5, target) + Record(target, 28, six1),
         "2001:db8::1"},
        // An A record anywhere in the answer wins, so IPv4 texts are what they were.
        {Header(1, 0x81, 0x80, 1, 2) + question + Record(kPtr12, 28, six1) +
             Record(kPtr12, 1, std::string("\x0a\x01\x02\x03", 4)),
         "10.1.2.3"},
        // A record of the wrong length is no address.
        {Header(1, 0x81, 0x80, 1, 1) + question + Record(kPtr12, 28, six1.substr(0, 15)), ""},
        {Header(1, 0x81, 0x83, 1, 0) + question, "Name error"},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(AnswerText(cases[i].msg), cases[i].text) << "case " << i;
}

TEST(DnsMessage, ServerFailureAnswerAndIds)
{
    std::string q = Query({"known", "test"}, 1, 1, 0xBEEF);
    std::string a = ServerFailureAnswer(q);
    EXPECT_EQ(a.size(), q.size());
    EXPECT_EQ(uint8_t(a[2]), 0x81); // response bit on, recursion desired kept
    EXPECT_EQ(uint8_t(a[3]), 0x82);
    EXPECT_EQ(a.substr(4), q.substr(4));
    EXPECT_TRUE(IsResponse(a));
    EXPECT_FALSE(IsResponse(q));
    EXPECT_EQ(ResponseCode(a), 2);
    EXPECT_EQ(MessageId(a), 0xBEEF);
    SetMessageId(a, 0x0102);
    EXPECT_EQ(MessageId(a), 0x0102);
    std::string tiny = "x";
    SetMessageId(tiny, 7);
    EXPECT_EQ(tiny, "x");
    EXPECT_EQ(MessageId(tiny), 0);
}

TEST(DnsMessage, TcpFramingAtEverySplit)
{
    const std::string a = Query({"a", "test"});
    const std::string b = Query({"bee", "test"}, 28);
    const std::string stream = TcpFramer::Frame(a) + TcpFramer::Frame(b);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        TcpFramer f;
        std::vector<std::string> got;
        std::string msg;
        f.Feed(std::string_view(stream).substr(0, cut));
        while (f.Next(msg) == TcpFramer::Result::Message)
            got.push_back(msg);
        f.Feed(std::string_view(stream).substr(cut));
        while (f.Next(msg) == TcpFramer::Result::Message)
            got.push_back(msg);
        ASSERT_EQ(got, (std::vector<std::string>{a, b})) << "cut at " << cut;
        EXPECT_EQ(f.Buffered(), 0u);
    }
    TcpFramer zero;
    zero.Feed(std::string("\0\0", 2));
    std::string msg;
    EXPECT_EQ(zero.Next(msg), TcpFramer::Result::Bad);
}

} // namespace
} // namespace vs::dns
