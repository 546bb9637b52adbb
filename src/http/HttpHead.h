#pragma once
// Header helpers over a byte block holding an HTTP message. Names are matched
// ignoring case and only at the start of a header line inside the head (the
// part before the empty line), so a body never answers for a header.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vs::httphead {

// Length of the head including its empty line ("\r\n\r\n", else "\n\n"), or
// npos when the block holds no complete head.
size_t HeadLength(std::string_view block);
// The head, or the whole block when it holds no empty line.
std::string_view Head(std::string_view block);
// Offset of the header line whose name (with its colon, "Content-Length:")
// starts a line of the head, or npos.
size_t FindHeader(std::string_view block, std::string_view name);
// The text after the name up to the end of its line, blanks and a carriage
// return trimmed.
std::optional<std::string> HeaderText(std::string_view block, std::string_view name);
// The decimal number after the name; -1 when absent or not a number.
long long HeaderNumber(std::string_view block, std::string_view name);
// A header value as a decimal number (at most 2^40); -1 when empty or not a number.
long long DecimalNumber(std::string_view text);
// Removes every line of that header, through its line feed.
void RemoveHeader(std::string& block, std::string_view name);
// Inserts a complete line (with its "\r\n") after the first line.
void InsertHeader(std::string& block, std::string_view line);
void ReplaceHeader(std::string& block, std::string_view name, std::string_view line);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// Whether a line of that header lists the token among its comma-separated
// values ("Connection:", "close"), ignoring case and blanks.
bool HasToken(std::string_view block, std::string_view name, std::string_view token);

} // namespace vs::httphead
