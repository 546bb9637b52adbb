#pragma once
// The state of one mail server module (SMTP or POP3) and the accept, Init and
// Terminate steps they share: a session table of at most `limit` live
// sessions (the configuration's, 4 by default), at most half of them (and at
// least one) from one client address, guarded by the module's named
// session-table mutex, swept at each accept. Nothing under that mutex waits
// on a mailbox: the engine thread takes it at every accept.
//
// Thread: Init, Terminate and Accept run on the engine thread. The table
// mutex is also taken by the session threads (SMTP HELO, POP3 PASS).
#include "mail/server/SoSession.h"

#include <atomic>
#include <cstdint>
#include <string>

struct SoServer {
    SoServer(const char* init, const char* terminate, const char* mutex, int traceModule, const SoService* service)
        : initName(init), terminateName(terminate), mutexName(mutex), module(traceModule), svc(service)
    {
    }

    const char* initName; // "SMTPServerInit"
    const char* terminateName; // "SMTPServerTerminate"
    const char* mutexName; // "SMTPSESS"
    int module; // trace module number
    const SoService* svc;

    TraceManager* trace = nullptr;
    SyncMutex* tableMutex = nullptr;
    int count = 0; // live sessions as counted at the last accept
    int limit = 4;
    SoSession* table = nullptr; // newest first
    std::string hostName;
    std::atomic<int> commandWaitMs{kSoCommandWaitMs};
    std::atomic<const vs::Clock*> clock{nullptr};
    std::atomic<int> loginFailDelayMs{2000};
};

bool SoServerInit(SoServer& srv);
bool SoServerTerminate(SoServer& srv);
int SoServerAccept(SoServer& srv, int fd, const vs::NetEndpoint& client, vs::EngineDoc* doc,
                   const vs::ClientRights& rights, int protocolIndex);
// Live sessions in the table (not yet closed).
int SoServerSessionCount(SoServer& srv);
// The audit record "Mail,%s,%d,%s,%s,%s" of one command line, cut at its first CR.
void SoAuditLine(SoSession* s, std::string_view line);
