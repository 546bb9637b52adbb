// Every datagram a client or a server sends passes these readers: any bytes
// must be read without a crash or an overrun, and what they yield must hold
// together.
#include "dns/DnsMessage.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view msg(reinterpret_cast<const char*>(data), size);
    if (std::optional<vs::dns::Question> q = vs::dns::ParseQuestion(msg)) {
        if (q->end > size || q->key.size() > vs::dns::kMaxNameWire + 4)
            std::abort();
        for (char c : q->name)
            if (c == ',' || c == '\r' || c == '\n')
                std::abort(); // the name goes into an audit line
        // A reply is matched in place: the same as comparing parsed keys,
        // whatever the other message holds.
        if (!vs::dns::QuestionMatches(msg, q->key))
            std::abort();
        std::string_view other = msg.substr(size / 2);
        std::optional<vs::dns::Question> o = vs::dns::ParseQuestion(other);
        if (vs::dns::QuestionMatches(other, q->key) != (o && o->key == q->key))
            std::abort();
        std::string upper(msg);
        for (size_t i = vs::dns::kHeaderSize; i + 4 < q->end; ++i) // the name, not type and class
            if (upper[i] >= 'a' && upper[i] <= 'z')
                upper[i] = char(upper[i] - 'a' + 'A');
        if (!vs::dns::QuestionMatches(upper, q->key))
            std::abort();
        std::string local = vs::dns::LocalAnswer(msg, *q, std::string_view("\x0a\x00\x00\x01", 4), 60);
        if (!vs::dns::IsResponse(local) || !vs::dns::QuestionMatches(local, q->key) ||
            vs::dns::ResponseCode(local) != 0 ||
            (q->type == vs::dns::kTypeA && vs::dns::AnswerText(local).find("10.0.0.1") == std::string::npos))
            std::abort();
    }
    std::string text = vs::dns::AnswerText(msg);
    if (text.find(',') != std::string::npos)
        std::abort();
    std::string answer = vs::dns::ServerFailureAnswer(msg);
    if (answer.size() != size)
        std::abort();
    vs::dns::TcpFramer f;
    f.Feed(msg);
    std::string out;
    size_t taken = 0;
    while (f.Next(out) == vs::dns::TcpFramer::Result::Message)
        taken += out.size() + 2;
    if (taken + f.Buffered() != size)
        std::abort();
    return 0;
}
