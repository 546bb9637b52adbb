#pragma once
// Entry points of the LAN mail servers for the listeners: a connection from a
// client whose mailbox service is on is handed over here, and from then on
// the mail server owns the descriptor (blocking mode, closed by the server).
// Always returns 1.
#include "engine/ClientRights.h"

#include <cstdint>

namespace vs {
class EngineDoc;
}

int SMTPServerAccept(int fd, uint32_t clientAddr, vs::EngineDoc* doc, const vs::ClientRights& rights, int protocolIndex);
int POP3ServerAccept(int fd, uint32_t clientAddr, vs::EngineDoc* doc, const vs::ClientRights& rights, int protocolIndex);
