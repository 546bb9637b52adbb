// The database file is read at the first display of the tree and by every
// admin command, and may come from another machine or a damaged disk: any
// bytes must parse without a crash, and what parses must be written back to
// bytes that read the same.
#include "access/DatabaseFile.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vs::DatabaseContents a;
    if (vs::ParseDatabase(std::string_view(reinterpret_cast<const char*>(data), size), &a) != vs::kFileOk)
        return 0;
    const std::string once = vs::SerializeDatabase(a);
    vs::DatabaseContents b;
    if (vs::ParseDatabase(once, &b) != vs::kFileOk || b.ipv6.size() != a.ipv6.size() || vs::SerializeDatabase(b) != once)
        std::abort();
    return 0;
}
