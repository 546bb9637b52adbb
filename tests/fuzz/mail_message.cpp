// Message files are read back from disk, where a crash or another program
// may have left anything: parsing never crashes, and what parses encodes
// back to a file that parses to the same message.
#include "mail/store/MailStore.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (int kind : {kMbxKindQueued, kMbxKindStored}) {
        MbxMessage m;
        std::vector<std::string> values;
        MbxParseHeader(bytes, kind, "Subject", values);
        if (!MbxParseMessage(bytes, kind, m))
            continue;
        MbxMessage again;
        std::string file = MbxEncodeMessage(kind, std::string_view(m.sourceHost), std::string_view(m.reversePath),
                                            m.recipients, m.dataLines);
        if (!MbxParseMessage(file, kind, again) || again.dataLines != m.dataLines || again.recipients != m.recipients)
            std::abort();
    }
    return 0;
}
