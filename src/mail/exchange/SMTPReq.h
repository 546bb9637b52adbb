#pragma once
// The SMTP requester: delivers the outgoing queue to the provider's SMTP
// server over one connection per transaction (HELO once, MAIL, RCPT and DATA
// per message, QUIT).
#include "mail/exchange/MailRequester.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ZoMbx;

class SMTPReq : public MailRequester {
public:
    SMTPReq(vs::EngineDoc* doc, std::string hostName, ExTraceManager* trace);

    int SMTPConnect(const std::string& server);
    int SMTPSendHELO();
    // The paths as stored, angle brackets included.
    int SMTPSendMAIL(const std::string& reversePath);
    int SMTPSendRCPT(const std::string& forwardPath);
    // The data lines come from next (false: no more); whole() is asked after
    // the last one, and a false answer abandons the message instead of ending
    // it (the server then drops what it got).
    int SMTPSendDATA(const std::function<bool(std::string&)>& next, const std::function<bool()>& whole);
    int SMTPSendQUIT();
    // Ends an open mail transaction, so the connection can carry the next message.
    int SMTPSendRSET();
    // Sends the text (audited when it is one of the audited commands or
    // header lines); bytes sent, -1 without a socket.
    int SMTPSendLine(const std::string& text);

    // Class (1..5) of the last final reply judged; 0 when there was none
    // (time-out, connection lost, malformed line).
    int LastReplyClass() const { return m_lastClass; }
    // The text of the last final reply judged, without its line end.
    const std::string& LastReply() const { return m_lastReply; }

    // The SMTP server of the running transaction, named in the audit records.
    void SetCurrentServer(const std::string& server) { m_currentServer = server; }

protected:
    int JudgeGreeting(const char* fn) override;

private:
    // Waits for a whole reply (continuation lines consumed); kReqOk with its
    // class, or kReqTimeout / kReqFailed.
    int WaitReply(const char* fn, int& replyClass);
    int SimpleCommand(const char* fn, const std::string& command);

    // Audits a line the requester sends when it is one of the audited ones.
    void AuditLine(const std::string& text);

    int m_lastClass = 0;
    std::string m_lastReply;
    std::string m_currentServer;
};

// Module operations.
bool SMTPRequesterInit(vs::EngineDoc& doc);
bool SMTPRequesterTerminate();
// True when every queued message was handed over or there was none.
bool SMTPTransact(const std::string& server, ZoMbx* queue);
// Writes the report of each refused message into its sender's local mailbox
// and then removes the message from the queue; a message whose report cannot
// be written stays queued. A message whose sender has no local mailbox goes
// to the administrator's folder MailBox/rejected/ (never sent again); its id
// is added to unknownSender when it is given. The provider's refusal reply,
// when given, is quoted in the report and kept beside a set-aside message.
bool SMTPErrorMessage(const std::string& errorText, const std::vector<uint32_t>& ids, ZoMbx* queue,
                      std::vector<uint32_t>* unknownSender = nullptr, const std::string& providerReply = {});
// The administrator's folder of refused messages that could not be reported.
std::string SMTPRejectedDirectory();
// True from the moment a message's data is sent until it has left the queue:
// the stop lets such a message finish rather than send it twice.
bool SMTPMessageInFlight();
// The module's requester; null outside Init..Terminate.
SMTPReq* SMTPRequester();

// What the deliveries of this process came to (any thread; for the metrics page).
struct SMTPDeliveryCounts {
    uint64_t delivered = 0; // taken by the provider and dequeued
    uint64_t refused = 0; // refused for good and reported (or set aside)
    uint64_t deferred = 0; // left in the queue for a later run
};
SMTPDeliveryCounts SMTPDeliveryTotals();
