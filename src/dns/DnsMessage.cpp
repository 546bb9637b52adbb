/*
 * Reads and builds DNS messages directly on their bytes. ParseQuestion turns the first question
 * into a case-folded key, and QuestionMatches later holds a reply against that key without parsing
 * it again. The offset just past the question, also from ParseQuestion, tells LocalAnswer how much
 * of the query to copy into an answer. AnswerText walks a reply's records to find the address to
 * audit. TcpFramer keeps stream bytes between calls until a whole length-prefixed message is
 * there.
 */
#include "dns/DnsMessage.h"

#include "platform/DecimalEscape.h"
#include "platform/net/NetAddress.h"

#include <cstring>

namespace vs::dns {

namespace {

// Does no bounds check: the caller must have made sure that at + 1 lies inside s. Bytes 01 2C give
// 300.
uint16_t Be16(std::string_view s, size_t at)
{
    return uint16_t((uint8_t(s[at]) << 8) | uint8_t(s[at + 1]));
}

// The backslash is escaped too, so a literal one can't be mistaken for the start of an escape. A
// space fails the c > 0x20 test and is escaped as well.
void AppendLabelByte(std::string& out, uint8_t c)
{
    if (c > 0x20 && c < 0x7f && c != ',' && c != '.' && c != '\\') {
        out += char(c);
        return;
    }
    AppendDecimalEscape(out, c);
}

// Skips a name at pos that may end in a compression pointer; false when the
// message ends inside it or a label is malformed.
bool SkipName(std::string_view msg, size_t& pos)
{
    size_t wire = 0;
    while (pos < msg.size()) {
        uint8_t len = uint8_t(msg[pos]);
        if (len == 0) {
            ++pos;
            return true;
        }
        // A pointer takes two bytes and ends the name. It is stepped over, not followed, so a
        // pointer loop in the message can't trap the walk.
        if ((len & 0xC0) == 0xC0) {
            if (pos + 2 > msg.size())
                return false;
            pos += 2;
            return true;
        }
        if (len & 0xC0)
            return false;
        wire += size_t(len) + 1;
        if (wire > kMaxNameWire)
            return false;
        // This may move pos past the end of the message; the loop condition then fails and the
        // name counts as cut off.
        pos += size_t(len) + 1;
    }
    return false;
}

} // namespace

std::optional<Question> ParseQuestion(std::string_view msg)
{
    if (msg.size() < kHeaderSize)
        return std::nullopt;
    Question q;
    size_t pos = kHeaderSize;
    for (;;) {
        if (pos >= msg.size())
            return std::nullopt;
        uint8_t len = uint8_t(msg[pos]);
        if (len == 0) {
            q.key += '\0';
            ++pos;
            break;
        }
        if (len & 0xC0)
            return std::nullopt; // a question has no earlier name to point to
        // The length sum is the key so far, this length byte, the label and the closing zero.
        // After three 63-byte labels the key has 192 bytes, so a fourth of 61 just fits (192 + 1 +
        // 61 + 1 = 255) and one of 62 is refused.
        if (pos + 1 + len > msg.size() || q.key.size() + 1 + len + 1 > kMaxNameWire)
            return std::nullopt;
        if (!q.name.empty())
            q.name += '.';
        q.key += char(len);
        for (size_t i = 0; i < len; ++i) {
            uint8_t c = uint8_t(msg[pos + 1 + i]);
            AppendLabelByte(q.name, c);
            // Only the key is folded; the readable name keeps the case the sender used.
            q.key += char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        }
        pos += 1 + len;
    }
    if (pos + 4 > msg.size())
        return std::nullopt;
    q.type = Be16(msg, pos);
    q.qclass = Be16(msg, pos + 2);
    q.key.append(msg.data() + pos, 4);
    q.end = pos + 4;
    return q;
}

bool QuestionMatches(std::string_view msg, std::string_view key)
{
    // A key holds label lengths below 64 where the name has them; folding
    // changes only letters, so equal bytes mean the same labels too.
    if (key.size() < 5 || msg.size() < kHeaderSize + key.size())
        return false;
    const size_t name = key.size() - 4; // type and class are compared as they are
    for (size_t i = 0; i < key.size(); ++i) {
        uint8_t c = uint8_t(msg[kHeaderSize + i]);
        if (i < name && c >= 'A' && c <= 'Z')
            c = uint8_t(c + ('a' - 'A'));
        if (char(c) != key[i])
            return false;
    }
    return true;
}

uint16_t MessageId(std::string_view msg)
{
    return msg.size() < 2 ? 0 : Be16(msg, 0);
}

void SetMessageId(std::string& msg, uint16_t id)
{
    if (msg.size() < 2)
        return;
    msg[0] = char(id >> 8);
    msg[1] = char(id & 0xFF);
}

bool IsResponse(std::string_view msg)
{
    return msg.size() >= 3 && (uint8_t(msg[2]) & 0x80) != 0;
}

int ResponseCode(std::string_view msg)
{
    return msg.size() < 4 ? -1 : (uint8_t(msg[3]) & 0x0F);
}

const char* ResponseCodeText(int rcode)
{
    switch (rcode) {
    case 1:
        return "Query syntax error";
    case 2:
        return "Server failure";
    case 3:
        return "Name error";
    case 4:
        return "Not implemented";
    case 5:
        return "Query refused";
    default:
        return "Undefined error";
    }
}

std::string AnswerText(std::string_view msg)
{
    int rcode = ResponseCode(msg);
    if (rcode < 0 || msg.size() < kHeaderSize)
        return "";
    if (rcode != 0)
        return ResponseCodeText(rcode);
    size_t pos = kHeaderSize;
    // The record walk starts behind the question, so its name, type and class are passed first.
    if (!SkipName(msg, pos) || pos + 4 > msg.size())
        return "";
    pos += 4;
    unsigned answers = Be16(msg, 6);
    // The first A record; a reply without one (an AAAA query's) gives its
    // first AAAA record's address.
    std::string v6;
    for (unsigned i = 0; i < answers; ++i) {
        // Ten fixed bytes follow a record's name: type 2, class 2, time to live 4, data length 2.
        // The answer count comes from the message, but the walk stops where the bytes run out and
        // returns the IPv6 text found so far.
        if (!SkipName(msg, pos) || pos + 10 > msg.size())
            return v6;
        uint16_t type = Be16(msg, pos);
        uint16_t rdlength = Be16(msg, pos + 8);
        pos += 10;
        if (pos + rdlength > msg.size())
            return v6;
        if (type == kTypeA && rdlength == 4) {
            // Written by hand: every audited answer passes here.
            std::string text;
            for (int b = 0; b < 4; ++b) {
                if (b > 0)
                    text += '.';
                unsigned v = uint8_t(msg[pos + size_t(b)]);
                if (v >= 100)
                    text += char('0' + v / 100);
                // Tests v, not the tens digit, so an inner zero is kept: 105 gives "1", then 10 %
                // 10 = "0", then "5".
                if (v >= 10)
                    text += char('0' + v / 10 % 10);
                text += char('0' + v % 10);
            }
            return text;
        }
        if (type == kTypeAAAA && rdlength == 16 && v6.empty()) {
            NetAddress::Bytes b;
            std::memcpy(b.data(), msg.data() + pos, 16);
            // Held as it came: a v4-mapped AAAA is still written as IPv6.
            NetAddress a(b);
            v6 = a.IsV4() ? "::ffff:" + a.ToString() : a.ToString();
        }
        // Other record types, such as a CNAME ahead of the address, are passed over by their
        // length.
        pos += rdlength;
    }
    return v6;
}

std::string ServerFailureAnswer(std::string_view query)
{
    std::string answer(query);
    if (answer.size() >= 4) {
        // Setting just the top bit keeps the query's opcode and recursion-desired bit. A query
        // under 4 bytes is returned unchanged.
        answer[2] = char(uint8_t(answer[2]) | 0x80);
        answer[3] = char(0x82);
    }
    return answer;
}

std::string LocalAnswer(std::string_view query, const Question& q, std::string_view address, uint32_t ttl)
{
    std::string a;
    // q must come from this same query; an end offset outside it gives an empty string instead of
    // an answer.
    if (query.size() < kHeaderSize || q.end > query.size() || q.end < kHeaderSize)
        return a;
    a.assign(query.substr(0, kHeaderSize));
    a[2] = char(0x80 | (uint8_t(query[2]) & 0x79) | 0x04); // response, its opcode and RD, authoritative
    a[3] = char(0x80); // recursion available, no error
    // Counts of questions, answers, authority and additional records. The last two are zero
    // because whatever followed the question in the query is not copied.
    const uint16_t count[4] = {1, uint16_t(address.empty() ? 0 : 1), 0, 0};
    for (int i = 0; i < 4; ++i) {
        a[size_t(4 + 2 * i)] = char(count[i] >> 8);
        a[size_t(5 + 2 * i)] = char(count[i] & 0xff);
    }
    a.append(query.substr(kHeaderSize, q.end - kHeaderSize));
    if (address.empty())
        return a;
    auto be16 = [&a](uint16_t v) { a += char(v >> 8), a += char(v & 0xff); };
    // The two top bits mark a pointer and the rest is offset 12, where the copied question's name
    // starts.
    be16(0xC00C); // the name of the question
    be16(q.type);
    be16(kClassInternet);
    be16(uint16_t(ttl >> 16));
    be16(uint16_t(ttl & 0xffff));
    be16(uint16_t(address.size()));
    a.append(address);
    return a;
}

// One Feed can complete several messages, so call this until it stops returning Message. A partial
// message stays buffered, and so does a zero length, which makes each further call return Bad
// again.
TcpFramer::Result TcpFramer::Next(std::string& out)
{
    if (m_buf.size() < 2)
        return Result::NeedMore;
    size_t len = Be16(m_buf, 0);
    if (len == 0)
        return Result::Bad;
    if (m_buf.size() < 2 + len)
        return Result::NeedMore;
    out.assign(m_buf, 2, len);
    m_buf.erase(0, 2 + len);
    return Result::Message;
}

std::string TcpFramer::Frame(std::string_view msg)
{
    std::string framed;
    framed.reserve(msg.size() + 2);
    // The prefix holds 16 bits, so msg must not exceed 65535 bytes.
    framed += char((msg.size() >> 8) & 0xFF);
    framed += char(msg.size() & 0xFF);
    framed.append(msg);
    return framed;
}

} // namespace vs::dns
