#pragma once
// "\DDD": a byte as a backslash and three decimal digits, the form in which
// names and audit texts carry bytes that cannot stand in them as they are.
#include <string>

namespace vs {

inline void AppendDecimalEscape(std::string& out, unsigned char c)
{
    const char esc[4] = {'\\', char('0' + c / 100), char('0' + c / 10 % 10), char('0' + c % 10)};
    out.append(esc, 4);
}

} // namespace vs
