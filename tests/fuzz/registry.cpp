// The registry file is read back at every start: any text must parse without
// a crash, and what it yields must survive a write and a second read.
#include "platform/registry/RegistryStore.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vs::RegistryStore a("/nonexistent/fuzz.reg");
    a.ParseText(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string text = a.ToText();
    vs::RegistryStore b("/nonexistent/fuzz.reg");
    if (b.ParseText(text) != 0 || b.ToText() != text)
        std::abort();
    return 0;
}
