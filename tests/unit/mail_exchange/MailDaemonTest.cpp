// The mail daemon's schedule and run guard, with a fake dial-up manager and
// stub servers on loopback.
#include "ExchangeTestKit.h"

#include "platform/Fs.h"

#include <algorithm>
#include <chrono>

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
    ASSERT_TRUE(smtp->WaitFor("END-DATA"));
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
    ASSERT_TRUE(smtp->WaitFor("END-DATA"));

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

namespace {

// A stop while the provider holds back its answer at one protocol step: the
// run's connection is closed at once (not after the reply time-out), and what
// the run had finished stays finished, nothing more.
struct StopCase {
    const char* kind; // "smtp" or "pop3"
    const char* stall; // where the stub stops answering
    size_t stored; // POP3: messages in the local mailbox afterwards
    bool queued; // SMTP: the message is still queued afterwards
};

std::ostream& operator<<(std::ostream& os, const StopCase& c)
{
    return os << c.kind << " " << c.stall;
}

class MailExchangeStop : public MailFixture, public ::testing::WithParamInterface<StopCase> {};

TEST_P(MailExchangeStop, StopDuringAStepClosesTheConnectionAndKeepsTheFinishedWork)
{
    const StopCase& c = GetParam();
    const bool smtp = std::string(c.kind) == "smtp";
    std::vector<std::string> args = {c.kind, "--log", LogPath("stub.log"), "--stall", c.stall};
    if (!smtp)
        for (const char* a : {"--user", "alice", "--password", "pw", "--uidl", "--message",
                              "Subject: one\\n\\nfirst\\nsecond", "--message", "Subject: two\\n\\nthird"})
            args.push_back(a);
    StubServer stub(ScriptPath("stub_mail_server.py"), args, LogPath("stub.log"));
    ASSERT_GT(stub.Port(), 0);
    ZoMbx* box = MbxListGet(kBox, true);
    ASSERT_NE(box, nullptr);
    if (smtp) {
        QueueMessage("alice@example.org", {"bob@example.net"}, "Held");
        SetSmtpServer(stub.Address());
    } else {
        doc->AddMailbox(stub.Address(), "alice", "pw", kBox, "alice@example.org");
    }
    // Far beyond the bound below: only the stop can end the wait in time.
    SMTPRequester()->SetReplyTimeout(120000);
    POP3Requester()->SetReplyTimeout(120000);

    StartMailDaemon(*doc, kMailRunExchange);
    ASSERT_TRUE(stub.WaitFor("STALL")) << Traces();
    const auto start = std::chrono::steady_clock::now();
    POP3RequesterTerminate();
    SMTPRequesterTerminate();
    const auto took = std::chrono::steady_clock::now() - start;

    // A message whose data went out gets the stop's grace time, nothing else waits.
    EXPECT_LT(took, std::chrono::milliseconds(kMailStopGraceMs + 20000));
    if (std::string(c.stall) != "BODY" || !smtp) {
        EXPECT_LT(took, std::chrono::seconds(20));
    }
    EXPECT_FALSE(MailDaemonRunning());
    EXPECT_TRUE(stub.WaitFor("CLOSED")) << "the connection was left open";
    if (smtp) {
        EXPECT_EQ(Ids(queue, kMbxKindQueued).size(), c.queued ? 1u : 0u);
    } else {
        // No outage report either: the stop is not the provider's failure.
        EXPECT_EQ(Ids(box, kMbxKindStored).size(), c.stored);
        // The stub's QUIT never came: it deleted nothing, and what was
        // stored is recorded so the next run does not store it again.
        std::string uidl;
        vs::ReadWholeFile(POP3UidlFile(box), &uidl);
        EXPECT_EQ(size_t(std::count(uidl.begin(), uidl.end(), '\n')), c.stored);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, MailExchangeStop,
                         ::testing::Values(StopCase{"smtp", "GREETING", 0, true}, StopCase{"smtp", "HELO", 0, true},
                                           StopCase{"smtp", "MAIL", 0, true}, StopCase{"smtp", "RCPT", 0, true},
                                           StopCase{"smtp", "BODY", 0, true}, StopCase{"smtp", "QUIT", 0, false},
                                           StopCase{"pop3", "GREETING", 0, false}, StopCase{"pop3", "USER", 0, false},
                                           StopCase{"pop3", "PASS", 0, false}, StopCase{"pop3", "STAT", 0, false},
                                           StopCase{"pop3", "UIDL", 0, false}, StopCase{"pop3", "LIST", 0, false},
                                           StopCase{"pop3", "BODY", 0, false}, StopCase{"pop3", "DELE", 1, false},
                                           StopCase{"pop3", "QUIT", 2, false}),
                         [](const ::testing::TestParamInfo<StopCase>& i) {
                             return std::string(i.param.kind) + "_" + i.param.stall;
                         });

} // namespace
