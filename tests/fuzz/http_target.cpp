// An absolute URI from any client: a found target always has a port in
// range, and the rewritten request line starts its target with "/" and
// carries no fragment. A head the framer takes gives the same target and
// the same bytes through its parsed form.
#include "proxy/HttpRequest.h"

#include "http/HttpFramer.h"
#include "http/RequestHead.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string in(reinterpret_cast<const char*>(data), size);
    for (bool keep : {false, true}) {
        std::string block = in;
        std::string host;
        int port = 8080;
        vs::HttpTarget r = vs::ExtractHttpTarget(block, host, port, 80, keep);
        if (r != vs::HttpTarget::Found) {
            if (block != in)
                std::abort(); // only a found target rewrites the block
            continue;
        }
        if (port < 1 || port > 65535)
            std::abort();
        const size_t method = block[3] == ' ' ? 4 : 5;
        if (block.size() <= method || block[method] != '/')
            std::abort();
        const size_t end = block.find_first_of(" \r\n", method);
        const size_t hash = block.find('#', method);
        if (hash != std::string::npos && (end == std::string::npos || hash < end))
            std::abort();
    }
    vs::http::HttpFramer framer(vs::http::Side::Request);
    std::vector<vs::http::Piece> pieces;
    framer.Feed(in, pieces);
    if (!pieces.empty() && pieces[0].kind == vs::http::Piece::Kind::Head) {
        std::string block = pieces[0].head;
        vs::http::RequestHead head(std::move(pieces[0].head), std::move(pieces[0].index));
        // The block form looks for "://" past the request line too; the head
        // reads the target alone. They agree where that search stays in it.
        const size_t target = head.Index().target;
        const size_t scheme = block.find("://", target);
        const bool leaves = scheme != std::string::npos && scheme - target < 15
            && scheme + 3 > target + head.Index().targetLen;
        std::string host1, host2;
        int port1 = 8080, port2 = 8080;
        vs::HttpTarget r1 = vs::ExtractHttpTarget(block, host1, port1, 80, false);
        vs::HttpTarget r2 = vs::ExtractHttpTarget(head, host2, port2, 80, false);
        if (!leaves && (r1 != r2 || host1 != host2 || port1 != port2 || head.Serialise() != block))
            std::abort();
    }
    if (std::optional<int> p = vs::ParsePort(in); p && (*p < 1 || *p > 65535))
        std::abort();
    return 0;
}
