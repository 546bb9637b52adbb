/*
 * Turns a message head into an index of offsets in one pass, then answers questions and records
 * edits against that index while the bytes stay as read. A removal zeroes a field's name length,
 * and a new target and inserted lines are kept beside the bytes. Lookups go through ForEach, which
 * sees those edits at once, and Serialise merges them into the text in the same order. The offsets
 * mean something only together with the bytes they were built from, so the two must be kept or
 * replaced as a pair.
 */
#include "http/RequestHead.h"

#include "http/HttpFramer.h"
#include "http/HttpHead.h"
#include "platform/net/NetAddress.h"

#include <cctype>
#include <cstring>

namespace vs::http {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimItem(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Items are compared whole after trimming. An empty item, as in "a,,b", is passed over unless the
// token itself is empty.
bool ListHasToken(std::string_view list, std::string_view token)
{
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = TrimItem(list.substr(0, comma));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        if (EqualNoCase(item, token))
            return true;
    }
    return false;
}

} // namespace

bool IsTchar(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return true;
    // Setting bit 0x20 folds capitals onto small letters. The neighbours stay out: '@' becomes
    // '`', just below 'a', and '[' becomes '{', just above 'z'.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return true;
    // strchr also finds the terminating zero of its string, so NUL has to be excluded first.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        // Two different bytes are equal only if they differ in bit 0x20 and are letters. Without
        // the letter range '@' and '`' would match, as would '[' and '{'.
        if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z'))
            return false;
    }
    return true;
}

// The parts are views into text, which must outlive them. "name:" sets hasPort with an empty port,
// and "a:b:c" gives host "a" and port "b:c".
std::optional<Authority> SplitAuthority(std::string_view text)
{
    Authority a;
    if (text.empty() || text.front() != '[') {
        size_t colon = text.find(':');
        a.host = text.substr(0, colon);
        if (colon != std::string_view::npos) {
            a.hasPort = true;
            a.port = text.substr(colon + 1);
        }
        return a;
    }
    size_t close = text.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    a.host = text.substr(1, close - 1);
    a.bracketed = true;
    // Only IPv6 goes in brackets (no zone, no future forms).
    if (a.host.find(':') == std::string_view::npos || !NetAddress::Parse(a.host))
        return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    if (rest.empty())
        return a;
    if (rest.front() != ':')
        return std::nullopt;
    a.hasPort = true;
    a.port = rest.substr(1);
    return a;
}

std::optional<std::string_view> TargetAuthority(std::string_view target)
{
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0)
        return std::nullopt;
    for (char c : target.substr(0, scheme))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    std::string_view rest = target.substr(scheme + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

bool HostsWellFormed(const RequestHead& head)
{
    auto ok = [](std::string_view authority) { return authority.empty() || authority.front() != '[' || SplitAuthority(authority); };
    std::string_view target = head.Target();
    // A CONNECT target is itself an authority. For other methods a target without a scheme gives
    // an empty text, which passes.
    if (head.MethodIs("CONNECT") ? !ok(target) : !ok(TargetAuthority(target).value_or(std::string_view())))
        return false;
    const HeadIndex& index = head.Index();
    std::string_view bytes = head.Bytes();
    // This walks the lines as read: a removed Host line has name length 0 and is passed over, and
    // lines added by Insert are not looked at.
    for (const HeadField& f : index.fields)
        if (EqualNoCase(bytes.substr(f.line, f.nameLen), "Host") && !ok(bytes.substr(f.value, f.valueLen)))
            return false;
    return true;
}

void IndexHead(std::string_view head, bool request, HeadIndex& out)
{
    out = HeadIndex{};
    size_t lf = head.find('\n');
    size_t lineEnd = lf == std::string_view::npos ? head.size() : lf;
    if (lineEnd > 0 && head[lineEnd - 1] == '\r')
        --lineEnd;
    out.lineEnd = uint32_t(lineEnd);
    out.lineNext = uint32_t(lf == std::string_view::npos ? head.size() : lf + 1);
    RequestLine line;
    // The parts must be views into head for these differences to be offsets. "GET /a HTTP/1.1"
    // gives methodLen 3, target 4, targetLen 2 and version 7. If the check fails methodLen stays
    // 0, but the header lines are still indexed.
    if (request && ParseRequestLine(head, line)) {
        out.methodLen = uint32_t(line.method.size());
        out.target = uint32_t(line.target.data() - head.data());
        out.targetLen = uint32_t(line.target.size());
        out.version = uint32_t(line.version.data() - head.data());
    }
    // Most heads have a dozen lines or fewer.
    out.fields.reserve(16);
    size_t pos = out.lineNext;
    while (pos < head.size()) {
        const void* nl = std::memchr(head.data() + pos, '\n', head.size() - pos);
        size_t next = nl ? size_t(static_cast<const char*>(nl) - head.data()) + 1 : head.size();
        std::string_view text = head.substr(pos, (nl ? next - 1 : next) - pos);
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        // Only an empty line with its line feed ends the head; bytes after it are not examined.
        // Otherwise end stays npos.
        if (text.empty() && nl) {
            out.end = next;
            return;
        }
        // A blank is not a token character, so "Host : a" and a folded line starting with a blank
        // both fail here, as does a line starting with its colon.
        size_t colon = text.find(':');
        bool nameOk = colon != std::string_view::npos && colon > 0;
        for (size_t i = 0; nameOk && i < colon; ++i)
            nameOk = IsTchar(static_cast<unsigned char>(text[i]));
        // The line's own final carriage return is already off, so one found here is a stray. Only
        // the first bad line is recorded, and later good lines still become fields.
        if (text.find('\r') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
            if (!out.malformed) {
                out.malformed = "bare CR or NUL in a header line";
                out.malformedAt = uint32_t(pos);
            }
        } else if (!nameOk) {
            // Also a folded line.
            if (!out.malformed) {
                out.malformed = "malformed header line";
                out.malformedAt = uint32_t(pos);
            }
        } else if (!text.empty()) {
            HeadField f;
            f.line = uint32_t(pos);
            f.nameLen = uint32_t(colon);
            // With "Host:  a " at pos 16, v goes from 5 to 7 and e from 9 to 8, giving value 23
            // and valueLen 1. A value of blanks alone ends with v equal to e, so its length is 0.
            size_t v = colon + 1, e = text.size();
            while (v < e && IsBlank(text[v]))
                ++v;
            while (e > v && IsBlank(text[e - 1]))
                --e;
            f.value = uint32_t(pos + v);
            f.valueLen = uint32_t(e - v);
            f.next = uint32_t(next);
            out.fields.push_back(f);
        }
        pos = next;
    }
}

bool RequestHead::Parse(std::string bytes)
{
    m_bytes = std::move(bytes);
    IndexHead(m_bytes, true, m_index);
    // Edits belong to the previous head and would otherwise be applied to the new bytes.
    m_target.reset();
    m_added.clear();
    m_removed = false;
    return Valid();
}

template <class Fn> bool RequestHead::ForEach(std::string_view name, Fn fn) const
{
    // Newest first, as Serialise writes them and ahead of the lines read, so the first match here
    // is also the first in the written head.
    for (auto it = m_added.rbegin(); it != m_added.rend(); ++it)
        if (EqualNoCase(it->name, name) && fn(std::string_view(it->value)))
            return true;
    for (const HeadField& f : m_index.fields)
        if (EqualNoCase(Name(f), name) && fn(FieldValue(f)))
            return true; // a removed field has no name: it never matches
    return false;
}

// The view points into the bytes or an added line, so a later edit or Parse can leave it dangling.
std::optional<std::string_view> RequestHead::Value(std::string_view name) const
{
    std::optional<std::string_view> found;
    ForEach(name, [&](std::string_view v) {
        found = v;
        return true;
    });
    return found;
}

long long RequestHead::Number(std::string_view name) const
{
    // Only the first line counts, and a list such as "10, 10" gives -1.
    std::optional<std::string_view> text = Value(name);
    return text ? httphead::DecimalNumber(*text) : -1;
}

bool RequestHead::HasToken(std::string_view name, std::string_view token) const
{
    return ForEach(name, [&](std::string_view v) { return ListHasToken(v, token); });
}

bool RequestHead::AsksUpgrade() const
{
    // Valid has to come first: OldVersion reads characters 5 and 7 of the version, which are only
    // sure to exist in a parsed request line.
    if (!Valid() || MethodIs("CONNECT") || MethodIs("HEAD") || OldVersion())
        return false; // an HTTP/1.0 server ignores Upgrade
    std::optional<std::string_view> protocol = Value("Upgrade");
    return protocol && !protocol->empty() && HasToken("Connection", "upgrade");
}

void RequestHead::Remove(std::string_view name)
{
    std::erase_if(m_added, [&](const Added& a) { return EqualNoCase(a.name, name); });
    for (HeadField& f : m_index.fields) {
        if (f.nameLen == 0 || !EqualNoCase(Name(f), name))
            continue;
        // The line's offsets stay, because Serialise needs them to cut it out.
        f.nameLen = 0;
        m_removed = true;
    }
}

void RequestHead::Insert(std::string_view name, std::string_view value)
{
    // The name goes in without a colon and the value without a line end, since Serialise writes
    // both.
    m_added.push_back(Added{std::string(name), std::string(value)});
}

std::string RequestHead::Serialise() const
{
    if (!Edited())
        return m_bytes;
    std::string_view b = m_bytes;
    std::string out;
    size_t extra = m_target ? m_target->size() : 0;
    // The 4 counts ": " and the CR LF of each added line.
    for (const Added& a : m_added)
        extra += a.name.size() + a.value.size() + 4;
    out.reserve(b.size() + extra);
    // Without a valid request line the target offsets are 0 and the new text would land at the
    // front. For "GET /a HTTP/1.1\r\n" the first 4 bytes are kept, the new target follows, then
    // the 11 bytes from offset 6.
    if (m_target && Valid()) {
        out.append(b.substr(0, m_index.target));
        out.append(*m_target);
        out.append(b.substr(m_index.target + m_index.targetLen, m_index.lineNext - m_index.target - m_index.targetLen));
    } else {
        out.append(b.substr(0, m_index.lineNext));
    }
    for (auto it = m_added.rbegin(); it != m_added.rend(); ++it) {
        out.append(it->name);
        out.append(": ");
        out.append(it->value);
        out.append("\r\n");
    }
    // at marks the first byte not yet copied. Fields are stored in wire order, so each removed one
    // closes a gap to copy, which also carries along lines that are no fields.
    size_t at = m_index.lineNext;
    if (m_removed) {
        for (const HeadField& f : m_index.fields) {
            if (f.nameLen != 0)
                continue;
            out.append(b.substr(at, f.line - at));
            at = f.next;
        }
    }
    out.append(b.substr(at));
    return out;
}

std::string RequestHead::Take()
{
    // After this move the index no longer matches the bytes, so the head must not be read again
    // before another Parse. The edited path leaves the bytes in place.
    if (!Edited())
        return std::move(m_bytes);
    return Serialise();
}

} // namespace vs::http
