#include "mail/exchange/POP3Req.h"

#include "engine/EngineDoc.h"
#include "mail/exchange/MailDaemon.h"
#include "mail/store/MailStore.h"
#include "platform/StringTable.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

POP3Req* g_req = nullptr;
TraceManager* g_trace = nullptr;
vs::EngineDoc* g_doc = nullptr;

const MailRequester::Names kPop3Names = {"POP3Req", "POP3ReqThread", "POP3Connect", "POP3Req::~POP3Req", 110};

void T(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void T(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ExTraceWriteV(g_trace, fmt, ap);
    va_end(ap);
}

int Judge(const std::string& line)
{
    if (line.compare(0, 3, "+OK") == 0)
        return kReqOk;
    if (line.compare(0, 4, "-ERR") == 0)
        return kReqUnexpected;
    return kReqFailed;
}

// Makes sure a stored message survives a crash before the server forgets it:
// the file and the directory entry of its rename reach the disk.
bool SyncStored(ZoMbx* box, uint32_t msgId)
{
    std::string name;
    box->MbxMsgName(kMbxKindStored, msgId, name);
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    int dfd = ::open(box->Directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ok = ::fsync(dfd) == 0 && ok;
        ::close(dfd);
    }
    return ok;
}

} // namespace

POP3Req::POP3Req(vs::EngineDoc* doc, std::string hostName, ExTraceManager* trace)
    : MailRequester(doc, std::move(hostName), trace, kPop3Names)
{
}

int POP3Req::WaitReply(const char* fn, std::string& line)
{
    int r = WaitLine(line);
    if (r != kReqOk)
        return r;
    Trace("%s: Recv <%s>.", fn, line.c_str());
    return Judge(line);
}

int POP3Req::JudgeGreeting(const char* fn)
{
    std::string line;
    return WaitReply(fn, line);
}

int POP3Req::POP3Connect(const std::string& server)
{
    return Connect(server);
}

int POP3Req::POP3SendLine(const std::string& text)
{
    if (!HasSocket())
        return -1;
    static const char* const kAudited[] = {"USER", "STAT", "RETR", "DELE", "LIST", "QUIT"};
    if (Doc() && !text.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) {
        for (const char* a : kAudited) {
            if (text.compare(0, std::strlen(a), a) == 0) {
                std::string cut = text.substr(0, text.find('\r'));
                Doc()->WriteAuditRecord(true, "VurivArid," + HostName() + ",110,pop3," + m_currentServer + "," + cut);
                break;
            }
        }
    }
    return SendRaw(text);
}

int POP3Req::Command(const char* fn, const std::string& command, const std::string& traced, std::string* reply)
{
    if (int r = BeginExchange())
        return r;
    Trace("%s: Send <%s>.", fn, traced.c_str());
    int result;
    std::string line;
    if (POP3SendLine(command) < int(command.size()))
        result = kReqFailed;
    else
        result = WaitReply(fn, line);
    if (reply)
        *reply = line;
    SlotRelease();
    return result;
}

int POP3Req::POP3SendUSER(const std::string& login)
{
    std::string c = "USER " + login + "\r\n";
    return Command("POP3SendUSER", c, c, nullptr);
}

int POP3Req::POP3SendPASS(const std::string& password)
{
    return Command("POP3SendPASS", "PASS " + password + "\r\n", "PASS xxxxxxx", nullptr);
}

int POP3Req::POP3SendSTAT(long& count, long& size)
{
    count = 0;
    size = 0;
    std::string reply;
    int r = Command("POP3SendSTAT", "STAT\r\n", "STAT\r\n", &reply);
    if (r == kReqOk) {
        const char* p = reply.c_str() + 3;
        while (*p == ' ')
            ++p;
        count = std::strtol(p, nullptr, 10);
        while (*p && *p != ' ')
            ++p;
        while (*p == ' ')
            ++p;
        size = std::strtol(p, nullptr, 10);
        if (count < 0)
            count = 0;
    }
    return r;
}

int POP3Req::POP3SendDELE(long number)
{
    std::string c = "DELE " + std::to_string(number) + "\r\n";
    return Command("POP3SendDELE", c, c, nullptr);
}

int POP3Req::POP3SendQUIT()
{
    return Command("POP3SendQUIT", "QUIT\r\n", "QUIT\r\n", nullptr);
}

int POP3Req::POP3SendRETR(long number, std::vector<std::string>& lines)
{
    const char* fn = "POP3SendRETR";
    lines.clear();
    if (int r = BeginExchange())
        return r;
    std::string c = "RETR " + std::to_string(number) + "\r\n";
    Trace("%s: Send <%s>.", fn, c.c_str());
    int result;
    std::string line;
    if (POP3SendLine(c) < int(c.size()))
        result = kReqFailed;
    else
        result = WaitReply(fn, line);
    if (result == kReqOk) {
        bool atLineStart = true;
        for (;;) {
            SetSlotReady();
            result = WaitLine(line);
            if (result != kReqOk)
                break;
            Trace("%s: Recv <%s>.", fn, line.c_str());
            // Only a "." that starts a line ends the message; a long line
            // arrives in pieces and its later pieces are not line starts.
            if (atLineStart && line.compare(0, 3, ".\r\n") == 0)
                break;
            atLineStart = !line.empty() && line.back() == '\n';
            lines.push_back(line);
        }
    }
    if (result != kReqOk)
        lines.clear();
    SlotRelease();
    return result;
}

POP3Req* POP3Requester()
{
    return g_req;
}

bool POP3RequesterInit(vs::EngineDoc& doc)
{
    return MailRequesterInit("POP3RequesterInit", "POP3", kTraceModulePOP3Requester, g_trace, [&doc] {
        g_doc = &doc;
        if (!g_req)
            g_req = new (std::nothrow) POP3Req(&doc, MBXSHostName(), g_trace);
        return g_req != nullptr;
    });
}

bool POP3RequesterTerminate()
{
    MailRequesterTerminate("POP3RequesterTerminate", "POP3Req", g_trace, [] {
        delete g_req;
        g_req = nullptr;
        g_doc = nullptr;
    });
    return true;
}

void POP3ErrorMessage(const std::string& accountKey, const std::string& errorText, ZoMbx* mailbox)
{
    const std::string host = g_req ? g_req->HostName() : MBXSHostName();
    std::vector<std::string> lines;
    lines.push_back("From: " + (g_doc ? g_doc->ProductName() : std::string()) + " <AgentPOP3@" + host + ">\r\n");
    lines.push_back("To: <" + accountKey + ">\r\n");
    lines.push_back("Subject: POP3\r\n");
    lines.push_back("X-Priority: 1\r\n");
    lines.push_back(g_doc ? ExReportDateLine(g_doc->GetClock()) : ExReportDateLine(vs::SystemClock::Instance()));
    lines.push_back("\r\n");
    lines.push_back(errorText + "\r\n");
    uint32_t id = 0;
    if (!mailbox || !mailbox->MbxMsgStore(kMbxKindStored, std::string_view(host), std::nullopt, {}, lines, id))
        T("POP3ErrorMessage: Error writing message <%s>.", errorText.c_str());
}

bool POP3Transact(const std::string& server, const std::string& login, const std::string& password,
                  const std::string& accountKey, ZoMbx* mailbox)
{
    POP3Req* req = g_req;
    if (!req || MailDaemonStopping())
        return false;
    bool result = false;
    req->SetCurrentServer(server);
    T("POP3Transact: connecting to %s.", server.c_str());
    if (req->POP3Connect(server) != kReqOk) {
        T("POP3Transact: error connecting to %s.", server.c_str());
        POP3ErrorMessage(accountKey, vs::FormatString(1276, server.c_str()), mailbox);
        req->CloseTraced("POP3Transact");
        return false;
    }
    long count = 0, size = 0;
    T("POP3Transact: sending USER.");
    if (req->POP3SendUSER(login) != kReqOk) {
        T("POP3Transact: error sending USER.");
        POP3ErrorMessage(accountKey, vs::FormatString(1277, server.c_str(), login.c_str()), mailbox);
    } else {
        T("POP3Transact: sending PASS.");
        if (req->POP3SendPASS(password) != kReqOk) {
            T("POP3Transact: error sending PASS.");
            POP3ErrorMessage(accountKey, vs::FormatString(1278, server.c_str(), login.c_str()), mailbox);
        } else {
            T("POP3Transact: sending STAT.");
            if (req->POP3SendSTAT(count, size) != kReqOk) {
                T("POP3Transact: error sending STAT.");
                POP3ErrorMessage(accountKey, vs::FormatString(1279, server.c_str(), login.c_str()), mailbox);
            } else {
                T("POP3Transact: %ld messages to receive (%ld bytes).", count, size);
                bool failed = false;
                for (long n = 1; n <= count; ++n) {
                    if (MailDaemonStopping()) {
                        failed = true;
                        break;
                    }
                    T("POP3Transact: sending RETR %d.", int(n));
                    std::vector<std::string> lines;
                    if (req->POP3SendRETR(n, lines) != kReqOk) {
                        T("POP3Transact: error sending RETR.");
                        POP3ErrorMessage(accountKey, vs::FormatString(1280, server.c_str(), login.c_str(), int(n)),
                                         mailbox);
                        failed = true;
                        break;
                    }
                    uint32_t id = 0;
                    bool stored = mailbox && mailbox->MbxMsgStore(kMbxKindStored, std::string_view(server),
                                                                  std::nullopt, {}, lines, id);
                    // Only a message that is safely on disk may be deleted on the server.
                    if (stored && !SyncStored(mailbox, id))
                        stored = false;
                    if (!stored) {
                        T("POP3Transact: error writing message");
                        continue;
                    }
                    T("POP3Transact: sending DELE %d.", int(n));
                    if (req->POP3SendDELE(n) != kReqOk) {
                        T("POP3Transact: error sending DELE.");
                        POP3ErrorMessage(accountKey, vs::FormatString(1281, server.c_str(), login.c_str(), int(n)),
                                         mailbox);
                        failed = true;
                        break;
                    }
                }
                result = !failed;
            }
        }
    }
    T("POP3Transact: sending QUIT.");
    if (req->POP3SendQUIT() != kReqOk)
        T("POP3Transact: error quitting from %s.", server.c_str());
    req->CloseTraced("POP3Transact");
    return result;
}
