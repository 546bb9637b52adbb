#pragma once
// The string table: the system's texts by their resource id. The texts live
// in resources/strings.inc, one VS_STRING(id, "text") line each.
#include <string>

namespace vs {

// The text of id, or "" when the table has none.
const char* LoadString(int id);
// printf-style fill of a string-table text.
std::string FormatString(int id, ...);

} // namespace vs
