// The LAN SMTP server: HELO, MAIL, RCPT, DATA, NOOP, RSET and QUIT. Each
// complete message goes into the outgoing queue mailbox, from where the SMTP
// requester delivers it; a message is acknowledged only once it is stored.
#include "mail/server/SMTPServer.h"

#include "mail/server/MailServers.h"
#include "mail/server/SoServer.h"
#include "mail/store/MailStore.h"

#include <cstdio>

namespace {

// Runs the SMTP dialogue on the shared session server: g_smtp reaches it through kSMTPService,
// commands by SMTPDispatch and message data by SMTPParseLine. The session's SmtpState carries a
// message from MAIL through RCPT to DATA, where a writer on the queue mailbox is opened and
// dataMode is set. SMTPParseLine then filters the data and appends it until the end line, when
// SMTPStoreMessage commits it and the reply is chosen. SMTPResetMessage is the common way back to
// no open message, after a store as well as after RSET or a new MAIL.
void SMTPGreeting(SoSession* s);
void SMTPDispatch(SoSession* s, std::string_view line, const SoCommand& cmd);
void SMTPUnrecognized(SoSession* s);
bool SMTPInDataMode(SoSession* s) { return s->smtp.dataMode.load(); }
bool SMTPStartsData(const SoCommand& cmd) { return cmd.word == "DATA"; }

const SoService kSMTPService = {kSoServiceSMTP, SMTPGreeting, SMTPDispatch, SMTPUnrecognized,
                                SMTPParseLine, nullptr, SMTPInDataMode, SMTPStartsData,
                                "421 %s Too many connections, try again later\r\n"};

SoServer g_smtp("SMTPServerInit", "SMTPServerTerminate", "SMTPSESS", kTraceModuleSMTPServer, &kSMTPService);

const char* const kAudited[] = {"HELO", "EHLO", "MAIL FROM:", "RCPT TO:", "DATA", "Subject:", "Date:", "QUIT"};

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Only s is folded, and only for a to z, so the prefix must be given in upper case: from: matches
// FROM:, but a prefix with lower-case letters would never match.
bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c != prefix[i])
            return false;
    }
    return true;
}

const char* Host(SoSession* s) { return s->params.hostName.c_str(); }

void SMTPGreeting(SoSession* s)
{
    std::snprintf(s->reply, sizeof s->reply, "220 %s Simple Mail Transfer Service Ready\r\n", Host(s));
}

void SMTPUnrecognized(SoSession* s) { SoReply(s, "500 Syntax error, command unrecognized\r\n"); }

void SMTPDispatch(SoSession* s, std::string_view line, const SoCommand& cmd)
{
    if (!line.empty() && ((line[0] >= 'A' && line[0] <= 'Z') || (line[0] >= 'a' && line[0] <= 'z'))) {
        for (const char* a : kAudited)
            if (StartsWith(line, a)) {
                SoAuditLine(s, line);
                break;
            }
    }
    // EHLO has no branch here and gets the 500 reply, on which a client can go on with HELO.
    const std::string& w = cmd.word;
    if (w == "HELO")
        SMTPParseHELO(s, cmd.arg);
    else if (w == "MAIL")
        SMTPParseMAIL(s, cmd.arg);
    else if (w == "RCPT")
        SMTPParseRCPT(s, cmd.arg);
    else if (w == "DATA")
        SMTPParseDATA(s, cmd.arg);
    else if (w == "NOOP")
        SMTPParseNOOP(s, cmd.arg);
    else if (w == "RSET")
        SMTPParseRSET(s, cmd.arg);
    else if (w == "QUIT")
        SMTPParseQUIT(s, cmd.arg);
    else
        SMTPUnrecognized(s);
}

// A path goes on into the provider's command stream as it is: a bare CR or LF
// inside it could end that command early there.
bool IsPath(const std::string& p)
{
    // At least one character must stand between the brackets: <a@b> passes, while a path without
    // brackets or with a line break inside is refused.
    return p.size() > 2 && p.front() == '<' && p.back() == '>' && p.find_first_of("\r\n") == std::string::npos;
}

// The command sequence: a message needs HELO first, and RCPT and DATA need an
// open message. False once the refusal is replied.
bool SMTPGreeted(SoSession* s)
{
    if (s->smtp.greeted)
        return true;
    SoReply(s, "500 Syntax error in command sequence, HELO expected\r\n");
    return false;
}

bool SMTPInMessage(SoSession* s)
{
    // The greeting is checked first, so a client that has skipped both steps is told about HELO,
    // the one it has to do first, and gets a single refusal.
    if (!SMTPGreeted(s))
        return false;
    if (s->smtp.messageOpen)
        return true;
    SoReply(s, "500 Syntax error in command sequence, MAIL FROM: expected\r\n");
    return false;
}

// The path after "FROM:" or "TO:". The keyword is judged on the argument as
// received, so the keyword without a path asks for the path rather than for
// the keyword.
bool KeywordPath(std::string_view arg, std::string_view keyword, std::string* path)
{
    // The size test comes first and keeps the index in range. For from:<a@b> the character at
    // index 4 is the colon, the letters match without regard to case, and the path is read from
    // index 5. The caller's path is left unwritten when false is returned.
    if (arg.size() <= keyword.size() || arg[keyword.size() - 1] != ':' || !StartsWithNoCase(arg, keyword))
        return false;
    *path = SoArgValue(arg.substr(keyword.size()));
    return true;
}

} // namespace

void SMTPResetMessage(SoSession* s)
{
    // Does nothing without an open message, so handlers can call it without checking first. The
    // greeting and heloName stay, so the client can go on with the next MAIL.
    if (!s->smtp.messageOpen)
        return;
    SoTrace(s, "IP %d: message open. Resetted", s->sessionNumber);
    s->smtp.reversePath.clear();
    s->smtp.recipients.clear();
    s->smtp.writer.Abort();
    s->smtp.messageOpen = false;
}

void SMTPParseHELO(SoSession* s, std::string_view arg)
{
    SMTPResetMessage(s);
    if (s->smtp.greeted) {
        SoTrace(s, "IP W%d: already logged as <%s>. Resetted", s->sessionNumber, s->smtp.heloName.c_str());
        s->smtp.heloName.clear();
        s->smtp.greeted = false;
    }
    // A HELO without a name leaves heloName empty and greeted false, so even a client greeted
    // before has to send HELO again.
    s->smtp.heloName = SoArgValue(arg);
    if (!s->smtp.heloName.empty()) {
        if (g_smtp.tableMutex)
            g_smtp.tableMutex->Wait();
        s->smtp.greeted = true;
        if (g_smtp.tableMutex)
            g_smtp.tableMutex->Release();
        SoReply(s, "250 %s\r\n", Host(s));
    } else {
        SoReply(s, "501 Syntax error in parameters or arguments\r\n");
    }
}

void SMTPParseMAIL(SoSession* s, std::string_view arg)
{
    // A new MAIL gives up the message before it, even if this MAIL is then refused.
    SMTPResetMessage(s);
    if (!SMTPGreeted(s))
        return;
    if (KeywordPath(arg, "FROM:", &s->smtp.reversePath)) {
        if (IsPath(s->smtp.reversePath)) {
            s->smtp.messageOpen = true;
            SoReply(s, "250 OK\r\n");
        } else {
            s->smtp.reversePath.clear();
            SoReply(s, "501 Syntax error in command arguments, <reverse-path> expected\r\n");
        }
        return;
    }
    SoReply(s, "501 Syntax error in command arguments, MAIL FROM: expected\r\n");
}

void SMTPParseRCPT(SoSession* s, std::string_view arg)
{
    if (!SMTPInMessage(s))
        return;
    std::string path;
    if (KeywordPath(arg, "TO:", &path)) {
        if (IsPath(path)) {
            // Added in the order received and without a check for duplicates; a refused RCPT
            // leaves the earlier recipients in place.
            s->smtp.recipients.push_back(std::move(path));
            SoReply(s, "250 OK\r\n");
        } else {
            SoReply(s, "501 Syntax error in command arguments, <forward-path> expected\r\n");
        }
        return;
    }
    SoReply(s, "501 Syntax error in command arguments, RCPT TO: expected\r\n");
}

void SMTPParseDATA(SoSession* s, std::string_view arg)
{
    if (!SMTPInMessage(s))
        return;
    if (!SoArgValue(arg).empty()) {
        SoReply(s, "501 Syntax error in command arguments, no parameter expected\r\n");
        return;
    }
    SmtpState& m = s->smtp;
    // One session can carry several messages, so the filter state, byte count and flags of the one
    // before must not reach into this one.
    SMTPDataReset(m.filter);
    m.dataBytes = 0;
    m.tooBig = false;
    m.writeFailed = false;
    // Without a recipient nothing is kept; the end of the data is answered 554.
    if (!m.recipients.empty() && !m.heloName.empty() && !m.reversePath.empty()) {
        ZoMbx* queue = SMTPQueueMailbox();
        // On failure the message stays open and dataMode stays off, so the client's next line is
        // still a command and it may try DATA again.
        if (!queue || !m.writer.Begin(queue, kMbxKindQueued, m.heloName, m.reversePath, m.recipients)) {
            SoTrace(s, "SMTPStoreMessage %d: error creating message", s->sessionNumber);
            SoReply(s, "451 Requested action aborted: local error in processing\r\n");
            return;
        }
    }
    // Set before the reply, since the client may send data as soon as it sees 354.
    m.dataMode = true;
    SoReply(s, "354 Start mail input; end with <CRLF>.<CRLF>\r\n");
}

void SMTPParseNOOP(SoSession* s, std::string_view) { SoReply(s, "250 OK\r\n"); }

void SMTPParseRSET(SoSession* s, std::string_view)
{
    SMTPResetMessage(s);
    SoReply(s, "250 %s\r\n", Host(s));
}

void SMTPParseQUIT(SoSession* s, std::string_view)
{
    SMTPResetMessage(s);
    SoReply(s, "221 %s Service closing transmission channel\r\n", Host(s));
    s->endRequested = true;
}

void SMTPParseLine(SoSession* s, std::string_view line)
{
    SmtpState& m = s->smtp;
    m.filtered.clear();
    // The filter holds an unfinished line between calls, so a call can yield no piece at all, or
    // more than one.
    const bool ended = SMTPDataFeed(m.filter, line, m.filtered);
    for (const std::string& piece : m.filtered) {
        // Counted as stored, line ends and added dots included. With a limit of 1000, pieces of
        // 600, 300 and 200 bytes bring the count to 600, 900 and 1100: the third aborts the
        // writer, while a total of exactly 1000 would still pass.
        m.dataBytes += piece.size();
        if (m.tooBig || m.writeFailed)
            continue;
        if (m.dataBytes > s->params.maxMessageBytes) {
            // The rest is read and dropped, so the client sees the refusal in step.
            SoTrace(s, "IP W%d: message larger than %llu bytes", s->sessionNumber,
                    (unsigned long long)s->params.maxMessageBytes);
            m.tooBig = true;
            m.writer.Abort();
        } else if (m.writer.IsOpen() && !m.writer.AppendLine(piece)) {
            // The data is still read on to its end line; SMTPStoreMessage then sees the flag and
            // the client gets 451 instead of an acknowledgement for part of a message.
            m.writeFailed = true;
        }
    }
    if (!ended)
        return;
    m.dataMode = false;
    SoTrace(s, "IP W%d: message completed", s->sessionNumber);
    // The client keeps its copy until it has seen 250: reply only after the store.
    if (m.tooBig) {
        SoReply(s, "552 Requested mail action aborted: exceeded storage allocation\r\n");
    } else {
        switch (SMTPStoreMessage(s)) {
        case SMTPStoreResult::Stored:
            SoReply(s, "250 OK\r\n");
            break;
        case SMTPStoreResult::NoRecipients:
            SoReply(s, "554 Transaction failed, no valid recipients\r\n");
            break;
        case SMTPStoreResult::Refused:
            SoReply(s, "554 Transaction failed\r\n");
            break;
        case SMTPStoreResult::Failed:
            SoReply(s, "451 Requested action aborted: local error in processing\r\n");
            break;
        }
    }
    // Runs after a successful store too, so Abort is then called on a writer that has committed
    // and has to leave the stored message alone.
    SMTPResetMessage(s);
}

SMTPStoreResult SMTPStoreMessage(SoSession* s)
{
    SmtpState& m = s->smtp;
    if (!m.messageOpen) {
        SoTrace(s, "SMTPStoreMessage %d: message not present", s->sessionNumber);
        return SMTPStoreResult::Refused;
    }
    if (m.heloName.empty()) {
        SoTrace(s, "SMTPStoreMessage %d: host name not present", s->sessionNumber);
        return SMTPStoreResult::Refused;
    }
    if (m.reversePath.empty()) {
        SoTrace(s, "SMTPStoreMessage %d: MAIL name not present", s->sessionNumber);
        return SMTPStoreResult::Refused;
    }
    if (m.recipients.empty()) {
        SoTrace(s, "SMTPStoreMessage %d: RCPT not present", s->sessionNumber);
        return SMTPStoreResult::NoRecipients;
    }
    // Zero when the end line came first; a single empty line already counts 2 bytes and is stored.
    if (m.dataBytes == 0) {
        SoTrace(s, "SMTPStoreMessage %d: DATA not present", s->sessionNumber);
        return SMTPStoreResult::Refused;
    }
    uint32_t id = 0;
    // After a failed write Commit is not called; the reset that follows in SMTPParseLine aborts
    // the writer.
    if (m.writeFailed || !m.writer.Commit(id)) {
        SoTrace(s, "SMTPStoreMessage %d: error creating message", s->sessionNumber);
        return SMTPStoreResult::Failed;
    }
    SoTrace(s, "SMTPStoreMessage %d: message id %08lx created.", s->sessionNumber, (unsigned long)id);
    return SMTPStoreResult::Stored;
}

// Looked up anew for each message with recipients; SMTPParseDATA answers 451 when it gets null.
ZoMbx* SMTPQueueMailbox() { return MbxListGet(kMbxQueueId, true); }

bool SMTPServerInit() { return SoServerInit(g_smtp); }

bool SMTPServerTerminate() { return SoServerTerminate(g_smtp); }

int SMTPServerAccept(int fd, const vs::NetEndpoint& client, vs::EngineDoc* doc, const vs::ClientRights& rights,
                     int protocolIndex)
{
    return SoServerAccept(g_smtp, fd, client, doc, rights, protocolIndex);
}

void SMTPServerSetCommandWait(int ms) { g_smtp.commandWaitMs = ms; }

void SMTPServerSetClock(const vs::Clock* clock) { g_smtp.clock = clock; }

int SMTPServerSessionCount() { return SoServerSessionCount(g_smtp); }
