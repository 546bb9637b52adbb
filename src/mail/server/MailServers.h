#pragma once
// Entry points of the LAN mail servers for the listeners: a connection from a
// client whose mailbox service is on is handed over here, and from then on
// the mail server owns the descriptor (blocking mode, closed by the server).
// Always returns 1.
//
// Init and Terminate are called by the engine on its thread, in its start and
// stop order; Terminate stops and joins every session thread.
#include "engine/ClientRights.h"
#include "platform/net/NetAddress.h"

#include <cstdint>

namespace vs {
class Clock;
class EngineDoc;
}

int SMTPServerAccept(int fd, const vs::NetEndpoint& client, vs::EngineDoc* doc, const vs::ClientRights& rights,
                     int protocolIndex);
int POP3ServerAccept(int fd, const vs::NetEndpoint& client, vs::EngineDoc* doc, const vs::ClientRights& rights,
                     int protocolIndex);

bool SMTPServerInit();
bool SMTPServerTerminate();
bool POP3ServerInit();
bool POP3ServerTerminate();

// How long a session waits for the next command before it drops the client
// (60000 ms); applies to sessions accepted afterwards.
void SMTPServerSetCommandWait(int ms);
void POP3ServerSetCommandWait(int ms);
// The clock the command wait is measured on (null: the system's), for
// sessions accepted afterwards.
void SMTPServerSetClock(const vs::Clock* clock);
void POP3ServerSetClock(const vs::Clock* clock);
// The pause before a failed PASS is answered (2000 ms).
void POP3ServerSetLoginDelay(int ms);
// Sessions that have not ended yet.
int SMTPServerSessionCount();
int POP3ServerSessionCount();
