/*
 * Checks how the mail servers manage their sessions: the limits on connections, the idle wait, the
 * shutdown with its threads, the tracing of received lines, and starting while the session mutex
 * is taken. Clients connect from several loopback addresses, because the limits count both the
 * total and the sessions of one address. Session counts, the clock and the init state belong to
 * the server modules, so the tests wait for a count to drop, take their clock out again and pair
 * Terminate with Init.
 */
#include "MailServerHarness.h"

#include <functional>
#include <memory>

using namespace mstest;

namespace {

class MailServerSession : public MailServerFixture {};

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Goes on one character after each hit, so overlapping hits count too: "aa" is found twice in
    // "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

} // namespace

TEST_F(MailServerSession, ClientsOverTheLimitAreToldSoUntilOneEnds)
{
    struct Case {
        const char* name;
        uint16_t port;
        const char* trace;
        std::string greeting;
        std::string busy;
        std::string quit;
        std::function<int()> sessions;
    };
    // Both servers go through the same steps; the rows hold what differs, such as reply texts and
    // the session counter.
    const Case cases[] = {
        {"pop3", pop3->Port(), "pop3.trc", "+OK " + hostName + " POP3 server ready\r\n",
         "-ERR " + hostName + " Too many connections, try again later\r\n", "signing off", POP3ServerSessionCount},
        {"smtp", smtp->Port(), "smtp.trc", "220 " + hostName + " Simple Mail Transfer Service Ready\r\n",
         "421 " + hostName + " Too many connections, try again later\r\n", "221", SMTPServerSessionCount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<LineClient>> clients;
        // Four computers; one computer alone may hold only two of the four.
        for (int i = 0; i < 4; ++i) {
            clients.push_back(std::make_unique<LineClient>(c.port, 0x7F000001 + uint32_t(i / 2)));
            ASSERT_EQ(clients.back()->ReadLine(), c.greeting);
            // With i at 1, the first address holds its two sessions while the server has two of
            // four in use, so just the per-client limit can refuse this one.
            if (i == 1) {
                LineClient third(c.port, 0x7F000001);
                EXPECT_EQ(third.ReadLine(), c.busy);
                EXPECT_TRUE(third.WaitClosed(5000));
                EXPECT_EQ(Count(Trace(c.trace), "IP: Connection refused due to session limit of the client."), 1u);
            }
        }
        LineClient fifth(c.port, 0x7F000009);
        EXPECT_EQ(fifth.ReadLine(), c.busy);
        EXPECT_TRUE(fifth.WaitClosed(5000));
        // The full stop after "limit" matters: it keeps the per-client line, which goes on with
        // "of the client", out of this count.
        EXPECT_EQ(Count(Trace(c.trace), "IP: Connection refused due to session limit."), 1u);

        EXPECT_NE(clients[0]->Command("QUIT").find(c.quit), std::string::npos);
        // The place is free once the count has dropped; connecting earlier could still meet the
        // busy reply.
        ASSERT_TRUE(WaitFor([&] { return c.sessions() == 3; }));
        // The ended session no longer counts against the limit.
        LineClient next(c.port, 0x7F000009);
        EXPECT_EQ(next.ReadLine(), c.greeting);
        EXPECT_EQ(Count(Trace(c.trace), "IP: Connection refused due to session limit."), 1u);
    }
}

TEST_F(MailServerSession, IdleClientIsDisconnectedAfterTheCommandWait)
{
    vs::ManualClock clock;
    SMTPServerSetClock(&clock);
    LineClient idle(smtp->Port());
    ASSERT_EQ(idle.ReadLine(), "220 " + hostName + " Simple Mail Transfer Service Ready\r\n");
    LineClient busy(smtp->Port(), 0x7F000002);
    ASSERT_FALSE(busy.ReadLine().empty());
    // Talking keeps a session; the wait counts from the last line.
    for (int i = 0; i < 3; ++i) {
        clock.Advance(std::chrono::seconds(40));
        // Waiting for each reply makes sure the server has taken the line before the clock moves
        // on. The busy client is never silent for more than 40 s, while the idle one reaches 120
        // s.
        EXPECT_EQ(busy.Command("NOOP"), "250 OK\r\n") << i;
    }
    EXPECT_TRUE(idle.WaitClosed(5000)) << "120 s without a command";
    EXPECT_EQ(idle.ReadLine(100), ""); // no reply on the way out
    EXPECT_EQ(busy.Command("NOOP"), "250 OK\r\n");
    // The last NOOP came at 120 s. At 179 s the silence is 59 s and the session stays; at 181 s it
    // is 61 s and the session ends.
    clock.Advance(std::chrono::seconds(59));
    EXPECT_FALSE(busy.WaitClosed(300));
    clock.Advance(std::chrono::seconds(2));
    EXPECT_TRUE(busy.WaitClosed(5000));
    // The clock is a local object, so the server must stop using it before the test returns.
    SMTPServerSetClock(nullptr);
}

TEST_F(MailServerSession, TerminateStopsAndJoinsEveryThread)
{
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < 3; ++i) {
        // SMTP and POP3 clients alternate, so even indexes are SMTP and odd ones POP3. A new
        // address per round stays within the per-client limit.
        clients.push_back(std::make_unique<LineClient>(smtp->Port(), 0x7F000001 + uint32_t(i)));
        ASSERT_FALSE(clients.back()->ReadLine().empty());
        clients.push_back(std::make_unique<LineClient>(pop3->Port(), 0x7F000001 + uint32_t(i)));
        ASSERT_FALSE(clients.back()->ReadLine().empty());
    }
    // One POP3 client is logged in and holds a mailbox; one SMTP client is in data mode.
    StoreLocal(kMbxA, {"Subject: x\r\n", "\r\n", "y\r\n"});
    clients[1]->Command("USER alice");
    ASSERT_NE(clients[1]->Command("PASS s3cret").find("+OK"), std::string::npos);
    clients[0]->Command("HELO c");
    clients[0]->Command("MAIL FROM:<a@lan>");
    clients[0]->Command("RCPT TO:<b@example.net>");
    ASSERT_EQ(clients[0]->Command("DATA").substr(0, 3), "354");
    // No closing dot line follows, so the message is still incomplete when the server stops.
    clients[0]->Send("partial line\r\n");
    EXPECT_EQ(SMTPServerSessionCount(), 3);
    EXPECT_EQ(POP3ServerSessionCount(), 3);

    smtp.reset();
    pop3.reset();
    TerminateAll();
    // A thread that was told to stop but not joined could still be counted here.
    EXPECT_EQ(ThreadCount(), baselineThreads) << "threads left after Terminate";
    for (auto& c : clients)
        EXPECT_TRUE(c->WaitClosed(5000));
    // The message being collected was not stored.
    EXPECT_TRUE(FilesIn(MailboxDir(kMbxQueueId), ".100").empty());
    std::string trace = Trace("smtp.trc");
    EXPECT_NE(trace.find("SMTPServerTerminate: Closing sessions."), std::string::npos);
    EXPECT_NE(trace.find("SMTPServerTerminate: closing trace manager."), std::string::npos);
}

TEST_F(MailServerSession, ReceivedLinesAreTracedWithTheirLineEnds)
{
    LineClient c(smtp->Port());
    ASSERT_FALSE(c.ReadLine().empty());
    // A 5000-byte command line arrives as a 4095-byte piece and the rest.
    std::string line(4998, 'A');
    c.Send(line + "\r\n");
    // One or two replies: the second piece may be refused as a busy session's line.
    EXPECT_EQ(c.ReadLine(), "500 Syntax error, command unrecognized\r\n");
    // Reads until nothing comes for a while, so that no late reply is pending when QUIT is sent.
    while (!c.ReadLine(500).empty()) {
    }
    c.Send("QUIT\r\n");
    ASSERT_TRUE(c.WaitClosed(5000));
    ASSERT_TRUE(SessionsEnded());
    std::string trace = Trace("smtp.trc");
    // The first piece's trace line is cut to the trace line limit.
    EXPECT_NE(trace.find("Received <" + std::string(3000, 'A')), std::string::npos);
    // Each # stands for one line-end byte, CR and LF. The bracket right before the letters pins
    // the second piece to exactly 903 of them.
    EXPECT_NE(trace.find("Received <" + std::string(903, 'A') + "##>."), std::string::npos);
    EXPECT_NE(trace.find("Received <QUIT##>."), std::string::npos);
    EXPECT_NE(trace.find("<<221 " + hostName + " Service closing transmission channel##>>"), std::string::npos);
}

TEST_F(MailServerSession, InitFailsWhileTheSessionMutexIsHeldElsewhere)
{
    // The running server has to stop first, because Init also returns false when the server is
    // already up, as checked at the end.
    ASSERT_TRUE(EngineCall(SMTPServerTerminate));
    {
        // Holds the mutex under the same name until the inner scope ends; after that, Init can
        // succeed.
        SyncMutex other("SMTPSESS");
        ASSERT_TRUE(other.Create());
        EXPECT_FALSE(EngineCall(SMTPServerInit));
        EXPECT_NE(Trace("smtp.trc").find("SMTPServerInit: Error initializing session semaphore."), std::string::npos);
        // Without its module the server refuses the client by closing.
        LineClient c(smtp->Port());
        EXPECT_TRUE(c.WaitClosed(5000));
        EXPECT_EQ(c.ReadLine(100), "");
    }
    ASSERT_TRUE(EngineCall(SMTPServerInit));
    EXPECT_FALSE(EngineCall(SMTPServerInit)); // a second Init leaves the running server alone
    LineClient c(smtp->Port());
    EXPECT_EQ(c.ReadLine(), "220 " + hostName + " Simple Mail Transfer Service Ready\r\n");
}
