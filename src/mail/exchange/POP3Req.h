#pragma once
// The POP3 requester: downloads one external mailbox into its local mailbox
// per transaction, storing each message before it is deleted on the server.
// Messages are written to their files as they arrive. When the server offers
// UIDL, the id of each stored message is recorded before its DELE, so a
// download cut off before QUIT does not store the message again next time.
// An outage (connect, login, STAT, RETR or DELE failing) writes one report
// per account until an exchange of that account succeeds again.
#include "mail/exchange/MailRequester.h"

#include <cstdint>
#include <functional>
#include <map>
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
    // The message's lines exactly as received (CR LF and dot-stuffing kept),
    // without the terminating ".", each handed to sink as it arrives.
    int POP3SendRETR(long number, const std::function<void(const std::string&)>& sink);
    // The server's unique ids by message number; kReqUnexpected when the
    // server has no UIDL.
    int POP3SendUIDL(std::map<long, std::string>& ids);
    // The size of one message ("LIST n").
    int POP3SendLIST(long number, long& size);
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
    // One command and its reply line; with a sink, the lines of the
    // multi-line answer after a "+OK" go to it.
    int Command(const char* fn, const std::string& command, const std::string& traced, std::string* reply,
                const std::function<void(const std::string&)>* sink = nullptr);
    // The lines of a multi-line answer after its "+OK", without the terminator.
    int ReadLines(const char* fn, const std::function<void(const std::string&)>& sink);

    std::string m_currentServer;
};

bool POP3RequesterInit(vs::EngineDoc& doc);
bool POP3RequesterTerminate();
// True when every message on the server was handled or there was none.
bool POP3Transact(const std::string& server, const std::string& login, const std::string& password,
                  const std::string& accountKey, ZoMbx* mailbox);
void POP3ErrorMessage(const std::string& accountKey, const std::string& errorText, ZoMbx* mailbox);
// The per-account record of downloaded unique ids: "<mailbox folder>/.uidl",
// one id a line; a line "S <id>" marks a message left on the server as too
// large (reported once).
std::string POP3UidlFile(ZoMbx* mailbox);
// Forgets which outages were reported (a new run of the module).
void POP3ForgetReports();
POP3Req* POP3Requester();
