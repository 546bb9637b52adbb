#pragma once
// One direction of a session's relay: the bytes queued for the receiving end,
// the spliced bytes that go before them, the water marks that hold the
// sending end back, and the half-close passed on once everything is sent.
// The session keeps the one towards its client, each server connection the
// one towards its server.
#include "proxy/OutputQueue.h"

#include <cstddef>

namespace vs {

struct Channel {
    OutputQueue queue;
    SplicePipe pipe; // sent before the queue
    bool full = false; // past the high-water mark, until below the low-water mark
    bool shutdownWhenDrained = false; // the sending end stopped: passed on once everything is sent
    bool shutDownSent = false; // the receiving end was told (shutdown for sending)
    bool failed = false; // the receiving end is gone: nothing more is sent

    bool Empty() const { return queue.Empty() && pipe.Bytes() == 0; }
    size_t Bytes() const { return queue.Bytes() + pipe.Bytes(); }
    // The water marks on the queue: full above high until below low.
    void NoteLevel(size_t high, size_t low)
    {
        if (!full && queue.Bytes() >= high)
            full = true;
        else if (full && queue.Bytes() < low)
            full = false;
    }
};

} // namespace vs
