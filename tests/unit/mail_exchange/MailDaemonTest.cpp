// The mail daemon's schedule and run guard, with a fake dial-up manager and
// stub servers on loopback.
#include "ExchangeTestKit.h"

using namespace xt;

namespace {

constexpr uint32_t kBox = 0x00000011;

class MailExchangeDaemon : public MailFixture {
protected:
    void SetUp() override
    {
        MailFixture::SetUp();
        pop = std::make_unique<StubServer>(ScriptPath("stub_mail_server.py"),
                                           std::vector<std::string>{"pop3", "--log", LogPath("pop.log"), "--user",
                                                                    "alice", "--password", "pw"},
                                           LogPath("pop.log"));
        ASSERT_GT(pop->Port(), 0);
        doc->AddMailbox(pop->Address(), "alice", "pw", kBox, "alice@example.org");
    }
    void StartSmtp(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"smtp", "--log", LogPath("smtp.log")};
        args.insert(args.end(), extra.begin(), extra.end());
        smtp = std::make_unique<StubServer>(ScriptPath("stub_mail_server.py"), args, LogPath("smtp.log"));
        ASSERT_GT(smtp->Port(), 0);
        SetSmtpServer(smtp->Address());
    }
    // One minute tick, then the run it started is awaited.
    void Minute()
    {
        MailScheduleStep(*doc, connectedMinutes, disconnectedMinutes);
        ASSERT_TRUE(MailDaemonWaitIdle(30000));
    }
    size_t Exchanges() const { return pop->Lines("USER").size(); }
    // Waits (bounded) until the stub logged a line beginning with prefix.
    bool WaitFor(StubServer& s, const std::string& prefix)
    {
        for (int i = 0; i < 1000; ++i) {
            if (!s.Lines(prefix).empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::unique_ptr<StubServer> pop, smtp;
    int connectedMinutes = 0, disconnectedMinutes = 0;
};

TEST_F(MailExchangeDaemon, WhileConnectedExchangesRunEveryIntervalAndUrgentMailAtTheNextMinute)
{
    StartSmtp();
    dialup->connected = true;
    std::vector<int> exchangeMinutes;
    uint32_t normal = 0;
    for (int minute = 1; minute <= 10; ++minute) {
        if (minute == 6)
            normal = QueueMessage("alice@example.org", {"bob@example.net"}, "Normal", "X-Priority: 3");
        size_t before = Exchanges();
        Minute();
        if (Exchanges() > before)
            exchangeMinutes.push_back(minute);
        if (minute == 9) {
            EXPECT_EQ(Ids(queue, kMbxKindQueued), std::vector<uint32_t>{normal}) << "priority 3 is not urgent";
        }
    }
    EXPECT_EQ(exchangeMinutes, (std::vector<int>{5, 10}));
    EXPECT_TRUE(Ids(queue, kMbxKindQueued).empty());

    QueueMessage("alice@example.org", {"bob@example.net"}, "Urgent", "X-Priority: 1 (Highest)");
    Minute(); // minute 11: a check run, which finds the urgent message
    EXPECT_TRUE(Ids(queue, kMbxKindQueued).empty());
    EXPECT_EQ(smtp->Lines("MAIL FROM:").size(), 2u);
    EXPECT_EQ(connectedMinutes, 1);
}

TEST_F(MailExchangeDaemon, WithMailDialOffAndLineClosedOnlyUrgentMailDials)
{
    StartSmtp();
    dialup->connected = false;
    doc->Config().mailDialEnabled = 0;
    uint32_t plain = QueueMessage("alice@example.org", {"bob@example.net"}, "Plain");
    for (int i = 0; i < 3; ++i)
        Minute();
    EXPECT_EQ(dialup->connectCalls.load(), 0);
    EXPECT_EQ(Ids(queue, kMbxKindQueued), std::vector<uint32_t>{plain});
    EXPECT_EQ(Exchanges(), 0u);

    QueueMessage("alice@example.org", {"bob@example.net"}, "Soon", "X-Priority:   2");
    Minute();
    EXPECT_EQ(dialup->connectCalls.load(), 1);
    EXPECT_FALSE(dialup->lastInteractive.load());
    EXPECT_TRUE(dialup->lastQuiet.load());
    EXPECT_TRUE(Ids(queue, kMbxKindQueued).empty()) << "the whole queue goes once the line is up";
    EXPECT_EQ(Exchanges(), 1u);
}

TEST_F(MailExchangeDaemon, WithMailDialOnTheDialComesAfterTheIntervalThenEveryMinute)
{
    dialup->connected = false;
    dialup->dialResult = false;
    doc->Config().mailDialEnabled = 1;
    doc->Config().mailDialInterval = 3;
    std::vector<int> calls;
    for (int i = 0; i < 5; ++i) {
        Minute();
        calls.push_back(dialup->connectCalls.load());
    }
    EXPECT_EQ(calls, (std::vector<int>{0, 0, 1, 2, 3}));
    EXPECT_EQ(Exchanges(), 0u);
}

TEST_F(MailExchangeDaemon, ConnectionMadeRunsAnExchangeWithoutDialling)
{
    StartSmtp();
    dialup->connected = false;
    QueueMessage("alice@example.org", {"bob@example.net"}, "Plain");
    MailConnectionMade(*doc);
    ASSERT_TRUE(MailDaemonWaitIdle(30000));
    EXPECT_EQ(doc->mailRunMode, 1);
    EXPECT_EQ(dialup->connectCalls.load(), 0);
    EXPECT_TRUE(Ids(queue, kMbxKindQueued).empty());
    EXPECT_EQ(Exchanges(), 1u);
}

TEST_F(MailExchangeDaemon, BusyRunIsNotDisturbedByTheNextStart)
{
    StartSmtp({"--data-delay", "1.5"});
    dialup->connected = false;
    QueueMessage("alice@example.org", {"bob@example.net"}, "Slow");
    StartMailDaemon(*doc, 1);
    ASSERT_TRUE(WaitFor(*smtp, "END-DATA"));
    ASSERT_TRUE(MailDaemonRunning());
    // Mode 2 would dial at once if it got past the run guard.
    StartMailDaemon(*doc, 2);
    StartMailDaemon(*doc, 2);
    ASSERT_TRUE(MailDaemonWaitIdle(30000));
    EXPECT_EQ(dialup->connectCalls.load(), 0);
    EXPECT_TRUE(Ids(queue, kMbxKindQueued).empty());
    EXPECT_EQ(smtp->Lines("MAIL FROM:").size(), 1u);
    EXPECT_EQ(smtp->Log().back(), "QUIT");
    EXPECT_EQ(Exchanges(), 1u);
}

TEST_F(MailExchangeDaemon, TerminateStopsARunningExchangeAndKeepsItsMessage)
{
    // The server sits on the end of the data far longer than the test may run.
    StartSmtp({"--data-delay", "600"});
    uint32_t id = QueueMessage("alice@example.org", {"bob@example.net"}, "Stuck");
    StartMailDaemon(*doc, 1);
    ASSERT_TRUE(WaitFor(*smtp, "END-DATA"));

    POP3RequesterTerminate();
    SMTPRequesterTerminate();

    EXPECT_FALSE(MailDaemonRunning());
    EXPECT_TRUE(MailDaemonWaitIdle(0));
    EXPECT_EQ(Ids(queue, kMbxKindQueued), std::vector<uint32_t>{id});
    StartMailDaemon(*doc, 1); // refused after Terminate: no thread is started
    EXPECT_TRUE(MailDaemonWaitIdle(0));
    EXPECT_EQ(Exchanges(), 0u);
}

} // namespace
