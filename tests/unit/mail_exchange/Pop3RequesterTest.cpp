// The POP3 requester against the stub POP3 server on loopback.
#include "ExchangeTestKit.h"

#include "platform/Fs.h"
#include "platform/StringTable.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace xt;

namespace {

constexpr uint32_t kBox = 0x0000002A;
const char* const kPassword = "Zq7-very-secret";

class MailExchangePop3 : public MailFixture {
protected:
    void SetUp() override
    {
        MailFixture::SetUp();
        box = MbxListGet(kBox, true);
        ASSERT_NE(box, nullptr);
    }
    // One download the connection loses before QUIT (the server keeps every
    // message), then a fresh log for the next run; the RETRs of the first.
    size_t DownloadCutBeforeQuit(std::vector<std::string> args, const std::string& log)
    {
        args.push_back("--drop-at-quit");
        StubServer stub(ScriptPath("stub_mail_server.py"), args, log);
        POP3Transact(stub.Address(), "alice", kPassword, "alice@example.org", box);
        EXPECT_EQ(stub.Lines("DROPPED").size(), 1u) << Joined(stub.Log());
        const size_t retrieved = stub.Lines("RETR").size();
        ::unlink(log.c_str());
        return retrieved;
    }
    ZoMbx* box = nullptr;
};

TEST_F(MailExchangePop3, ThreeMessagesAreStoredThenDeletedInTurn)
{
    StubServer stub(ScriptPath("stub_mail_server.py"),
                    {"pop3", "--log", LogPath("pop.log"), "--user", "alice", "--password", kPassword, "--message",
                     "Subject: one\\n\\nfirst", "--message", "Subject: two\\n\\n.starts with a dot", "--message",
                     "Subject: three\\n\\nthird", "--check-dir", box->Directory()},
                    LogPath("pop.log"));
    ASSERT_GT(stub.Port(), 0);

    EXPECT_TRUE(POP3Transact(stub.Address(), "alice", kPassword, "alice@example.org", box));

    // "STORED n": the stub counted n messages in the local mailbox when the DELE came.
    // This server has neither UIDL nor LIST n: the download goes on without them.
    std::vector<std::string> expected = {"USER alice", std::string("PASS ") + kPassword,
                                         "STAT",       "UIDL",
                                         "LIST 1",     "RETR 1",
                                         "DELE 1",     "STORED 1",
                                         "LIST 2",     "RETR 2",
                                         "DELE 2",     "STORED 2",
                                         "LIST 3",     "RETR 3",
                                         "DELE 3",     "STORED 3",
                                         "QUIT"};
    auto log = stub.Log();
    ASSERT_GE(log.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()), expected);

    auto stored = Messages(box, kMbxKindStored);
    ASSERT_EQ(stored.size(), 3u);
    for (auto& m : stored) {
        EXPECT_EQ(m.sourceHost, stub.Address());
        EXPECT_TRUE(m.reversePath.empty());
        EXPECT_TRUE(m.recipients.empty());
    }
    EXPECT_EQ(Joined(stored[0].dataLines), "Subject: one\r\n\r\nfirst\r\n");
    // The server's dot-stuffing is kept as received.
    EXPECT_EQ(Joined(stored[1].dataLines), "Subject: two\r\n\r\n..starts with a dot\r\n");

    std::string audit = Audit();
    std::string head = "VurivArid," + MBXSHostName() + ",110,pop3," + stub.Address() + ",";
    for (const char* c : {"USER alice", "STAT", "RETR 1", "DELE 3", "QUIT"})
        EXPECT_NE(audit.find(head + c + "\r\n"), std::string::npos) << c << "\n" << audit;
    EXPECT_EQ(audit.find("PASS"), std::string::npos);
    EXPECT_EQ(audit.find(kPassword), std::string::npos);
    std::string traces = Traces();
    EXPECT_NE(traces.find("POP3SendPASS: Send <PASS xxxxxxx>."), std::string::npos) << traces;
    EXPECT_EQ(traces.find(kPassword), std::string::npos);
}

TEST_F(MailExchangePop3, WrongPasswordGivesOneReportAndStillQuits)
{
    StubServer stub(ScriptPath("stub_mail_server.py"),
                    {"pop3", "--log", LogPath("pop.log"), "--user", "alice", "--password", "right", "--message", "x"},
                    LogPath("pop.log"));

    EXPECT_FALSE(POP3Transact(stub.Address(), "alice", kPassword, "alice@example.org", box));

    auto log = stub.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "QUIT");
    EXPECT_TRUE(stub.Lines("RETR").empty());
    auto stored = Messages(box, kMbxKindStored);
    ASSERT_EQ(stored.size(), 1u);
    const auto& l = stored[0].dataLines;
    ASSERT_EQ(l.size(), 7u);
    EXPECT_EQ(l[0], "From: Velmar-Share <AgentPOP3@" + MBXSHostName() + ">\r\n");
    EXPECT_EQ(l[1], "To: <alice@example.org>\r\n");
    EXPECT_EQ(l[2], "Subject: POP3\r\n");
    EXPECT_EQ(l[3], "X-Priority: 1\r\n");
    EXPECT_EQ(l[5], "\r\n");
    EXPECT_EQ(l[6], vs::FormatString(1278, stub.Address().c_str(), "alice") + "\r\n");
    EXPECT_EQ(stored[0].sourceHost, MBXSHostName());
    std::string traces = Traces();
    EXPECT_EQ(traces.find(kPassword), std::string::npos);
    EXPECT_EQ(Audit().find(kPassword), std::string::npos);
    // The server closes right after "+OK bye": the answer still counts.
    EXPECT_NE(traces.find("POP3SendQUIT: Recv <+OK bye##>."), std::string::npos) << traces;
    EXPECT_EQ(traces.find("POP3Transact: error quitting"), std::string::npos) << traces;
}

TEST_F(MailExchangePop3, UnreachableServerGivesConnectReportWithoutQuit)
{
    std::string server;
    {
        StubServer gone(ScriptPath("stub_mail_server.py"), {"pop3", "--log", LogPath("gone.log")}, LogPath("gone.log"));
        server = gone.Address();
    }
    EXPECT_FALSE(POP3Transact(server, "alice", kPassword, "alice@example.org", box));
    auto stored = Messages(box, kMbxKindStored);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].dataLines.back(), vs::FormatString(1276, server.c_str()) + "\r\n");
}

// Regression: a download cut off before QUIT left the messages on the server,
// and the next run stored every one of them a second time.
TEST_F(MailExchangePop3, InterruptedDownloadIsNotStoredTwice)
{
    const std::string log = LogPath("pop.log");
    std::vector<std::string> args = {"pop3", "--log", log, "--user", "alice", "--password", kPassword, "--uidl",
                                     "--message", "Subject: one\\n\\nfirst", "--message", "Subject: two\\n\\nsecond"};
    DownloadCutBeforeQuit(args, log);
    ASSERT_EQ(Messages(box, kMbxKindStored).size(), 2u);
    StubServer stub(ScriptPath("stub_mail_server.py"), args, log);
    EXPECT_TRUE(POP3Transact(stub.Address(), "alice", kPassword, "alice@example.org", box));
    EXPECT_TRUE(stub.Lines("RETR").empty()) << Joined(stub.Log());
    EXPECT_EQ(stub.Lines("DELE").size(), 2u) << Joined(stub.Log());
    EXPECT_EQ(Messages(box, kMbxKindStored).size(), 2u);
    // The server no longer lists them: a third run forgets their ids.
    EXPECT_TRUE(POP3Transact(stub.Address(), "alice", kPassword, "alice@example.org", box));
    std::string record;
    vs::ReadWholeFile(POP3UidlFile(box), &record);
    EXPECT_EQ(record, "");
}

// Regression: a record whose last line a crash had cut swallowed the next id
// appended to it ("id-tw" + "id-two"), so a download itself cut before QUIT
// stored that message again on the next run.
TEST_F(MailExchangePop3, RecordCutByACrashStillRecordsTheNextIds)
{
    const std::string log = LogPath("pop.log");
    ASSERT_TRUE(vs::AtomicWriteFile(POP3UidlFile(box), "id-one\nid-tw", 0600));
    std::vector<std::string> args = {"pop3",      "--log",   log,       "--user",    "alice",   "--password",
                                     kPassword,   "--uidl",  "--uid",   "id-one",    "--uid",   "id-two",
                                     "--uid",     "id-three", "--message", "Subject: one\\n\\nfirst",
                                     "--message", "Subject: two\\n\\nsecond", "--message", "Subject: three\\n\\nthird"};
    EXPECT_EQ(DownloadCutBeforeQuit(args, log), 2u) << "the first was stored before the crash";
    std::string record;
    vs::ReadWholeFile(POP3UidlFile(box), &record);
    EXPECT_EQ(record, "id-one\nid-two\nid-three\n");
    StubServer stub(ScriptPath("stub_mail_server.py"), args, log);
    EXPECT_TRUE(POP3Transact(stub.Address(), "alice", kPassword, "alice@example.org", box));
    EXPECT_TRUE(stub.Lines("RETR").empty()) << Joined(stub.Log());
    EXPECT_EQ(stub.Lines("DELE").size(), 3u) << Joined(stub.Log());
    EXPECT_EQ(Messages(box, kMbxKindStored).size(), 2u);
}

// Regression: a server listing one id for two messages had the second
// deleted as "already stored" without its ever being downloaded.
TEST_F(MailExchangePop3, IdListedTwiceNeverDeletesAMessageUnseen)
{
    StubServer stub(ScriptPath("stub_mail_server.py"),
                    {"pop3", "--log", LogPath("pop.log"), "--user", "alice", "--password", kPassword, "--uidl",
                     "--uid", "same", "--uid", "same", "--message", "Subject: one\\n\\nfirst", "--message",
                     "Subject: two\\n\\nsecond", "--check-dir", box->Directory()},
                    LogPath("pop.log"));
    EXPECT_TRUE(POP3Transact(stub.Address(), "alice", kPassword, "alice@example.org", box));
    auto log = stub.Log();
    auto at = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
    ASSERT_LT(at("RETR 2"), long(log.size())) << Joined(log);
    EXPECT_LT(at("RETR 2"), at("DELE 2"));
    EXPECT_EQ(stub.Lines("STORED").back(), "STORED 2");
    auto stored = Messages(box, kMbxKindStored);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(Joined(stored[1].dataLines), "Subject: two\r\n\r\nsecond\r\n");
}

TEST_F(MailExchangePop3, MessageOverTheLimitStaysOnTheServerWithOneReport)
{
    doc->Config().mailMaxMessageKb = 1;
    StubServer stub(ScriptPath("stub_mail_server.py"),
                    {"pop3", "--log", LogPath("pop.log"), "--user", "alice", "--password", kPassword, "--uidl",
                     "--message", "Subject: big\\n\\n" + std::string(3000, 'b'), "--message", "Subject: small\\n\\nok"},
                    LogPath("pop.log"));
    for (int run = 0; run < 2; ++run)
        EXPECT_TRUE(POP3Transact(stub.Address(), "alice", kPassword, "alice@example.org", box)) << run;
    EXPECT_EQ(stub.Lines("RETR 1").size(), 0u) << Joined(stub.Log());
    EXPECT_EQ(stub.Lines("DELE 1").size(), 0u);
    auto stored = Messages(box, kMbxKindStored);
    ASSERT_EQ(stored.size(), 2u) << "the small message and one report";
    size_t reports = 0;
    for (const auto& m : stored)
        if (Joined(m.dataLines).find("is larger than the limit of 1024 bytes") != std::string::npos)
            ++reports;
    EXPECT_EQ(reports, 1u);
    doc->Config().mailMaxMessageKb = 50 * 1024;
}

// Regression: every run of an outage wrote another report.
TEST_F(MailExchangePop3, OneReportPerOutage)
{
    std::string server;
    {
        StubServer gone(ScriptPath("stub_mail_server.py"), {"pop3", "--log", LogPath("gone.log")}, LogPath("gone.log"));
        server = gone.Address();
    }
    for (int run = 0; run < 3; ++run)
        EXPECT_FALSE(POP3Transact(server, "alice", kPassword, "alice@example.org", box));
    EXPECT_EQ(Messages(box, kMbxKindStored).size(), 1u);
    StubServer up(ScriptPath("stub_mail_server.py"),
                  {"pop3", "--log", LogPath("pop.log"), "--user", "alice", "--password", kPassword},
                  LogPath("pop.log"));
    EXPECT_TRUE(POP3Transact(up.Address(), "alice", kPassword, "alice@example.org", box));
    EXPECT_FALSE(POP3Transact(server, "alice", kPassword, "alice@example.org", box));
    EXPECT_EQ(Messages(box, kMbxKindStored).size(), 2u) << "a new outage after a successful exchange";
}

} // namespace

namespace {

// A listening socket on a free loopback port; its address in *sa and as
// "127.0.0.1:port" in *server. -1 when it cannot be had.
int LoopbackListener(int backlog, sockaddr_in* sa, std::string* server)
{
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    *sa = sockaddr_in{};
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *sa;
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(sa), sizeof *sa) != 0 || ::listen(l, backlog) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(sa), &len) != 0) {
        if (l >= 0)
            ::close(l);
        return -1;
    }
    *server = "127.0.0.1:" + std::to_string(ntohs(sa->sin_port));
    return l;
}

// Regression: the requester held its lock across the connect, so a stop
// (ReqClose) waited for a connect to an unanswering server to time out.
TEST_F(MailExchangePop3, CloseAbortsAConnectInProgressAtOnce)
{
    // A listener whose accept queue is full: the kernel drops further SYNs,
    // so a connect to it hangs, on loopback.
    sockaddr_in a{};
    std::string server;
    int l = LoopbackListener(0, &a, &server);
    ASSERT_GE(l, 0);
    int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    POP3Requester()->SetReplyTimeout(60000);
    std::atomic<bool> done{false};
    std::thread run([&] {
        POP3Transact(server, "alice", kPassword, "alice@example.org", box);
        done = true;
    });
    auto start = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        POP3Requester()->ReqClose(); // what the stop does until the run has ended
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(done.load()) << "the connect was not aborted";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    run.join();
    ::close(filler);
    ::close(l);
}

} // namespace

namespace {

// Regression: lines the server sent after the last answer a transaction took
// kept the reader waiting to hand them over; the next connect's wake-up went
// to them, the reader then waited for another that never came, and the
// connect failed after the reply time-out with "Error waiting thread idle".
TEST_F(MailExchangePop3, LinesNobodyTookDoNotHoldUpTheNextConnect)
{
    sockaddr_in a{};
    std::string server;
    int l = LoopbackListener(4, &a, &server);
    ASSERT_GE(l, 0);
    auto say = [](int fd, const char* text) { (void)!::send(fd, text, std::strlen(text), MSG_NOSIGNAL); };
    auto drain = [](int fd) {
        char b[256];
        while (::recv(fd, b, sizeof b, 0) > 0) {
        }
    };
    std::thread peer([&] {
        int c = ::accept(l, nullptr, nullptr);
        say(c, "+OK first\r\n");
        char b[256];
        (void)!::recv(c, b, sizeof b, 0); // USER
        say(c, "+OK\r\n");
        // Two more lines, each in a segment of its own, that nobody asks for.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        say(c, "extra one\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        say(c, "extra two\r\n");
        drain(c);
        ::close(c);
        c = ::accept(l, nullptr, nullptr);
        say(c, "+OK second\r\n");
        drain(c);
        ::close(c);
    });

    POP3Req* req = POP3Requester();
    req->SetReplyTimeout(5000);
    ASSERT_EQ(req->POP3Connect(server), kReqOk);
    ASSERT_EQ(req->POP3SendUSER("alice"), kReqOk);
    // The reader has both lines (it traces each before it hands it over).
    bool both = false;
    for (int i = 0; i < 500 && !both; ++i) {
        both = Traces().find("Received <extra two") != std::string::npos;
        if (!both)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(both) << Traces();

    EXPECT_EQ(req->POP3Connect(server), kReqOk) << Traces();
    EXPECT_NE(Traces().find("POP3Connect: Recv <+OK second"), std::string::npos) << Traces();
    req->CloseTraced("test");
    peer.join();
    ::close(l);
}

} // namespace

namespace {

// A stop that closes the connection between the connect and the reader's
// first read: the connect ends at once instead of waiting out the reply
// time-out for a greeting nobody can deliver.
TEST_F(MailExchangePop3, CloseRightAfterTheConnectEndsTheGreetingWait)
{
    sockaddr_in a{};
    std::string server;
    int l = LoopbackListener(64, &a, &server);
    ASSERT_GE(l, 0);
    std::thread peer([&] {
        // Takes each connection and never greets.
        for (;;) {
            int c = ::accept(l, nullptr, nullptr);
            if (c < 0)
                return;
            ::close(c);
        }
    });

    POP3Req* req = POP3Requester();
    req->SetReplyTimeout(2000);
    std::atomic<bool> running{true};
    std::thread stopper([&] {
        // Closes each connection the moment it is made, mostly before the
        // reader has picked it up.
        while (running)
            if (req->IsConnected())
                req->ReqClose();
    });
    int waitedOut = 0;
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(req->POP3Connect(server), kReqOk);
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(1500))
            ++waitedOut;
    }
    running = false;
    stopper.join();
    ::shutdown(l, SHUT_RDWR);
    ::close(l);
    peer.join();
    EXPECT_EQ(waitedOut, 0) << Traces();
}

} // namespace

namespace {

// The provider's server given as an IPv6 address with its port in
// brackets: reached over IPv6.
TEST_F(MailExchangePop3, ServerGivenAsAnIPv6AddressIsReachedOverIPv6)
{
    int l = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (l >= 0)
            ::close(l);
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    ASSERT_EQ(::listen(l, 4), 0);
    ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::thread peer([&] {
        int c = ::accept(l, nullptr, nullptr);
        (void)!::send(c, "+OK six\r\n", 9, MSG_NOSIGNAL);
        char b[64];
        while (::recv(c, b, sizeof b, 0) > 0) {
        }
        ::close(c);
    });
    POP3Req* req = POP3Requester();
    req->SetReplyTimeout(5000);
    EXPECT_EQ(req->POP3Connect("[::1]:" + std::to_string(ntohs(a.sin6_port))), kReqOk) << Traces();
    EXPECT_NE(Traces().find("POP3Connect: Connecting to address ::1."), std::string::npos) << Traces();
    EXPECT_NE(Traces().find("POP3Connect: Recv <+OK six"), std::string::npos) << Traces();
    req->CloseTraced("test");
    peer.join();
    ::close(l);
}

} // namespace
