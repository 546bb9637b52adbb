#pragma once
// A message head read once: where its start line's parts and each header's
// name and value sit in the bytes. The framer builds the index while it
// frames a head; target extraction, the close decision and the page cache
// read and edit the head through it, and the edited head is written out once.
//
// Names are matched ignoring case, as whole names ("Host", not "Host:").
// Only lines with a token name and a colon are fields: any other line
// (folded, malformed) is kept as it is, is no field, and marks the head
// malformed for a reader that refuses such heads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vs::http {

struct HeadField {
    uint32_t line = 0; // where its line starts
    uint32_t nameLen = 0; // 0 once RequestHead::Remove took the field out
    uint32_t value = 0; // the value, blanks and the carriage return trimmed
    uint32_t valueLen = 0;
    uint32_t next = 0; // after its line feed (the head's size for a last line without one)
};

struct HeadIndex {
    // Request line parts; lengths 0 when the start line is not a request line.
    uint32_t target = 0;
    uint32_t targetLen = 0;
    uint32_t version = 0; // "HTTP/d.d", 8 bytes
    uint32_t methodLen = 0;
    uint32_t lineEnd = 0; // the end of the start line's text (before its CR LF)
    uint32_t lineNext = 0; // after the start line's line feed
    std::vector<HeadField> fields;
    // After the empty line that ends the head; npos when the bytes hold none
    // (every line is then a header line).
    size_t end = std::string_view::npos;
    // Why a line is not a field ("bare CR or NUL in a header line",
    // "malformed header line"), or null.
    const char* malformed = nullptr;
    uint32_t malformedAt = 0; // where that line starts

    bool IsRequest() const { return methodLen != 0; }
};

// The index of a head; the start line is checked as a request line when
// request is set (three parts split by single blanks, a token method, a
// version "HTTP/d.d").
void IndexHead(std::string_view head, bool request, HeadIndex& out);

bool EqualNoCase(std::string_view a, std::string_view b);
// A character of a token (a method, a header name).
bool IsTchar(unsigned char c);

// A URI's authority, or a Host value, cut into host and port: "name",
// "name:port", "[v6]" or "[v6]:port". host is the text inside the brackets
// for an IPv6 literal; port is what follows the first colon after the host,
// unchecked (it may be empty).
struct Authority {
    std::string_view host;
    std::string_view port;
    bool hasPort = false;
    bool bracketed = false;
};
// None for a malformed bracket form: no "]", no IPv6 address inside, or
// anything but ":port" after the "]".
std::optional<Authority> SplitAuthority(std::string_view text);
// The authority of an absolute-form target ("scheme://authority/path"):
// up to the first "/", "?" or "#"; none when the target is not of that form.
std::optional<std::string_view> TargetAuthority(std::string_view target);

// Whether the request's bracketed hosts (in its target and its Host lines)
// are well formed; other host texts are not judged here.
class RequestHead;
bool HostsWellFormed(const RequestHead& head);

// A request head with its index, and the edits made to it since.
class RequestHead {
public:
    RequestHead() = default;
    // Takes the bytes and the index the framer built of them.
    RequestHead(std::string bytes, HeadIndex index) : m_bytes(std::move(bytes)), m_index(std::move(index)) {}
    // Indexes bytes: false when they do not start with a request line.
    bool Parse(std::string bytes);

    bool Valid() const { return m_index.IsRequest(); }
    std::string_view Method() const { return View(0, m_index.methodLen); }
    // The target, as edited.
    std::string_view Target() const
    {
        return m_target ? std::string_view(*m_target) : View(m_index.target, m_index.targetLen);
    }
    std::string_view Version() const { return View(m_index.version, 8); }
    bool MethodIs(std::string_view m) const { return EqualNoCase(Method(), m); }
    // HTTP/1.0 and older: the connection closes unless kept alive.
    bool OldVersion() const
    {
        std::string_view v = Version();
        return v[5] == '0' || (v[5] == '1' && v[7] == '0');
    }
    // The head holds its empty line.
    bool Complete() const { return m_index.end != std::string_view::npos; }
    const HeadIndex& Index() const { return m_index; }
    // The bytes as read, without the edits.
    const std::string& Bytes() const { return m_bytes; }

    // The first value of that header, as edited; none when absent.
    std::optional<std::string_view> Value(std::string_view name) const;
    bool Has(std::string_view name) const { return Value(name).has_value(); }
    // The decimal number of its first line; -1 when absent or not a number.
    long long Number(std::string_view name) const;
    // Whether a line of that header lists the token among its comma-separated values.
    bool HasToken(std::string_view name, std::string_view token) const;
    // A request that asks to switch protocols: HTTP/1.1 or later, an Upgrade
    // header naming a protocol, "upgrade" among its Connection options. Never
    // CONNECT or HEAD.
    bool AsksUpgrade() const;

    void SetTarget(std::string target) { m_target = std::move(target); }
    // Every line of that header goes.
    void Remove(std::string_view name);
    // A line "Name: value" goes in after the request line, ahead of the
    // lines put in before it.
    void Insert(std::string_view name, std::string_view value);
    void Replace(std::string_view name, std::string_view value)
    {
        Remove(name);
        Insert(name, value);
    }
    bool Edited() const { return m_target || !m_added.empty() || m_removed; }
    // The head as it goes on: the bytes themselves when nothing was edited.
    std::string Serialise() const;
    // Moves the bytes out when nothing was edited, else writes them.
    std::string Take();
    // The bytes and the index as read, moved out: the head is empty after.
    std::string ReleaseBytes() { return std::move(m_bytes); }
    HeadIndex ReleaseIndex() { return std::move(m_index); }

private:
    std::string_view View(size_t at, size_t len) const { return std::string_view(m_bytes).substr(at, len); }
    std::string_view Name(const HeadField& f) const { return View(f.line, f.nameLen); }
    std::string_view FieldValue(const HeadField& f) const { return View(f.value, f.valueLen); }
    // Calls fn(value) for each line of that name in the order they go on,
    // until it returns true.
    template <class Fn> bool ForEach(std::string_view name, Fn fn) const;

    std::string m_bytes;
    HeadIndex m_index;
    std::optional<std::string> m_target;
    struct Added {
        std::string name;
        std::string value;
    };
    std::vector<Added> m_added; // in the order they were put in
    bool m_removed = false; // a field was removed: its nameLen is 0 in the index
};

} // namespace vs::http
