#pragma once
// The client engine shared by the SMTP and POP3 requesters: one connection at
// a time, a reader thread that receives the server's lines, and a slot through
// which exactly one request-and-reply exchange runs at a time.
//
// Threads: the caller of the transaction (the mail daemon run; one at a time)
// and the reader thread. The slot lock guards the flags, the socket and the
// reply buffer; the reader never holds it while it waits on the socket. Lines
// are handed over in strict alternation: the reader waits for SlotRdyEvt
// before it writes the reply buffer, the exchange waits for ReplyRdyEvt before
// it reads it and sets SlotRdyEvt once it has taken the line. A hand-over
// carries every complete line the reader already has; the exchange reads them
// one by one and lets the reader go on only when it has read them all.
//
// No lock is held across a name lookup or a connect: ReqClose from another
// thread (the stop) aborts a connect in progress at once.
#include "mail/exchange/ExchangeSupport.h"
#include "platform/net/Resolver.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vs {
class EngineDoc;
}

// Result codes of the connect and send operations.
enum ReqResult : int {
    kReqOk = 0, // positive final reply
    kReqFailed = 1, // negative or malformed reply, connection lost, local socket failure
    kReqUnexpected = 2, // a reply of a class that was not due (POP3: "-ERR")
    kReqNotConnected = 3,
    kReqTimeout = 4, // no reply within the reply time-out, or the reader was not idle
    kReqNoThread = 5, // the reader thread was never started
    kReqSlotBusy = 6,
};

using vs::SplitServerPort;

// The start and stop the two requester modules share; fn names the module's
// function in its messages and traces. Init opens the module's trace once,
// then create makes the requester (false: it could not), then the daemon may
// run. Terminate stops the daemon first, since a run in progress uses the
// requester, then release deletes it, then the trace is closed.
bool MailRequesterInit(const char* fn, const char* protocol, int traceModule, TraceManager*& trace,
                       const std::function<bool()>& create);
void MailRequesterTerminate(const char* fn, const char* className, TraceManager*& trace,
                            const std::function<void()>& release);

class MailRequester {
public:
    // The texts that differ between the two requesters.
    struct Names {
        const char* lockName; // "SMTPReq"
        const char* threadName; // "SMTPReqThread"
        const char* connectName; // "SMTPConnect"
        const char* destructorName; // "SMTPReq::~SMTPReq"
        uint16_t port; // 25
    };

    MailRequester(vs::EngineDoc* doc, std::string hostName, ExTraceManager* trace, const Names& names);
    // Stops the reader thread; waits for it without limit.
    virtual ~MailRequester();
    MailRequester(const MailRequester&) = delete;
    MailRequester& operator=(const MailRequester&) = delete;

    bool ThreadStarted() const { return m_threadStarted; }
    bool IsConnected();
    const std::string& HostName() const { return m_hostName; }
    vs::EngineDoc* Doc() const { return m_doc; }
    void SetReplyTimeout(int ms) { m_replyTimeout = ms; }

    bool SlotAcquire();
    bool SlotRelease();
    // Closes the connection (if any); the reader then ends its reading. Any thread.
    void ReqClose();
    // The transaction's final close, traced with "<fn>: Closing socket." when connected.
    void CloseTraced(const char* fn);

protected:
    // Opens the connection and judges the greeting; the common connect procedure.
    int Connect(const std::string& server);
    // Waits for the greeting and gives the result code; tracing with "<fn>: Recv <%s>.".
    virtual int JudgeGreeting(const char* fn) = 0;
    // The checks before an exchange: kReqOk with the slot held, else why none can run.
    int BeginExchange();

    // Next line from the reader: kReqOk with the line, kReqTimeout, or kReqFailed
    // when the reader woke the slot because the connection ended.
    int WaitLine(std::string& line);
    // The exchange has taken the line; the reader may hand over the next one.
    void SetSlotReady();
    // A line is already waiting in the reply buffer (tested without waiting).
    bool ReplyWaiting();
    // Sends the whole text; bytes sent, -1 without a socket or on an error.
    int SendRaw(const std::string& text);
    bool HasSocket();

    void Trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    ExTraceManager* m_trace;

private:
    void ReqThread();
    // Next line from the connection: up to and including a LF, at most capacity
    // bytes; 0 or less is the receive result as it is.
    int ReqReadLine(int fd, char* buffer, int capacity);
    void CloseLocked();
    // m_socket for a use outside the lock, or -1; every use ends with ReleaseLocked.
    int AcquireLocked();
    void ReleaseLocked(int fd);
    // Connects to the first of addrs that answers (both families, raced as
    // the proxy's connects are) without holding the lock; ReqClose aborts
    // the wait at once. 0 with the connected socket in *fd, or the error.
    int ConnectAbortable(const std::vector<vs::NetAddress>& addrs, uint16_t port, const char* fn, int* fd);

    vs::EngineDoc* m_doc;
    std::string m_hostName;
    Names m_names;
    ExMutex m_lock;
    ExEvent m_awakeEvt, m_reqEndEvt, m_readingEvt, m_idleEvt, m_slotRdyEvt, m_replyRdyEvt;
    bool m_threadStarted = false;
    bool m_connected = false;
    bool m_readerAlive = false;
    bool m_stop = false;
    bool m_slotBusy = false;
    int m_socket = -1;
    // Uses of m_socket in progress outside the lock (the reader's receive, a
    // send). A close while one is in progress only shuts the socket down; the
    // last user closes it, so the number cannot be reused under a blocked
    // receive or send. m_retired holds such sockets with their users.
    int m_socketUsers = 0;
    std::vector<std::pair<int, int>> m_retired;
    char m_input[65536];
    int m_inputFill = 0;
    int m_inputPos = 0;
    // Lines handed over at once: every complete line already received goes
    // in one hand-over, so a long message does not cost a thread switch per
    // line. m_batch is the reader's side (under the lock); m_local the lines
    // the exchange has taken and not yet read (its thread only).
    std::deque<std::string> m_batch;
    std::deque<std::string> m_local;
    // A connect in progress (not yet m_socket), and the eventfd that aborts it.
    int m_connecting = -1;
    int m_abortFd = -1;
    // The reply buffer holds a line not yet taken (a wake-up on a lost
    // connection sets ReplyRdyEvt without one).
    bool m_lineWaiting = false;
    std::thread m_thread;
    int m_replyTimeout = 60000;
};
