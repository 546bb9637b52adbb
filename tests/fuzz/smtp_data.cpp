// Message data from a LAN client: whatever the bytes, what is stored never
// holds a line end other than CR LF, never an end line, and the end is found
// the same way however the bytes are split.
#include "mail/server/SMTPData.h"

#include <cstdlib>
#include <string_view>

namespace {

// Pieces as the session's reader makes them: up to a LF, at most capacity bytes.
bool Feed(std::string_view bytes, size_t capacity, std::string& joined)
{
    SMTPDataFilter f;
    std::vector<std::string> out;
    size_t pos = 0;
    bool ended = false;
    while (pos < bytes.size() && !ended) {
        size_t n = 0;
        while (pos + n < bytes.size() && n < capacity)
            if (bytes[pos + n++] == '\n')
                break;
        ended = SMTPDataFeed(f, bytes.substr(pos, n), out);
        pos += n;
    }
    for (const std::string& l : out)
        joined += l;
    return ended;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string joined, small;
    const bool ended = Feed(bytes, 4095, joined);
    if (Feed(bytes, 3 + (size ? data[0] % 13 : 0), small) != ended || small != joined)
        std::abort(); // where the reader cuts a long line changes nothing
    // Every LF has its CR, every CR its LF, and no stored line is "." alone.
    for (size_t i = 0; i < joined.size(); ++i) {
        if (joined[i] == '\n' && (i == 0 || joined[i - 1] != '\r'))
            std::abort();
        if (joined[i] == '\r' && (i + 1 >= joined.size() || joined[i + 1] != '\n'))
            std::abort();
    }
    if (joined.find("\r\n.\r\n") != std::string::npos || joined.rfind(".\r\n", 0) == 0)
        std::abort();
    return 0;
}
