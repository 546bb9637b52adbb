#pragma once
// The POP3 server's command handlers, run on a session's WorkThread with the
// session lock held. The module entry points are in MailServers.h.
#include "mail/server/SoSession.h"

#include <string_view>

void POP3ParseUSER(SoSession* s, std::string_view arg);
void POP3ParsePASS(SoSession* s, std::string_view arg);
void POP3ParseQUIT(SoSession* s, std::string_view arg);
void POP3ParseSTAT(SoSession* s, std::string_view arg);
void POP3ParseLIST(SoSession* s, std::string_view arg);
void POP3ParseRETR(SoSession* s, std::string_view arg);
void POP3ParseDELE(SoSession* s, std::string_view arg);
void POP3ParseNOOP(SoSession* s, std::string_view arg);
void POP3ParseLAST(SoSession* s, std::string_view arg);
void POP3ParseRSET(SoSession* s, std::string_view arg);
void POP3ParseTOP(SoSession* s, std::string_view arg);
void POP3ParseUIDL(SoSession* s, std::string_view arg);
// A failed PASS: audited, answered only after the login delay; the third on
// one connection ends it.
void POP3LoginFailed(SoSession* s);
// Frees the message arrays and resets the busy mark of every held mailbox,
// tracing each failure with traceFormat (session number, position).
void POP3ReleaseMaildrop(SoSession* s, const char* traceFormat);
