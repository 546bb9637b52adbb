/*
 * Turns a received line into an upper-cased command word and an argument, and an argument into a
 * trimmed string or a number. SoSplitCommand returns the argument as a view into the caller's
 * line, so that line must outlive the SoCommand. The view still carries the line end, which
 * SoArgValue strips when it makes its own copy.
 */
#include "mail/server/SoCommand.h"

#include <climits>



namespace {
bool IsWordByte(unsigned char c) { return c >= 33 && c <= 127; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
} // namespace

SoCommand SoSplitCommand(std::string_view line)
{
    SoCommand cmd;
    size_t i = 0;
    // Leading separators are skipped; a NUL ends the line as it would a C string.
    while (i < line.size() && line[i] != '\0' && !IsWordByte(static_cast<unsigned char>(line[i])))
        ++i;
    size_t start = i;
    while (i < line.size() && IsWordByte(static_cast<unsigned char>(line[i])))
        ++i;
    std::string_view word = line.substr(start, i - start);
    // Only the stored word is cut: i already stands past the whole run, so the excess bytes do not
    // turn up in the argument.
    if (word.size() > 63)
        word = word.substr(0, 63);
    cmd.word.reserve(word.size());
    for (char c : word)
        cmd.word.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
    while (i < line.size() && line[i] != '\0' && !IsWordByte(static_cast<unsigned char>(line[i])))
        ++i;
    if (i < line.size() && line[i] != '\0') {
        size_t end = line.find('\0', i);
        cmd.arg = line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        cmd.hasArg = true;
    }
    return cmd;
}

std::string SoArgValue(std::string_view arg)
{
    size_t crlf = arg.find("\r\n");
    if (crlf != std::string_view::npos)
        arg = arg.substr(0, crlf);
    size_t b = 0, e = arg.size();
    while (b < e && IsBlank(arg[b]))
        ++b;
    while (e > b && IsBlank(arg[e - 1]))
        --e;
    return std::string(arg.substr(b, e - b));
}

long SoDecimal(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int d = text[i] - '0';
        // Tested before multiplying, because signed overflow is undefined. With a 64-bit long,
        // 922337203685477580 followed by 7 gives exactly LONG_MAX, and followed by 8 it saturates
        // here.
        if (v > (LONG_MAX - d) / 10)
            return LONG_MAX;
        v = v * 10 + d;
    }
    return v;
}


