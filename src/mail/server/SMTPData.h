#pragma once
// The SMTP server's reading of message data, on bytes only (fuzzable): only
// CR LF "." CR LF ends the data. A bare LF or a bare CR ends a line too, but
// is stored as CR LF, and a line that starts after one is dot-stuffed here
// (the client did not stuff it), so the provider never sees an end line the
// client did not send. An over-long line is stored in pieces of 4095 bytes,
// however the bytes were split when fed; a piece after the first is no line
// start. A line's bytes are held until it ends or fills a piece.
#include <string>
#include <string_view>
#include <vector>

struct SMTPDataFilter {
    enum class Start { Real, Bare, Continuation };
    std::string current;
    Start start = Start::Real;
    bool pendingCR = false;
    bool ended = false;
};

void SMTPDataReset(SMTPDataFilter& f);
// Appends the stored form of each complete line or piece to out; true once
// the end line was read (what follows it in bytes is not consumed).
bool SMTPDataFeed(SMTPDataFilter& f, std::string_view bytes, std::vector<std::string>& out, size_t* consumed = nullptr);
