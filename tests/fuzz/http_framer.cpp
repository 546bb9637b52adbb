// Client and server bytes reach the framer in whatever pieces the network
// makes: any input must frame without a crash, and the same way whole, split
// in two, and one byte at a time. The first byte picks the side and the split.
// A head's index stays inside the head, and an unedited parsed head writes
// back the bytes it came in.
#include "http/HttpFramer.h"
#include "http/HttpHead.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vs::http::HttpFramer;
using vs::http::Piece;

void CheckIndex(const Piece& p, vs::http::Side side)
{
    const vs::http::HeadIndex& x = p.index;
    const size_t n = p.head.size();
    if (x.lineNext > n || x.lineEnd > x.lineNext || x.end != n)
        std::abort();
    size_t at = x.lineNext;
    for (const vs::http::HeadField& f : x.fields) {
        if (f.line < at || f.nameLen == 0 || f.value < f.line + f.nameLen + 1 || f.value + f.valueLen > f.next
            || f.next > n || p.head[f.line + f.nameLen] != ':')
            std::abort();
        at = f.next;
    }
    if (side == vs::http::Side::Request) {
        vs::http::RequestHead head(p.head, x);
        if (!head.Valid() || head.Serialise() != p.head)
            std::abort();
        // An edit writes what the block helpers write.
        std::string block = p.head;
        vs::httphead::ReplaceHeader(block, "Host:", "Host: h\r\n");
        head.Replace("Host", "h");
        if (head.Serialise() != block)
            std::abort();
    }
}

struct Outcome {
    std::vector<std::string> done; // complete messages
    std::string text; // the one under way
    int status = 0;
    bool eof = false;
    bool operator==(const Outcome&) const = default;
};

Outcome Frame(vs::http::Side side, bool upgrade, std::string_view in, size_t step, size_t cut)
{
    HttpFramer f(side);
    if (upgrade)
        f.ExpectResponse(vs::http::Method::Upgrade);
    f.ExpectResponse(vs::http::Method::Head);
    f.ExpectResponse(vs::http::Method::Other);
    Outcome o;
    std::vector<Piece> pieces;
    auto take = [&](std::string_view part) {
        for (const Piece& p : pieces) {
            if (p.kind == Piece::Kind::Head) {
                // A head's range is its part of these bytes, never more.
                if (p.length == 0 || p.offset + p.length > part.size()
                    || !p.head.ends_with(part.substr(p.offset, p.length)))
                    std::abort();
                CheckIndex(p, side);
                o.text += "H" + p.head;
            }
            else if (p.kind == Piece::Kind::Body) {
                if (p.length == 0 || p.offset + p.length > part.size())
                    std::abort();
                o.text += part.substr(p.offset, p.length);
            } else if (p.kind == Piece::Kind::Raw) {
                // Only after a request that switches, and never a head again.
                if (p.length == 0 || p.offset + p.length > part.size() || !f.Switching())
                    std::abort();
                o.text += part.substr(p.offset, p.length);
            } else
                o.text += "E";
        }
        pieces.clear();
    };
    size_t pos = 0;
    while (pos < in.size()) {
        size_t n = step ? step : (pos == 0 && cut ? cut : in.size() - pos);
        n = std::min(n, in.size() - pos);
        f.Feed(in.substr(pos, n), pieces);
        take(in.substr(pos, n));
        pos += n;
    }
    o.eof = f.FeedEof(pieces);
    take({});
    o.status = f.Status();
    if (o.status)
        o.text.clear(); // body bytes before an error depend on the pieces
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    auto side = data[0] & 1 ? vs::http::Side::Response : vs::http::Side::Request;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t cut = in.empty() ? 0 : (data[0] >> 1) % in.size();
    const bool upgrade = (data[0] & 2) != 0;
    Outcome whole = Frame(side, upgrade, in, 0, 0);
    if (!(Frame(side, upgrade, in, 0, cut) == whole) || !(Frame(side, upgrade, in, 1, 0) == whole))
        std::abort();
    return 0;
}
