/*
 * Reads and edits HTTP headers directly in a text block, scanning from line feed to line feed on
 * each call with nothing remembered in between. Head bounds the search, FindHeader looks for a
 * line inside it, and the value readers and RemoveHeader build on that offset. HasToken walks the
 * lines itself because a header may be repeated. Names are compared as prefixes, so callers pass
 * them with their colon. An offset found before an edit no longer holds after it.
 */
#include "http/HttpHead.h"

#include <cctype>

namespace vs::httphead {

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    // The casts matter: std::tolower is undefined for negative char values, which bytes from 0x80
    // up can be.
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

size_t HeadLength(std::string_view block)
{
    // Whichever empty line comes first ends the head, so a later one in the body is not taken. For
    // "A\n\nB\r\n\r\n", lf is 1 and crlf is 4, and the result is 3.
    size_t crlf = block.find("\r\n\r\n");
    size_t lf = block.find("\n\n");
    if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf))
        return crlf + 4;
    if (lf != std::string_view::npos)
        return lf + 2;
    return std::string_view::npos;
}

std::string_view Head(std::string_view block)
{
    size_t n = HeadLength(block);
    return n == std::string_view::npos ? block : block.substr(0, n);
}

size_t FindHeader(std::string_view block, std::string_view name)
{
    std::string_view head = Head(block);
    size_t pos = head.find('\n');
    // Starting behind the first line feed keeps the start line from matching as a header. The size
    // test stops at a line feed that ends the head.
    while (pos != std::string_view::npos && pos + 1 < head.size()) {
        size_t line = pos + 1;
        if (StartsWithNoCase(head.substr(line), name))
            return line;
        pos = head.find('\n', line);
    }
    return std::string_view::npos;
}

std::optional<std::string> HeaderText(std::string_view block, std::string_view name)
{
    size_t line = FindHeader(block, name);
    // A header that is present but blank yields an empty string, while nullopt means no such line.
    if (line == std::string_view::npos)
        return std::nullopt;
    size_t start = line + name.size();
    size_t end = block.find('\n', start);
    if (end == std::string_view::npos)
        end = block.size();
    std::string_view text = block.substr(start, end - start);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return std::string(text);
}

long long HeaderNumber(std::string_view block, std::string_view name)
{
    auto text = HeaderText(block, name);
    return text ? DecimalNumber(*text) : -1;
}

long long DecimalNumber(std::string_view text)
{
    if (text.empty())
        return -1;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
        // Checking after each digit keeps v at or below 2^40 before the next multiplication, so a
        // digit string of whatever length cannot overflow.
        if (v > (1LL << 40))
            return -1;
    }
    return v;
}

void RemoveHeader(std::string& block, std::string_view name)
{
    // An erase shifts the text behind it, so each round searches afresh until no line is left.
    for (;;) {
        size_t line = FindHeader(block, name);
        if (line == std::string::npos)
            return;
        size_t end = block.find('\n', line);
        block.erase(line, end == std::string::npos ? std::string::npos : end + 1 - line);
    }
}

void InsertHeader(std::string& block, std::string_view line)
{
    size_t first = block.find('\n');
    // A block without a line feed gets the line appended at its end.
    block.insert(first == std::string::npos ? block.size() : first + 1, line);
}

void ReplaceHeader(std::string& block, std::string_view name, std::string_view line)
{
    RemoveHeader(block, name);
    // The new line lands second in the block, not where the old one stood, and goes in even if
    // there was none.
    InsertHeader(block, line);
}

bool HasToken(std::string_view block, std::string_view name, std::string_view token)
{
    std::string_view head = Head(block);
    for (size_t pos = head.find('\n'); pos != std::string_view::npos && pos + 1 < head.size();) {
        size_t start = pos + 1;
        // pos moves on before the name test, so the continue below reaches the next line.
        pos = head.find('\n', start);
        std::string_view text = head.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (!StartsWithNoCase(text, name))
            continue;
        text.remove_prefix(name.size());
        while (!text.empty()) {
            size_t comma = text.find(',');
            std::string_view item = text.substr(0, comma);
            text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t' || item.back() == '\r'))
                item.remove_suffix(1);
            // Equal sizes turn the prefix test into a whole match: in "keep-alive, Close" the
            // second item matches "close", but "closed" would not.
            if (item.size() == token.size() && StartsWithNoCase(item, token))
                return true;
        }
    }
    return false;
}

} // namespace vs::httphead
