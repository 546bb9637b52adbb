/*
 * Keeps registry keys in a map ordered by lower-cased path and converts them to and from .reg
 * text. Load parses the file in a scratch store and moves the resulting keys in; the setters and
 * deleters then change the map and set m_dirty, and Flush writes the whole text back when that
 * flag is set. The destructor flushes as well. Find, Make and TextLocked expect the caller to hold
 * m_mutex, which is not recursive, so code holding it must not call the public methods that lock.
 */
#include "platform/registry/RegistryStore.h"

#include "platform/Fs.h"
#include "platform/Hex.h"

#include <cctype>
#include <cstdio>

namespace vs {

namespace {

const char kRoot[] = "HKEY_LOCAL_MACHINE\\";

// Map lookups and prefix tests go through this form, while the spelling as written is kept in the
// name fields. The cast matters because tolower is undefined for negative char values.
std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A key path without empty parts: \A\\B\ is A\B. An empty part has no name
// a section line could give back ([...\A\] reads as A), so keeping one
// would let a reload rename keys.
std::string Normalize(std::string_view key)
{
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '\\' && (out.empty() || out.back() == '\\'))
            continue;
        out.push_back(c);
    }
    // Runs were collapsed above, so at most one backslash can be left at the end. A path made of
    // backslashes alone comes out empty, which callers treat as no key.
    if (!out.empty() && out.back() == '\\')
        out.pop_back();
    return out;
}

// Bytes are two-digit pairs with any run of commas, spaces or tabs between them; empty input is a
// valid empty value. On false, out may hold the bytes read so far, so callers drop it.
bool ParseHexBytes(std::string_view s, std::string* out)
{
    out->clear();
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ','))
            ++i;
        if (i >= s.size())
            break;
        if (i + 1 >= s.size())
            return false;
        int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(char(hi * 16 + lo));
        i += 2;
        // A pair must be followed by a separator or the end: "0a,ff" gives two bytes, while "0aff"
        // is refused.
        if (i < s.size() && s[i] != ',' && s[i] != ' ' && s[i] != '\t')
            return false;
    }
    return true;
}

// Reads a quoted .reg string starting at s[0] == '"'; sets *end past the closing quote.
bool ParseQuoted(std::string_view s, std::string* out, size_t* end)
{
    if (s.empty() || s[0] != '"')
        return false;
    out->clear();
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        // A backslash makes the next character literal, whatever it is, so an escaped quote does
        // not end the string. For "a\"b"= the result is a"b and *end is 6, the index of the equals
        // sign. Text without a closing quote returns false.
        if (c == '\\' && i + 1 < s.size()) {
            out->push_back(s[++i]);
        } else if (c == '"') {
            *end = i + 1;
            return true;
        } else {
            out->push_back(c);
        }
    }
    return false;
}

// The inverse of ParseQuoted: C:\a is written as "C:\\a" and reads back unchanged.
std::string Quote(std::string_view s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Decides whether string data may be written in quotes. ParseText works line by line, so a line
// break inside quotes would split the value; such data goes out as hex(1) instead. Bytes from 0x80
// up pass, which keeps UTF-8 text readable.
bool Printable(std::string_view s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

std::string HexList(std::string_view data)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(data[i]));
        if (i)
            out.push_back(',');
        out += buf;
    }
    return out;
}

} // namespace

RegistryStore::RegistryStore(std::string path)
    : m_path(std::move(path))
{
}

RegistryStore::~RegistryStore()
{
    Flush();
}

bool RegistryStore::Load()
{
    std::string text;
    if (!ReadWholeFile(m_path, &text)) {
        // With no file there is nothing to parse, and the keys already in memory stay as they are.
        if (!FileExists(m_path))
            return true;
        // Writing the defaults over a file we could not read would lose it.
        std::lock_guard lock(m_mutex);
        // From here Flush returns false for unsaved changes until a later Load reads the file.
        m_keepFile = true;
        return false;
    }
    std::lock_guard lock(m_mutex);
    m_keys.clear();
    m_dirty = false;
    m_keepFile = false;
    m_changedSinceLoad.clear();
    // ParseText takes the lock itself; parse unlocked into a scratch store.
    RegistryStore scratch("");
    const int skipped = scratch.ParseText(text);
    m_keys = std::move(scratch.m_keys);
    // The scratch store's destructor also calls Flush; with the flag cleared it has nothing to
    // write.
    scratch.m_dirty = false;
    m_damaged = skipped > 0;
    if (m_damaged) {
        // What could not be read is kept for the administrator before the
        // repaired file replaces it.
        const std::string kept = m_path + ".damaged";
        AtomicWriteFile(kept, text, 0600);
        std::fprintf(stderr, "velmar-share: %s is damaged (%d lines unreadable); kept as %s, unreadable values get their defaults\n",
                     m_path.c_str(), skipped, kept.c_str());
        // Without this, a load followed by no change would leave the damaged text in place, since
        // Flush skips a store that is not dirty.
        m_dirty = true;
    }
    return true;
}

// Works in two passes: physical lines are first joined into logical ones without the lock, then
// these are applied to m_keys under it. The result counts logical lines, so a bad hex value spread
// over three lines counts once. Entries read before a bad line stay in the store.
int RegistryStore::ParseText(std::string_view text)
{
    // Join continuation lines (a trailing backslash) first.
    std::vector<std::string> lines;
    std::string cur;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        bool cont = !line.empty() && line.back() == '\\' && line.find('=') != std::string_view::npos
                    && line.find("=\"") == std::string_view::npos;
        if (!cur.empty()) {
            size_t k = 0;
            while (k < line.size() && (line[k] == ' ' || line[k] == '\t'))
                ++k;
            // The pending text is closed as its own logical line, and this line keeps the cont
            // computed above, so it may start a continuation of its own.
            if (k < line.size() && (line[k] == '[' || line[k] == '"')) {
                // A damaged continuation must not swallow the next key or
                // value: its values would land in the wrong key.
                lines.push_back(std::move(cur));
                cur.clear();
            } else {
                line.remove_prefix(k);
                // Inside a continued value the lines hold bare hex with no equals sign, so the
                // trailing backslash alone decides whether it goes on.
                cont = !line.empty() && line.back() == '\\';
            }
        }
        if (cont) {
            cur.append(line.substr(0, line.size() - 1));
        } else {
            cur.append(line);
            lines.push_back(std::move(cur));
            cur.clear();
        }
        if (nl == std::string_view::npos)
            break;
        pos = nl + 1;
    }
    if (!cur.empty()) // the text ended inside a continued line
        lines.push_back(std::move(cur));

    std::lock_guard lock(m_mutex);
    int skipped = 0;
    Key* key = nullptr;
    for (const std::string& l : lines) {
        std::string_view line = l;
        if (line.empty() || line[0] == ';' || line.rfind("Windows Registry Editor", 0) == 0 || line.rfind("REGEDIT", 0) == 0)
            continue;
        if (line[0] == '[') {
            // Reset before the section is checked, so that values under a rejected section are
            // counted as skipped and do not land in the previous key.
            key = nullptr;
            if (line.back() != ']') {
                ++skipped;
                continue;
            }
            std::string_view path = line.substr(1, line.size() - 2);
            // The root name compares without regard to case. sizeof counts the terminating NUL,
            // hence the minus one; the length test comes first so that a shorter path is refused.
            if (path.size() < sizeof kRoot - 1 || Lower(path.substr(0, sizeof kRoot - 1)) != Lower(kRoot)) {
                ++skipped;
                continue;
            }
            std::string name = Normalize(path.substr(sizeof kRoot - 1));
            if (name.empty()) {
                ++skipped;
                continue;
            }
            key = &Make(name);
            continue;
        }
        if (!key) {
            ++skipped;
            continue;
        }
        std::string name;
        size_t end = 0;
        // @ stands for the key's default value, which is stored under the empty name.
        if (line[0] == '@') {
            end = 1;
        } else if (!ParseQuoted(line, &name, &end)) {
            ++skipped;
            continue;
        }
        if (end >= line.size() || line[end] != '=') {
            ++skipped;
            continue;
        }
        std::string_view rhs = line.substr(end + 1);
        Value v{name, RegType::None, {}};
        size_t qend = 0;
        if (!rhs.empty() && rhs[0] == '"') {
            if (!ParseQuoted(rhs, &v.data, &qend)) {
                ++skipped;
                continue;
            }
            v.type = RegType::String;
        } else if (rhs.rfind("dword:", 0) == 0) {
            std::string_view hex = rhs.substr(6);
            // Eight hex digits are all that fit in 32 bits, so the limit keeps n from overflowing.
            // Fewer are accepted: dword:1f is 31.
            if (hex.empty() || hex.size() > 8) {
                ++skipped;
                continue;
            }
            uint32_t n = 0;
            bool ok = true;
            for (char c : hex) {
                int d = HexDigit(c);
                if (d < 0)
                    ok = false;
                n = n * 16 + uint32_t(d < 0 ? 0 : d);
            }
            if (!ok) {
                ++skipped;
                continue;
            }
            v.type = RegType::Dword;
            // Stored low byte first whatever the host's byte order: 12345678 becomes the bytes 78
            // 56 34 12. TextLocked reverses this.
            for (int i = 0; i < 4; ++i)
                v.data.push_back(char((n >> (8 * i)) & 0xff));
        } else if (rhs.rfind("hex:", 0) == 0) {
            if (!ParseHexBytes(rhs.substr(4), &v.data)) {
                ++skipped;
                continue;
            }
            v.type = RegType::Binary;
        } else if (rhs.rfind("hex(", 0) == 0) {
            size_t close = rhs.find("):");
            if (close == std::string_view::npos) {
                ++skipped;
                continue;
            }
            unsigned t = 0;
            // At least one digit must stand between the brackets. In hex(7):41,00 the closing
            // bracket is at 5, so the type is read from index 4 and the data from index 7.
            bool ok = close > 4;
            for (size_t i = 4; i < close; ++i) {
                int d = HexDigit(rhs[i]);
                if (d < 0)
                    ok = false;
                t = t * 16 + unsigned(d < 0 ? 0 : d);
            }
            if (!ok || !ParseHexBytes(rhs.substr(close + 2), &v.data)) {
                ++skipped;
                continue;
            }
            // Type numbers without a RegType name are kept as they are, and TextLocked writes them
            // back in the same hex(...) form.
            v.type = RegType(t);
        } else if (rhs == "-") {
            // A bare minus removes the value, which matters when the text is merged into a store
            // that already holds it.
            key->values.erase(Lower(name));
            continue;
        } else {
            ++skipped;
            continue;
        }
        // A later line for the same name wins and also replaces its spelling, whereas SetValue
        // keeps the first spelling.
        key->values[Lower(name)] = std::move(v);
    }
    m_dirty = true;
    return skipped;
}

std::string RegistryStore::ToText() const
{
    std::lock_guard lock(m_mutex);
    return TextLocked();
}

// The caller holds m_mutex. Keys come out in map order, so a parent precedes its children.
std::string RegistryStore::TextLocked() const
{
    std::string out = "Windows Registry Editor Version 5.00\r\n";
    for (auto& [lk, key] : m_keys) {
        out += "\r\n[";
        out += kRoot;
        out += key.name;
        out += "]\r\n";
        for (auto& [ln, v] : key.values) {
            out += v.name.empty() ? "@" : Quote(v.name);
            out += "=";
            // The short forms are used only when they can be read back exactly. A string with
            // control characters, or a Dword that is not four bytes long, falls through to
            // hex(type), which keeps both type and bytes.
            if (v.type == RegType::String && Printable(v.data)) {
                out += Quote(v.data);
            } else if (v.type == RegType::Dword && v.data.size() == 4) {
                uint32_t n = 0;
                for (int i = 3; i >= 0; --i)
                    n = (n << 8) | static_cast<unsigned char>(v.data[size_t(i)]);
                char buf[16];
                std::snprintf(buf, sizeof buf, "dword:%08x", n);
                out += buf;
            } else if (v.type == RegType::Binary) {
                out += "hex:" + HexList(v.data);
            } else {
                char buf[16];
                std::snprintf(buf, sizeof buf, "hex(%x):", unsigned(v.type));
                out += buf + HexList(v.data);
            }
            out += "\r\n";
        }
    }
    return out;
}

bool RegistryStore::Flush()
{
    if (m_path.empty())
        return true;
    // Text and write under one lock: a change made in between would otherwise
    // be marked as written without being in the file.
    std::lock_guard lock(m_mutex);
    if (!m_dirty)
        return true;
    if (m_keepFile)
        return false;
    // A failed write leaves m_dirty set, so the next Flush tries again.
    if (!AtomicWriteFile(m_path, TextLocked(), 0600))
        return false;
    m_dirty = false;
    return true;
}

// Needs the lock held. The pointer stays good while other keys come and go, since map nodes do not
// move, but not after this key is erased or m_keys is replaced.
RegistryStore::Key* RegistryStore::Find(const std::string& key)
{
    auto it = m_keys.find(Lower(Normalize(key)));
    return it == m_keys.end() ? nullptr : &it->second;
}

const RegistryStore::Key* RegistryStore::Find(const std::string& key) const
{
    auto it = m_keys.find(Lower(Normalize(key)));
    return it == m_keys.end() ? nullptr : &it->second;
}

// Returns the key, creating it and its parents as needed: A\B\C also makes A and A\B. Needs the
// lock held and a key that is not empty after Normalize, which callers check first.
RegistryStore::Key& RegistryStore::Make(const std::string& key)
{
    std::string norm = Normalize(key);
    // Parents exist whenever a child does, as in the system registry.
    for (size_t p = norm.find('\\'); p != std::string::npos; p = norm.find('\\', p + 1)) {
        std::string parent = norm.substr(0, p);
        auto& k = m_keys[Lower(parent)];
        if (k.name.empty())
            k.name = parent;
    }
    auto& k = m_keys[Lower(norm)];
    // An empty name marks an entry that operator[] has just inserted, so an existing key keeps its
    // first spelling. Setting m_dirty here covers new parents too: a parent can be missing only
    // when the key itself is.
    if (k.name.empty()) {
        k.name = norm;
        m_dirty = true;
    }
    return k;
}

bool RegistryStore::KeyExists(const std::string& key) const
{
    std::lock_guard lock(m_mutex);
    return Find(key) != nullptr;
}

bool RegistryStore::CreateKey(const std::string& key)
{
    if (Normalize(key).empty())
        return false;
    std::lock_guard lock(m_mutex);
    Make(key);
    return true;
}

bool RegistryStore::DeleteKey(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    std::string lk = Lower(Normalize(key));
    auto it = m_keys.find(lk);
    if (it == m_keys.end())
        return false;
    // The backslash limits the match to real subkeys: deleting a\b takes a\b\c but spares a\bc.
    std::string prefix = lk + "\\";
    // The whole map is scanned because a subtree need not be contiguous: "a\b c" sorts between a\b
    // and a\b\c.
    for (auto i = m_keys.begin(); i != m_keys.end();) {
        if (i->first == lk || i->first.rfind(prefix, 0) == 0)
            i = m_keys.erase(i);
        else
            ++i;
    }
    m_dirty = true;
    return true;
}

std::vector<std::string> RegistryStore::SubKeys(const std::string& key) const
{
    std::lock_guard lock(m_mutex);
    std::string prefix = Lower(Normalize(key)) + "\\";
    std::vector<std::string> out;
    for (auto& [lk, k] : m_keys) {
        if (lk.rfind(prefix, 0) != 0)
            continue;
        // Lower keeps the length, so the prefix size also fits the name as first written. For key
        // A, A\B gives B, while A\B\C leaves B\C and is passed over as a deeper level.
        std::string rest = k.name.substr(prefix.size());
        if (rest.find('\\') == std::string::npos)
            out.push_back(rest);
    }
    return out;
}

// The default value is listed as an empty string. A missing key gives an empty list, just like a
// key without values.
std::vector<std::string> RegistryStore::ValueNames(const std::string& key) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    if (const Key* k = Find(key))
        for (auto& [ln, v] : k->values)
            out.push_back(v.name);
    return out;
}

// Either output pointer may be null, and neither is written when the result is false. Data is the
// raw bytes, so a Dword arrives as four bytes, low byte first.
bool RegistryStore::QueryValue(const std::string& key, const std::string& name, RegType* type, std::string* data) const
{
    std::lock_guard lock(m_mutex);
    const Key* k = Find(key);
    if (!k)
        return false;
    auto it = k->values.find(Lower(name));
    if (it == k->values.end())
        return false;
    if (type)
        *type = it->second.type;
    if (data)
        *data = it->second.data;
    return true;
}

bool RegistryStore::SetValue(const std::string& key, const std::string& name, RegType type, std::string_view data)
{
    if (Normalize(key).empty())
        return false;
    std::lock_guard lock(m_mutex);
    Key& k = Make(key);
    Value& v = k.values[Lower(name)];
    if (v.name.empty())
        v.name = name;
    // Storing what is already there leaves the store clean and the change list untouched. A value
    // changed twice is listed twice.
    if (v.type != type || v.data != data) {
        v.type = type;
        v.data.assign(data);
        m_dirty = true;
        m_changedSinceLoad.push_back(k.name + "\\" + v.name);
    }
    return true;
}

bool RegistryStore::Damaged() const
{
    std::lock_guard lock(m_mutex);
    return m_damaged;
}

std::vector<std::string> RegistryStore::ChangedSinceLoad() const
{
    std::lock_guard lock(m_mutex);
    return m_changedSinceLoad;
}

// False when the key or the value is absent, in which case nothing is marked for writing.
// Deletions do not enter ChangedSinceLoad.
bool RegistryStore::DeleteValue(const std::string& key, const std::string& name)
{
    std::lock_guard lock(m_mutex);
    Key* k = Find(key);
    if (!k || !k->values.erase(Lower(name)))
        return false;
    m_dirty = true;
    return true;
}

} // namespace vs
