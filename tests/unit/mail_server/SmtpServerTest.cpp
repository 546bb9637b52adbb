/*
 * Drives the SMTP server over loopback connections and compares its replies, byte for byte in most
 * cases, with what then lies in the queue mailbox. A test speaks through LineClient or an outside
 * client started with RunClient, finishes the dialogue, and only then counts the queue files and
 * reads the stored message back through MbxListGet and MbxMsgRead. Port, host name, home folder,
 * trace and audit come from the base fixture. Command order matters throughout, because the server
 * keeps per-connection state: HELO, then MAIL, then RCPT, then DATA.
 */
#include "MailServerHarness.h"

#include <sys/stat.h>

using namespace mstest;

namespace {

class MailServerSmtp : public MailServerFixture {
protected:
    // Looks at the folder itself instead of asking the store for a list, so the count does not
    // depend on the store's own listing code. The extension is the message kind, and 100 marks
    // queued messages.
    std::vector<std::string> QueueFiles() { return FilesIn(MailboxDir(kMbxQueueId), ".100"); }
    // The first eight characters of a message file name are its id in hexadecimal, so
    // "53F10000.100" gives 0x53F10000. Eight hex digits fit 32 bits exactly, so the narrowing cast
    // loses nothing. A name that does not start with a hex digit makes std::stoul throw.
    uint32_t QueueId(const std::string& name) { return uint32_t(std::stoul(name.substr(0, 8), nullptr, 16)); }
    std::string Greeting() { return "220 " + hostName + " Simple Mail Transfer Service Ready\r\n"; }
};

} // namespace

TEST_F(MailServerSmtp, SwaksMessageIsQueuedAsSent)
{
    // Two lines carry the weight here: the folded Subject, which must come back as two header
    // values, and the line with a leading dot, which the client has to double on the wire.
    std::string data = "Subject: first part\r\n"
                       "  second part\r\n"
                       "From: <sender@lan.example>\r\n"
                       "\r\n"
                       "body line\r\n"
                       ".hidden dot line\r\n"
                       "last line\r\n";
    vs::AtomicWriteFile(home + "/message.txt", data);
    // The recipients are given as one comma-separated argument, and swaks turns them into two RCPT
    // commands. The leading @ makes it read the message from the file.
    ClientResult r = RunClient("swaks --server 127.0.0.1:" + std::to_string(smtp->Port()) +
                               " --protocol SMTP --helo client.lan --from sender@lan.example"
                               " --to one@example.net,two@example.net --data @" +
                               home + "/message.txt");
    ASSERT_EQ(r.status, 0) << r.output;
    // The client's own transcript is checked first. If it had not sent the doubled dot, the later
    // comparison of the stored lines would say nothing about how the server treats dot-stuffed
    // text.
    EXPECT_NE(r.output.find("<-  250 OK"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" -> ..hidden dot line"), std::string::npos) << r.output;

    auto files = QueueFiles();
    // An ASSERT, because files[0] is used below and would be out of range on an empty queue.
    ASSERT_EQ(files.size(), 1u);
    ZoMbx* q = MbxListGet(kMbxQueueId, true);
    ASSERT_NE(q, nullptr);
    MbxMessage m;
    ASSERT_TRUE(q->MbxMsgRead(kMbxKindQueued, QueueId(files[0]), m));
    EXPECT_EQ(m.sourceHost, "client.lan");
    EXPECT_EQ(m.reversePath, "<sender@lan.example>");
    EXPECT_EQ(m.recipients, (std::vector<std::string>{"<one@example.net>", "<two@example.net>"}));
    // Every line as it went over the wire: the dot-stuffed line keeps both dots.
    EXPECT_EQ(m.dataLines, (std::vector<std::string>{"Subject: first part\r\n", "  second part\r\n",
                                                     "From: <sender@lan.example>\r\n", "\r\n", "body line\r\n",
                                                     "..hidden dot line\r\n", "last line\r\n",
                                                     "\r\n"})); // swaks ends the data with an empty line
    // Header lookup drops the blanks after the colon but keeps those of a folded line, so the
    // second value still starts with two spaces.
    std::vector<std::string> subject;
    ASSERT_TRUE(q->MbxMsgHeader(kMbxKindQueued, QueueId(files[0]), "Subject", subject));
    EXPECT_EQ(subject, (std::vector<std::string>{"first part", "  second part"}));
}

TEST_F(MailServerSmtp, StateTableRepliesAndAudit)
{
    LineClient c(smtp->Port());
    ASSERT_EQ(c.ReadLine(), Greeting());
    // The reply is a std::string because some replies are built from the host name at run time,
    // while the commands are plain literals.
    struct Step {
        const char* line;
        std::string reply;
    };
    const std::string ok250 = "250 OK\r\n";
    // The rows share one connection and each runs in the state left by the rows above, so they
    // can't be reordered freely. RCPT is refused with 500 until a MAIL has succeeded; after that
    // the same command is judged by its argument and gets 501 or 250. Refused rows must leave the
    // state alone: four bad RCPT lines come between two good ones, and DATA is still accepted
    // after "DATA now" and an empty line.
    const Step steps[] = {
        {"EHLO client.lan", "500 Syntax error, command unrecognized\r\n"},
        {"MAIL FROM:<a@lan>", "500 Syntax error in command sequence, HELO expected\r\n"},
        {"HELO", "501 Syntax error in parameters or arguments\r\n"},
        {"HELO client.lan", "250 " + hostName + "\r\n"},
        {"RCPT TO:<b@example.net>", "500 Syntax error in command sequence, MAIL FROM: expected\r\n"},
        {"DATA", "500 Syntax error in command sequence, MAIL FROM: expected\r\n"},
        {"MAIL a@lan", "501 Syntax error in command arguments, MAIL FROM: expected\r\n"},
        {"MAIL FROM:a@lan", "501 Syntax error in command arguments, <reverse-path> expected\r\n"},
        {"MAIL FROM:<>", "501 Syntax error in command arguments, <reverse-path> expected\r\n"},
        {"MAIL FROM:", "501 Syntax error in command arguments, <reverse-path> expected\r\n"},
        {"MAIL FROM", "501 Syntax error in command arguments, MAIL FROM: expected\r\n"},
        {"MAIL FROM:<a@lan> SIZE=10", "501 Syntax error in command arguments, <reverse-path> expected\r\n"},
        {"MAIL FROM:<a@lan\rRCPT TO:<x@example.net>>", "501 Syntax error in command arguments, <reverse-path> expected\r\n"},
        {"mail from: <first@lan>", ok250},
        {"RCPT TO:<dropped@example.net>", ok250},
        {"RCPT TO:b@example.net", "501 Syntax error in command arguments, <forward-path> expected\r\n"},
        {"RCPT TO:<b@example.net\rDATA>", "501 Syntax error in command arguments, <forward-path> expected\r\n"},
        {"RCPT", "501 Syntax error in command arguments, RCPT TO: expected\r\n"},
        {"RCPT TO:", "501 Syntax error in command arguments, <forward-path> expected\r\n"},
        {"RCPT TO: <spaced@example.net> ", ok250},
        {"MAIL FROM:<second@lan>", ok250},
        {"RCPT TO:<kept@example.net>", ok250},
        {"NOOP", ok250},
        {"DATA now", "501 Syntax error in command arguments, no parameter expected\r\n"},
        {"", "500 Syntax error, command unrecognized\r\n"},
        {"DATA", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"},
    };
    // EXPECT lets the table run on after a mismatch. Since later rows build on earlier ones, the
    // first failure reported is the one to look at.
    for (const Step& s : steps)
        EXPECT_EQ(c.Command(s.line), s.reply) << "command: " << s.line;
    // Lines in data mode are message text, never commands or audit records.
    ASSERT_TRUE(c.Send("Subject: inside the message\r\nQUIT\r\nHELO nobody\r\n"));
    // The lines sent before the dot must produce no reply. Had QUIT or HELO been taken as a
    // command, its answer would be read here in place of the 250 for the finished message.
    EXPECT_EQ(c.Command("."), ok250);
    EXPECT_EQ(c.Command("RSET"), "250 " + hostName + "\r\n");
    EXPECT_EQ(c.Command("QUIT"), "221 " + hostName + " Service closing transmission channel\r\n");
    EXPECT_TRUE(c.WaitClosed(5000));

    // The second MAIL FROM: discarded the first message's recipient.
    auto files = QueueFiles();
    ASSERT_EQ(files.size(), 1u);
    MbxMessage m;
    ASSERT_TRUE(MbxListGet(kMbxQueueId, true)->MbxMsgRead(kMbxKindQueued, QueueId(files[0]), m));
    EXPECT_EQ(m.reversePath, "<second@lan>");
    EXPECT_EQ(m.recipients, std::vector<std::string>{"<kept@example.net>"});
    EXPECT_EQ(m.dataLines,
              (std::vector<std::string>{"Subject: inside the message\r\n", "QUIT\r\n", "HELO nobody\r\n"}));
    // The trace and audit are read only after the sessions have ended, so that records written
    // while a session closes are not missed.
    ASSERT_TRUE(SessionsEnded());
    EXPECT_NE(Trace("smtp.trc").find("message open. Resetted"), std::string::npos);

    std::string audit = Audit();
    // The search text runs from the fixed prefix to the line end, so it matches a whole record.
    // "HELO" can't be satisfied by "HELO client.lan", nor "DATA" by "DATA now".
    std::string prefix = "Mail,pc1,25,smtp," + hostName + ",";
    // Refused commands are in this list too: EHLO and the bare HELO got error replies and must
    // still be audited.
    for (const char* line : {"EHLO client.lan", "MAIL FROM:<a@lan>", "HELO", "HELO client.lan",
                             "RCPT TO:<dropped@example.net>", "MAIL FROM:<second@lan>", "DATA now", "DATA", "QUIT"})
        EXPECT_NE(audit.find(prefix + line + "\r\n"), std::string::npos) << line;
    // Case-sensitive: the lower-case MAIL is not audited; NOOP and RSET never are.
    EXPECT_EQ(audit.find("mail from"), std::string::npos);
    EXPECT_EQ(audit.find("NOOP"), std::string::npos);
    EXPECT_EQ(audit.find("RSET"), std::string::npos);
    EXPECT_EQ(audit.find("inside the message"), std::string::npos);
    EXPECT_EQ(audit.find("HELO nobody"), std::string::npos);
}

TEST_F(MailServerSmtp, MessageIsAcknowledgedOnlyWhenStored)
{
    // The queue folder replaced by a plain file: the store must fail.
    std::string dir = MailboxDir(kMbxQueueId);
    // The parent folder has to exist before the plain file can be written in place of the queue
    // folder, whether or not the queue folder was there already.
    vs::MakeDirs(home + "/MailBox");
    std::system(("rm -rf " + dir).c_str());
    ASSERT_TRUE(vs::AtomicWriteFile(dir, "not a folder"));

    // smtplib raises SMTPDataError when the reply to the final dot is not 250, and the script
    // turns that into a REFUSED line. Other errors, such as a refused recipient, stay uncaught and
    // show up as a non-zero exit status. The doubled backslashes leave the escapes for Python to
    // interpret.
    std::string script = "import smtplib\n"
                         "s = smtplib.SMTP('127.0.0.1', " +
                         std::to_string(smtp->Port()) +
                         ", timeout=10)\n"
                         "s.helo('client.lan')\n"
                         "try:\n"
                         "    s.sendmail('a@lan', ['b@example.net'], 'Subject: x\\r\\n\\r\\nbody\\r\\n')\n"
                         "    print('ACCEPTED')\n"
                         "except smtplib.SMTPDataError as e:\n"
                         "    print('REFUSED', e.smtp_code, e.smtp_error.decode())\n"
                         "s.quit()\n";
    ClientResult r = RunClient(Py(script));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("REFUSED 451"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("ACCEPTED"), std::string::npos) << r.output;
    ASSERT_TRUE(SessionsEnded());
    std::string trace = Trace("smtp.trc");
    EXPECT_NE(trace.find("error creating message"), std::string::npos);
    // The search begins at the completion record because MAIL and RCPT were rightly answered with
    // 250 OK earlier in the same trace.
    EXPECT_EQ(trace.find("<<250 OK##>>", trace.find("message completed")), std::string::npos);
}

TEST_F(MailServerSmtp, MessageWithoutRecipientsGets554)
{
    LineClient c(smtp->Port());
    ASSERT_EQ(c.ReadLine(), Greeting());
    EXPECT_EQ(c.Command("HELO client.lan"), "250 " + hostName + "\r\n");
    EXPECT_EQ(c.Command("MAIL FROM:<a@lan>"), "250 OK\r\n");
    // DATA is accepted although no recipient was named; the refusal comes only after the final
    // dot, when the whole text has been read.
    EXPECT_EQ(c.Command("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>\r\n");
    c.Send("Subject: nobody\r\n\r\ntext\r\n");
    std::string reply = c.Command(".");
    // The wording is left open, but the space after the code is checked: a hyphen there would
    // announce a reply of several lines.
    EXPECT_EQ(reply.substr(0, 4), "554 ") << reply;
    // The session goes on: the next message is accepted.
    EXPECT_EQ(c.Command("MAIL FROM:<a@lan>"), "250 OK\r\n");
    EXPECT_EQ(c.Command("RCPT TO:<b@example.net>"), "250 OK\r\n");
    EXPECT_EQ(c.Command("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>\r\n");
    c.Send("text\r\n");
    EXPECT_EQ(c.Command("."), "250 OK\r\n");
    // One file for two attempts: the refused message left nothing in the queue.
    EXPECT_EQ(QueueFiles().size(), 1u);
    EXPECT_NE(Trace("smtp.trc").find("RCPT not present"), std::string::npos);
}

TEST_F(MailServerSmtp, LongLineArrivesAsTwoPieces)
{
    LineClient c(smtp->Port());
    ASSERT_EQ(c.ReadLine(), Greeting());
    c.Command("HELO client.lan");
    c.Command("MAIL FROM:<a@lan>");
    c.Command("RCPT TO:<b@example.net>");
    EXPECT_EQ(c.Command("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>\r\n");
    // 5000 bytes with the line end; the piece boundary falls so that the
    // second piece alone reads ".\r\n": it must stay message data.
    std::string longLine(4095, 'x');
    // The server cuts a line after 4095 bytes. Here 4095 bytes form the first piece, and 902
    // letters plus ".\r\n", 905 bytes, form the second, which makes 5000 together.
    longLine += std::string(902, 'y') + ".\r\n";
    ASSERT_EQ(longLine.size(), 5000u);
    // This line is 4098 bytes, so the cut falls exactly before the dot and leaves a piece of three
    // bytes that looks like the end of the data.
    std::string tailDot = std::string(4095, 'z') + ".\r\n";
    c.Send(longLine + tailDot + "end\r\n");
    EXPECT_EQ(c.Command("."), "250 OK\r\n");
    auto files = QueueFiles();
    ASSERT_EQ(files.size(), 1u);
    MbxMessage m;
    ASSERT_TRUE(MbxListGet(kMbxQueueId, true)->MbxMsgRead(kMbxKindQueued, QueueId(files[0]), m));
    // Two long lines give two pieces each, plus "end". The first piece of a pair has no line end,
    // so joining the pieces restores the line. For the same reason the lone dot is stored
    // undoubled: it stands in the middle of a line.
    ASSERT_EQ(m.dataLines.size(), 5u);
    EXPECT_EQ(m.dataLines[0], std::string(4095, 'x'));
    EXPECT_EQ(m.dataLines[1], std::string(902, 'y') + ".\r\n");
    EXPECT_EQ(m.dataLines[2], std::string(4095, 'z'));
    EXPECT_EQ(m.dataLines[3], ".\r\n");
    EXPECT_EQ(m.dataLines[4], "end\r\n");
}

// Regression: message lines sent the moment 354 arrives could meet a stale
// "work ready" signal, and the session gave up with the message half read.
TEST_F(MailServerSmtp, DataSentRightAfter354IsNeverDropped)
{
    LineClient c(smtp->Port());
    ASSERT_EQ(c.ReadLine(), Greeting());
    ASSERT_EQ(c.Command("HELO client.lan"), "250 " + hostName + "\r\n");
    // The failure depends on timing, so one exchange would prove little. The messages may all fall
    // within one second, and 30 stays well below the 256 ids a mailbox has for each second.
    const int kMessages = 30;
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_EQ(c.Command("MAIL FROM:<a@lan>"), "250 OK\r\n") << i;
        ASSERT_EQ(c.Command("RCPT TO:<b@example.net>"), "250 OK\r\n") << i;
        ASSERT_TRUE(c.Send("DATA\r\n"));
        ASSERT_EQ(c.ReadLine(), "354 Start mail input; end with <CRLF>.<CRLF>\r\n") << i;
        // Header, body and final dot leave in a single write, so five lines can reach the session
        // while it is still finishing the DATA command.
        ASSERT_TRUE(c.Send("Subject: " + std::to_string(i) + "\r\n\r\nline 1\r\nline 2\r\n.\r\n"));
        ASSERT_EQ(c.ReadLine(), "250 OK\r\n") << i;
    }
    EXPECT_EQ(QueueFiles().size(), size_t(kMessages));
}

// Regression: lines that arrived while a command ran were dropped, and a
// pipelining client waited for replies that never came.
TEST_F(MailServerSmtp, PipelinedSessionInOneWriteGetsEveryReplyInOrder)
{
    LineClient c(smtp->Port());
    ASSERT_EQ(c.ReadLine(), Greeting());
    // Thirteen lines go out but only ten replies are due: the subject, the empty line and the body
    // are message text and are not answered.
    std::string all = "HELO client.lan\r\nMAIL FROM:<a@lan>\r\nRCPT TO:<b@example.net>\r\nRCPT TO:<c@example.net>\r\n"
                      "DATA\r\nSubject: piped\r\n\r\nbody\r\n.\r\nNOOP\r\nMAIL FROM:<d@lan>\r\nRSET\r\nQUIT\r\n";
    ASSERT_TRUE(c.Send(all));
    const std::vector<std::string> expected = {"250 " + hostName + "\r\n", "250 OK\r\n", "250 OK\r\n", "250 OK\r\n",
                                               "354 Start mail input; end with <CRLF>.<CRLF>\r\n", "250 OK\r\n",
                                               "250 OK\r\n", "250 OK\r\n", "250 " + hostName + "\r\n",
                                               "221 " + hostName + " Service closing transmission channel\r\n"};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(c.ReadLine(), expected[i]) << "reply " << i;
    // The second MAIL FROM was undone by RSET before any data, so only the first message is in the
    // queue.
    EXPECT_EQ(QueueFiles().size(), 1u);
}

// SMTP smuggling: a bare LF before "." must neither end the data here nor
// reach the provider as a line of its own.
TEST_F(MailServerSmtp, BareLineEndsAreStoredAsCrLfAndNeverEndTheData)
{
    LineClient c(smtp->Port());
    ASSERT_EQ(c.ReadLine(), Greeting());
    c.Command("HELO client.lan");
    c.Command("MAIL FROM:<a@lan>");
    c.Command("RCPT TO:<b@example.net>");
    ASSERT_EQ(c.Command("DATA").substr(0, 3), "354");
    // Dots stand here between bare LFs, between bare CRs, and after a proper CR LF but before a
    // bare LF. None of them is CR LF, dot, CR LF, so all are message text, and so is the MAIL line
    // between them.
    c.Send("Subject: s\r\n\r\none\n.\nMAIL FROM:<evil@x>\r\ntwo\r.\rthree\r\n.\n..kept\r\n");
    EXPECT_EQ(c.Command("."), "250 OK\r\n");
    auto files = QueueFiles();
    ASSERT_EQ(files.size(), 1u);
    MbxMessage m;
    ASSERT_TRUE(MbxListGet(kMbxQueueId, true)->MbxMsgRead(kMbxKindQueued, QueueId(files[0]), m));
    // A bare CR or LF ends a stored line just as CR LF does. Such a lone dot is stored as "..",
    // and "..kept", which follows a bare LF, gains a third dot. Without the extra dot, a lone "."
    // would mean the end of the data when the stored lines are sent on as they are.
    EXPECT_EQ(m.dataLines, (std::vector<std::string>{"Subject: s\r\n", "\r\n", "one\r\n", "..\r\n",
                                                     "MAIL FROM:<evil@x>\r\n", "two\r\n", "..\r\n", "three\r\n",
                                                     "..\r\n", "...kept\r\n"})); // not stuffed by the client
    // The first CR or LF in a line must be at its last two bytes, which rules out a stray line end
    // further in. For an empty line of two bytes that position is 0.
    for (const std::string& l : m.dataLines)
        EXPECT_EQ(l.find_first_of("\r\n"), l.size() - 2) << l;
}

TEST_F(MailServerSmtp, MessageOverTheLimitGets552AndTheSessionGoesOn)
{
    ASSERT_TRUE(doc);
    // Set before the session starts. The 40 lines below have 62 bytes each, 2480 in all, which is
    // well past a limit of 1 KB.
    doc->Config().mailMaxMessageKb = 1;
    LineClient c(smtp->Port());
    ASSERT_EQ(c.ReadLine(), Greeting());
    c.Command("HELO client.lan");
    c.Command("MAIL FROM:<a@lan>");
    c.Command("RCPT TO:<b@example.net>");
    ASSERT_EQ(c.Command("DATA").substr(0, 3), "354");
    for (int i = 0; i < 40; ++i)
        c.Send(std::string(60, 'x') + "\r\n");
    // The error is the answer to the dot, not to the line that crossed the limit. The rest of the
    // message is still read as data, which keeps commands and replies in step.
    EXPECT_EQ(c.Command("."), "552 Requested mail action aborted: exceeded storage allocation\r\n");
    EXPECT_TRUE(QueueFiles().empty());
    // QueueFiles sees only names ending in .100 and would miss a leftover temporary file, so the
    // folder is listed without a suffix and the names are checked for the .tmp- prefix.
    for (const std::string& n : FilesIn(MailboxDir(kMbxQueueId), ""))
        EXPECT_NE(n.rfind(".tmp-", 0), 0u) << "a temporary file was left: " << n;
    // A small message on the same connection still goes through.
    c.Command("MAIL FROM:<a@lan>");
    c.Command("RCPT TO:<b@example.net>");
    ASSERT_EQ(c.Command("DATA").substr(0, 3), "354");
    c.Send("small\r\n");
    EXPECT_EQ(c.Command("."), "250 OK\r\n");
    EXPECT_EQ(QueueFiles().size(), 1u);
    // Puts a large limit back, 51200 KB or 50 MB, in the configuration reached through the
    // fixture.
    doc->Config().mailMaxMessageKb = 50 * 1024;
}
