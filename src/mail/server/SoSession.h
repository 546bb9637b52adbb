#pragma once
// The session framework shared by the LAN SMTP and POP3 servers: one SoSession
// per accepted client with two threads. The RecvThread sends the greeting and
// reads lines; the WorkThread executes them one at a time through the
// server's SoService. Lines that arrive while a command still runs wait in a
// queue of at most kSoQueueMax lines and are answered in order (pipelining);
// after a line that may start data mode (SMTP DATA) the RecvThread waits until
// the queue is done, so it knows how to read what follows. Message data is
// handed to the service by the RecvThread itself, line by line, so a large
// message costs no thread hand-over per line.
//
// Ownership: a session belongs to its server's session table (SoServer). The
// descriptor is owned by the session: SoClose shuts it down (waking a thread
// blocked in recv or send), and SessionDelete closes it after both threads
// have been joined, so a descriptor number is never reused under a thread.
//
// Locks: the session lock guards the command hand-over, the reply field and
// the protocol state; the send lock guards the output buffer. Order: session
// lock, then send lock, then mailbox locks.
#include "engine/ClientRights.h"
#include "mail/common/Sync.h"
#include "mail/common/TraceManager.h"
#include "mail/server/SMTPData.h"
#include "mail/server/SoCommand.h"
#include "mail/store/MailStore.h"
#include "platform/Clock.h"
#include "platform/net/NetAddress.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vs {
class EngineDoc;
}
class ZoMbx;
struct SoSession;

constexpr int kSoServiceSMTP = 25;
constexpr int kSoServicePOP3 = 110;
constexpr size_t kSoBufferSize = 4096;
constexpr int kSoCommandWaitMs = 60000;
constexpr uint32_t kSoThreadEndWaitMs = 10000;
constexpr size_t kSoQueueMax = 1000;
constexpr int kSoDefaultSessionLimit = 4;
constexpr uint64_t kSoDefaultMaxMessageBytes = 50ull * 1024 * 1024;

// What a server supplies to the shared threads. Called on the session's
// threads; every call but greeting runs with the session lock held.
struct SoService {
    int service; // 25 or 110
    // Composes the greeting into the reply field (the RecvThread traces and sends it).
    void (*greeting)(SoSession* s);
    // Audits and executes one command line.
    void (*dispatch)(SoSession* s, std::string_view line, const SoCommand& cmd);
    // The reply to an empty command word.
    void (*unrecognized)(SoSession* s);
    // SMTP: a line received in data mode; null for POP3.
    void (*dataLine)(SoSession* s, std::string_view line);
    // POP3: releases the maildrop, tracing failures with traceFormat
    // ("...%d...[%d]": session number, position); null for SMTP.
    void (*release)(SoSession* s, const char* traceFormat);
    // SMTP: the session is collecting message data.
    bool (*inDataMode)(SoSession* s);
    // SMTP: true when this command line may switch the session to data mode.
    bool (*startsData)(const SoCommand& cmd);
    // The one line a client over the session limit reads before the close;
    // "%s" is the local host name.
    const char* busyReply;
};

struct SmtpState {
    bool greeted = false;
    bool messageOpen = false;
    std::atomic<bool> dataMode{false}; // read by the RecvThread without the lock
    std::string heloName;
    std::string reversePath;
    std::vector<std::string> recipients;
    // The message being received goes straight to its file.
    MbxMsgWriter writer;
    SMTPDataFilter filter;
    std::vector<std::string> filtered;
    uint64_t dataBytes = 0;
    bool tooBig = false;
    bool writeFailed = false;
};

struct Pop3State {
    bool loggedIn = false;
    std::string userName;
    std::string expectedPassword;
    long highestAccessed = 0;
    long messageCount = 0;
    std::vector<int> messageMailbox; // index into held
    std::vector<uint32_t> messageId;
    std::vector<long> messageSize;
    std::vector<uint8_t> messageFlags; // bit 0: marked deleted
    std::vector<ZoMbx*> held; // busy mark set by this session
    int failedLogins = 0;
};

// Per-server values a session is created with.
struct SoSessionParams {
    int commandWaitMs = kSoCommandWaitMs;
    std::string hostName; // local host name for greetings, replies and audit
    uint32_t listenPort = 0; // of the protocol entry the client came through
    std::string protocolName; // its short name
    const vs::Clock* clock = nullptr; // the command wait's time; null: the system's
    uint64_t maxMessageBytes = kSoDefaultMaxMessageBytes;
    int loginFailDelayMs = 2000;
};

struct SoSession {
    TraceManager* trace = nullptr;
    const SoService* svc = nullptr;
    int service = 0;
    int sessionNumber = -1; // the descriptor's value, printed in every trace line
    int fd = -1;
    std::atomic<bool> socketClosed{false};
    SyncMutex sessionLock;
    SyncEvent cmdRdyEvt;
    SyncEvent workRdyEvt;
    SyncEvent workEndEvt;
    SyncEvent recvEndEvt;
    std::thread recvThread;
    std::thread workThread;
    std::atomic<bool> recvRunning{false};
    std::atomic<bool> workRunning{false};
    std::atomic<bool> recvStop{false};
    std::atomic<bool> workStop{false};
    vs::NetEndpoint clientAddress;
    int commandWait = kSoCommandWaitMs; // ms the WorkThread waits for the next command
    SyncMutex sendLock;
    std::vector<char> out; // allocated at the first write
    size_t outFill = 0;
    std::vector<char> in; // allocated at the first read
    size_t inFill = 0;
    size_t inPos = 0;
    std::atomic<bool> blockingPending{true};
    std::atomic<bool> endRequested{false};
    std::atomic<bool> closed{false};
    std::deque<std::string> queue; // lines waiting for the WorkThread, exact bytes
    std::atomic<int64_t> lastActivity{0}; // clock ticks of the last line received
    char reply[kSoBufferSize] = {};
    SoSession* next = nullptr;
    SmtpState smtp;
    Pop3State pop3;
    vs::ClientRights rights;
    vs::EngineDoc* doc = nullptr;
    int protocolIndex = 0;
    SoSessionParams params;
};

// Builds the session and starts its threads (WorkThread first). Null only
// when memory runs out; a session whose threads could not start is returned
// closed.
SoSession* SessionCreate(const SoService* svc, int fd, const vs::NetEndpoint& clientAddress, TraceManager* trace,
                         vs::EngineDoc* doc, const vs::ClientRights& rights, int protocolIndex,
                         const SoSessionParams& params);
// Ends the session: stop flags, socket shut down, both threads woken. Idempotent; any thread.
void SessionStop(SoSession* s);
// Waits for both threads (10 s each, traced when longer, then joined in any
// case), releases what the session still holds, closes the descriptor and frees it.
void SessionDelete(SoSession* s);
// True when both threads have ended, so SessionDelete will not wait.
bool SessionEnded(SoSession* s);
void SessionLock(SoSession* s);
void SessionUnlock(SoSession* s);

// Bytes up to and including the next LF, at most capacity; 0 when the peer
// closed or the socket is closed, negative on an error (errno kept).
long SoRead(SoSession* s, char* buffer, size_t capacity);
// Buffers data, sending each full 4096 bytes; length on success, 0 or
// negative when the socket failed.
long SoWrite(SoSession* s, const char* data, size_t length);
// 0 when everything buffered was sent (or nothing was), -1 on failure.
int SoFlush(SoSession* s);
// Shuts the socket down; -1 when already closed.
int SoClose(SoSession* s);
int SoSetBlocking(SoSession* s);
int SoSetLinger(SoSession* s, bool on, int seconds);

// Trace at level 1 with the session's trace manager.
void SoTrace(SoSession* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into the reply field, traces "IP W%d: <<%s>>" and writes it. True
// when the whole reply was written.
bool SoReply(SoSession* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Traces "IP W%d: <<%s>>" and writes bytes as they are (message lines).
bool SoReplyRaw(SoSession* s, std::string_view data);
