#pragma once
// The SMTP server's reading of message data, on bytes only (fuzzable): only
// CR LF "." CR LF ends the data. A bare LF or a bare CR ends a line too, but
// is stored as CR LF, and a line that starts after one is dot-stuffed here
// (the client did not stuff it), so the provider never sees an end line the
// client did not send. Line pieces keep the reader's cuts: a piece without a
// line end is emitted at the end of each feed, and what follows it is no
// line start.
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
