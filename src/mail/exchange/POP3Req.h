#pragma once
// The POP3 requester: downloads one external mailbox into its local mailbox
// per transaction, storing each message before it is deleted on the server.
#include "mail/exchange/MailRequester.h"

#include <cstdint>
#include <string>
#include <vector>

class ZoMbx;

class POP3Req : public MailRequester {
public:
    POP3Req(vs::EngineDoc* doc, std::string hostName, ExTraceManager* trace);

    int POP3Connect(const std::string& server);
    int POP3SendUSER(const std::string& login);
    // Traced as "PASS xxxxxxx" and never audited.
    int POP3SendPASS(const std::string& password);
    int POP3SendSTAT(long& count, long& size);
    // The lines exactly as received (CR LF and dot-stuffing kept), without the
    // terminating ".".
    int POP3SendRETR(long number, std::vector<std::string>& lines);
    int POP3SendDELE(long number);
    int POP3SendQUIT();
    int POP3SendLine(const std::string& text);

    // The POP3 server of the running transaction (at most 251 characters).
    void SetCurrentServer(const std::string& server) { m_currentServer = server.substr(0, 251); }
    const std::string& CurrentServer() const { return m_currentServer; }

protected:
    int JudgeGreeting(const char* fn) override;

private:
    int WaitReply(const char* fn, std::string& line);
    int Command(const char* fn, const std::string& command, const std::string& traced, std::string* reply);

    std::string m_currentServer;
};

bool POP3RequesterInit(vs::EngineDoc& doc);
bool POP3RequesterTerminate();
// True when every message on the server was handled or there was none.
bool POP3Transact(const std::string& server, const std::string& login, const std::string& password,
                  const std::string& accountKey, ZoMbx* mailbox);
void POP3ErrorMessage(const std::string& accountKey, const std::string& errorText, ZoMbx* mailbox);
POP3Req* POP3Requester();
