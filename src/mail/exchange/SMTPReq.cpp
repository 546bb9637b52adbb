/*
 * Sends the queued outgoing messages of a mailbox to one SMTP server, a message at a time, and
 * deals with what the server refuses. SMTPTransact drives the run: it connects, sends HELO, then
 * MAIL, RCPT and DATA for each message, and ends with QUIT. Each command clears the last reply
 * class and then waits for its own reply, and that class decides whether a failure is permanent. A
 * permanent refusal goes to SMTPErrorMessage, which reports to the sender's local mailbox or moves
 * the message aside, while other failures leave it queued. The requester, the engine document and
 * the trace manager are file-wide pointers, so SMTPRequesterInit must come before SMTPTransact.
 */
#include "mail/exchange/SMTPReq.h"

#include "engine/EngineDoc.h"
#include "mail/exchange/MailDaemon.h"
#include "mail/store/MailStore.h"
#include "mail/store/RejectedMail.h"
#include "platform/StringTable.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

SMTPReq* g_req = nullptr;
// Atomic so that SMTPMessageInFlight can be asked from another thread while a transaction runs.
std::atomic<bool> g_inFlight{false};

// Marks a message whose data is on its way, until it has left the queue.
struct InFlight {
    InFlight() { g_inFlight = true; }
    ~InFlight() { g_inFlight = false; }
};
TraceManager* g_trace = nullptr;
vs::EngineDoc* g_doc = nullptr;

const MailRequester::Names kSmtpNames = {"SMTPReq", "SMTPReqThread", "SMTPConnect", "SMTPReq::~SMTPReq", 25};

// The printf attribute lets the compiler check the arguments against the format. It stands on a
// declaration of its own because GCC does not accept it after the parameter list of a definition.
void T(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void T(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ExTraceWriteV(g_trace, fmt, ap);
    va_end(ap);
}

// Result of a reply class where class 2 is due.
int JudgeClass(int replyClass)
{
    // Class 2 means done. Classes 1 and 3 are valid replies that do not fit a finished command,
    // and the rest (0, 4 and 5) are failures. So 250 gives kReqOk, 354 gives kReqUnexpected and
    // 451 gives kReqFailed.
    if (replyClass == 2)
        return kReqOk;
    if (replyClass == 1 || replyClass == 3)
        return kReqUnexpected;
    return kReqFailed;
}

bool StartsWith(const std::string& s, const char* prefix)
{
    // A string shorter than the prefix compares unequal, so no length check is needed first.
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// A permanent refusal: the server answered with a class 5 reply. Anything
// else (4xx, no answer, lost connection) is passing and keeps the message.
bool Permanent(SMTPReq* req, int result)
{
    // Both tests are needed: the class alone says nothing about how the step ended, and kReqFailed
    // also stands for a lost connection. This relies on every command setting the last class to 0
    // before it starts, or a 5 from an earlier command would condemn a message the server never
    // judged.
    return result == kReqFailed && req->LastReplyClass() == 5;
}

} // namespace

SMTPReq::SMTPReq(vs::EngineDoc* doc, std::string hostName, ExTraceManager* trace)
    : MailRequester(doc, std::move(hostName), trace, kSmtpNames)
{
}

// Reads lines until the final one of a reply and hands back its first digit as the class. On any
// failure the class stays 0 and the last reply stays empty, so callers cannot mistake an older
// answer for this one.
int SMTPReq::WaitReply(const char* fn, int& replyClass)
{
    replyClass = 0;
    m_lastClass = 0;
    m_lastReply.clear();
    for (;;) {
        std::string line;
        int r = WaitLine(line);
        if (r != kReqOk)
            return r;
        Trace("%s: Recv <%s>.", fn, line.c_str());
        // The accepted codes have a first and second digit of 0 to 5 and any third digit. The
        // length test comes first, so a shorter line fails without being indexed.
        bool digits = line.size() >= 3 && line[0] >= '0' && line[0] <= '5' && line[1] >= '0' && line[1] <= '5' &&
                      line[2] >= '0' && line[2] <= '9';
        if (!digits)
            return kReqFailed;
        // A line of exactly three characters has no separator and is treated as if its line end
        // followed, which makes it a final reply.
        char sep = line.size() > 3 ? line[3] : '\n';
        if (sep == '-') {
            // A hyphen marks a continuation, as in "250-first" followed by "250 last". The slot is
            // made ready again before the next line is awaited. The text of continuation lines is
            // traced but not kept, so LastReply holds only the final line.
            SetSlotReady();
            continue;
        }
        // "250" CR LF without text is a final reply too.
        if (sep != ' ' && sep != '\r' && sep != '\n')
            return kReqFailed;
        replyClass = line[0] - '0';
        m_lastClass = replyClass;
        m_lastReply = line.substr(0, line.find_first_of("\r\n"));
        return kReqOk;
    }
}

int SMTPReq::JudgeGreeting(const char* fn)
{
    int cls = 0;
    int r = WaitReply(fn, cls);
    return r != kReqOk ? r : JudgeClass(cls);
}

int SMTPReq::SMTPConnect(const std::string& server)
{
    // Cleared here as well, so a class left from an earlier session does not survive a connect
    // that fails before any reply.
    m_lastClass = 0;
    return Connect(server);
}

// Writes an audit record for a line that begins with one of the listed prefixes, compared with
// case. Commands reach it through SMTPSendLine. Message lines are passed in by SMTPSendDATA
// itself, since its blocks go straight to SendRaw.
void SMTPReq::AuditLine(const std::string& text)
{
    static const char* const kAudited[] = {"HELO", "EHLO", "MAIL FROM:", "RCPT TO:", "DATA", "Subject:", "Date:", "QUIT"};
    if (!Doc() || text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
        return;
    for (const char* a : kAudited) {
        if (StartsWith(text, a)) {
            // A message line that ends in a bare LF must not break the audit line.
            std::string cut = text.substr(0, text.find_first_of("\r\n"));
            // The server set for the running transaction goes into the record. Only when none is
            // set does the configured one stand in, and strnlen keeps the read inside the field
            // even if no terminator fits in it.
            std::string server = m_currentServer;
            if (server.empty()) {
                const auto snapshot = Doc()->ConfigSnapshot();
                const auto& cfg = *snapshot;
                server.assign(cfg.smtpServer, strnlen(cfg.smtpServer, sizeof cfg.smtpServer));
            }
            Doc()->WriteAuditRecord(true, "VurivArid," + HostName() + ",25,smtp," + server + "," + cut);
            break;
        }
    }
}

int SMTPReq::SMTPSendLine(const std::string& text)
{
    // The -1 is less than any command length, so callers that compare the result with the size see
    // a failed send without a separate test.
    if (!HasSocket())
        return -1;
    AuditLine(text);
    return SendRaw(text);
}

// The common path of the one-line commands: begin the exchange, send, wait for the reply and
// accept class 2 only. If BeginExchange gives a nonzero result, that is returned at once and
// SlotRelease is not called. Past that point every outcome runs through SlotRelease.
int SMTPReq::SimpleCommand(const char* fn, const std::string& command)
{
    m_lastClass = 0;
    if (int r = BeginExchange())
        return r;
    Trace("%s: Send <%s>.", fn, command.c_str());
    int result;
    // A partial send counts as a failure too. No reply is awaited then, and the class stays 0, so
    // the caller treats the failure as passing.
    if (SMTPSendLine(command) < int(command.size())) {
        result = kReqFailed;
    } else {
        int cls = 0;
        result = WaitReply(fn, cls);
        if (result == kReqOk)
            result = JudgeClass(cls);
    }
    SlotRelease();
    return result;
}

int SMTPReq::SMTPSendHELO()
{
    return SimpleCommand("SMTPSendHELO", "HELO " + HostName() + "\r\n");
}

int SMTPReq::SMTPSendMAIL(const std::string& reversePath)
{
    return SimpleCommand("SMTPSendMAIL", "MAIL FROM:" + reversePath + "\r\n");
}

int SMTPReq::SMTPSendRCPT(const std::string& forwardPath)
{
    return SimpleCommand("SMTPSendRCPT", "RCPT TO:" + forwardPath + "\r\n");
}

int SMTPReq::SMTPSendQUIT()
{
    return SimpleCommand("SMTPSendQUIT", "QUIT\r\n");
}

int SMTPReq::SMTPSendRSET()
{
    return SimpleCommand("SMTPSendRSET", "RSET\r\n");
}

// Sends DATA, then the lines that next supplies until it returns false, then the terminator, and
// judges the final reply. The lines go out unchanged, so they must already carry their line ends
// and dot-stuffing. The function whole is asked only after next has run out, and its answer
// decides whether the message may be ended.
int SMTPReq::SMTPSendDATA(const std::function<bool(std::string&)>& next, const std::function<bool()>& whole)
{
    const char* fn = "SMTPSendDATA";
    m_lastClass = 0;
    if (int r = BeginExchange())
        return r;
    int result = kReqOk;
    int cls = 0;
    const std::string data = "DATA\r\n";
    Trace("%s: Send <%s>.", fn, data.c_str());
    if (Doc())
        Doc()->RestartIdleTimer();
    if (SMTPSendLine(data) < int(data.size()))
        result = kReqFailed;
    if (result == kReqOk) {
        result = WaitReply(fn, cls);
        if (result == kReqOk) {
            // DATA has to be answered with class 3 (354) before any message line may go out. Here
            // a class 2 is as unexpected as a class 1.
            if (cls == 1 || cls == 2)
                result = kReqUnexpected;
            else if (cls != 3)
                result = kReqFailed;
        }
    }
    if (result == kReqOk) {
        // The exchange has a second reply to wait for, the one after the terminator, so the slot
        // is made ready again before the data goes out.
        SetSlotReady();
        // Starts as true so that a message without any lines gets just ".\r\n".
        bool endsWithLf = true;
        // Lines go out in blocks, not one system call each.
        constexpr size_t kBlock = 64 * 1024;
        std::string block;
        // The extra 4096 bytes leave room for the line that takes the block past its limit. A
        // block of 65,000 bytes plus a line of 1,000 makes 66,000, which is over 65,536 and is
        // flushed without the buffer having to grow.
        block.reserve(kBlock + 4096);
        auto flush = [&] {
            // A line from the server while we send means the server gave up.
            if (!IsConnected() || ReplyWaiting())
                return false;
            if (Doc())
                Doc()->RestartIdleTimer();
            const bool sent = block.empty() || SendRaw(block) == int(block.size());
            block.clear();
            return sent;
        };
        std::string line;
        while (next(line)) {
            Trace("%s: Send <%s>.", fn, line.c_str());
            AuditLine(line);
            block += line;
            endsWithLf = !line.empty() && line.back() == '\n';
            // If the flush fails here, the last class is still the 3 from the DATA reply. The
            // failure therefore counts as passing and the message stays queued.
            if (block.size() >= kBlock && !flush()) {
                result = kReqFailed;
                break;
            }
        }
        if (result == kReqOk && !whole()) {
            // Without its end the server keeps nothing of it.
            Trace("%s: message damaged, not ended.", fn);
            result = kReqFailed;
            // Closing the connection is what keeps the server from accepting a cut-off message:
            // the terminator has not been sent, so the message was never completed.
            ReqClose();
        }
        if (result == kReqOk) {
            // A last line without its line end would swallow the terminator.
            std::string end = endsWithLf ? ".\r\n" : "\r\n.\r\n";
            Trace("%s: Send <%s>.", fn, end.c_str());
            // The terminator joins the last block, so it passes the same checks for a lost
            // connection or an early server reply as the lines before it.
            block += end;
            if (!flush())
                result = kReqFailed;
        }
        if (result == kReqOk) {
            result = WaitReply(fn, cls);
            if (result == kReqOk)
                result = JudgeClass(cls);
        }
    }
    SlotRelease();
    return result;
}

std::string SMTPRejectedDirectory()
{
    // Without a mailbox list the result is an empty string, which SMTPErrorMessage takes to mean
    // that the message cannot be moved.
    ZoMbxList* list = MBXSMailboxList();
    return list ? RejectedDirectory(list->BaseDirectory()) : std::string();
}

bool SMTPMessageInFlight()
{
    return g_inFlight.load();
}

SMTPReq* SMTPRequester()
{
    return g_req;
}

bool SMTPRequesterInit(vs::EngineDoc& doc)
{
    // The requester is created only if there is none yet, so a repeated call keeps the existing
    // object. The nothrow form of new turns a lack of memory into a false result instead of an
    // exception.
    return MailRequesterInit("SMTPRequesterInit", "SMTP", kTraceModuleSMTPRequester, g_trace, [&doc] {
        g_doc = &doc;
        if (!g_req)
            g_req = new (std::nothrow) SMTPReq(&doc, MBXSHostName(), g_trace);
        return g_req != nullptr;
    });
}

bool SMTPRequesterTerminate()
{
    MailRequesterTerminate("SMTPRequesterTerminate", "SMTPReq", g_trace, [] {
        delete g_req;
        // Cleared after the delete so that SMTPTransact returns false, and a later
        // SMTPRequesterInit creates a new requester, instead of using a dead pointer.
        g_req = nullptr;
        g_doc = nullptr;
    });
    return true;
}

namespace {

// The mailbox id of the external mailbox whose account key is the address.
bool MbxIdOfAddress(vs::EngineDoc* doc, const std::string& address, uint32_t& id)
{
    if (!doc)
        return false;
    vs::ExternalMailboxRecord rec;
    // A linear walk in which the first matching record wins. Any nonzero result ends it, so an
    // error while reading counts as not found.
    for (int r = doc->FirstExternalMailbox(rec); r == 0; r = doc->NextExternalMailbox(rec)) {
        if (rec.AccountKey() == address) {
            id = rec.Slot();
            return true;
        }
    }
    return false;
}

} // namespace

// Handles each refused message in one of two ways. If the sender has a local mailbox, a report
// with the refused message attached is stored there and the original is then removed from the
// queue. If not, the message is moved to the rejected directory and its id is added to
// unknownSender. A message that cannot be read, reported or moved stays queued. The result is true
// in every case, so callers learn about unknown senders only from the list.
bool SMTPErrorMessage(const std::string& errorText, const std::vector<uint32_t>& ids, ZoMbx* queue,
                      std::vector<uint32_t>* unknownSender, const std::string& providerReply)
{
    if (!queue)
        return true;
    // The provider's bytes go into a message line and a file line: one line,
    // no control bytes, within the 998-byte line limit.
    std::string reply = providerReply.substr(0, 900);
    // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
    // replace them with spaces. With its 21-character lead-in, the 900-byte reply makes a line of
    // at most 921 characters before CR LF.
    for (char& c : reply)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    for (uint32_t id : ids) {
        MbxMessage msg;
        if (!queue->MbxMsgRead(kMbxKindQueued, id, msg)) {
            T("SMTPErrorMessage: error reading MsgId %08X", id);
            continue;
        }
        std::vector<std::string> subject;
        if (!queue->MbxMsgHeader(kMbxKindQueued, id, "Subject", subject))
            T("SMTPErrorMessage: error reading subject of MsgId %08X", id);
        T("SMTPErrorMessage: sending error message for MsgId %08X", id);
        std::string sender = msg.reversePath;
        // The account keys are compared without angle brackets, so "<a@b>" becomes "a@b". The size
        // test leaves the empty path "<>" as it is.
        if (sender.size() > 2 && sender.front() == '<' && sender.back() == '>')
            sender = sender.substr(1, sender.size() - 2);
        uint32_t mbxId = 0;
        if (!MbxIdOfAddress(g_doc, sender, mbxId)) {
            T("SMTPErrorMessage: error getting mailbox id of %s", sender.c_str());
            // Sending it again would be refused again: the administrator decides.
            const std::string dir = SMTPRejectedDirectory();
            if (!dir.empty() && queue->MbxMsgMove(kMbxKindQueued, id, dir)) {
                T("SMTPErrorMessage: MsgId %08X moved to %s.", id, dir.c_str());
                if (!reply.empty() && !RejectedSetReply(MBXSMailboxList()->BaseDirectory(), id, reply))
                    T("SMTPErrorMessage: error keeping the reply of MsgId %08X", id);
            } else
                T("SMTPErrorMessage: MsgId %08X stays queued.", id);
            // The id is added whether or not the move worked, because the caller uses the list to
            // decide if it goes on with the next message.
            if (unknownSender)
                unknownSender->push_back(id);
            continue;
        }
        ZoMbx* box = MbxListGet(mbxId, true);
        if (!box) {
            T("SMTPErrorMessage: error getting mailbox of %s", sender.c_str());
            T("SMTPErrorMessage: MsgId %08X stays queued.", id);
            continue;
        }
        const std::string host = g_req ? g_req->HostName() : MBXSHostName();
        std::vector<std::string> lines;
        lines.push_back("From: " + (g_doc ? g_doc->ProductName() : std::string()) + " <AgentSMTP@" + host + ">\r\n");
        lines.push_back("To: <" + sender + ">\r\n");
        // The first entry gets the error mark and later ones follow as lines of their own. A first
        // entry of 480 characters or more goes on a continuation line begun by a tab, which keeps
        // the marked line short. If no subject was found, the report has no Subject line.
        for (size_t i = 0; i < subject.size(); ++i) {
            if (i > 0)
                lines.push_back(subject[i] + "\r\n");
            else if (subject[i].size() > 479) {
                lines.push_back("Subject: (SMTP Error)\r\n");
                lines.push_back("\t" + subject[i] + "\r\n");
            } else {
                lines.push_back("Subject: (SMTP Error) " + subject[i] + "\r\n");
            }
        }
        lines.push_back("X-Priority: 1\r\n");
        lines.push_back(g_doc ? ExReportDateLine(g_doc->GetClock()) : ExReportDateLine(vs::SystemClock::Instance()));
        lines.push_back("\r\n");
        lines.push_back(errorText + "\r\n");
        if (!reply.empty())
            lines.push_back("The server answered: " + reply + "\r\n");
        // The refused message itself follows, so the sender loses nothing.
        lines.push_back("\r\n");
        // The data lines of the refused message come after a blank line, so its headers appear as
        // text in the body of the report.
        lines.insert(lines.end(), msg.dataLines.begin(), msg.dataLines.end());
        uint32_t newId = 0;
        if (!box->MbxMsgStore(kMbxKindStored, std::string_view(host), std::nullopt, {}, lines, newId)) {
            T("SMTPErrorMessage: Error writing message <%s> to <%s>.", errorText.c_str(), sender.c_str());
            T("SMTPErrorMessage: MsgId %08X stays queued.", id);
            continue;
        }
        // Removed only after the report is stored. If the delete fails the message exists twice,
        // whereas the reverse order could lose it.
        if (!queue->MbxMsgDelete(kMbxKindQueued, id))
            T("SMTPErrorMessage: error removing MsgId %08X", id);
    }
    return true;
}

namespace {

// The envelope of a queued message, read up to its first data line.
struct QueuedEnvelope {
    std::string reversePath;
    std::vector<std::string> recipients;
};

// A whole-file check without holding the message in memory: a damaged file
// is passed over before anything of it is sent.
bool ReadEnvelope(ZoMbx* queue, uint32_t id, QueuedEnvelope& env)
{
    // The loop runs to the end of the file although only the envelope records are kept, because
    // Whole is meant to speak for the complete file. The reverse path is cut at its first NUL
    // byte, while forward paths are kept as read.
    MbxMsgReader r;
    if (!r.Open(queue, kMbxKindQueued, id))
        return false;
    uint32_t type = 0;
    std::string content;
    while (r.Next(type, content)) {
        if (type == kMbxRecReversePath)
            env.reversePath = content.substr(0, content.find('\0'));
        else if (type == kMbxRecForwardPath)
            env.recipients.push_back(content);
    }
    return r.Whole();
}

// Must run before the next command, since WaitReply overwrites the last reply that is quoted here.
void AuditRefusal(SMTPReq* req, const std::string& server, uint32_t id)
{
    if (!req->Doc())
        return;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", id);
    req->Doc()->WriteAuditRecord(true, "Sys," + req->HostName() + ",25,smtp," + server + ",SYSTEM: message " + hex +
                                           " refused: " + req->LastReply());
}

} // namespace

namespace {
// Running totals that this code does not reset. A message that fails in a passing way is counted
// as deferred again on each run that tries it, and messages behind it that were not tried are not
// counted.
std::atomic<uint64_t> g_delivered{0}, g_refused{0}, g_deferred{0};
} // namespace

SMTPDeliveryCounts SMTPDeliveryTotals()
{
    // The three values are loaded one after another, so a reader on another thread may see one of
    // them already updated and another not yet.
    return {g_delivered.load(), g_refused.load(), g_deferred.load()};
}

// Returns true when there was nothing to send or the loop ended without a refusal, a deferral or a
// stop. A message that cannot be read is skipped, stays queued and does not make the result false.
bool SMTPTransact(const std::string& server, ZoMbx* queue)
{
    SMTPReq* req = g_req;
    bool result = false;
    if (!req || !queue || MailDaemonStopping())
        return false;
    req->SetCurrentServer(server);
    std::vector<uint32_t> ids;
    // A list that cannot be read is handled like an empty queue: the server is not contacted and
    // the result is true.
    if (!queue->MbxMsgList(kMbxKindQueued, ids) || ids.empty()) {
        T("SMTPTransact: no message to send.");
        result = true;
    } else {
        T("SMTPTransact: %ld messages to send.", long(ids.size()));
        T("SMTPTransact: connecting to %s.", server.c_str());
        // A server that cannot be reached or does not take our HELO is a
        // passing outage: the queue waits for the next run.
        if (req->SMTPConnect(server) != kReqOk) {
            T("SMTPTransact: error connecting to %s.", server.c_str());
        } else {
            T("SMTPTransact: sending HELO.");
            if (req->SMTPSendHELO() != kReqOk) {
                T("SMTPTransact: error sending HELO.");
            } else {
                bool failed = false;
                for (uint32_t id : ids) {
                    // Checked between messages only, so a stop does not interrupt one whose
                    // commands have begun.
                    if (MailDaemonStopping()) {
                        failed = true;
                        break;
                    }
                    QueuedEnvelope env;
                    if (!ReadEnvelope(queue, id, env)) {
                        T("SMTPTransact: error reading MsgId %08X", id);
                        continue;
                    }
                    T("SMTPTransact: sending MsgId %08X", id);
                    // Stays 0 while all steps succeed. Otherwise it is the id of the error text
                    // for the step that failed, and it also makes the later steps be skipped.
                    int textId = 0;
                    int r;
                    T("SMTPTransact: sending MAIL.");
                    r = req->SMTPSendMAIL(env.reversePath);
                    if (r != kReqOk) {
                        T("SMTPTransact: error sending MAIL.");
                        textId = 1273;
                    }
                    if (!textId) {
                        T("SMTPTransact: sending RCPT.");
                        for (const std::string& rcpt : env.recipients) {
                            r = req->SMTPSendRCPT(rcpt);
                            if (r != kReqOk) {
                                T("SMTPTransact: error sending RCPT.");
                                textId = 1274;
                                // One refused recipient fails the whole message: DATA is not sent,
                                // so the recipients accepted before it do not get the message
                                // either.
                                break;
                            }
                        }
                    }
                    // From the data on, a stop waits (bounded) for the reply and
                    // the dequeue: the provider may already have the message.
                    InFlight inFlight;
                    if (!textId) {
                        T("SMTPTransact: sending DATA.");
                        MbxMsgReader reader;
                        if (!reader.Open(queue, kMbxKindQueued, id)) {
                            // The server has not refused anything here. The last class still
                            // belongs to an accepted command, so Permanent is false and the
                            // message is deferred.
                            r = kReqFailed;
                        } else {
                            uint32_t type = 0;
                            r = req->SMTPSendDATA(
                                [&](std::string& line) {
                                    // Skips the envelope records, which were already sent as MAIL
                                    // and RCPT, and hands on only data lines. The file is read a
                                    // second time here, so its wholeness is checked again before
                                    // the message is ended.
                                    while (reader.Next(type, line))
                                        if (type == kMbxRecDataLine)
                                            return true;
                                    return false;
                                },
                                [&] { return reader.Whole(); });
                        }
                        if (r != kReqOk) {
                            T("SMTPTransact: error sending DATA.");
                            textId = 1275;
                        }
                    }
                    if (textId) {
                        if (Permanent(req, r)) {
                            g_refused++;
                            // The audit record and the report both need the refusal text, so they
                            // come before RSET, whose reply replaces it.
                            AuditRefusal(req, server, id);
                            std::vector<uint32_t> unknown;
                            SMTPErrorMessage(vs::FormatString(textId, server.c_str()), {id}, queue, &unknown,
                                             req->LastReply());
                            if (!unknown.empty()) {
                                // The refused message is set aside: stopping here would
                                // hold back every message behind it.
                                failed = true;
                                T("SMTPTransact: sending RSET.");
                                // RSET clears the sender and recipients the server may still hold,
                                // so that the next MAIL starts afresh. If it fails, the state of
                                // the session is unknown and the loop ends.
                                if (req->SMTPSendRSET() == kReqOk)
                                    continue;
                                T("SMTPTransact: error sending RSET.");
                                break;
                            }
                        } else {
                            g_deferred++;
                            T("SMTPTransact: MsgId %08X stays queued.", id);
                        }
                        // Reached after a passing failure, or a refusal whose sender is not in the
                        // unknown list. Either way the run ends here and the remaining messages
                        // wait for the next one.
                        failed = true;
                        break;
                    }
                    g_delivered++;
                    // Still within the life of inFlight, so a stop that waits on the flag also
                    // waits for the message to leave the queue.
                    if (!queue->MbxMsgDelete(kMbxKindQueued, id))
                        T("SMTPTransact: error removing MsgId %08X", id);
                }
                result = !failed;
            }
            T("SMTPTransact: sending QUIT.");
            // QUIT is tried after a failed HELO or message too. Its own failure is only traced,
            // because the result was settled before it.
            if (req->SMTPSendQUIT() != kReqOk)
                T("SMTPTransact: error quitting from %s.", server.c_str());
        }
    }
    // Reached on every path after the first check, including an empty queue and a failed connect.
    req->CloseTraced("SMTPTransact");
    return result;
}
