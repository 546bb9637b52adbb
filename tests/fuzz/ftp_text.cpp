// What FTP clients and servers send on the control connection: the line
// framing and the PORT, 227 and 229 readers and rewriters must take any bytes.
#include "proxy/steps/FtpStep.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    vs::ftp::LineAssembler la;
    // Split where the first byte says, so framing is exercised too.
    size_t cut = size ? data[0] % (size + 1) : 0;
    la.Feed(in.substr(0, cut));
    std::string line, all;
    while (la.Next(line))
        all += line;
    la.Feed(in.substr(cut));
    while (la.Next(line)) {
        all += line;
        vs::ftp::ParsePort(line);
        if (auto p = vs::ftp::Parse227(line)) {
            if (p->port < 0 || p->port > 65535)
                std::abort();
            std::string r = vs::ftp::Rewrite227(line, 0x7F000001, 65535);
            if (!vs::ftp::Parse227(r) || vs::ftp::Parse227(r)->port != 65535)
                std::abort();
        }
        if (auto p = vs::ftp::Parse229(line)) {
            std::string r = vs::ftp::Rewrite229(line, 1);
            if (vs::ftp::Parse229(r) != 1)
                std::abort();
        }
    }
    if (all.size() > size)
        std::abort();
    return 0;
}
