/*
 * Drives the POP3 server over loopback connections and checks its exact reply lines, the message
 * files left on disk, and what the trace and the audit log show. A typical test stores messages,
 * connects, reads the greeting, sends USER and PASS, works on the maildrop and ends with QUIT or a
 * lost connection. Login takes hold of the user's mailboxes and the end of the session gives them
 * back, which some tests prove by logging in again. DELE just marks a message and QUIT removes the
 * file, so file counts are taken after the session's end.
 */
#include "MailServerHarness.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace mstest;

namespace {

// Each string is one line with its CRLF, and the sizes the server reports include those line ends:
// 14 + 23 + 2 + 12 + 13 = 64 bytes here. No line starts with a dot, which POP3 would send doubled,
// so raw replies can be compared directly with the stored lines.
const std::vector<std::string> kMessage1 = {"Subject: one\r\n", "From: <x@example.net>\r\n", "\r\n",
                                            "first body\r\n", "second body\r\n"};
const std::vector<std::string> kMessage2 = {"Subject: two\r\n", "\r\n", "only line of two\r\n"};
const std::vector<std::string> kMessage3 = {"Subject: three\r\n", "\r\n", "line a\r\n", "line b\r\n"};

// About 24 MB: far more than the socket buffers hold for a client that stops reading.
std::vector<std::string> BigMessage()
{
    std::vector<std::string> big = {"Subject: big\r\n", "\r\n"};
    // 4000 letters and a CRLF make 4002 bytes, times 6000 gives 24,012,000, plus 16 for the header
    // lines.
    for (int i = 0; i < 6000; ++i)
        big.push_back(std::string(4000, 'b') + "\r\n");
    return big;
}

// Size as STAT, LIST and RETR are expected to report it: the sum of the line lengths, without the
// dot line that ends a reply.
long Size(const std::vector<std::string>& lines)
{
    long n = 0;
    for (auto& l : lines)
        n += long(l.size());
    return n;
}

class MailServerPop3 : public MailServerFixture {
protected:
    std::string Greeting() { return "+OK " + hostName + " POP3 server ready\r\n"; }
    // Logs a raw client in as alice; returns the PASS reply.
    std::string Login(LineClient& c, const std::string& password = "s3cret")
    {
        // The greeting is taken off the connection first, so Login must come before any other read
        // on a new client. The PASS reply goes back unchecked, because some tests expect a
        // refusal.
        EXPECT_EQ(c.ReadLine(), Greeting());
        EXPECT_EQ(c.Command("USER alice"), "+OK hello alice\r\n");
        return c.Command("PASS " + password);
    }
    // Counts files on disk, so a message that is only marked by DELE is still included.
    size_t Files(uint32_t mbx) { return FilesIn(MailboxDir(mbx), ".101").size(); }
};

} // namespace

TEST_F(MailServerPop3, PoplibReadsTwoMailboxesAndDeletesAtQuit)
{
    StoreLocal(kMbxA, kMessage1);
    StoreLocal(kMbxB, kMessage2);
    // poplib raises an exception on an -ERR reply, so the exit status 0 asserted below already
    // shows that no command was refused. retr() strips the line ends, hence the join that puts
    // them back before printing.
    std::string script = "import poplib, sys\n"
                         "p = poplib.POP3('127.0.0.1', " +
                         std::to_string(pop3->Port()) +
                         ", timeout=10)\n"
                         "p.user('alice')\n"
                         "print(p.pass_('s3cret').decode())\n"
                         "print('STAT', *p.stat())\n"
                         "n = p.stat()[0]\n"
                         "for i in range(1, n + 1):\n"
                         "    resp, lines, octets = p.retr(i)\n"
                         "    print('MSG', i, repr(b'\\r\\n'.join(lines) + b'\\r\\n'))\n"
                         "for i in range(1, n + 1):\n"
                         "    p.dele(i)\n"
                         "print(p.quit().decode())\n";
    ClientResult r = RunClient(Py(script));
    ASSERT_EQ(r.status, 0) << r.output;
    // 64 + 34 = 98, so the login reply must say "2 message (98 bytes)" and the script must print
    // "STAT 2 98".
    long total = Size(kMessage1) + Size(kMessage2);
    EXPECT_NE(r.output.find("+OK alice maildrop has 2 message (" + std::to_string(total) + " bytes)"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("STAT 2 " + std::to_string(total)), std::string::npos) << r.output;
    // Builds what Python's repr() prints for the bytes: the real CRLF is cut off each line and the
    // four characters \r\n are appended instead. Message 2 becomes b'Subject: two\r\n\r\nonly line
    // of two\r\n' on a single output line.
    auto expected = [](const std::vector<std::string>& lines) {
        std::string s = "b'";
        for (auto& l : lines)
            s += l.substr(0, l.size() - 2) + "\\r\\n";
        return s + "'";
    };
    EXPECT_NE(r.output.find("MSG 1 " + expected(kMessage1)), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("MSG 2 " + expected(kMessage2)), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("+OK " + hostName + " POP3 server signing off (maildrop empty)"), std::string::npos)
        << r.output;
    EXPECT_EQ(Files(kMbxA), 0u);
    EXPECT_EQ(Files(kMbxB), 0u);

    // The password never reaches a trace or the audit log.
    ASSERT_TRUE(SessionsEnded());
    std::string trace = Trace("pop3.trc");
    // Seven x's stand for a six-letter password, so the mask does not give away its length.
    EXPECT_NE(trace.find("Received <PASS xxxxxxx>."), std::string::npos) << trace;
    EXPECT_EQ(trace.find("s3cret"), std::string::npos);
    std::string audit = Audit();
    EXPECT_NE(audit.find("Mail,pc1,110,pop3," + hostName + ",USER alice\r\n"), std::string::npos) << audit;
    EXPECT_NE(audit.find("Mail,pc1,110,pop3," + hostName + ",RETR 1\r\n"), std::string::npos) << audit;
    // Unlike the trace, which keeps a masked line, the audit log must not mention the PASS command
    // at all.
    EXPECT_EQ(audit.find("PASS"), std::string::npos);
    EXPECT_EQ(audit.find("s3cret"), std::string::npos);
}

TEST_F(MailServerPop3, CurlRetrievesAMessage)
{
    StoreLocal(kMbxA, kMessage1);
    ClientResult r = RunClient("curl -s --max-time 20 -u alice:s3cret pop3://127.0.0.1:" +
                               std::to_string(pop3->Port()) + "/1");
    ASSERT_EQ(r.status, 0) << r.output;
    std::string body;
    for (auto& l : kMessage1)
        body += l;
    // curl removes the closing dot line itself, so its output must equal the stored lines byte for
    // byte.
    EXPECT_EQ(r.output, body);
    // Reading a message does not remove it; without a DELE the file outlives the session.
    EXPECT_EQ(Files(kMbxA), 1u);
    ASSERT_TRUE(SessionsEnded());
    EXPECT_EQ(Trace("pop3.trc").find("s3cret"), std::string::npos);
}

TEST_F(MailServerPop3, SessionClosedWithoutQuitDeletesNothing)
{
    StoreLocal(kMbxA, kMessage1);
    StoreLocal(kMbxA, kMessage3);
    {
        // The inner scope destroys the client at its end, which drops the connection while both
        // messages are marked and no QUIT was sent.
        LineClient c(pop3->Port());
        ASSERT_NE(Login(c).find("maildrop has 2 message"), std::string::npos);
        EXPECT_EQ(c.Command("DELE 1"), "+OK message 1 deleted\r\n");
        EXPECT_EQ(c.Command("DELE 2"), "+OK message 2 deleted\r\n");
    }
    ASSERT_TRUE(SessionsEnded());
    // Checked after the session's end, since a server that applied the marks while cleaning up
    // would do it there.
    EXPECT_EQ(Files(kMbxA), 2u);
    // The busy marks were released: the next login sees both messages.
    LineClient c(pop3->Port());
    EXPECT_NE(Login(c).find("maildrop has 2 message"), std::string::npos);
    EXPECT_EQ(c.Command("QUIT"), "+OK " + hostName + " POP3 server signing off (2 messages left)\r\n");
}

// Clients pipeline their last commands and close their side at once: the
// deletes and the QUIT still count.
TEST_F(MailServerPop3, CommandsSentBeforeAHalfCloseAreAnswered)
{
    StoreLocal(kMbxA, kMessage1);
    StoreLocal(kMbxA, kMessage3);
    LineClient c(pop3->Port());
    ASSERT_NE(Login(c).find("maildrop has 2 message"), std::string::npos);
    ASSERT_TRUE(c.Send("DELE 1\r\nDELE 2\r\nQUIT\r\n"));
    // Closes just the sending direction, so the three replies can still be read. The server must
    // work through the lines already received before it acts on the end of input.
    c.HalfClose();
    EXPECT_EQ(c.ReadLine(), "+OK message 1 deleted\r\n");
    EXPECT_EQ(c.ReadLine(), "+OK message 2 deleted\r\n");
    EXPECT_EQ(c.ReadLine().substr(0, 3), "+OK");
    EXPECT_TRUE(c.WaitClosed(5000));
    ASSERT_TRUE(SessionsEnded());
    EXPECT_EQ(Files(kMbxA), 0u);
}

TEST_F(MailServerPop3, CommandRepliesInTransaction)
{
    // Messages are numbered across the mailboxes, so message 1 is the one in mailbox A and message
    // 2 the one in mailbox B.
    uint32_t id1 = StoreLocal(kMbxA, kMessage1);
    uint32_t id3 = StoreLocal(kMbxB, kMessage3);
    LineClient c(pop3->Port());
    ASSERT_EQ(c.ReadLine(), Greeting());
    EXPECT_EQ(c.Command("STAT"), "-ERR syntax error in command sequence, not logged\r\n");
    EXPECT_EQ(c.Command("PASS s3cret"), "-ERR syntax error in command sequence, USER expected\r\n");
    EXPECT_EQ(c.Command("USER"), "-ERR syntax error in command arguments, user name expected\r\n");
    // User names are case-sensitive: "Alice" is refused although "alice" exists.
    EXPECT_EQ(c.Command("USER Alice"), "-ERR sorry, Alice doesn't get his mail here\r\n");
    // An echoed name too long for the reply field still gets a whole reply line.
    std::string longReply = c.Command("USER " + std::string(4088, 'n'));
    EXPECT_EQ(longReply.size(), 4095u);
    EXPECT_EQ(longReply.substr(0, 11), "-ERR sorry,");
    EXPECT_EQ(longReply.substr(longReply.size() - 2), "\r\n");
    // A refused USER leaves no name behind, so PASS is still out of sequence.
    EXPECT_EQ(c.Command("PASS s3cret"), "-ERR syntax error in command sequence, USER expected\r\n");
    EXPECT_EQ(c.Command("USER alice"), "+OK hello alice\r\n");
    // The plain reply also shows that the two PASS commands sent out of sequence were not counted
    // as failed logins; otherwise this would be the third and would end the connection.
    EXPECT_EQ(c.Command("PASS wrong"), "-ERR invalid password\r\n");
    EXPECT_EQ(c.Command("PASS s3cret"), "-ERR syntax error in command sequence, USER expected\r\n");
    EXPECT_EQ(c.Command("USER alice"), "+OK hello alice\r\n");
    long s1 = Size(kMessage1), s3 = Size(kMessage3);
    std::string all = std::to_string(s1 + s3);
    // Replies are matched to the letter, irregular plurals included: "2 message" here, "1
    // messages" from LIST, "1 message left" from QUIT.
    EXPECT_EQ(c.Command("PASS s3cret"), "+OK alice maildrop has 2 message (" + all + " bytes)\r\n");
    EXPECT_EQ(c.Command("USER alice"), "-ERR syntax error in command sequence, already logged\r\n");
    EXPECT_EQ(c.Command("bogus"), "-ERR syntax error, command not recognized\r\n");

    EXPECT_EQ(c.Command("RETR"), "-ERR syntax error, specify message number\r\n");
    EXPECT_EQ(c.Command("RETR 0"), "-ERR no such message\r\n");
    EXPECT_EQ(c.Command("RETR 3"), "-ERR no such message\r\n");
    EXPECT_EQ(c.Command("LIST 2"), "+OK 2 " + std::to_string(s3) + "\r\n");

    char uid1[32], uid3[32];
    // A unique id is the mailbox number and the message id, eight hex digits each with a dash
    // between: 17 characters and the terminating zero, well within 32.
    std::snprintf(uid1, sizeof uid1, "%08X-%08X", kMbxA, id1);
    std::snprintf(uid3, sizeof uid3, "%08X-%08X", kMbxB, id3);
    EXPECT_EQ(c.Command("UIDL 2"), std::string("+OK 2 ") + uid3 + "\r\n");

    // TOP 0: the header lines and the empty line that ends them.
    EXPECT_EQ(c.Command("TOP 1 0"), "+OK top of message follows\r\n");
    EXPECT_EQ(c.ReadMulti(), (std::vector<std::string>{"Subject: one\r\n", "From: <x@example.net>\r\n", "\r\n",
                                                       ".\r\n"}));
    // The count covers body lines only: the header and the empty line come in full, then "line a",
    // and "line b" is left out.
    EXPECT_EQ(c.Command("TOP 2 1"), "+OK top of message follows\r\n");
    EXPECT_EQ(c.ReadMulti(), (std::vector<std::string>{"Subject: three\r\n", "\r\n", "line a\r\n", ".\r\n"}));

    // Marking message 2 does not renumber anything: its number keeps answering with an error, and
    // message 1 stays 1.
    EXPECT_EQ(c.Command("DELE 2"), "+OK message 2 deleted\r\n");
    EXPECT_EQ(c.Command("LIST 2"), "-ERR message 2 deleted\r\n");
    EXPECT_EQ(c.Command("RETR 2"), "-ERR message 2 deleted\r\n");
    EXPECT_EQ(c.Command("DELE 2"), "-ERR message 2 already deleted\r\n");
    EXPECT_EQ(c.Command("TOP 2 1"), "-ERR message 2 already deleted\r\n");
    // STAT, LIST and UIDL skip the marked message, so 1 message of 64 bytes remains out of 98.
    EXPECT_EQ(c.Command("STAT"), "+OK 1 " + std::to_string(s1) + "\r\n");
    EXPECT_EQ(c.Command("LIST"), "+OK 1 messages (" + std::to_string(s1) + " bytes)\r\n");
    EXPECT_EQ(c.ReadMulti(), (std::vector<std::string>{"1 " + std::to_string(s1) + "\r\n", ".\r\n"}));
    EXPECT_EQ(c.Command("UIDL"), "+OK unique-id of 1 messages follows\r\n");
    EXPECT_EQ(c.ReadMulti(), (std::vector<std::string>{std::string("1 ") + uid1 + "\r\n", ".\r\n"}));
    // LAST is 2 after the commands on message 2, goes back to 0 with RSET, and becomes 1 after
    // RETR 1.
    EXPECT_EQ(c.Command("LAST"), "+OK 2\r\n");
    // RSET also takes the delete mark off message 2, so the totals are back at 2 messages and 98
    // bytes.
    EXPECT_EQ(c.Command("RSET"), "+OK alice maildrop has 2 message (" + all + " bytes)\r\n");
    EXPECT_EQ(c.Command("LAST"), "+OK 0\r\n");
    EXPECT_EQ(c.Command("NOOP"), "+OK\r\n");
    EXPECT_EQ(c.Command("RETR 1"), "+OK " + std::to_string(s1) + " bytes\r\n");
    std::vector<std::string> body = kMessage1;
    body.push_back(".\r\n");
    EXPECT_EQ(c.ReadMulti(), body);
    EXPECT_EQ(c.Command("LAST"), "+OK 1\r\n");
    // Just message 1 is marked at QUIT, because RSET cleared the earlier mark. Mailbox A ends up
    // empty and mailbox B keeps its file.
    EXPECT_EQ(c.Command("DELE 1"), "+OK message 1 deleted\r\n");
    EXPECT_EQ(c.Command("QUIT"), "+OK " + hostName + " POP3 server signing off (1 message left)\r\n");
    EXPECT_TRUE(c.WaitClosed(5000));
    EXPECT_EQ(Files(kMbxA), 0u);
    EXPECT_EQ(Files(kMbxB), 1u);
}

TEST_F(MailServerPop3, HeldMailboxIsLeftOutOfTheMaildrop)
{
    StoreLocal(kMbxA, kMessage1);
    StoreLocal(kMbxB, kMessage2);
    // Another session holds mailbox B only.
    SetRights(UserRights({kMbxB}, "bob", "pw-bob"));
    // 0x7F000002 is 127.0.0.2. Separate addresses keep these sessions apart from the per-computer
    // limit that SessionTest checks.
    LineClient other(pop3->Port(), 0x7F000002);
    ASSERT_EQ(other.ReadLine(), Greeting());
    EXPECT_EQ(other.Command("USER bob"), "+OK hello bob\r\n");
    EXPECT_EQ(other.Command("PASS pw-bob"),
              "+OK bob maildrop has 1 message (" + std::to_string(Size(kMessage2)) + " bytes)\r\n");

    // The new rights apply to the next login; bob's open session goes on holding mailbox B.
    SetRights(UserRights({kMbxA, kMbxB}));
    LineClient c(pop3->Port());
    // The login succeeds with what is free. Mailbox B is left out without an error, and numbering
    // starts at 1 with mailbox A's message.
    EXPECT_EQ(Login(c), "+OK alice maildrop has 1 message (" + std::to_string(Size(kMessage1)) + " bytes)\r\n");
    EXPECT_EQ(c.Command("RETR 1"), "+OK " + std::to_string(Size(kMessage1)) + " bytes\r\n");
    EXPECT_EQ(c.ReadMulti().front(), "Subject: one\r\n");
    // This QUIT gives mailbox A back; carol could not log in below while alice's session still
    // held it.
    EXPECT_EQ(c.Command("QUIT"), "+OK " + hostName + " POP3 server signing off (1 message left)\r\n");

    // Nothing free at all: both held by bob's and a third session.
    SetRights(UserRights({kMbxA}, "carol", "pw-carol"));
    LineClient third(pop3->Port(), 0x7F000003);
    ASSERT_EQ(third.ReadLine(), Greeting());
    third.Command("USER carol");
    ASSERT_NE(third.Command("PASS pw-carol").find("+OK"), std::string::npos);
    SetRights(UserRights({kMbxA, kMbxB}));
    LineClient late(pop3->Port(), 0x7F000004);
    // The password is right, but A is held by carol and B by bob. The failed lock leaves the
    // session not logged in, as the STAT reply confirms.
    EXPECT_EQ(Login(late), "-ERR unable to lock alice's maildrop\r\n");
    EXPECT_EQ(late.Command("STAT"), "-ERR syntax error in command sequence, not logged\r\n");
}

TEST_F(MailServerPop3, UserWithoutExternalMailboxesCannotLock)
{
    // An empty mailbox list gets the same refusal as mailboxes that are held, even with the
    // correct password.
    SetRights(UserRights({}));
    LineClient c(pop3->Port());
    EXPECT_EQ(Login(c), "-ERR unable to lock alice's maildrop\r\n");
    EXPECT_EQ(c.Command("QUIT"), "+OK " + hostName + " POP3 server signing off (maildrop empty)\r\n");
}

TEST_F(MailServerPop3, LongPassLineIsMaskedInEveryPiece)
{
    LineClient c(pop3->Port());
    ASSERT_EQ(c.ReadLine(), Greeting());
    c.Command("USER alice");
    // The whole line is 5 + 2 + 5000 + 10 + 2 = 5019 bytes. If it is cut at 4095 bytes, the rest
    // begins in the middle of the k's with no PASS in front, so masking cannot depend on finding
    // the command in each piece.
    std::string secret = "Zq" + std::string(5000, 'k') + "TailSecret";
    c.Send("PASS " + secret + "\r\n");
    EXPECT_EQ(c.ReadLine(), "-ERR invalid password\r\n");
    c.Close();
    ASSERT_TRUE(SessionsEnded());
    std::string trace = Trace("pop3.trc");
    EXPECT_NE(trace.find("PASS xxxxxxx"), std::string::npos);
    // A run of eight k's would betray a part of either piece, and "TailSecret" would betray the
    // end of the last one.
    EXPECT_EQ(trace.find("kkkkkkkk"), std::string::npos);
    EXPECT_EQ(trace.find("TailSecret"), std::string::npos);
}

// The server takes PASS after leading blanks and with any separator bytes;
// the trace must hide the password of every line it executes as PASS.
TEST_F(MailServerPop3, PassWithOddSeparatorsIsMaskedInTheTrace)
{
    // A hex escape takes in as many hex digits as follow. It stops here because H is not one; a
    // password starting with a to f would become part of the separator byte.
    const char* lines[] = {" PASS Hidden1", "\tpass Hidden2", "PASS\x01Hidden3", "PASS\xa0Hidden4"};
    for (const char* l : lines) {
        // One connection each: the third failure on a connection ends it.
        LineClient c(pop3->Port());
        ASSERT_EQ(c.ReadLine(), Greeting());
        EXPECT_EQ(c.Command("USER alice"), "+OK hello alice\r\n");
        // This reply proves that the line was run as PASS. Without it, a missing password in the
        // trace would prove nothing about masking.
        EXPECT_EQ(c.Command(l), "-ERR invalid password\r\n") << "executed as PASS: " << l;
        EXPECT_EQ(c.Command("QUIT").substr(0, 4), "+OK ");
        ASSERT_TRUE(SessionsEnded());
    }
    std::string trace = Trace("pop3.trc");
    // The four passwords share the stem "Hidden", so one search covers them.
    EXPECT_EQ(trace.find("Hidden"), std::string::npos) << trace;
    EXPECT_EQ(Audit().find("Hidden"), std::string::npos);
}

// A client that asks for a large message and then stops reading: the stalled
// send fails after the command wait, the session ends and frees its maildrop.
TEST_F(MailServerPop3, ClientThatStopsReadingIsDroppedAndReleasesTheMaildrop)
{
    StoreLocal(kMbxA, BigMessage());
    // Shortens the wait for the whole server, so the stalled send fails well within the 15000
    // allowed below.
    POP3ServerSetCommandWait(500);
    {
        LineClient c(pop3->Port());
        ASSERT_NE(Login(c).find("maildrop has 1 message"), std::string::npos);
        ASSERT_TRUE(c.Send("RETR 1\r\n")); // and never read the answer
        // The client is still connected at this point, so the count can reach 0 only by the server
        // giving up on its side.
        EXPECT_TRUE(WaitFor([] { return POP3ServerSessionCount() == 0; }, 15000)) << "session still sending";
        // Tells a failed send from a session that ended because no command came.
        EXPECT_NE(Trace("pop3.trc").find("error in send"), std::string::npos);
    }
    // The normal wait comes back before the next login, which should not run under the short one.
    POP3ServerSetCommandWait(60000);
    LineClient c(pop3->Port());
    EXPECT_NE(Login(c).find("maildrop has 1 message"), std::string::npos) << "the busy mark was released";
}

// The same stuck client, still connected when the next client arrives: the
// sweep in that accept closes the dropped session's socket, whose unsent data
// must not hold the accepting (engine) thread for the 5-second linger.
TEST_F(MailServerPop3, DroppedSessionWithUnsentDataDoesNotStallTheNextAccept)
{
    StoreLocal(kMbxA, BigMessage());
    POP3ServerSetCommandWait(500);
    // Declared at the level of the test, not in an inner scope, so the connection stays open with
    // unread data while the next client arrives.
    LineClient stuck(pop3->Port());
    ASSERT_NE(Login(stuck).find("maildrop has 1 message"), std::string::npos);
    ASSERT_TRUE(stuck.Send("RETR 1\r\n"));
    ASSERT_TRUE(WaitFor([] { return POP3ServerSessionCount() == 0; }, 15000));
    POP3ServerSetCommandWait(60000);
    LineClient c(pop3->Port());
    // 2500 is below the 5-second linger, so an accept that waited for the old socket would miss
    // this limit.
    EXPECT_EQ(c.ReadLine(2500), Greeting()) << "the accept waited for the old socket's linger";
}

// A password guesser: each failure is audited with the client and the user
// name, never the password; the third closes the connection.
TEST_F(MailServerPop3, ThirdFailedLoginClosesTheConnection)
{
    LineClient c(pop3->Port());
    ASSERT_EQ(c.ReadLine(), Greeting());
    // A failed PASS also drops the user name, so USER is sent again before each guess.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(c.Command("USER alice"), "+OK hello alice\r\n");
        EXPECT_EQ(c.Command("PASS guess" + std::to_string(i)), "-ERR invalid password\r\n");
    }
    EXPECT_EQ(c.Command("USER alice"), "+OK hello alice\r\n");
    EXPECT_EQ(c.Command("PASS guess2"), "-ERR invalid password, too many failures\r\n");
    EXPECT_TRUE(c.WaitClosed(5000));
    std::string log = Audit();
    size_t n = 0;
    // Each search starts one character after the last hit, so n counts the lines for guess0,
    // guess1 and guess2.
    for (size_t p = log.find("SYSTEM: POP3 login failed for user alice from 127.0.0.1"); p != std::string::npos;
         p = log.find("SYSTEM: POP3 login failed for user alice from 127.0.0.1", p + 1))
        ++n;
    EXPECT_EQ(n, 3u) << log;
    EXPECT_EQ(log.find("guess"), std::string::npos);
}

TEST_F(MailServerPop3, EmptyInternalPasswordNeverLogsIn)
{
    // With an empty stored password, an empty PASS would match in a plain comparison; it has to be
    // refused instead.
    SetRights(UserRights({kMbxA}, "alice", ""));
    LineClient c(pop3->Port());
    ASSERT_EQ(c.ReadLine(), Greeting());
    EXPECT_EQ(c.Command("USER alice"), "+OK hello alice\r\n");
    EXPECT_EQ(c.Command("PASS"), "-ERR invalid password\r\n");
    EXPECT_EQ(c.Command("USER alice"), "+OK hello alice\r\n");
    // Both forms carry an empty password, with and without the blank. Two failures stay below the
    // limit of three, so the connection is still open for this one.
    EXPECT_EQ(c.Command("PASS "), "-ERR invalid password\r\n");
}

// Messages are sent from their files as they are read: a file found cut on
// the way must not reach the client as a whole message.
TEST_F(MailServerPop3, DamagedMessageFileIsNeverEndedAsWhole)
{
    uint32_t id = StoreLocal(kMbxA, {"Subject: cut\r\n", "\r\n", std::string(3000, 'c') + "\r\n", "tail\r\n"});
    char name[32];
    // The file is named after the message id in eight hex digits: id 0x1A gives "/0000001A.101".
    std::snprintf(name, sizeof name, "/%08X.101", id);
    const std::string path = MailboxDir(kMbxA) + name;
    std::string bytes = ReadFile(path);
    // Guards the subtraction below: with fewer than 20 bytes the unsigned result would wrap around
    // and substr would return the file uncut.
    ASSERT_GT(bytes.size(), 100u);
    vs::AtomicWriteFile(path, bytes.substr(0, bytes.size() - 20)); // the last record cut short
    LineClient c(pop3->Port());
    ASSERT_EQ(Login(c).substr(0, 3), "+OK");
    // RETR still starts with +OK, because the damage shows up only while the lines are being read
    // and sent.
    ASSERT_EQ(c.Command("RETR 1").substr(0, 3), "+OK");
    std::vector<std::string> got = c.ReadMulti();
    ASSERT_FALSE(got.empty());
    // A POP3 client takes the dot line as the end of a complete message. With +OK already sent,
    // closing the connection without that line is how the failure is shown.
    EXPECT_NE(got.back(), ".\r\n") << "a cut message was ended as if whole";
    EXPECT_TRUE(c.WaitClosed(5000));
}

// A client told "+OK" at QUIT forgets its copy: a delete that failed must say so.
TEST_F(MailServerPop3, QuitReportsADeleteThatFailed)
{
    uint32_t id = StoreLocal(kMbxA, kMessage1);
    LineClient c(pop3->Port());
    ASSERT_EQ(Login(c).substr(0, 3), "+OK");
    ASSERT_EQ(c.Command("DELE 1").substr(0, 3), "+OK");
    // The file can no longer be removed: a directory took its name.
    char name[32];
    std::snprintf(name, sizeof name, "/%08X.101", id);
    const std::string path = MailboxDir(kMbxA) + name;
    // The file has to go first, since mkdir fails on a name that exists. Removing the directory as
    // if it were a file then fails, which makes the delete at QUIT fail.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(c.Command("QUIT"), "-ERR " + hostName + " some deleted messages not removed\r\n");
}
