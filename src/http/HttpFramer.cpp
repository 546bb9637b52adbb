/*
 * Splits a byte stream of HTTP messages, fed in blocks of any size, into head, body, raw and end
 * pieces without decoding the body. Feed is a state machine that resumes where the last block
 * stopped: it gathers a head, StartMessage checks it and picks the state that finds the body's
 * end, and EndMessage makes ready for the next message. On the response side that choice also
 * depends on m_expect, whose front entry must belong to the request being answered. The first
 * error goes through Fail, after which Feed ignores its input.
 */
#include "http/HttpFramer.h"

#include "http/HttpHead.h"
#include "platform/Hex.h"

#include <algorithm>
#include <cstring>

namespace vs::http {

namespace {

// Leaves room for one more digit in 64 bits: a value up to 2^60 times 10 plus 9, or a chunk size
// up to 2^56 times 16 plus 15, cannot wrap before it is compared.
constexpr uint64_t kMaxLength = uint64_t(1) << 60;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The first line of a head, without its line end.
std::string_view FirstLine(std::string_view head)
{
    // Without a line feed find gives npos, and substr then takes the whole head as the line.
    size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// What the header lines say about the body.
struct Framing {
    // Kept apart from length because "Content-Length: 0" ends a response at once, while a response
    // without the field runs until the connection closes.
    bool hasLength = false;
    uint64_t length = 0;
    bool hasCoding = false;
    bool chunked = false; // chunked is the final coding
    const char* error = nullptr;
};

// Content-Length may repeat, also as a list, only with one value.
bool AddLength(Framing& f, std::string_view value)
{
    // Called once per field, with f carrying the value over from earlier fields. "5, 5" gives 5,
    // "5, 6" is refused, and so is an empty element as in "5,", since the loop still looks at what
    // follows the last comma.
    size_t pos = 0;
    for (;;) {
        size_t comma = value.find(',', pos);
        std::string_view item = Trim(value.substr(pos, comma == std::string_view::npos ? value.npos : comma - pos));
        if (item.empty())
            return false;
        uint64_t v = 0;
        for (char c : item) {
            if (!IsDigit(c))
                return false;
            v = v * 10 + uint64_t(c - '0');
            // Tested after each digit, so a long run of digits stops here before v can overflow.
            if (v > kMaxLength)
                return false;
        }
        if (f.hasLength && v != f.length)
            return false;
        f.hasLength = true;
        f.length = v;
        if (comma == std::string_view::npos)
            return true;
        pos = comma + 1;
    }
}

void AddCoding(Framing& f, std::string_view value)
{
    // Set even when the value names no coding, so an empty Transfer-Encoding still counts as
    // present and a request carrying it is refused in StartMessage.
    f.hasCoding = true;
    // Only the last coding counts; an empty list element is skipped.
    size_t pos = 0;
    for (;;) {
        size_t comma = value.find(',', pos);
        std::string_view item = Trim(value.substr(pos, comma == std::string_view::npos ? value.npos : comma - pos));
        size_t semi = item.find(';');
        if (semi != std::string_view::npos)
            item = Trim(item.substr(0, semi));
        // Each element overwrites the last verdict, also across repeated fields: "gzip, chunked"
        // ends as true, "chunked, gzip" as false. Parameters after a semicolon were cut off before
        // comparing.
        if (!item.empty())
            f.chunked = EqualNoCase(item, "chunked");
        if (comma == std::string_view::npos)
            return;
        pos = comma + 1;
    }
}

// What the header fields say about the body. strict: the request side,
// where a malformed line is refused; a response's odd lines are left alone.
Framing ReadFraming(std::string_view head, const HeadIndex& index, bool strict)
{
    Framing f;
    const bool refuse = strict && index.malformed;
    for (const HeadField& field : index.fields) {
        if (refuse && field.line > index.malformedAt)
            break; // the malformed line comes first
        std::string_view name = head.substr(field.line, field.nameLen);
        std::string_view value = head.substr(field.value, field.valueLen);
        if (EqualNoCase(name, "Content-Length")) {
            if (!AddLength(f, value)) {
                f.error = "bad or differing Content-Length";
                return f;
            }
        } else if (EqualNoCase(name, "Transfer-Encoding")) {
            AddCoding(f, value);
        }
    }
    if (refuse)
        f.error = index.malformed;
    return f;
}

} // namespace

// Takes exactly "method target HTTP/d.d" with single spaces and writes out only once every part
// has passed. For "GET / HTTP/1.1" the spaces are at 3 and 5 and length becomes 14, line end not
// counted.
bool ParseRequestLine(std::string_view head, RequestLine& out)
{
    std::string_view line = FirstLine(head);
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0)
        return false;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1)
        return false;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    for (char c : method)
        if (!IsTchar(static_cast<unsigned char>(c)))
            return false;
    for (char c : target)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    // The fixed size of 8 also refuses a third space or trailing blanks, because everything after
    // the second space lands in version.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !IsDigit(version[5]) || version[6] != '.'
        || !IsDigit(version[7]))
        return false;
    out.method = method;
    out.target = target;
    out.version = version;
    out.length = line.size();
    return true;
}

bool AsksUpgrade(std::string_view head)
{
    RequestHead parsed;
    parsed.Parse(std::string(head));
    return parsed.AsksUpgrade();
}

// Returns the three-digit status, or -1 for a malformed line or a value below 100. "HTTP/1.1 200"
// passes with its 12 characters, as the reason may be missing, but "HTTP/1.1 2000" fails on the
// character after the digits.
int ParseStatusLine(std::string_view head)
{
    std::string_view line = FirstLine(head);
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !IsDigit(line[5]) || line[6] != '.' || !IsDigit(line[7])
        || line[8] != ' ' || !IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11]))
        return -1;
    if (line.size() > 12 && line[12] != ' ')
        return -1;
    int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    return status >= 100 ? status : -1;
}

HttpFramer::HttpFramer(Side side, Limits limits) : m_side(side), m_limits(limits) {}

// On the response side any failure turns into 502, whatever status the caller passes, since the
// fault then lies with the server's answer.
void HttpFramer::Fail(int status, const char* why)
{
    m_state = State::Failed;
    m_status = m_side == Side::Request ? status : 502;
    m_error = why;
    m_head.clear();
}

// Closes the current message. m_upgrade, set by StartMessage for a request, takes effect only
// here, so a body sent with an upgrade request is still framed before the bytes after it become
// raw.
void HttpFramer::EndMessage(std::vector<Piece>& out)
{
    out.push_back(Piece{Piece::Kind::End, {}, 0, 0, {}});
    m_state = m_upgrade ? State::Switching : State::Start;
    m_upgrade = false;
}

void HttpFramer::ReserveHead(std::string_view data)
{
    // The head is gathered line by line; sized once for what this block
    // holds of it, it is not grown (and copied) at every line.
    size_t want = data.size();
    // Looks for the blank line that ends the head, as LF LF or LF CR LF. If this block holds none,
    // its whole size is the estimate; either way maxHead caps the reservation.
    for (size_t pos = 0; pos < data.size();) {
        const void* nl = std::memchr(data.data() + pos, '\n', data.size() - pos);
        if (!nl)
            break;
        const size_t at = size_t(static_cast<const char*>(nl) - data.data());
        if (at + 1 < data.size() && data[at + 1] == '\n') {
            want = at + 2;
            break;
        }
        if (at + 2 < data.size() && data[at + 1] == '\r' && data[at + 2] == '\n') {
            want = at + 3;
            break;
        }
        pos = at + 1;
    }
    m_head.reserve(std::min(want, m_limits.maxHead));
}

// Runs once the blank line is in m_head. The checks come first, so a refused head yields no piece;
// then the Head piece goes out and the body rule is chosen. offset and length cover only the part
// of the head lying in the current block, while the piece itself carries all of it.
void HttpFramer::StartMessage(std::vector<Piece>& out, size_t offset, size_t length)
{
    const bool request = m_side == Side::Request;
    int status = 0;
    Method method = Method::Other;
    HeadIndex index;
    IndexHead(m_head, request, index);
    if (request) {
        if (!index.IsRequest()) {
            Fail(400, "malformed request line");
            return;
        }
    } else {
        status = ParseStatusLine(m_head);
        if (status < 0) {
            Fail(502, "malformed status line");
            return;
        }
    }
    Framing f = ReadFraming(m_head, index, request);
    if (f.error) {
        Fail(400, f.error);
        return;
    }
    // A request must leave one way to find its end. With both fields present two readers could
    // disagree on where the next request starts, and a coding without final chunked gives no end
    // at all, as a request cannot end by closing.
    if (request && f.hasCoding && (!f.chunked || f.hasLength)) {
        Fail(400, f.chunked ? "Content-Length with Transfer-Encoding" : "request coding other than chunked");
        return;
    }
    // Switching protocols nobody asked for: no telling what the bytes after it are.
    if (status == 101 && (m_expect.empty() || m_expect.front() != Method::Upgrade)) {
        Fail(502, "101 to a request that did not ask to upgrade");
        return;
    }
    if (request) {
        // The bytes and their index are moved into parsed for the host and upgrade checks, then
        // taken back for the Head piece. Nothing may read m_head in between.
        RequestHead parsed(std::move(m_head), std::move(index));
        if (!HostsWellFormed(parsed)) {
            Fail(400, "malformed host");
            return;
        }
        // What follows a CONNECT is the tunnel's, as after an upgrade request.
        m_upgrade = parsed.AsksUpgrade() || parsed.MethodIs("CONNECT");
        m_head = parsed.ReleaseBytes();
        index = parsed.ReleaseIndex();
    }
    out.push_back(Piece{Piece::Kind::Head, std::move(m_head), offset, length, std::move(index)});
    // A moved-from string has no promised content. Feed relies on m_head being empty and m_scan
    // being 0 when the next head begins.
    m_head.clear();
    m_scan = 0;
    m_lines = 0;

    if (!request) {
        // Returns before m_expect is touched: with a 100 followed by a 200, both are answers to
        // the same request, and only the 200 uses up its entry.
        if (status < 200 && status != 101) {
            EndMessage(out); // an interim answer: the real one follows
            return;
        }
        if (!m_expect.empty()) {
            method = m_expect.front();
            m_expect.erase(m_expect.begin());
        }
        if (status == 101 || (method == Method::Connect && status / 100 == 2)) {
            m_state = State::UntilClose;
            return;
        }
        // These answers have no body whatever their fields say. A reply to HEAD may carry
        // "Content-Length: 500", and waiting for those bytes would swallow the next response.
        if (method == Method::Head || status == 204 || status == 304) {
            EndMessage(out);
            return;
        }
    }
    // Tested before the length, so in a response that has both, chunked decides and Content-Length
    // is ignored.
    if (f.hasCoding && f.chunked) {
        m_state = State::ChunkSize;
        m_left = 0;
        m_lineLen = 0;
        m_sizeDigits = false;
        return;
    }
    if (!request && f.hasCoding) {
        m_state = State::UntilClose; // a coding without chunked ends with the connection
        return;
    }
    if (f.hasLength && f.length > 0) {
        m_state = State::Fixed;
        m_left = f.length;
        return;
    }
    if (!request && !f.hasLength) {
        m_state = State::UntilClose;
        return;
    }
    // Reached with a length of 0, or by a request with neither field, which has no body.
    EndMessage(out);
}

void HttpFramer::Feed(std::string_view data, std::vector<Piece>& out)
{
    const char* p = data.data();
    const size_t n = data.size();
    size_t pos = 0;
    size_t headStart = 0; // where this Feed's part of the head begins
    // npos means that no body run is open. A run spans states, so body bytes that follow each
    // other in one block become a single piece, chunk framing included: "5", CRLF, "hello", CRLF,
    // "0", CRLF, CRLF gives one Body piece of 15 bytes.
    size_t bodyStart = std::string_view::npos;
    auto flushBody = [&] {
        if (bodyStart != std::string_view::npos && pos > bodyStart)
            out.push_back(Piece{Piece::Kind::Body, {}, bodyStart, pos - bodyStart, {}});
        bodyStart = std::string_view::npos;
    };
    auto bodyMark = [&] {
        if (bodyStart == std::string_view::npos)
            bodyStart = pos;
    };
    while (pos < n) {
        switch (m_state) {
        case State::Failed:
            return;
        case State::Start:
            // Stray line ends between messages are dropped and belong to no piece.
            if (p[pos] == '\r' || p[pos] == '\n') {
                ++pos;
                break;
            }
            m_state = State::Head;
            headStart = pos;
            [[fallthrough]];
        case State::Head: {
            if (m_head.empty())
                ReserveHead(std::string_view(p + pos, n - pos));
            const void* nl = std::memchr(p + pos, '\n', n - pos);
            size_t take = nl ? size_t(static_cast<const char*>(nl) - (p + pos)) + 1 : n - pos;
            // Checked before appending, so m_head never grows past maxHead even when a large block
            // arrives without a line end.
            if (m_head.size() + take > m_limits.maxHead) {
                Fail(431, "head too large");
                return;
            }
            m_head.append(p + pos, take);
            pos += take;
            if (!nl)
                break;
            // m_scan marks the start of the current line and stays put while a line is incomplete,
            // so a CRLF split over two blocks is still seen as the blank line.
            size_t lineLen = m_head.size() - m_scan;
            if (lineLen == 1 || (lineLen == 2 && m_head[m_scan] == '\r')) {
                StartMessage(out, headStart, pos - headStart);
                if (m_state == State::Failed)
                    return;
                break;
            }
            // The extra one is for the request or status line; the blank line is not counted.
            if (++m_lines > m_limits.maxHeaderLines + 1) {
                Fail(431, "too many header lines");
                return;
            }
            m_scan = m_head.size();
            break;
        }
        case State::Fixed: {
            bodyMark();
            size_t take = size_t(std::min<uint64_t>(m_left, n - pos));
            pos += take;
            m_left -= take;
            if (m_left == 0) {
                flushBody();
                EndMessage(out);
            }
            break;
        }
        case State::UntilClose:
            // No byte can end this state; only FeedEof does.
            bodyMark();
            pos = n;
            break;
        case State::Switching:
            out.push_back(Piece{Piece::Kind::Raw, {}, pos, n - pos, {}});
            pos = n;
            break;
        case State::ChunkSize: {
            bodyMark();
            char c = p[pos++];
            // Counts the whole size line, extension included, so leading zeros cannot stretch it
            // without end. This return, like the other failures in the body states, skips
            // flushBody: the run marked in this block is not handed out.
            if (++m_lineLen > m_limits.maxChunkLine) {
                Fail(400, "chunk-size line too long");
                return;
            }
            int v = HexDigit(c);
            if (v >= 0) {
                // Checked before the shift: at most 2^56 may be multiplied by 16. "1A" goes from 0
                // to 1 to 26.
                if (m_left > (kMaxLength >> 4)) {
                    Fail(400, "chunk size too large");
                    return;
                }
                m_left = m_left * 16 + uint64_t(v);
                m_sizeDigits = true;
                break;
            }
            // At least one digit is needed, so an empty line or a bare ";" is not read as size 0,
            // which would end the body.
            if (!m_sizeDigits) {
                Fail(400, "bad chunk size");
                return;
            }
            if (c == ';' || c == ' ' || c == '\t')
                m_state = State::ChunkExt;
            else if (c == '\r')
                m_state = State::ChunkSizeLf;
            else if (c == '\n')
                m_state = m_left ? State::ChunkData : State::Trailer;
            else {
                Fail(400, "bad chunk size");
                return;
            }
            // A size of 0 was the last chunk. The trailer starts as an empty line, so a line end
            // right after it finishes the message.
            if (m_state == State::Trailer) {
                m_trailerBytes = 0;
                m_trailerLineEmpty = true;
            }
            break;
        }
        case State::ChunkExt: {
            bodyMark();
            // Jump to the line end: an extension is passed on unread.
            size_t end = pos;
            while (end < n && p[end] != '\r' && p[end] != '\n')
                ++end;
            m_lineLen += end - pos;
            pos = end;
            if (m_lineLen > m_limits.maxChunkLine) {
                Fail(400, "chunk-size line too long");
                return;
            }
            if (pos == n)
                break;
            m_state = p[pos] == '\r' ? State::ChunkSizeLf : (m_left ? State::ChunkData : State::Trailer);
            ++pos;
            if (m_state == State::Trailer) {
                m_trailerBytes = 0;
                m_trailerLineEmpty = true;
            }
            break;
        }
        case State::ChunkSizeLf:
            bodyMark();
            if (p[pos++] != '\n') {
                Fail(400, "bad chunk size line end");
                return;
            }
            m_state = m_left ? State::ChunkData : State::Trailer;
            m_trailerBytes = 0;
            m_trailerLineEmpty = true;
            break;
        case State::ChunkData: {
            bodyMark();
            size_t take = size_t(std::min<uint64_t>(m_left, n - pos));
            pos += take;
            m_left -= take;
            // m_left is now 0 and stays so through the line end, which is why the next size line
            // can add up its digits without resetting it.
            if (m_left == 0)
                m_state = State::ChunkDataCr;
            break;
        }
        case State::ChunkDataCr:
        case State::ChunkDataLf: {
            bodyMark();
            char c = p[pos++];
            // Takes CRLF or a bare LF. A second CR fails, because the state is already
            // ChunkDataLf.
            if (c == '\r' && m_state == State::ChunkDataCr) {
                m_state = State::ChunkDataLf;
                break;
            }
            if (c != '\n') {
                Fail(400, "chunk data not followed by its line end");
                return;
            }
            m_state = State::ChunkSize;
            m_lineLen = 0;
            m_sizeDigits = false;
            break;
        }
        case State::Trailer: {
            bodyMark();
            char c = p[pos++];
            // Trailer lines are passed on as body bytes without being parsed, so the head's size
            // limit is applied to them here.
            if (++m_trailerBytes > m_limits.maxHead) {
                Fail(431, "trailer too large");
                return;
            }
            // CR does not make a line non-empty, so "X: 1", CRLF, CRLF ends at the second LF. The
            // flush comes before EndMessage to keep the Body piece ahead of End.
            if (c == '\n') {
                if (m_trailerLineEmpty) {
                    flushBody();
                    EndMessage(out);
                    break;
                }
                m_trailerLineEmpty = true;
            } else if (c != '\r') {
                m_trailerLineEmpty = false;
            }
            break;
        }
        }
    }
    // The offsets refer to this block only, so an open run must be handed out before returning;
    // the next Feed marks a new one.
    flushBody();
}

// Counts up to n body bytes as passed without seeing them and adds no Body piece. When the count
// reaches 0, the state moves on as Feed would: a fixed body ends, a chunk next expects its line
// end.
void HttpFramer::SkipBody(uint64_t n, std::vector<Piece>& out)
{
    n = std::min(n, PlainBodyLeft());
    m_left -= n;
    if (m_left > 0)
        return;
    if (m_state == State::Fixed)
        EndMessage(out);
    else if (m_state == State::ChunkData)
        m_state = State::ChunkDataCr;
}

// Tells whether the stream may end here. Closing is the proper end of an UntilClose body and is
// fine between messages; within a head, a counted body or a chunked one it returns false, as the
// message was cut short.
bool HttpFramer::FeedEof(std::vector<Piece>& out)
{
    if (m_state == State::UntilClose) {
        EndMessage(out);
        return true;
    }
    return m_state == State::Start || m_state == State::Switching;
}

} // namespace vs::http
