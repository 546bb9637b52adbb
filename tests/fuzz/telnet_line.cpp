// Telnet keystrokes come from any client: the input is cut into blocks at
// its NUL bytes and fed in order; the typed line never passes its limit and
// a completed line splits without a crash.
#include "proxy/steps/TelnetStep.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    vs::TelnetLine line;
    size_t at = 0;
    while (at <= in.size()) {
        size_t end = in.find('\0', at);
        std::string_view block = in.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        vs::TelnetLine::Result r = line.Feed(block);
        if (line.Typed().size() > vs::TelnetLine::kMaxLine || r.line.size() > vs::TelnetLine::kMaxLine)
            std::abort();
        if (r.done) {
            std::string host;
            int port = 23;
            if (vs::SplitHostLine(r.line, host, port) && (port < 1 || port > 65535))
                std::abort();
        }
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    return 0;
}
