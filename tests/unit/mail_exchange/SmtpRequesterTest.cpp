// The SMTP requester against real servers on loopback: aiosmtpd as the
// provider for the happy path, the stub server where it must misbehave.
#include "ExchangeTestKit.h"

#include "mail/store/RejectedMail.h"

#include "platform/StringTable.h"

using namespace xt;

namespace {

constexpr uint32_t kAliceBox = 0x00000007;

class MailExchangeSmtp : public MailFixture {
protected:
    void SetUp() override
    {
        MailFixture::SetUp();
        doc->AddMailbox("pop.example", "alice", "pw", kAliceBox, "alice@example.org");
        alice = MbxListGet(kAliceBox, true);
        ASSERT_NE(alice, nullptr);
    }
    ZoMbx* alice = nullptr;
};

TEST_F(MailExchangeSmtp, ThreeQueuedMessagesGoOutOverOneConnectionAndLeaveTheQueue)
{
    StubServer provider(ScriptPath("aiosmtpd_provider.py"), {LogPath("provider.log")}, LogPath("provider.log"));
    ASSERT_GT(provider.Port(), 0);
    SetSmtpServer(provider.Address());
    for (const char* s : {"First", "Second", "Third"})
        QueueMessage("alice@example.org", {"bob@example.net"}, s);

    EXPECT_TRUE(SMTPTransact(doc->Config().smtpServer, queue));

    EXPECT_TRUE(Ids(queue, kMbxKindQueued).empty());
    auto log = provider.Log();
    ASSERT_EQ(log.size(), 11u) << Joined(log);
    std::string peer = log[0].substr(5, log[0].find(' ', 5) - 5);
    EXPECT_EQ(log[0].substr(0, 5), "HELO ");
    const char* subjects[] = {"First", "Second", "Third"};
    for (int m = 0; m < 3; ++m) {
        EXPECT_EQ(log[1 + 3 * m], "MAIL " + peer + " alice@example.org");
        EXPECT_EQ(log[2 + 3 * m], "RCPT " + peer + " bob@example.net");
        EXPECT_EQ(log[3 + 3 * m], "DATA " + peer + " Subject: " + subjects[m]);
    }
    EXPECT_EQ(log[10], "QUIT " + peer);

    std::string audit = Audit();
    std::string head = "VurivArid," + MBXSHostName() + ",25,smtp," + provider.Address() + ",";
    for (const char* s : subjects)
        EXPECT_NE(audit.find(head + "Subject: " + s + "\r\n"), std::string::npos) << audit;
    size_t dates = 0;
    // The record's comma is written \044, so the line keeps its fields.
    for (size_t p = audit.find(head + "Date: Fri\\044 18 Dec 2026"); p != std::string::npos;
         p = audit.find(head + "Date: Fri\\044 18 Dec 2026", p + 1))
        ++dates;
    EXPECT_EQ(dates, 3u);
    EXPECT_NE(audit.find(head + "HELO " + MBXSHostName()), std::string::npos);
    EXPECT_NE(audit.find(head + "MAIL FROM:<alice@example.org>"), std::string::npos);
    EXPECT_NE(audit.find(head + "QUIT"), std::string::npos);
    EXPECT_EQ(audit.find("Body of"), std::string::npos) << "body lines are not audited";
}

TEST_F(MailExchangeSmtp, HeaderLineWithBareLineFeedIsAuditedAsOneLine)
{
    StubServer stub(ScriptPath("stub_mail_server.py"), {"smtp", "--log", LogPath("stub.log")}, LogPath("stub.log"));
    ASSERT_GT(stub.Port(), 0);
    SetSmtpServer(stub.Address());
    uint32_t id = 0;
    ASSERT_TRUE(queue->MbxMsgStore(kMbxKindQueued, std::string_view("client.lan"), std::string_view("<alice@example.org>"),
                                   {"<bob@example.net>"}, {"Subject: bare\n", "\r\n", "text\r\n"}, id));

    EXPECT_TRUE(SMTPTransact(doc->Config().smtpServer, queue));

    std::string audit = Audit();
    std::string head = "VurivArid," + MBXSHostName() + ",25,smtp," + stub.Address() + ",";
    EXPECT_NE(audit.find(head + "Subject: bare\r\n"), std::string::npos) << audit;
    EXPECT_EQ(audit.find("bare\n"), std::string::npos) << audit;
}

TEST_F(MailExchangeSmtp, EmptyQueueMakesNoConnection)
{
    StubServer stub(ScriptPath("stub_mail_server.py"), {"smtp", "--log", LogPath("stub.log")}, LogPath("stub.log"));
    SetSmtpServer(stub.Address());
    EXPECT_TRUE(SMTPTransact(doc->Config().smtpServer, queue));
    EXPECT_TRUE(stub.Log().empty());
    EXPECT_NE(Traces().find("SMTPTransact: no message to send."), std::string::npos);
}

// A permanent refusal (5xx) of MAIL, RCPT or DATA turns that message into a
// report in its sender's mailbox; the later messages stay queued and QUIT is
// sent. The stub greets with several lines, which must be accepted.
struct Refusal {
    const char* name;
    std::vector<std::string> stubArgs;
    int textId;
    bool dataSent;
    const char* reply; // the provider's, quoted in the report
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class MailExchangeSmtpRefusal : public MailExchangeSmtp, public ::testing::WithParamInterface<Refusal> {};

TEST_P(MailExchangeSmtpRefusal, RefusedMessageBecomesReportWithItsLinesAndLaterOnesStayQueued)
{
    const Refusal& c = GetParam();
    std::vector<std::string> args = {"smtp", "--log", LogPath("stub.log"), "--greeting-lines", "3"};
    args.insert(args.end(), c.stubArgs.begin(), c.stubArgs.end());
    StubServer stub(ScriptPath("stub_mail_server.py"), args, LogPath("stub.log"));
    ASSERT_GT(stub.Port(), 0);
    SetSmtpServer(stub.Address());
    uint32_t first = QueueMessage("alice@example.org", {"nobody@example.net"}, "Refused one");
    uint32_t second = QueueMessage("alice@example.org", {"bob@example.net"}, "Waiting one");

    EXPECT_FALSE(SMTPTransact(doc->Config().smtpServer, queue));

    EXPECT_EQ(Ids(queue, kMbxKindQueued), std::vector<uint32_t>{second});
    (void)first;
    auto log = stub.Log();
    EXPECT_EQ(stub.Lines("HELO").size(), 1u);
    EXPECT_EQ(stub.Lines("BODY").empty(), !c.dataSent) << Joined(log);
    EXPECT_EQ(log.back(), "QUIT") << Joined(log);
    EXPECT_TRUE(stub.Lines("MAIL FROM:<alice@example.org>").size() == 1u) << "the later message is not tried";

    auto reports = Messages(alice, kMbxKindStored);
    ASSERT_EQ(reports.size(), 1u);
    const MbxMessage& r = reports[0];
    EXPECT_EQ(r.sourceHost, MBXSHostName());
    EXPECT_TRUE(r.reversePath.empty());
    EXPECT_TRUE(r.recipients.empty());
    ASSERT_GE(r.dataLines.size(), 8u);
    EXPECT_EQ(r.dataLines[0], "From: Velmar-Share <AgentSMTP@" + MBXSHostName() + ">\r\n");
    EXPECT_EQ(r.dataLines[1], "To: <alice@example.org>\r\n");
    EXPECT_EQ(r.dataLines[2], "Subject: (SMTP Error) Refused one\r\n");
    EXPECT_EQ(r.dataLines[3], "X-Priority: 1\r\n");
    EXPECT_EQ(r.dataLines[4].compare(0, 6, "Date: "), 0);
    EXPECT_EQ(r.dataLines[5], "\r\n");
    EXPECT_EQ(r.dataLines[6], vs::FormatString(c.textId, stub.Address().c_str()) + "\r\n");
    EXPECT_EQ(r.dataLines[7], std::string("The server answered: ") + c.reply + "\r\n");
    // The refused message follows the error text, line for line.
    std::string rest = Joined(std::vector<std::string>(r.dataLines.begin() + 8, r.dataLines.end()));
    EXPECT_EQ(rest, "\r\nFrom: <alice@example.org>\r\nTo: <nobody@example.net>\r\nSubject: Refused one\r\n"
                    "Date: Fri, 18 Dec 2026 10:00:00 +0000\r\n\r\nBody of Refused one\r\n"
                    "..a line the client dot-stuffed\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Permanent, MailExchangeSmtpRefusal,
    ::testing::Values(Refusal{"Mail553", {"--mail-reply", "553 sender refused"}, 1273, false, "553 sender refused"},
                      Refusal{"Rcpt550", {"--refuse-rcpt", "nobody@example.net"}, 1274, false,
                              "550 5.1.1 No such user"},
                      // Control bytes of the provider's do not reach the report's lines.
                      Refusal{"Data554", {"--data-reply", "554 content\x1b[2J refused"}, 1275, true,
                              "554 content [2J refused"}),
    [](const auto& info) { return std::string(info.param.name); });

// A passing outage keeps every message queued and writes no report.
struct Outage {
    const char* name;
    std::vector<std::string> stubArgs; // empty name: no server at all
    bool serverUp;
    bool quitSent; // seen by the stub
    int replyTimeoutMs = 10000;
};

void PrintTo(const Outage& o, std::ostream* os) { *os << o.name; }

class MailExchangeSmtpOutage : public MailExchangeSmtp, public ::testing::WithParamInterface<Outage> {};

TEST_P(MailExchangeSmtpOutage, MessagesStayQueuedWithoutReport)
{
    const Outage& c = GetParam();
    SMTPRequester()->SetReplyTimeout(c.replyTimeoutMs);
    std::vector<std::string> args = {"smtp", "--log", LogPath("stub.log")};
    args.insert(args.end(), c.stubArgs.begin(), c.stubArgs.end());
    std::unique_ptr<StubServer> stub;
    std::string server;
    if (c.serverUp) {
        stub = std::make_unique<StubServer>(ScriptPath("stub_mail_server.py"), args, LogPath("stub.log"));
        ASSERT_GT(stub->Port(), 0);
        server = stub->Address();
    } else {
        // A port nobody listens on: bound, never listening.
        StubServer probe(ScriptPath("stub_mail_server.py"), args, LogPath("probe.log"));
        server = probe.Address();
    }
    SetSmtpServer(server);
    uint32_t a = QueueMessage("alice@example.org", {"bob@example.net"}, "One");
    uint32_t b = QueueMessage("alice@example.org", {"carol@example.net"}, "Two");

    EXPECT_FALSE(SMTPTransact(doc->Config().smtpServer, queue));

    EXPECT_EQ(Ids(queue, kMbxKindQueued), (std::vector<uint32_t>{a, b}));
    EXPECT_TRUE(Ids(alice, kMbxKindStored).empty()) << "no report for a passing outage";
    if (stub) {
        auto log = stub->Log();
        EXPECT_EQ(!log.empty() && log.back() == "QUIT", c.quitSent) << Joined(log);
    }
}

INSTANTIATE_TEST_SUITE_P(Passing, MailExchangeSmtpOutage,
                         ::testing::Values(Outage{"ServerDown", {}, false, false},
                                           Outage{"HeloRefused", {"--helo-reply", "554 go away"}, true, true},
                                           Outage{"Mail451", {"--mail-reply", "451 try later"}, true, true},
                                           Outage{"Data451", {"--data-reply", "451 try later"}, true, true},
                                           Outage{"DropMidData", {"--drop-in-data"}, true, false},
                                           // The stub sits on the end of the data: no answer in time.
                                           Outage{"NoAnswerToData", {"--data-delay", "30"}, true, false, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

// Regression: a refused message whose sender has no local mailbox stayed
// queued and went out again at every run. It cannot be reported: it moves to
// the administrator's rejected/ folder with an audit record, and the
// transaction is reset so that the messages behind it still go out.
TEST_F(MailExchangeSmtp, RefusedMessageOfSenderWithoutLocalMailboxIsSetAsideAndNeverSentAgain)
{
    StubServer stub(ScriptPath("stub_mail_server.py"),
                    {"smtp", "--log", LogPath("stub.log"), "--refuse-rcpt", "nobody@example.net"},
                    LogPath("stub.log"));
    ASSERT_GT(stub.Port(), 0);
    SetSmtpServer(stub.Address());
    uint32_t id = QueueMessage("stranger@example.org", {"nobody@example.net"}, "Lost?");
    QueueMessage("alice@example.org", {"bob@example.net"}, "Behind it");

    EXPECT_FALSE(SMTPTransact(doc->Config().smtpServer, queue)) << "not every message was handed over";

    EXPECT_TRUE(Ids(queue, kMbxKindQueued).empty());
    char name[32];
    std::snprintf(name, sizeof name, "/%08X.100", id);
    const std::string kept = SMTPRejectedDirectory() + name;
    MbxMsgReader reader;
    EXPECT_TRUE(reader.OpenPath(kept, kMbxKindQueued)) << kept;
    EXPECT_EQ(RejectedReply(MBXSMailboxList()->BaseDirectory(), id), "550 5.1.1 No such user");
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", id);
    EXPECT_NE(Audit().find(std::string(",SYSTEM: message ") + hex + " refused: 550"), std::string::npos) << Audit();
    EXPECT_TRUE(Ids(alice, kMbxKindStored).empty()) << "no report goes anywhere";
    std::vector<std::string> commands;
    for (const std::string& l : stub.Log())
        if (l.compare(0, 5, "BODY ") != 0 && l.compare(0, 8, "CONNECT ") != 0)
            commands.push_back(l);
    std::string helo = "HELO " + MBXSHostName();
    EXPECT_EQ(commands, (std::vector<std::string>{helo, "MAIL FROM:<stranger@example.org>", "RCPT TO:<nobody@example.net>",
                                                  "RSET", "MAIL FROM:<alice@example.org>", "RCPT TO:<bob@example.net>",
                                                  "DATA", "END-DATA 7", "QUIT"}))
        << Joined(stub.Log());
    std::string traces = Traces();
    EXPECT_NE(traces.find("SMTPErrorMessage: error getting mailbox id of stranger@example.org"), std::string::npos)
        << traces;
    EXPECT_NE(traces.find("SMTPTransact: sending RSET."), std::string::npos);

    // The next run sends only what came later.
    uint32_t later = QueueMessage("alice@example.org", {"carol@example.net"}, "Next run");
    EXPECT_TRUE(SMTPTransact(doc->Config().smtpServer, queue));
    EXPECT_TRUE(Ids(queue, kMbxKindQueued).empty());
    (void)later;
    EXPECT_TRUE(reader.OpenPath(kept, kMbxKindQueued)) << "the set-aside copy stays";
    EXPECT_EQ(stub.Lines("RCPT TO:<carol@example.net>").size(), 1u) << Joined(stub.Log());
    EXPECT_EQ(stub.Lines("MAIL FROM:<stranger@example.org>").size(), 1u) << Joined(stub.Log());
}

// Any other refusal still ends the run after the refused message.
TEST_F(MailExchangeSmtp, RefusalOfKnownSenderSendsNoRsetAndEndsTheRun)
{
    StubServer stub(ScriptPath("stub_mail_server.py"),
                    {"smtp", "--log", LogPath("stub.log"), "--refuse-rcpt", "nobody@example.net"},
                    LogPath("stub.log"));
    ASSERT_GT(stub.Port(), 0);
    SetSmtpServer(stub.Address());
    QueueMessage("alice@example.org", {"nobody@example.net"}, "Reported");
    uint32_t behind = QueueMessage("stranger@example.org", {"bob@example.net"}, "Waits");

    EXPECT_FALSE(SMTPTransact(doc->Config().smtpServer, queue));

    EXPECT_EQ(Ids(queue, kMbxKindQueued), std::vector<uint32_t>{behind});
    EXPECT_EQ(Ids(alice, kMbxKindStored).size(), 1u);
    EXPECT_TRUE(stub.Lines("RSET").empty()) << Joined(stub.Log());
    EXPECT_TRUE(stub.Lines("MAIL FROM:<stranger@example.org>").empty());
}

TEST_F(MailExchangeSmtp, LongSubjectIsFoldedInTheReport)
{
    StubServer stub(ScriptPath("stub_mail_server.py"),
                    {"smtp", "--log", LogPath("stub.log"), "--refuse-rcpt", "nobody@example.net"},
                    LogPath("stub.log"));
    SetSmtpServer(stub.Address());
    std::string subject(480, 's');
    QueueMessage("alice@example.org", {"nobody@example.net"}, subject);

    SMTPTransact(doc->Config().smtpServer, queue);

    auto reports = Messages(alice, kMbxKindStored);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].dataLines[2], "Subject: (SMTP Error)\r\n");
    EXPECT_EQ(reports[0].dataLines[3], "\t" + subject + "\r\n");
}

} // namespace
