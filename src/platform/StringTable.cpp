/*
 * Looks texts up by id in a hash map filled from the resource list on first use, and formats them
 * printf-style through a fixed buffer.
 */
#include "platform/StringTable.h"

#include <cstdarg>
#include <cstdio>
#include <unordered_map>

namespace vs {

namespace {

const std::unordered_map<int, const char*>& Table()
{
    static const std::unordered_map<int, const char*> table = {
#define VS_STRING(id, text) {id, text},
#include "../../resources/strings.inc"
#undef VS_STRING
    };
    return table;
}

} // namespace

const char* LoadString(int id)
{
    auto it = Table().find(id);
    return it == Table().end() ? "" : it->second;
}

std::string FormatString(int id, ...)
{
    va_list ap;
    va_start(ap, id);
    // A longer result is cut to 2047 bytes plus the terminating NUL.
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, LoadString(id), ap);
    va_end(ap);
    return buf;
}

} // namespace vs
