// The mail and news relays' framing of what a client sends: the first byte
// picks the protocol and the reads' size, a 0x01 byte stands for a server
// reply "354" / "340" in between. Whatever the bytes, the runs cover each
// read in order, none empty.
#include "proxy/steps/RelayStep.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    using vs::MessageFraming;
    MessageFraming f(data[0] & 1 ? MessageFraming::Protocol::News : MessageFraming::Protocol::Smtp);
    const size_t readSize = 1 + (data[0] >> 1);
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<MessageFraming::Run> runs;
    while (!in.empty()) {
        size_t reply = in.find('\x01');
        size_t n = std::min({readSize, in.size(), reply == std::string_view::npos ? in.size() : reply});
        if (n == 0) {
            f.Server(data[0] & 1 ? "340 go\r\n" : "354 go\r\n");
            in.remove_prefix(1);
            continue;
        }
        runs.clear();
        f.Client(in.substr(0, n), runs);
        size_t covered = 0;
        for (const MessageFraming::Run& r : runs) {
            if (r.offset != covered || r.length == 0)
                std::abort();
            covered += r.length;
        }
        if (covered != n)
            std::abort();
        in.remove_prefix(n);
    }
    return 0;
}
