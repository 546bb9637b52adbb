#include "mail/server/SoSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace {

void RecvThread(SoSession* s);
void WorkThread(SoSession* s);
int64_t Ticks(const SoSession* s);

// Sends the whole output buffer. flags: MSG_DONTWAIT for a best-effort flush
// from a thread that must not block. Caller holds the send lock.
int SendBuffered(SoSession* s, int flags)
{
    size_t sent = 0;
    while (sent < s->outFill) {
        ssize_t r = send(s->fd, s->out.data() + sent, s->outFill - sent, MSG_NOSIGNAL | flags);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            s->outFill = 0;
            return -1;
        }
        sent += size_t(r);
    }
    s->outFill = 0;
    return 0;
}

bool EnsureBuffer(std::vector<char>& b)
{
    if (!b.empty())
        return true;
    try {
        b.resize(kSoBufferSize);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

} // namespace

void SoTrace(SoSession* s, const char* format, ...)
{
    if (!s->trace)
        return;
    va_list ap;
    va_start(ap, format);
    TraceWriteV(s->trace, 1, format, ap);
    va_end(ap);
}

bool SoReply(SoSession* s, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(s->reply, sizeof s->reply, format, ap);
    va_end(ap);
    if (n < 0)
        return false;
    size_t len = size_t(n);
    if (len >= sizeof s->reply) {
        // A reply cut to the field (an over-long echoed name) still ends its line.
        len = sizeof s->reply - 1;
        s->reply[len - 2] = '\r';
        s->reply[len - 1] = '\n';
    }
    SoTrace(s, "IP W%d: <<%s>>", s->sessionNumber, s->reply);
    return SoWrite(s, s->reply, len) == long(len);
}

bool SoReplyRaw(SoSession* s, std::string_view data)
{
    if (s->trace) {
        // The trace line holds at most a buffer's worth; the text is cut at a NUL.
        std::string shown(data.substr(0, kSoBufferSize - 1));
        SoTrace(s, "IP W%d: <<%s>>", s->sessionNumber, shown.c_str());
    }
    if (data.empty())
        return true;
    return SoWrite(s, data.data(), data.size()) == long(data.size());
}

int SoSetBlocking(SoSession* s)
{
    if (!s->blockingPending.load())
        return 0;
    int fl = fcntl(s->fd, F_GETFL);
    if (fl < 0 || fcntl(s->fd, F_SETFL, fl & ~O_NONBLOCK) < 0)
        return -1;
    s->blockingPending = false;
    return 0;
}

int SoSetLinger(SoSession* s, bool on, int seconds)
{
    linger l{};
    l.l_onoff = on ? 1 : 0;
    l.l_linger = seconds;
    return setsockopt(s->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

long SoRead(SoSession* s, char* buffer, size_t capacity)
{
    if (s->socketClosed.load() || capacity == 0)
        return 0;
    if (SoSetBlocking(s) != 0)
        return -1;
    if (!EnsureBuffer(s->in))
        return -1;
    // A piece ends at a LF or when the caller's buffer is full, never at the
    // edge of a received block: a line split over two segments stays one line.
    size_t n = 0;
    for (;;) {
        while (n < capacity && s->inPos < s->inFill) {
            char c = s->in[s->inPos++];
            buffer[n++] = c;
            if (c == '\n')
                return long(n);
        }
        if (n == capacity)
            return long(n);
        ssize_t r = recv(s->fd, s->in.data(), kSoBufferSize, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return n ? long(n) : long(r); // the partial line first; the next call sees the end
        s->inPos = 0;
        s->inFill = size_t(r);
    }
}

long SoWrite(SoSession* s, const char* data, size_t length)
{
    if (s->socketClosed.load())
        return -1;
    if (length == 0)
        return 0;
    s->sendLock.Wait();
    if (SoSetBlocking(s) != 0 || !EnsureBuffer(s->out)) {
        s->sendLock.Release();
        return -1;
    }
    size_t done = 0;
    while (done < length) {
        size_t n = length - done;
        if (n > kSoBufferSize - s->outFill)
            n = kSoBufferSize - s->outFill;
        std::memcpy(s->out.data() + s->outFill, data + done, n);
        s->outFill += n;
        done += n;
        if (s->outFill == kSoBufferSize && SendBuffered(s, 0) != 0) {
            s->sendLock.Release();
            return -1;
        }
    }
    s->sendLock.Release();
    return long(length);
}

int SoFlush(SoSession* s)
{
    if (s->socketClosed.load() || SoSetBlocking(s) != 0)
        return -1;
    s->sendLock.Wait();
    int rc = s->outFill ? SendBuffered(s, 0) : 0;
    s->sendLock.Release();
    return rc;
}

int SoClose(SoSession* s)
{
    SoTrace(s, "IP %d: CMD SoClose.", s->sessionNumber);
    if (s->socketClosed.load())
        return -1;
    // Best effort only: a caller such as Terminate must not block on a client
    // that stopped reading, nor wait for a writer that holds the send lock.
    if (s->sendLock.Wait(0)) {
        if (s->outFill && !s->out.empty())
            SendBuffered(s, MSG_DONTWAIT);
        s->sendLock.Release();
    }
    if (s->socketClosed.exchange(true))
        return -1;
    int rc = shutdown(s->fd, SHUT_RDWR);
    SoTrace(s, "IP %d: SoClose Rc %d.", s->sessionNumber, rc);
    return rc;
}

void SessionLock(SoSession* s) { s->sessionLock.Wait(); }
void SessionUnlock(SoSession* s) { s->sessionLock.Release(); }

void SessionStop(SoSession* s)
{
    if (s->closed.load())
        return;
    s->recvStop = true;
    s->workStop = true;
    SoClose(s);
    s->cmdRdyEvt.Set();
    s->workRdyEvt.Set();
    s->closed = true;
}

SoSession* SessionCreate(const SoService* svc, int fd, const vs::NetEndpoint& clientAddress, TraceManager* trace,
                         vs::EngineDoc* doc, const vs::ClientRights& rights, int protocolIndex,
                         const SoSessionParams& params)
{
    SoSession* s = new (std::nothrow) SoSession;
    if (!s)
        return nullptr;
    s->trace = trace;
    s->svc = svc;
    s->service = svc->service;
    s->sessionNumber = fd;
    s->fd = fd;
    s->clientAddress = clientAddress;
    s->rights = rights;
    s->doc = doc;
    s->protocolIndex = protocolIndex;
    s->params = params;
    s->commandWait = params.commandWaitMs;
    s->lastActivity = Ticks(s);

    s->sendLock.Create();
    s->sessionLock.Create();
    s->cmdRdyEvt.Create();
    s->workRdyEvt.Create();
    s->workEndEvt.Create();
    s->recvEndEvt.Create();

    SoSetLinger(s, true, 5);
    // A client that stops reading must not hold the WorkThread in a send (and
    // a POP3 maildrop with it) for ever: a send stalled for the command wait fails.
    timeval sendWait{};
    sendWait.tv_sec = s->commandWait / 1000;
    sendWait.tv_usec = (s->commandWait % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendWait, sizeof sendWait);

    bool started = true;
    try {
        s->workThread = std::thread(WorkThread, s);
    } catch (const std::system_error&) {
        s->workEndEvt.Set();
        started = false;
    }
    if (started) {
        try {
            s->recvThread = std::thread(RecvThread, s);
        } catch (const std::system_error&) {
            s->recvEndEvt.Set();
            started = false;
        }
    } else {
        s->recvEndEvt.Set();
    }
    if (!started) {
        SoTrace(s, "IP %d: Error starting threads.", s->sessionNumber);
        SessionStop(s);
    }
    return s;
}

bool SessionEnded(SoSession* s) { return s->recvEndEvt.Wait(0) && s->workEndEvt.Wait(0); }

void SessionDelete(SoSession* s)
{
    if (!s->closed.load()) {
        SoTrace(s, "IP %d: Error threads already running.", s->sessionNumber);
        SessionStop(s);
    }
    if (s->recvRunning.load()) {
        SoTrace(s, "IP %d: Waiting Recv stop.", s->sessionNumber);
        if (!s->recvEndEvt.Wait(kSoThreadEndWaitMs))
            SoTrace(s, "IP %d: **** ERROR **** Kill Recv thread.", s->sessionNumber);
    }
    if (s->workRunning.load()) {
        SoTrace(s, "IP %d: Waiting Work stop.", s->sessionNumber);
        if (!s->workEndEvt.Wait(kSoThreadEndWaitMs))
            SoTrace(s, "IP %d: **** ERROR **** Kill Work thread.", s->sessionNumber);
    }
    // A thread cannot be killed safely: the session memory stays until both
    // have really ended (the socket is shut down, so they are on their way out).
    if (s->recvThread.joinable())
        s->recvThread.join();
    if (s->workThread.joinable())
        s->workThread.join();

    s->smtp.messageOpen = false;
    s->smtp.dataMode = false;
    s->smtp.reversePath.clear();
    s->smtp.recipients.clear();
    s->smtp.writer.Abort();
    if (s->svc->release)
        s->svc->release(s, "IP %d: ########## error in MbxResetBusy [%d]");

    SoTrace(s, "IP %d: Session deleted.", s->sessionNumber);
    if (s->fd >= 0) {
        // The socket is already shut down, so the kernel still delivers what is
        // queued; a lingering close would hold the accepting thread up to 5 s
        // for a client that stopped reading.
        SoSetLinger(s, false, 0);
        close(s->fd);
        s->fd = -1;
    }
    s->sendLock.Close();
    s->sessionLock.Close();
    s->cmdRdyEvt.Close();
    s->workRdyEvt.Close();
    s->workEndEvt.Close();
    s->recvEndEvt.Close();
    delete s;
}

namespace {

int64_t Ticks(const SoSession* s)
{
    const vs::Clock& c = s->params.clock ? *s->params.clock : vs::SystemClock::Instance();
    return std::chrono::duration_cast<std::chrono::milliseconds>(c.Now().time_since_epoch()).count();
}

// The WorkThread's wait for the next line: a line in the queue, a stop, or the
// command wait passed on the session's clock since the last line received.
// Data lines count as activity, so a long message is not cut off.
enum class NextLine { Ready, Stop, Idle };

NextLine WaitNextLine(SoSession* s)
{
    for (;;) {
        s->sessionLock.Wait();
        const bool ready = !s->queue.empty();
        s->sessionLock.Release();
        if (s->workStop.load())
            return NextLine::Stop;
        if (ready)
            return NextLine::Ready;
        const int64_t idle = Ticks(s) - s->lastActivity.load();
        if (idle >= s->commandWait)
            return NextLine::Idle;
        // Short slices, so a test clock that jumps ahead is seen promptly.
        const int64_t left = s->commandWait - idle;
        s->cmdRdyEvt.WaitReset(uint32_t(left < 200 ? left : 200));
    }
}

// The RecvThread's wait until the WorkThread has answered every queued line
// (or the session stops).
void WaitQueueAnswered(SoSession* s)
{
    while (!s->recvStop.load() && !s->workRdyEvt.Wait(200)) {
    }
}

void RecvThread(SoSession* s)
{
    std::vector<char> line;
    bool masking = false; // POP3: the rest of a PASS line longer than one piece
    if (EnsureBuffer(line)) {
        s->recvRunning = true;
        SoTrace(s, "IP R%d: Running.", s->sessionNumber);

        s->sessionLock.Wait();
        SoSetBlocking(s);
        s->svc->greeting(s);
        SoTrace(s, "IP R%d: <<%s>>", s->sessionNumber, s->reply);
        SoWrite(s, s->reply, std::strlen(s->reply));
        SoFlush(s);
        s->sessionLock.Release();

        while (!s->recvStop.load()) {
            long n = SoRead(s, line.data(), kSoBufferSize - 1);
            if (n == 0 && !s->recvStop.load()) {
                // Clients pipeline their last commands and close their side
                // (DELE ... QUIT): answer what came before the end.
                WaitQueueAnswered(s);
            }
            if (s->recvStop.load() || n == 0)
                break;
            if (n < 0) {
                int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    continue;
                }
                SoTrace(s, "IP R%d: Error %d running function recv.", s->sessionNumber, err);
                break;
            }
            s->lastActivity = Ticks(s);
            line[size_t(n)] = '\0';
            const std::string_view got(line.data(), size_t(n));

            // Data mode is only ever entered by the WorkThread while this thread
            // waits at the barrier below, so reading the flag here is exact.
            if (s->svc->dataLine && s->svc->inDataMode && s->svc->inDataMode(s)) {
                s->sessionLock.Wait();
                s->svc->dataLine(s, got);
                const bool ended = !s->svc->inDataMode(s);
                s->sessionLock.Release();
                if (ended)
                    SoFlush(s);
                continue;
            }

            const char* shown = line.data();
            if (s->service == kSoServicePOP3) {
                if (masking)
                    shown = "xxxxxxx";
                else if (SoSplitCommand(got).word == "PASS")
                    shown = "PASS xxxxxxx"; // whatever separators the client put around the word
                else
                    shown = TraceSafeLine(line.data());
                bool isPass = masking || shown != line.data();
                masking = isPass && line[size_t(n) - 1] != '\n';
            }
            SoTrace(s, "IP R%d: Received <%s>.", s->sessionNumber, shown);

            s->sessionLock.Wait();
            if (s->queue.size() >= kSoQueueMax) {
                s->sessionLock.Release();
                SoTrace(s, "IP R%d: too many commands waiting. Session closed.", s->sessionNumber);
                break;
            }
            s->queue.emplace_back(got);
            s->workRdyEvt.Reset();
            s->cmdRdyEvt.Set();
            s->sessionLock.Release();

            if (s->svc->startsData && s->svc->startsData(SoSplitCommand(got))) {
                // What follows may be message data: wait until the queue is done.
                WaitQueueAnswered(s);
                if (s->recvStop.load())
                    break;
            }
        }
    }

    SoTrace(s, "IP R%d: Closing session.", s->sessionNumber);
    line.clear();
    line.shrink_to_fit();
    s->sessionLock.Wait();
    if (s->svc->release)
        s->svc->release(s, "IP R%d: ########## error in MbxResetBusy [%d]");
    SessionStop(s);
    SoTrace(s, "IP R%d: Session closed.", s->sessionNumber);
    s->recvRunning = false;
    s->recvEndEvt.Set();
    s->sessionLock.Release();
}

void WorkThread(SoSession* s)
{
    s->workRunning = true;
    SoTrace(s, "IP W%d: Running.", s->sessionNumber);
    while (!s->endRequested.load()) {
        SoFlush(s);
        if (s->workStop.load())
            break;
        s->sessionLock.Wait();
        // Ready only when nothing waits, so the RecvThread's barrier after
        // DATA opens only once every earlier line is answered.
        if (s->queue.empty())
            s->workRdyEvt.Set();
        s->sessionLock.Release();
        NextLine next = WaitNextLine(s);
        if (next == NextLine::Stop)
            break;
        if (next == NextLine::Idle) {
            SoTrace(s, "IP W%d: Time-out waiting command.", s->sessionNumber);
            break;
        }
        s->sessionLock.Wait();
        std::string line = std::move(s->queue.front());
        s->queue.pop_front();
        SoCommand cmd = SoSplitCommand(line);
        if (cmd.word.empty())
            s->svc->unrecognized(s);
        else
            s->svc->dispatch(s, line, cmd);
        s->sessionLock.Release();
    }
    // A QUIT reply is still in the buffer: send it before the socket goes.
    if (s->endRequested.load())
        SoFlush(s);

    SoTrace(s, "IP W%d: Closing session.", s->sessionNumber);
    s->sessionLock.Wait();
    SessionStop(s);
    SoTrace(s, "IP W%d: Session closed.", s->sessionNumber);
    s->workRunning = false;
    s->workEndEvt.Set();
    s->workRdyEvt.Set();
    s->sessionLock.Release();
}

} // namespace
