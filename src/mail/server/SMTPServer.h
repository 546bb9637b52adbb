#pragma once
// The SMTP server's command handlers and store step, run on a session's
// WorkThread with the session lock held. The module entry points are in
// MailServers.h.
#include "mail/server/SoSession.h"

#include <string_view>

enum class SMTPStoreResult {
    Stored,
    NoRecipients, // refused for good: 554
    Refused, // nothing to store (no sender, no data): 554
    Failed, // the store failed, the client may retry: 451
};

void SMTPResetMessage(SoSession* s);
void SMTPParseHELO(SoSession* s, std::string_view arg);
void SMTPParseMAIL(SoSession* s, std::string_view arg);
void SMTPParseRCPT(SoSession* s, std::string_view arg);
void SMTPParseDATA(SoSession* s, std::string_view arg);
void SMTPParseNOOP(SoSession* s, std::string_view arg);
void SMTPParseRSET(SoSession* s, std::string_view arg);
void SMTPParseQUIT(SoSession* s, std::string_view arg);
// A line received in data mode: collected, or at the end line stored and answered.
void SMTPParseLine(SoSession* s, std::string_view line);
SMTPStoreResult SMTPStoreMessage(SoSession* s);
ZoMbx* SMTPQueueMailbox();
