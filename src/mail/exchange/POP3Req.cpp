/*
 * Collects mail from an external POP3 mailbox into a local one. POP3Transact runs the whole
 * session: connect, log in, count the messages, match their ids against the mailbox's record file,
 * then download, store, record and delete them one by one before QUIT. The commands go through
 * Command, which holds the slot, sends, judges the status line and passes a multi-line reply to a
 * sink. POP3RequesterInit must have created g_req before a session can run. The set of reported
 * outages is shared between sessions under its own mutex, so a lasting outage is reported to an
 * account once.
 */
#include "mail/exchange/POP3Req.h"

#include "engine/EngineDoc.h"
#include "mail/exchange/MailDaemon.h"
#include "mail/store/MailStore.h"
#include "platform/Fs.h"
#include "platform/StringTable.h"

#include <cctype>
#include <cerrno>
#include <mutex>
#include <set>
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

// Just the start of the line counts, in upper case. An empty line or other text gives kReqFailed,
// so a refusal by the server can be told from a reply that is not POP3.
int Judge(const std::string& line)
{
    if (line.compare(0, 3, "+OK") == 0)
        return kReqOk;
    if (line.compare(0, 4, "-ERR") == 0)
        return kReqUnexpected;
    return kReqFailed;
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

// Takes no slot of its own: Connect already holds it while it waits here.
int POP3Req::JudgeGreeting(const char* fn)
{
    std::string line;
    return WaitReply(fn, line);
}

int POP3Req::POP3Connect(const std::string& server)
{
    return Connect(server);
}

// The audit record is written before the send, so it exists even if the send fails. PASS is not in
// the list, which keeps the password out of the record. The text is cut at the CR, so "USER
// bob\r\n" is recorded as "USER bob".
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

// The traced text is separate from the command so that POP3SendPASS can mask the password. A short
// send counts as a failure, since the server would wait for the rest of the line. The sink runs
// just after "+OK", because an "-ERR" has no further lines to read. The reply is filled in on a
// failure too and is empty if nothing was received.
int POP3Req::Command(const char* fn, const std::string& command, const std::string& traced, std::string* reply,
                     const std::function<void(const std::string&)>* sink)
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
    if (result == kReqOk && sink)
        result = ReadLines(fn, *sink);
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
        // Judge has accepted the line, so it has at least the three characters skipped here. "+OK
        // 3 12000" gives count 3 and size 12000; a line without numbers gives 0 and 0.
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

// The server only marks the message; the deletion takes effect with QUIT, and a session that ends
// without it leaves the message there.
int POP3Req::POP3SendDELE(long number)
{
    std::string c = "DELE " + std::to_string(number) + "\r\n";
    return Command("POP3SendDELE", c, c, nullptr);
}

int POP3Req::POP3SendQUIT()
{
    return Command("POP3SendQUIT", "QUIT\r\n", "QUIT\r\n", nullptr);
}


// The status line used up the reader's permission, so SetSlotReady comes before each wait; without
// it the next hand-over would block and WaitLine would time out. The final dot counts only at the
// start of a line: a line over 4095 bytes arrives in pieces, and a second piece of ".\r\n" is
// still message text. On an error the sink may already have received part of the reply.
int POP3Req::ReadLines(const char* fn, const std::function<void(const std::string&)>& sink)
{
    std::string line;
    bool atLineStart = true;
    for (;;) {
        SetSlotReady();
        int result = WaitLine(line);
        if (result != kReqOk)
            return result;
        Trace("%s: Recv <%s>.", fn, line.c_str());
        if (atLineStart && line.compare(0, 3, ".\r\n") == 0)
            return kReqOk;
        atLineStart = !line.empty() && line.back() == '\n';
        sink(line);
    }
}

int POP3Req::POP3SendRETR(long number, const std::function<void(const std::string&)>& sink)
{
    const std::string c = "RETR " + std::to_string(number) + "\r\n";
    return Command("POP3SendRETR", c, c, nullptr, &sink);
}

int POP3Req::POP3SendUIDL(std::map<long, std::string>& ids)
{
    ids.clear();
    const std::function<void(const std::string&)> parse = [&](const std::string& l) {
        // "n id": the id is 1 to 70 printable characters.
        char* end = nullptr;
        // "2 abc\r\n" gives n = 2 and the id "abc". A line that does not parse is left out, and
        // POP3Transact then treats that message as one without an id.
        long n = std::strtol(l.c_str(), &end, 10);
        if (n <= 0 || !end || *end != ' ')
            return;
        std::string id(end + 1);
        while (!id.empty() && (id.back() == '\r' || id.back() == '\n' || id.back() == ' '))
            id.pop_back();
        bool printable = !id.empty() && id.size() <= 70;
        // Excluding the space also protects the record file: an id can never begin with "S ", the
        // mark of a skipped message. Bytes from 0x80 up fail one of the two tests whether char is
        // signed or not.
        for (char ch : id)
            printable = printable && ch > 0x20 && ch < 0x7f;
        if (printable)
            ids[n] = id;
    };
    const std::string c = "UIDL\r\n";
    return Command("POP3SendUIDL", c, c, nullptr, &parse);
}

int POP3Req::POP3SendLIST(long number, long& size)
{
    size = -1;
    std::string reply;
    std::string c = "LIST " + std::to_string(number) + "\r\n";
    int r = Command("POP3SendLIST", c, c, &reply);
    if (r == kReqOk) {
        // "+OK n size"
        const char* p = reply.c_str() + 3;
        // For "+OK 2 3400" the first strtol stops after the 2 and the second reads 3400. Without a
        // message number the size stays -1, which the caller takes as unknown.
        char* end = nullptr;
        std::strtol(p, &end, 10);
        if (end && end != p)
            size = std::strtol(end, nullptr, 10);
    }
    return r;
}

POP3Req* POP3Requester()
{
    return g_req;
}

bool POP3RequesterInit(vs::EngineDoc& doc)
{
    // After a new start, an outage that still lasts is reported again.
    POP3ForgetReports();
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

// Puts the report straight into the account's own mailbox, so it needs no connection. It also
// works before the requester exists: host name and clock then come from MBXSHostName and the
// system clock. The bare CRLF line separates the headers from the body.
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

std::string POP3UidlFile(ZoMbx* mailbox)
{
    return mailbox ? mailbox->Directory() + "/.uidl" : std::string();
}

namespace {

// Accounts whose outage is already reported; forgotten at the account's next
// successful exchange.
std::mutex g_reportedMutex;
std::set<std::string> g_reported;

// The account is entered in the set before the report is written. If the provider is down for
// three runs, the first writes a message and the other two just trace; OutageOver makes the next
// outage count as new.
void OutageReport(const std::string& accountKey, const std::string& errorText, ZoMbx* mailbox)
{
    // The stop closed the connection: that is no outage of the provider.
    if (MailDaemonStopping()) {
        T("POP3Transact: stopped, no report for %s.", accountKey.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> g(g_reportedMutex);
        if (!g_reported.insert(accountKey).second) {
            T("POP3Transact: outage of %s already reported.", accountKey.c_str());
            return;
        }
    }
    POP3ErrorMessage(accountKey, errorText, mailbox);
}

void OutageOver(const std::string& accountKey)
{
    std::lock_guard<std::mutex> g(g_reportedMutex);
    g_reported.erase(accountKey);
}

struct UidlRecord {
    std::set<std::string> stored;
    std::set<std::string> skipped; // too large, reported
    bool cutLine = false; // the file ended inside a line
};

// A missing or unreadable file gives an empty record. The text "a1\nS b2\nc3" gives stored {a1},
// skipped {b2} and cutLine true; c3 is dropped, so its message is downloaded again if it is still
// on the server.
UidlRecord LoadUidl(const std::string& path)
{
    UidlRecord r;
    std::string text;
    if (!vs::ReadWholeFile(path, &text))
        return r;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        // A last line without its LF was cut by a crash: it is not trusted.
        if (lf == std::string::npos) {
            r.cutLine = true;
            break;
        }
        std::string line = text.substr(pos, lf - pos);
        pos = lf + 1;
        if (line.rfind("S ", 0) == 0)
            r.skipped.insert(line.substr(2));
        else if (!line.empty())
            r.stored.insert(line);
    }
    return r;
}

// Writes the whole record anew, which is how ids the server no longer lists leave the file.
bool SaveUidl(const std::string& path, const UidlRecord& r)
{
    std::string text;
    for (const std::string& id : r.stored)
        text += id + "\n";
    for (const std::string& id : r.skipped)
        text += "S " + id + "\n";
    return vs::AtomicWriteFile(path, text, 0600);
}

// Appended and flushed before the DELE: the record survives a crash that
// comes before the server forgets the message.
bool AppendUidl(const std::string& path, const std::string& line)
{
    // Tried without O_CREAT first, to learn whether the file is new and its folder needs flushing
    // as well.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const bool created = fd < 0 && errno == ENOENT;
    if (created)
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // After a cut last line the id must still start a line of its own, or
    // the two would read back as one id nobody lists.
    std::string text = line + "\n";
    char last = '\n';
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last != '\n')
        text.insert(text.begin(), '\n');
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    // The close stands first in the expression, so it runs even when the write or the flush has
    // failed.
    ok = ::close(fd) == 0 && ok;
    // A new file's name is in its folder only once the folder is flushed too.
    if (ok && created)
        MbxSyncDirectory(path.substr(0, path.rfind('/')));
    return ok;
}

// A setting of 0, or no engine document, means 50 MB, that is 52428800 bytes. The value is widened
// before the multiplication, because 4194304 KB times 1024 would already overflow 32 bits.
uint64_t MaxMessageBytes()
{
    uint32_t kb = g_doc ? g_doc->ConfigSnapshot()->mailMaxMessageKb : 0;
    return kb ? uint64_t(kb) * 1024 : 50ull * 1024 * 1024;
}

} // namespace

void POP3ForgetReports()
{
    std::lock_guard<std::mutex> g(g_reportedMutex);
    g_reported.clear();
}

// Gives true when the login, STAT and the message loop finished without a command error or a stop.
// A message that is too large or could not be written stays on the server but does not make the
// result false. Once connected, every path goes on to QUIT and the final close; only a failed
// connect returns early.
bool POP3Transact(const std::string& server, const std::string& login, const std::string& password,
                  const std::string& accountKey, ZoMbx* mailbox)
{
    POP3Req* req = g_req;
    if (!req || MailDaemonStopping())
        return false;
    bool result = false;
    // Set before the connect, as the audit records of the commands name this server.
    req->SetCurrentServer(server);
    T("POP3Transact: connecting to %s.", server.c_str());
    if (req->POP3Connect(server) != kReqOk) {
        T("POP3Transact: error connecting to %s.", server.c_str());
        OutageReport(accountKey, vs::FormatString(1276, server.c_str()), mailbox);
        req->CloseTraced("POP3Transact");
        return false;
    }
    long count = 0, size = 0;
    T("POP3Transact: sending USER.");
    if (req->POP3SendUSER(login) != kReqOk) {
        T("POP3Transact: error sending USER.");
        OutageReport(accountKey, vs::FormatString(1277, server.c_str(), login.c_str()), mailbox);
    } else {
        T("POP3Transact: sending PASS.");
        if (req->POP3SendPASS(password) != kReqOk) {
            T("POP3Transact: error sending PASS.");
            OutageReport(accountKey, vs::FormatString(1278, server.c_str(), login.c_str()), mailbox);
        } else {
            T("POP3Transact: sending STAT.");
            if (req->POP3SendSTAT(count, size) != kReqOk) {
                T("POP3Transact: error sending STAT.");
                OutageReport(accountKey, vs::FormatString(1279, server.c_str(), login.c_str()), mailbox);
            } else {
                T("POP3Transact: %ld messages to receive (%ld bytes).", count, size);
                bool failed = false;
                const std::string uidlPath = POP3UidlFile(mailbox);
                std::map<long, std::string> uids;
                UidlRecord record = LoadUidl(uidlPath);
                // An empty maildrop lists nothing; otherwise the server's own list.
                if (count == 0 || req->POP3SendUIDL(uids) == kReqOk) {
                    // Forget the ids the server no longer lists.
                    std::set<std::string> listed;
                    for (const auto& [n, id] : uids)
                        listed.insert(id);
                    // An id listed for more than one message identifies none of
                    // them: such messages are downloaded, never deleted unseen.
                    std::map<std::string, int> times;
                    // With the ids 1:a, 2:b, 3:b the count for b is 2, so messages 2 and 3 lose
                    // their ids and just message 1 can be matched with the record.
                    for (const auto& [n, id] : uids)
                        ++times[id];
                    for (auto it = uids.begin(); it != uids.end();) {
                        if (times[it->second] > 1) {
                            T("POP3Transact: id of message %d listed more than once.", int(it->first));
                            it = uids.erase(it);
                        } else {
                            ++it;
                        }
                    }
                    // The set of listed ids was built before the repeated ones were removed, so a
                    // recorded id that is now listed twice stays in the record.
                    UidlRecord kept;
                    for (const std::string& id : record.stored)
                        if (listed.count(id))
                            kept.stored.insert(id);
                    for (const std::string& id : record.skipped)
                        if (listed.count(id))
                            kept.skipped.insert(id);
                    // A cut last line goes too: the next append starts on a clean end.
                    if (record.cutLine || kept.stored != record.stored || kept.skipped != record.skipped)
                        SaveUidl(uidlPath, kept);
                    record = kept;
                } else {
                    // Without a complete list no message is matched by id: each is downloaded and
                    // deleted by its number, and the record file stays as it was.
                    uids.clear();
                }
                const uint64_t maxBytes = MaxMessageBytes();
                // A message over the limit stays on the server, reported once
                // when the server gives it an id.
                auto leaveTooLarge = [&](long n, const std::string& size, bool known, const std::string& id) {
                    POP3ErrorMessage(accountKey,
                                     "The message " + std::to_string(n) + size + " on " + server +
                                         " is larger than the limit of " + std::to_string(maxBytes) +
                                         " bytes: it stays on the server.",
                                     mailbox);
                    // Added in memory only when the file has it. Without an id or a written
                    // record, the next session reports the message again.
                    if (known && AppendUidl(uidlPath, "S " + id))
                        record.skipped.insert(id);
                };
                // Message numbers stay fixed during a session, so a DELE does not shift the ones
                // that follow.
                for (long n = 1; n <= count; ++n) {
                    if (MailDaemonStopping()) {
                        failed = true;
                        break;
                    }
                    auto uid = uids.find(n);
                    const bool known = uid != uids.end();
                    if (known && record.skipped.count(uid->second))
                        continue;
                    // A stored id means an earlier session saved the message but its deletion did
                    // not take effect; such a message goes straight to DELE without a second
                    // download.
                    if (!known || !record.stored.count(uid->second)) {
                        long listed = -1;
                        // A failed LIST or a missing size does not stop the download; the limit is
                        // then enforced while the lines arrive.
                        if (req->POP3SendLIST(n, listed) == kReqOk && listed >= 0 && uint64_t(listed) > maxBytes) {
                            T("POP3Transact: message %d too large (%ld bytes).", int(n), listed);
                            leaveTooLarge(n, " (" + std::to_string(listed) + " bytes)", known,
                                          known ? uid->second : std::string());
                            continue;
                        }
                        T("POP3Transact: sending RETR %d.", int(n));
                        MbxMsgWriter writer;
                        bool writing = mailbox && writer.Begin(mailbox, kMbxKindStored, std::string_view(server),
                                                               std::nullopt, {});
                        bool tooBig = false;
                        int r = req->POP3SendRETR(n, [&](const std::string& line) {
                            // After a write error or an oversized message the remaining lines are
                            // still read and dropped. Stopping early would leave them in the
                            // connection, where the next command would take one for its reply.
                            if (!writing)
                                return;
                            if (writer.Size() + line.size() > maxBytes) {
                                tooBig = true;
                                writing = false;
                                writer.Abort();
                            } else if (!writer.AppendLine(line)) {
                                writing = false;
                            }
                        });
                        if (r != kReqOk) {
                            T("POP3Transact: error sending RETR.");
                            OutageReport(accountKey,
                                         vs::FormatString(1280, server.c_str(), login.c_str(), int(n)), mailbox);
                            failed = true;
                            // The session cannot go on after a failed RETR: part of the message
                            // may still arrive and be mistaken for the answer to the next command.
                            break;
                        }
                        if (tooBig) {
                            T("POP3Transact: message %d larger than %llu bytes.", int(n),
                              (unsigned long long)maxBytes);
                            leaveTooLarge(n, "", known, known ? uid->second : std::string());
                            continue;
                        }
                        uint32_t id = 0;
                        // Commit flushes the file and its folder: only a message that is
                        // safely on disk may be deleted on the server.
                        bool stored = writing && writer.Commit(id);
                        if (!stored) {
                            T("POP3Transact: error writing message");
                            // Skips the DELE, so the server keeps the message and the next session
                            // tries again.
                            continue;
                        }
                        // The DELE follows even without an id or when the record could not be
                        // written, since the message itself is already stored.
                        if (known && AppendUidl(uidlPath, uid->second))
                            record.stored.insert(uid->second);
                    } else {
                        T("POP3Transact: message %d already stored.", int(n));
                    }
                    T("POP3Transact: sending DELE %d.", int(n));
                    if (req->POP3SendDELE(n) != kReqOk) {
                        T("POP3Transact: error sending DELE.");
                        OutageReport(accountKey, vs::FormatString(1281, server.c_str(), login.c_str(), int(n)),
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
    // Sent after errors too, because the deletions already accepted depend on it. If it fails, the
    // result is unchanged, and the recorded ids let the next session delete those messages without
    // downloading them.
    if (req->POP3SendQUIT() != kReqOk)
        T("POP3Transact: error quitting from %s.", server.c_str());
    req->CloseTraced("POP3Transact");
    if (result)
        OutageOver(accountKey);
    return result;
}
