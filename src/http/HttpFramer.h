#pragma once
// A byte-fed HTTP/1.x message framer: it finds where each message's head ends
// and how long its body runs, and nothing else. Pure: no sockets, no clock;
// fed any split of the same bytes it yields the same messages.
//
// Feed hands back pieces in wire order:
//   Head  the complete head (start line, header lines, empty line), copied
//   Body  raw body bytes as a range of the bytes just fed (chunk-size lines,
//         extensions and trailers included), to pass on unexamined
//   End   the message is complete
//   Raw   request side: the bytes after a request that asks to switch
//         protocols (AsksUpgrade) or a CONNECT, unframed: they are HTTP again
//         only if the server declines (Resume)
// Empty lines before a request line are skipped, as RFC 9112 allows.
//
// Request side: the body length comes from Transfer-Encoding: chunked, else
// Content-Length, else there is none. Response side: 1xx (but 101), 204, 304
// and answers to HEAD have no body; 101 (only to a request that asked to
// upgrade: to any other it is malformed) and a 2xx answer to CONNECT turn the
// rest of the connection into a body read until close; without a length the
// body runs until close.
//
// Errors end the framing for good: Status() is 400 for malformed framing, 431
// for a request head beyond the limits (RFC 9112 asks a proxy to answer and
// close); the response side reports 502.
#include "http/RequestHead.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vs::http {

enum class Side { Request, Response };

struct Limits {
    size_t maxHead = 64 * 1024;
    int maxHeaderLines = 200;
    size_t maxChunkLine = 4096; // a chunk-size line with its extensions
};

struct Piece {
    enum class Kind { Head, Body, End, Raw };
    Kind kind;
    std::string head; // Head only
    // The piece's range of the bytes given to Feed: for a Head only its last
    // part when it began in an earlier Feed (length < head.size()).
    size_t offset = 0;
    size_t length = 0;
    // Head only: where its start line's parts and its header fields are in head.
    HeadIndex index = {};
};

// What a request says about its response's body. Upgrade: it asked to
// switch protocols, so a 101 may answer it.
enum class Method { Other, Head, Connect, Upgrade };

class HttpFramer {
public:
    explicit HttpFramer(Side side, Limits limits = {});

    // Consumes all of data (none once failed); appends the pieces to out.
    void Feed(std::string_view data, std::vector<Piece>& out);
    // The peer closed its sending side: ends a body read until close.
    // Returns whether the stream ended between messages or at the end of
    // such a body (false: a message was cut short).
    bool FeedEof(std::vector<Piece>& out);

    // Response side: the method of each request sent on this connection, in
    // order; a response with no request to match is framed as for GET.
    void ExpectResponse(Method m) { m_expect.push_back(m); }

    // Bytes of body that are known to come next without any framing inside
    // (the rest of a Content-Length body or of a chunk's data).
    uint64_t PlainBodyLeft() const
    {
        return m_state == State::Fixed || m_state == State::ChunkData ? m_left : 0;
    }
    // Those bytes went past unseen: as if fed (an End may follow).
    void SkipBody(uint64_t n, std::vector<Piece>& out);

    bool Failed() const { return m_status != 0; }
    int Status() const { return m_status; }
    const char* Error() const { return m_error; }
    // Between messages: no head or body under way.
    bool Idle() const { return m_state == State::Start && m_head.empty(); }
    // A head has begun and is not complete yet.
    bool InHead() const { return m_state == State::Head; }
    // Request side: a request that asks to switch protocols (or a CONNECT)
    // is complete, and what follows comes as Raw pieces.
    bool Switching() const { return m_state == State::Switching; }
    // The server declined the switch and nothing came after the request:
    // framing goes on.
    void Resume()
    {
        if (m_state == State::Switching)
            m_state = State::Start;
    }

private:
    enum class State {
        Start, // before a head (skipping empty lines on the request side)
        Head, // collecting a head
        Fixed, // Content-Length body
        ChunkSize, // chunk-size digits
        ChunkExt, // extension up to the line end
        ChunkSizeLf, // after CR of the size line
        ChunkData,
        ChunkDataCr, // CR after chunk data
        ChunkDataLf,
        Trailer, // trailer lines up to the empty line
        UntilClose,
        Switching, // request side: after a request asking to upgrade
        Failed,
    };

    void Fail(int status, const char* why);
    // A complete head in m_head: emits it and picks the body's framing.
    void StartMessage(std::vector<Piece>& out, size_t offset, size_t length);
    void EndMessage(std::vector<Piece>& out);

    Side m_side;
    Limits m_limits;
    State m_state = State::Start;
    std::string m_head;
    // Room in m_head for the head's part in data (its first bytes onward).
    void ReserveHead(std::string_view data);
    size_t m_scan = 0; // m_head up to here holds no end of head
    int m_lines = 0;
    uint64_t m_left = 0; // bytes of the fixed body or chunk still to come
    size_t m_lineLen = 0; // of the chunk-size or trailer line so far
    bool m_sizeDigits = false;
    size_t m_trailerBytes = 0;
    bool m_trailerLineEmpty = true;
    bool m_upgrade = false; // request side: the message under way asks to upgrade
    // Few at a time; a vector costs nothing while empty (idle connections).
    std::vector<Method> m_expect;
    int m_status = 0;
    const char* m_error = "";
};

// The parts of a request line "METHOD target HTTP/1.x".
struct RequestLine {
    std::string_view method;
    std::string_view target;
    std::string_view version;
    size_t length = 0; // of the line without its line end
};
// False when the line is not a request line: three parts split by single
// blanks, a token method, a version "HTTP/d.d".
bool ParseRequestLine(std::string_view head, RequestLine& out);
// A request head that asks to switch protocols: HTTP/1.1 or later, an
// Upgrade header naming a protocol, "upgrade" among its Connection options
// (RFC 9110 7.8). Never CONNECT or HEAD.
bool AsksUpgrade(std::string_view head);
// The three-digit status of a status line "HTTP/d.d NNN ...", or -1.
int ParseStatusLine(std::string_view head);

} // namespace vs::http
