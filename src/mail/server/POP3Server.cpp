// The LAN POP3 server: a client opens the maildrop of the user identified for
// its address, with that user's internal mailbox name and password. The
// maildrop is the union of the local mailboxes of the user's external
// mailbox entries; a mailbox held by another session is left out.
#include "mail/server/POP3Server.h"

#include "mail/server/MailServers.h"
#include "mail/server/SoServer.h"
#include "mail/store/MailStore.h"
#include "engine/EngineDoc.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

// Plugs the POP3 dialogue into the shared session server: g_pop3 hands commands through
// kPOP3Service to POP3Dispatch, which audits some of them and calls one handler. USER stores the
// name and the password to expect, PASS marks the mailboxes busy and builds the message arrays,
// and the later commands work on those arrays through 1-based message numbers. This state lives in
// the session's Pop3State; across sessions g_loginMutex serializes just the taking of the busy
// marks. DELE only sets a flag, RSET clears it, and QUIT removes the flagged messages before it
// gives the mailboxes back.
void POP3Greeting(SoSession* s);
void POP3Dispatch(SoSession* s, std::string_view line, const SoCommand& cmd);
void POP3Unrecognized(SoSession* s);

const SoService kPOP3Service = {kSoServicePOP3, POP3Greeting, POP3Dispatch, POP3Unrecognized,
                                nullptr, POP3ReleaseMaildrop, nullptr, nullptr,
                                "-ERR %s Too many connections, try again later\r\n"};

// Makes taking a maildrop's busy marks one step between logins, without the
// session table's mutex: the engine thread takes that one at each accept and
// must not wait behind a directory scan.
std::mutex g_loginMutex;

// Compared with failedLogins, which nothing here sets back, so an accepted USER between two
// failures does not start the count again.
constexpr int kMaxFailedLogins = 3;

SoServer g_pop3("POP3ServerInit", "POP3ServerTerminate", "POP3SESS", kTraceModulePOP3Server, &kPOP3Service);

const char* const kAudited[] = {"USER", "STAT", "RETR", "DELE", "LIST", "QUIT"};

const char* Host(SoSession* s) { return s->params.hostName.c_str(); }

void POP3Greeting(SoSession* s)
{
    std::snprintf(s->reply, sizeof s->reply, "+OK %s POP3 server ready\r\n", Host(s));
}

void POP3Unrecognized(SoSession* s) { SoReply(s, "-ERR syntax error, command not recognized\r\n"); }

using Handler = void (*)(SoSession*, std::string_view);

struct Entry {
    const char* word;
    Handler handler;
};

const Entry kHandlers[] = {
    {"USER", POP3ParseUSER}, {"PASS", POP3ParsePASS}, {"QUIT", POP3ParseQUIT}, {"STAT", POP3ParseSTAT},
    {"LIST", POP3ParseLIST}, {"RETR", POP3ParseRETR}, {"DELE", POP3ParseDELE}, {"NOOP", POP3ParseNOOP},
    {"LAST", POP3ParseLAST}, {"RSET", POP3ParseRSET}, {"TOP", POP3ParseTOP},   {"UIDL", POP3ParseUIDL},
};

void POP3Dispatch(SoSession* s, std::string_view line, const SoCommand& cmd)
{
    // PASS is not in the list: a password never reaches the audit log.
    if (!line.empty() && ((line[0] >= 'A' && line[0] <= 'Z') || (line[0] >= 'a' && line[0] <= 'z'))) {
        // The entries have exactly four letters because the test compares the first four
        // characters of the line. A shorter word such as TOP would not match, as the piece
        // compared takes in the character after it.
        for (const char* a : kAudited)
            if (line.substr(0, 4) == a) {
                SoAuditLine(s, line);
                break;
            }
    }
    for (const Entry& e : kHandlers)
        if (cmd.word == e.word) {
            e.handler(s, cmd.arg);
            return;
        }
    POP3Unrecognized(s);
}

// Message numbers count from 1 and the arrays from 0, so n must lie in 1..messageCount; bit 0 of
// the flags is the deletion mark.
bool Deleted(const Pop3State& p, long n) { return (p.messageFlags[size_t(n - 1)] & 1) != 0; }

bool NotLogged(SoSession* s)
{
    if (s->pop3.loggedIn)
        return false;
    SoReply(s, "-ERR syntax error in command sequence, not logged\r\n");
    return true;
}

enum class DeletedText { Deleted, AlreadyDeleted };

// The common checks of a command that names a message: the message number,
// or 0 after an error reply.
long CheckedNumber(SoSession* s, const std::string& value, bool required, DeletedText text)
{
    if (required && value.empty()) {
        SoReply(s, "-ERR syntax error, specify message number\r\n");
        return 0;
    }
    long n = SoDecimal(value);
    // The range check must come before Deleted, which indexes the flags with n - 1. With 3
    // messages, 0 and 4 both end here; a 0 that reached Deleted would index far outside the array.
    if (n < 1 || n > s->pop3.messageCount) {
        SoReply(s, "-ERR no such message\r\n");
        return 0;
    }
    if (Deleted(s->pop3, n)) {
        if (text == DeletedText::Deleted)
            SoReply(s, "-ERR message %ld deleted\r\n", n);
        else
            SoReply(s, "-ERR message %ld already deleted\r\n", n);
        return 0;
    }
    return n;
}

// With skipDeleted the figures are those that STAT, LIST and UIDL report; without it marked
// messages count too, as in the login reply. For sizes 100, 200 and 300 with message 2 deleted,
// the result is 2 and 400 with skipDeleted, 3 and 600 without.
void Totals(const Pop3State& p, bool skipDeleted, long& count, long& bytes)
{
    count = 0;
    bytes = 0;
    for (long i = 1; i <= p.messageCount; ++i) {
        if (skipDeleted && Deleted(p, i))
            continue;
        ++count;
        bytes += p.messageSize[size_t(i - 1)];
    }
}

// Keeps the highest number, not the latest: RETR 5 followed by RETR 2 leaves 5, which is what LAST
// answers.
void Raise(Pop3State& p, long n)
{
    if (p.highestAccessed < n)
        p.highestAccessed = n;
}

// Takes two steps: the message's entry in messageMailbox is a position in held, and held gives the
// mailbox. The positions are valid only while held is as PASS left it.
ZoMbx* MailboxOf(SoSession* s, long n) { return s->pop3.held[size_t(s->pop3.messageMailbox[size_t(n - 1)])]; }

uint32_t IdOf(SoSession* s, long n) { return s->pop3.messageId[size_t(n - 1)]; }

// Writes one line of a multi-line reply; a short write ends the session.
bool SendLine(SoSession* s, std::string_view line)
{
    if (SoReplyRaw(s, line))
        return true;
    SoTrace(s, "IP W%d: error in send", s->sessionNumber);
    s->endRequested = true;
    return false;
}

bool SendTerminator(SoSession* s, bool lastEndedLine)
{
    // A last line without its line end would hide the terminator from the client.
    if (!lastEndedLine && !SendLine(s, "\r\n"))
        return false;
    return SendLine(s, ".\r\n");
}

// Built from the mailbox id and the stored message id, not from the message number, which can
// change from one login to the next. Mailbox 3 and message 0x1A2 give 00000003 and 000001A2; nine
// characters hold the eight digits and the ending zero.
void UniqueId(SoSession* s, long n, char (&mbx)[9], char (&msg)[9])
{
    std::snprintf(mbx, sizeof mbx, "%08X", unsigned(MailboxOf(s, n)->Id()));
    std::snprintf(msg, sizeof msg, "%08X", unsigned(IdOf(s, n)));
}

} // namespace

void POP3LoginFailed(SoSession* s)
{
    Pop3State& p = s->pop3;
    ++p.failedLogins;
    if (s->doc) {
        // The client's own text goes into one audit field: no line breaks, no separators.
        std::string user = p.userName.substr(0, 60);
        for (char& c : user)
            if (static_cast<unsigned char>(c) < 0x20 || c == ',' || c == 0x7f)
                c = '?';
        const std::string addr = s->clientAddress.address.ToString();
        std::string name = s->rights.DisplayName();
        if (name.empty())
            name = addr;
        std::string rec = "Sys," + name + "," + std::to_string(s->params.listenPort) + "," + s->params.protocolName +
                          "," + s->params.hostName + ",SYSTEM: POP3 login failed for user " + user + " from " + addr;
        s->doc->WriteAuditRecord(true, rec);
    }
    // Slows a password guesser down; the third failure ends the connection.
    if (s->params.loginFailDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(s->params.loginFailDelayMs));
    // Only this last failure is answered here, and endRequested tells POP3ParsePASS not to send
    // its own reply as well. The earlier ones return to PASS, which answers them after the pause.
    if (p.failedLogins >= kMaxFailedLogins) {
        SoTrace(s, "IP W%d: %d failed logins. Session closed.", s->sessionNumber, p.failedLogins);
        SoReply(s, "-ERR invalid password, too many failures\r\n");
        s->endRequested = true;
    }
}

// May be called with nothing held: the loop then does nothing and the arrays are just cleared
// again. traceFormat is used as a format string and must take two ints, the session number and the
// position in held.
void POP3ReleaseMaildrop(SoSession* s, const char* traceFormat)
{
    Pop3State& p = s->pop3;
    p.messageMailbox.clear();
    p.messageId.clear();
    p.messageSize.clear();
    p.messageFlags.clear();
    p.messageCount = 0;
    p.highestAccessed = 0;
    for (size_t i = 0; i < p.held.size(); ++i)
        if (!p.held[i]->MbxResetBusy())
            SoTrace(s, traceFormat, s->sessionNumber, int(i));
    p.held.clear();
}

void POP3ParseUSER(SoSession* s, std::string_view arg)
{
    Pop3State& p = s->pop3;
    if (p.loggedIn) {
        SoReply(s, "-ERR syntax error in command sequence, already logged\r\n");
        return;
    }
    std::string value = SoArgValue(arg);
    if (value.empty()) {
        p.userName.clear();
        SoReply(s, "-ERR syntax error in command arguments, user name expected\r\n");
        return;
    }
    p.userName = value;
    vs::MailboxSettingsRecord mbx = s->rights.Mailbox();
    // The comparison is exact, case included. A wrong name is refused at once and both fields are
    // cleared, so a PASS that follows is told that USER is expected.
    if (p.userName != mbx.Name()) {
        SoReply(s, "-ERR sorry, %s doesn't get his mail here\r\n", p.userName.c_str());
        p.userName.clear();
        p.expectedPassword.clear();
        return;
    }
    p.expectedPassword = mbx.Password();
    SoReply(s, "+OK hello %s\r\n", p.userName.c_str());
}

void POP3ParsePASS(SoSession* s, std::string_view arg)
{
    Pop3State& p = s->pop3;
    if (p.loggedIn) {
        SoReply(s, "-ERR syntax error in command sequence, already logged\r\n");
        return;
    }
    if (p.userName.empty()) {
        SoReply(s, "-ERR syntax error in command sequence, USER expected\r\n");
        return;
    }
    // An empty internal password never opens a maildrop.
    if (p.expectedPassword.empty() || SoArgValue(arg) != p.expectedPassword) {
        POP3LoginFailed(s);
        // A failed PASS uses up the USER before it: the client has to send both again.
        p.userName.clear();
        p.expectedPassword.clear();
        if (s->endRequested.load())
            return;
        SoReply(s, "-ERR invalid password\r\n");
        return;
    }
    POP3ReleaseMaildrop(s, "POP3ParsePASS %d: ########## error in MbxResetBusy [%d]");

    // Held from the first busy mark to the last, so that of two logins for the same mailboxes one
    // gets them all, rather than each a part.
    std::unique_lock<std::mutex> login(g_loginMutex);
    vs::MailboxSettingsRecord mbx = s->rights.Mailbox();
    for (int i = 0; i < vs::MailboxSettingsRecord::kExternalCount; ++i) {
        vs::ExternalMailboxRecord ext = mbx.External(i);
        if (!ext.InUse())
            continue;
        ZoMbx* m = MbxListGet(ext.Slot(), true);
        if (m && m->MbxSetBusy())
            p.held.push_back(m);
    }
    if (p.held.empty()) {
        login.unlock();
        SoReply(s, "-ERR unable to lock %s's maildrop\r\n", p.userName.c_str());
        p.userName.clear();
        p.expectedPassword.clear();
        return;
    }
    p.loggedIn = true;
    // The busy marks now keep other logins out, so the listing below, which reads the store, can
    // run without the mutex.
    login.unlock();

    // Numbers are given mailbox by mailbox, in the order of held. If the first mailbox has 2
    // messages and the second 3, numbers 1 and 2 map to position 0 in held and 3 to 5 to position
    // 1. A mailbox whose list fails adds no messages but stays held until the release.
    for (size_t m = 0; m < p.held.size(); ++m) {
        std::vector<uint32_t> ids;
        if (!p.held[m]->MbxMsgList(kMbxKindStored, ids))
            continue;
        for (uint32_t id : ids) {
            uint32_t size = 0;
            if (!p.held[m]->MbxMsgSize(kMbxKindStored, id, size)) {
                size = 0;
                SoTrace(s, "POP3ParsePASS %d: error getting message size for MsgId %08X", s->sessionNumber,
                        unsigned(id));
            }
            // The four arrays are parallel and must grow together, since message n is found at
            // index n - 1 in each of them.
            p.messageMailbox.push_back(int(m));
            p.messageId.push_back(id);
            p.messageSize.push_back(long(size));
            p.messageFlags.push_back(0);
        }
    }
    p.messageCount = long(p.messageId.size());
    long count, bytes;
    Totals(p, false, count, bytes);
    SoReply(s, "+OK %s maildrop has %ld message (%ld bytes)\r\n", p.userName.c_str(), count, bytes);
}

// DELE leaves the store untouched and the removal happens here, so a session that ends without
// QUIT keeps its flagged messages. Without a login the loop is skipped, left stays 0, and the
// reply is the one for an empty maildrop.
void POP3ParseQUIT(SoSession* s, std::string_view)
{
    Pop3State& p = s->pop3;
    long left = 0;
    bool failed = false;
    if (p.loggedIn) {
        for (long n = 1; n <= p.messageCount; ++n) {
            if (!Deleted(p, n)) {
                ++left;
                continue;
            }
            // The assignment in the condition yields true and only records the failure on the way
            // to the trace. The loop goes on, so one failed deletion does not keep the others from
            // being tried.
            if (!MailboxOf(s, n)->MbxMsgDelete(kMbxKindStored, IdOf(s, n)) && (failed = true))
                SoTrace(s, "POP3ParseQUIT %d: error deleting MsgId %d %08X", s->sessionNumber,
                        p.messageMailbox[size_t(n - 1)], unsigned(IdOf(s, n)));
        }
    }
    if (failed)
        SoReply(s, "-ERR %s some deleted messages not removed\r\n", Host(s));
    else if (left == 0)
        SoReply(s, "+OK %s POP3 server signing off (maildrop empty)\r\n", Host(s));
    else if (left == 1)
        SoReply(s, "+OK %s POP3 server signing off (1 message left)\r\n", Host(s));
    else
        SoReply(s, "+OK %s POP3 server signing off (%d messages left)\r\n", Host(s), int(left));
    p.loggedIn = false;
    POP3ReleaseMaildrop(s, "POP3ParseQUIT %d: ########## error in MbxResetBusy [%d]");
    s->endRequested = true;
}

void POP3ParseSTAT(SoSession* s, std::string_view)
{
    if (NotLogged(s))
        return;
    long count, bytes;
    Totals(s->pop3, true, count, bytes);
    SoReply(s, "+OK %ld %ld\r\n", count, bytes);
}

void POP3ParseLIST(SoSession* s, std::string_view arg)
{
    if (NotLogged(s))
        return;
    Pop3State& p = s->pop3;
    std::string value = SoArgValue(arg);
    if (!value.empty()) {
        long n = CheckedNumber(s, value, false, DeletedText::Deleted);
        if (n)
            SoReply(s, "+OK %ld %ld\r\n", n, p.messageSize[size_t(n - 1)]);
        return;
    }
    long count, bytes;
    Totals(p, true, count, bytes);
    SoReply(s, "+OK %ld messages (%ld bytes)\r\n", count, bytes);
    for (long n = 1; n <= p.messageCount; ++n)
        if (!Deleted(p, n))
            SoReply(s, "%ld %ld\r\n", n, p.messageSize[size_t(n - 1)]);
    SoReply(s, ".\r\n");
}

namespace {

// Sends a stored message line by line from its file. lines < 0: all of it;
// else the header, its empty line and that many body lines (TOP). False when
// the session ended on the way.
enum class Sent { Ok, ReadError, SendError };

// Lines go out just as stored, with no dot added, so a stored line that begins with a dot has to
// be stuffed already. The empty line that ends the header is sent but not counted as body. With
// bodyLines 2 the counter lets body lines through at 0 and 1 and stops at 2; with 0 only the
// header and its empty line go out.
Sent SendMessage(SoSession* s, MbxMsgReader& reader, long bodyLines)
{
    uint32_t type = 0;
    std::string content;
    bool inHeader = true;
    // True at the start, so a message with no data lines gets only the terminator, without an
    // extra line end.
    bool lastEnded = true;
    long body = 0;
    while (reader.Next(type, content)) {
        if (type != kMbxRecDataLine)
            continue;
        if (!inHeader && bodyLines >= 0 && body++ >= bodyLines)
            break;
        if (inHeader && content == "\r\n")
            inHeader = false;
        if (!SendLine(s, content))
            return Sent::SendError;
        lastEnded = content.ends_with('\n');
    }
    // Asked only for a full send: a TOP may leave the loop before the end of the file on purpose.
    if (bodyLines < 0 && !reader.Whole()) {
        // A damaged file: no terminator, so the client cannot take the part
        // it got for the whole message.
        SoTrace(s, "IP W%d: message file damaged, session closed", s->sessionNumber);
        s->endRequested = true;
        return Sent::ReadError;
    }
    return SendTerminator(s, lastEnded) ? Sent::Ok : Sent::SendError;
}

} // namespace

void POP3ParseRETR(SoSession* s, std::string_view arg)
{
    if (NotLogged(s))
        return;
    Pop3State& p = s->pop3;
    long n = CheckedNumber(s, SoArgValue(arg), true, DeletedText::Deleted);
    if (!n)
        return;
    MbxMsgReader reader;
    // Opened before the +OK, because after it the client takes what follows as message text and an
    // error could no longer be reported.
    if (!reader.Open(MailboxOf(s, n), kMbxKindStored, IdOf(s, n))) {
        SoTrace(s, "POP3ParseRETR %d: error reading MsgId %08X", s->sessionNumber, unsigned(IdOf(s, n)));
        SoReply(s, "-ERR message %ld internal error\r\n", n);
        return;
    }
    Raise(p, n);
    if (!SoReply(s, "+OK %ld bytes\r\n", p.messageSize[size_t(n - 1)])) {
        SoTrace(s, "IP W%d: error in send", s->sessionNumber);
        s->endRequested = true;
        return;
    }
    SendMessage(s, reader, -1);
}

void POP3ParseDELE(SoSession* s, std::string_view arg)
{
    if (NotLogged(s))
        return;
    long n = CheckedNumber(s, SoArgValue(arg), true, DeletedText::AlreadyDeleted);
    if (!n)
        return;
    // Only a mark: the message stays stored until QUIT, and RSET can take the mark back.
    s->pop3.messageFlags[size_t(n - 1)] |= 1;
    Raise(s->pop3, n);
    SoReply(s, "+OK message %ld deleted\r\n", n);
}

void POP3ParseNOOP(SoSession* s, std::string_view)
{
    if (NotLogged(s))
        return;
    SoReply(s, "+OK\r\n");
}

void POP3ParseLAST(SoSession* s, std::string_view)
{
    if (NotLogged(s))
        return;
    SoReply(s, "+OK %ld\r\n", s->pop3.highestAccessed);
}

void POP3ParseRSET(SoSession* s, std::string_view)
{
    if (NotLogged(s))
        return;
    Pop3State& p = s->pop3;
    for (uint8_t& f : p.messageFlags)
        f &= uint8_t(~1u);
    p.highestAccessed = 0;
    long count, bytes;
    Totals(p, false, count, bytes);
    SoReply(s, "+OK %s maildrop has %ld message (%ld bytes)\r\n", p.userName.c_str(), count, bytes);
}

void POP3ParseTOP(SoSession* s, std::string_view arg)
{
    if (NotLogged(s))
        return;
    std::string value = SoArgValue(arg);
    long n = CheckedNumber(s, value, true, DeletedText::AlreadyDeleted);
    if (!n)
        return;
    // For the value 2 10 the blank is at index 1 and rest becomes 10. Without a blank rest stays
    // empty and is refused below, and the digit test also turns away a sign, as in 2 -5.
    size_t blank = value.find_first_of(" \t");
    std::string rest = blank == std::string::npos ? std::string() : SoArgValue(std::string_view(value).substr(blank));
    if (rest.empty() || rest[0] < '0' || rest[0] > '9') {
        // Both numbers are required: a TOP without its line count is refused.
        SoReply(s, "-ERR syntax error in command arguments, number of lines expected\r\n");
        return;
    }
    long lines = SoDecimal(rest);
    MbxMsgReader reader;
    if (!reader.Open(MailboxOf(s, n), kMbxKindStored, IdOf(s, n))) {
        SoTrace(s, "POP3ParseTOP %d: error reading MsgId %08X", s->sessionNumber, unsigned(IdOf(s, n)));
        SoReply(s, "-ERR message %ld internal error\r\n", n);
        return;
    }
    if (!SoReply(s, "+OK top of message follows\r\n")) {
        SoTrace(s, "IP W%d: error in send", s->sessionNumber);
        s->endRequested = true;
        return;
    }
    // A negative count would mean the whole message to SendMessage, so it is turned into 0, the
    // header alone.
    SendMessage(s, reader, lines < 0 ? 0 : lines);
}

void POP3ParseUIDL(SoSession* s, std::string_view arg)
{
    if (NotLogged(s))
        return;
    Pop3State& p = s->pop3;
    std::string value = SoArgValue(arg);
    char mbx[9], msg[9];
    if (!value.empty()) {
        long n = CheckedNumber(s, value, false, DeletedText::Deleted);
        if (!n)
            return;
        UniqueId(s, n, mbx, msg);
        SoReply(s, "+OK %ld %s-%s\r\n", n, mbx, msg);
        return;
    }
    long count, bytes;
    Totals(p, true, count, bytes);
    SoReply(s, "+OK unique-id of %ld messages follows\r\n", count);
    for (long n = 1; n <= p.messageCount; ++n) {
        if (Deleted(p, n))
            continue;
        UniqueId(s, n, mbx, msg);
        SoReply(s, "%ld %s-%s\r\n", n, mbx, msg);
    }
    SoReply(s, ".\r\n");
}

bool POP3ServerInit() { return SoServerInit(g_pop3); }

bool POP3ServerTerminate() { return SoServerTerminate(g_pop3); }

int POP3ServerAccept(int fd, const vs::NetEndpoint& client, vs::EngineDoc* doc, const vs::ClientRights& rights,
                     int protocolIndex)
{
    return SoServerAccept(g_pop3, fd, client, doc, rights, protocolIndex);
}

void POP3ServerSetCommandWait(int ms) { g_pop3.commandWaitMs = ms; }

void POP3ServerSetClock(const vs::Clock* clock) { g_pop3.clock = clock; }

int POP3ServerSessionCount() { return SoServerSessionCount(g_pop3); }

// POP3LoginFailed reads the delay from the session's params, not from g_pop3 itself.
void POP3ServerSetLoginDelay(int ms) { g_pop3.loginFailDelayMs = ms; }
