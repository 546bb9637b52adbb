#include "mail/server/SMTPData.h"

#include <algorithm>

namespace {

// An over-long line is stored in pieces of this size, wherever the reader cut it.
constexpr size_t kPieceMax = 4095;

void EmitPiece(SMTPDataFilter& f, std::vector<std::string>& out)
{
    if (f.start == SMTPDataFilter::Start::Bare && f.current[0] == '.')
        f.current.insert(f.current.begin(), '.');
    out.push_back(std::move(f.current));
    f.current.clear();
    f.start = SMTPDataFilter::Start::Continuation;
}


// Ends the current line; real: it ended with CR LF as sent.
bool EndLine(SMTPDataFilter& f, bool real, std::vector<std::string>& out)
{
    using Start = SMTPDataFilter::Start;
    if (f.start == Start::Real && real && f.current == ".") {
        f.current.clear();
        f.ended = true;
        return true;
    }
    std::string line;
    line.reserve(f.current.size() + 3);
    // A line the client did not see as a line start was not stuffed; and a
    // lone "." with a bare end would read as the end line further on.
    if ((f.start == Start::Bare && !f.current.empty() && f.current[0] == '.') ||
        (f.start == Start::Real && !real && f.current == "."))
        line += '.';
    line += f.current;
    line += "\r\n";
    out.push_back(std::move(line));
    f.current.clear();
    f.start = real ? Start::Real : Start::Bare;
    return false;
}

} // namespace

void SMTPDataReset(SMTPDataFilter& f) { f = SMTPDataFilter{}; }

bool SMTPDataFeed(SMTPDataFilter& f, std::string_view bytes, std::vector<std::string>& out, size_t* consumed)
{
    size_t i = 0;
    if (!f.ended) {
        for (; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (f.pendingCR) {
                f.pendingCR = false;
                if (c == '\n') {
                    if (EndLine(f, true, out)) {
                        ++i;
                        break;
                    }
                    continue;
                }
                EndLine(f, false, out); // a bare CR
            }
            if (c == '\r') {
                f.pendingCR = true;
            } else if (c == '\n') {
                EndLine(f, false, out);
            } else {
                // The run up to the next line end goes in at once.
                size_t run = bytes.find_first_of("\r\n", i);
                if (run == std::string_view::npos)
                    run = bytes.size();
                size_t take = std::min(run - i, kPieceMax - f.current.size());
                f.current.append(bytes.data() + i, take);
                i += take - 1;
                if (f.current.size() >= kPieceMax)
                    EmitPiece(f, out);
            }
        }
    }
    if (consumed)
        *consumed = i;
    return f.ended;
}
