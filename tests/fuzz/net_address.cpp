// Address and range texts come from clients, files and the admin command:
// whatever parses must format to canonical text that parses back to the
// same value.
#include "platform/net/NetAddress.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// Canonical IPv6 text, checked on the text alone: lower-case fields without
// leading zeros, at most one "::" standing for the longest zero run (two
// fields at least, the leftmost of equal runs), no other run of two zeros.
void CheckCanonicalV6(const std::string& t)
{
    size_t gap = t.find("::");
    Check(gap == std::string::npos || t.find("::", gap + 1) == std::string::npos);
    std::vector<std::string> fields;
    int gapAt = -1;
    std::string cur;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i == gap) {
            if (!cur.empty())
                fields.push_back(cur);
            cur.clear();
            gapAt = int(fields.size());
            ++i;
            continue;
        }
        if (t[i] == ':') {
            Check(!cur.empty());
            fields.push_back(cur);
            cur.clear();
            continue;
        }
        Check((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'f'));
        cur += t[i];
    }
    if (!cur.empty())
        fields.push_back(cur);
    for (const std::string& f : fields)
        Check(!f.empty() && f.size() <= 4 && (f.size() == 1 || f[0] != '0'));
    int gapLen = 8 - int(fields.size());
    Check(gapAt < 0 ? gapLen == 0 : gapLen >= 2);
    for (size_t i = 0; i < fields.size();) {
        if (fields[i] != "0") {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < fields.size() && fields[j] == "0")
            ++j;
        int run = int(j - i);
        Check(run < 2 || gapAt >= 0);
        if (gapAt >= 0)
            Check(int(i) < gapAt ? run < gapLen : run <= gapLen);
        i = j;
    }
}

void CheckAddress(const vs::NetAddress& a)
{
    std::string text = a.ToString();
    auto again = vs::NetAddress::Parse(text);
    Check(again && *again == a);
    Check(again->ToString() == text);
    if (a.IsV4())
        Check(text.find(':') == std::string::npos && vs::NetAddress::FromV4(a.V4()) == a);
    else
        CheckCanonicalV6(text);
    sockaddr_storage ss;
    socklen_t len = a.ToSockaddr(4321, ss);
    auto ep = vs::NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    Check(ep && ep->address == a && ep->port == 4321);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto a = vs::NetAddress::Parse(in))
        CheckAddress(*a);
    if (auto r = vs::ParseRange(in)) {
        // An IPv6 prefix may reach into the v4-mapped block; "a-b" may not mix.
        Check(r->first <= r->last);
        Check(r->first.IsV4() == r->last.IsV4() || in.find('/') != std::string_view::npos);
        Check(r->Contains(r->first) && r->Contains(r->last));
        Check(vs::ParseRange(vs::FormatRange(*r)) == r);
    }
    // The input's bytes as an address: every value formats canonically.
    if (size >= 16) {
        vs::NetAddress::Bytes b;
        for (size_t i = 0; i < 16; ++i)
            b[i] = data[i];
        CheckAddress(vs::NetAddress(b));
        // Zero out fields by the next byte's bits, so zero runs are common.
        if (size > 16) {
            for (int f = 0; f < 8; ++f)
                if (data[16] >> f & 1)
                    b[size_t(2 * f)] = b[size_t(2 * f + 1)] = 0;
            CheckAddress(vs::NetAddress(b));
        }
    }
    return 0;
}
