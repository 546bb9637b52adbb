#pragma once
// DNS messages as the relay sees them: the question it checks and matches
// replies by, the answer text it audits, the server-failure answer it makes
// itself, and the two-byte length framing of DNS over TCP. Pure functions
// over the bytes; every read is bounds-checked, so any datagram is safe to
// hand in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vs::dns {

constexpr size_t kHeaderSize = 12;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassInternet = 1;
// The longest name in wire form.
constexpr size_t kMaxNameWire = 255;

struct Question {
    // Labels joined by "."; bytes that could break an audit line (commas,
    // line ends, anything unprintable) and dots inside a label as "\DDD".
    std::string name;
    // The name in wire form, upper case folded to lower, then type and
    // class: what a reply must echo.
    std::string key;
    uint16_t type = 0;
    uint16_t qclass = 0;
    size_t end = 0; // offset just after the question's class
};

// The first question of a message: header present, name of labels from
// offset 12 up to the zero label (no compression), type and class present.
std::optional<Question> ParseQuestion(std::string_view msg);

// Whether the first question of msg is the one key was made of
// (Question::key): what ParseQuestion(msg)->key == key says, without copying.
bool QuestionMatches(std::string_view msg, std::string_view key);

uint16_t MessageId(std::string_view msg); // 0 when shorter than 2 bytes
void SetMessageId(std::string& msg, uint16_t id); // no-op when shorter
bool IsResponse(std::string_view msg);
int ResponseCode(std::string_view msg); // low 4 bits of byte 3; -1 when short

// The audit's text for a response code other than 0.
const char* ResponseCodeText(int rcode);

// The audit's answer text of a reply: for response code 0 the first A
// record's address "%d.%d.%d.%d", or without one the first AAAA record's
// (RFC 5952 text), "" when there is neither or the message ends early;
// otherwise the response code's text.
std::string AnswerText(std::string_view msg);

// The system's own answer to a query it cannot send on: the query with the
// response bit set, recursion available and response code 2.
std::string ServerFailureAnswer(std::string_view query);

constexpr uint16_t kTypeAAAA = 28;
// An authoritative answer to q (the first question of query) made here: one
// record of q's type holding address (4 bytes for A, 16 for AAAA), or no
// record when address is empty (the name exists, without that type).
std::string LocalAnswer(std::string_view query, const Question& q, std::string_view address, uint32_t ttl);

// DNS over TCP: every message is preceded by its length, two bytes
// big-endian. Fed with bytes as they arrive, in any split.
class TcpFramer {
public:
    enum class Result { NeedMore, Message, Bad };
    void Feed(std::string_view bytes) { m_buf.append(bytes.data(), bytes.size()); }
    // Message: one complete message moved into out. Bad: a zero length.
    Result Next(std::string& out);
    size_t Buffered() const { return m_buf.size(); }
    static std::string Frame(std::string_view msg);

private:
    std::string m_buf;
};

} // namespace vs::dns
