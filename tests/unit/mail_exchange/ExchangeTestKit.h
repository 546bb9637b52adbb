/*
 * Brings up the mail store and both requesters around a test document and gives tests ways to feed
 * them and see what they did. Work goes in as queued messages, external mailboxes and stub
 * servers; results come back from the store, the audit file, the traces and the stubs' logs. Mail
 * threads call into the document and the dial-up fake while a test runs, so the state they share
 * is atomic or behind a lock. Teardown stops the requesters before the store, and both before the
 * document they use.
 */
#pragma once
// Test kit of the mail exchange: a temporary home with trace configuration,
// stub servers run as child processes, an engine document whose external
// mailboxes the test sets, and a dial-up fake.
#include "engine/EngineDoc.h"
#include "mail/common/MailHome.h"
#include "mail/exchange/MailExchange.h"
#include "mail/store/MailStore.h"
#include "platform/Clock.h"
#include "platform/Home.h"
#include "platform/Reactor.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace xt {

// A file that does not exist reads as empty text, so logs and traces can be polled before anything
// has written them.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Takes LF and CR LF alike and adds no empty line for a final line end: "a\r\nb\n" gives a and b.
inline std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
    }
    return out;
}

// The environment variable wins over the folder compiled in, so the scripts are still found when
// the sources lie elsewhere.
inline std::string ScriptPath(const char* name)
{
    const char* src = std::getenv("VS_SOURCE_DIR");
    std::string dir = src ? std::string(src) + "/tests/unit/mail_exchange" : std::string(MAIL_EXCHANGE_TEST_DIR);
    return dir + "/" + name;
}

// A server script run by Debian's python; killed (its own pid) at the end.
class StubServer {
public:
    // Starts the script and waits for it to announce its port. On failure the port stays 0, so
    // tests should check Port. The log path is not passed on to the script: the caller must put it
    // in args as well.
    StubServer(const std::string& script, std::vector<std::string> args, const std::string& log)
        : m_log(log)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        std::vector<std::string> argv = {"/usr/bin/python3", script};
        argv.insert(argv.end(), args.begin(), args.end());
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            // These pointers refer to the strings in argv, which must stay unchanged until execv.
            // The null entry ends the list, as execv requires.
            std::vector<char*> cargv;
            for (auto& a : argv)
                cargv.push_back(a.data());
            cargv.push_back(nullptr);
            execv(cargv[0], cargv.data());
            // Reached only if execv fails. _exit ends the child without running the exit handlers
            // or flushing the buffers it copied from the test process.
            _exit(127);
        }
        // With the parent's write end closed, a script that dies early gives end of file at once
        // instead of using up the full wait.
        close(out[1]);
        // "PORT <n>" within 20 s.
        std::string got;
        // Reads on to the line end, because a port can arrive in pieces: "PORT 80" then "25\n"
        // must give 8025, not 80.
        for (int i = 0; i < 200 && got.find('\n') == std::string::npos; ++i) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[128];
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0)
                    break;
                got.append(buf, size_t(n));
            }
        }
        // Nobody reads the script's standard output from here on, so what a test wants to see
        // later must go to the log.
        close(out[0]);
        if (got.compare(0, 5, "PORT ") == 0)
            m_port = std::atoi(got.c_str() + 5);
    }
    ~StubServer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int st;
            // Reaps the child with no time limit of its own, so a script must end on SIGTERM.
            waitpid(m_pid, &st, 0);
        }
    }
    int Port() const { return m_port; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
    // The file is read anew at each call, which is how WaitFor sees lines added meanwhile.
    std::vector<std::string> Log() const { return SplitLines(ReadFile(m_log)); }
    // Log lines beginning with prefix.
    std::vector<std::string> Lines(const std::string& prefix) const
    {
        std::vector<std::string> r;
        for (auto& l : Log())
            if (l.compare(0, prefix.size(), prefix) == 0)
                r.push_back(l);
        return r;
    }
    // Waits (bounded, 20 s) until the log has a line beginning with prefix.
    bool WaitFor(const std::string& prefix) const
    {
        for (int i = 0; i < 2000; ++i) {
            if (!Lines(prefix).empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::string m_log;
    pid_t m_pid = -1;
    int m_port = 0;
};

// Stands in for the dial-up link. It starts connected, so a test of dialling first clears
// connected and picks the outcome with dialResult.
class FakeDialup : public vs::DialupHooks {
public:
    std::atomic<bool> connected{true};
    std::atomic<bool> dialResult{true};
    std::atomic<int> connectCalls{0};
    std::atomic<bool> lastInteractive{true}, lastQuiet{false};
    bool ConnectProvider(bool interactive, bool quiet) override
    {
        // Counted before the link is looked at, so calls made while already connected are
        // included.
        ++connectCalls;
        lastInteractive = interactive;
        lastQuiet = quiet;
        if (connected)
            return true;
        // A failed dial leaves the link down, so the next call dials again.
        if (dialResult)
            connected = true;
        return dialResult;
    }
    void DisconnectProvider(bool) override { connected = false; }
    bool IsConnected() override { return connected; }
    void RestartIdleTimer() override {}
    void UpdateIdleTimer() override {}
};

class TestDoc : public vs::EngineDoc {
public:
    using vs::EngineDoc::EngineDoc;
    // AddMailbox and the two iteration calls take the lock; code that touches this list directly
    // does not, so do that only while no mail thread runs.
    std::vector<vs::ExternalMailboxRecord> mailboxes;
    int FirstExternalMailbox(vs::ExternalMailboxRecord& out) override
    {
        // Rewinding and reading the first record happen under one lock. There is a single position
        // for all callers, so a new First restarts an iteration under way elsewhere.
        std::lock_guard<std::mutex> g(m_m);
        m_next = 0;
        return NextLocked(out);
    }
    int NextExternalMailbox(vs::ExternalMailboxRecord& out) override
    {
        std::lock_guard<std::mutex> g(m_m);
        return NextLocked(out);
    }
    void AddMailbox(const std::string& server, const std::string& login, const std::string& password,
                    uint32_t mbxId, const std::string& accountKey)
    {
        vs::ExternalMailboxRecord r;
        r.SetServer(server);
        r.SetLogin(login);
        r.SetPassword(password);
        r.SetSlot(mbxId);
        r.SetAccountKey(accountKey);
        std::lock_guard<std::mutex> g(m_m);
        mailboxes.push_back(r);
    }

private:
    // The caller must hold m_m, which is not recursive. Gives 0 with a record, or -1 at the end,
    // where the position stays, so a mailbox added later is returned by the next call.
    int NextLocked(vs::ExternalMailboxRecord& out)
    {
        if (m_next >= mailboxes.size())
            return -1;
        out = mailboxes[m_next++];
        return 0;
    }
    std::mutex m_m;
    size_t m_next = 0;
};

// A temporary home with the mail store and both requesters running, traces
// of modules 5, 10 and 11 on, and an audit file.
class MailFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        alarm(120); // no test may hang: the process dies instead
        char tmpl[] = "/tmp/vs-mailx-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home = tmpl;
        ASSERT_TRUE(vs::PrepareHome(home));
        std::filesystem::create_directories(home + "/KORVEL");
        // Written before the store and requesters start, so that the module lines are there when
        // they open their traces.
        std::ofstream(home + "/KORVEL/KORVEL.CFG") << "5, store.trc, N, NS\r\n10, smtpreq.trc, N, NS\r\n"
                                                      "11, pop3req.trc, N, NS\r\n";
        MailSetHome(home);
        registry = std::make_unique<vs::RegistryStore>("");
        reactor = std::make_unique<vs::Reactor>(clock);
        doc = std::make_unique<TestDoc>(*reactor, *registry, home);
        doc->SetProductName("Velmar-Share");
        doc->Audit().SetPath(home + "/audit.log");
        // The raw pointer is taken before ownership moves to the document. It serves the tests
        // until TearDown destroys the document.
        auto d = std::make_unique<FakeDialup>();
        dialup = d.get();
        doc->SetDialup(std::move(d));
        doc->Config().mailExchangeInterval = 5;
        doc->Config().mailDialInterval = 60;
        doc->Config().mailDialEnabled = 0;
        // The store comes up first and the requesters after it; TearDown goes the opposite way.
        ASSERT_TRUE(MBXSServerInit());
        ASSERT_TRUE(SMTPRequesterInit(*doc));
        ASSERT_TRUE(POP3RequesterInit(*doc));
        SMTPRequester()->SetReplyTimeout(10000);
        POP3Requester()->SetReplyTimeout(10000);
        queue = MbxListGet(kMbxQueueId, true);
        ASSERT_NE(queue, nullptr);
    }
    void TearDown() override
    {
        POP3RequesterTerminate();
        SMTPRequesterTerminate();
        MBXSServerTerminate();
        StopServers();
        // The document was built on the reactor and the registry, so it goes first. The alarm is
        // cleared last, so a teardown that hangs is caught too.
        doc.reset();
        reactor.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
        alarm(0);
    }

    // After the store's Terminate, in the engine's order.
    virtual void StopServers() {}

    // The mail threads may be running: the edit goes through the snapshot lock.
    void SetSmtpServer(const std::string& s)
    {
        doc->EditConfiguration(
            [&](vs::Configuration& c) { std::snprintf(c.smtpServer, sizeof c.smtpServer, "%s", s.c_str()); });
    }

    // Queues a message from sender to the recipients, in the queue's kind.
    uint32_t QueueMessage(const std::string& sender, const std::vector<std::string>& to, const std::string& subject,
                          const std::string& extraHeader = "")
    {
        // The envelope lists every recipient in angle brackets, while the To header names just the
        // first, so the list must not be empty.
        std::vector<std::string> rcpts;
        for (auto& t : to)
            rcpts.push_back("<" + t + ">");
        std::vector<std::string> lines = {"From: <" + sender + ">\r\n", "To: <" + to.front() + ">\r\n",
                                          "Subject: " + subject + "\r\n",
                                          "Date: Fri, 18 Dec 2026 10:00:00 +0000\r\n"};
        // The extra header comes without a line end, which is added here, and goes in before the
        // blank line that closes the headers.
        if (!extraHeader.empty())
            lines.push_back(extraHeader + "\r\n");
        lines.push_back("\r\n");
        lines.push_back("Body of " + subject + "\r\n");
        lines.push_back("..a line the client dot-stuffed\r\n");
        // Stays 0 if the store refuses the message, which also fails the test.
        uint32_t id = 0;
        EXPECT_TRUE(queue->MbxMsgStore(kMbxKindQueued, std::string_view("client.lan"),
                                       std::string_view("<" + sender + ">"), rcpts, lines, id));
        return id;
    }

    std::vector<uint32_t> Ids(ZoMbx* box, int kind)
    {
        std::vector<uint32_t> ids;
        EXPECT_TRUE(box->MbxMsgList(kind, ids));
        return ids;
    }

    std::vector<MbxMessage> Messages(ZoMbx* box, int kind)
    {
        std::vector<MbxMessage> out;
        // The ids are listed first and read one by one, so a message that a mail thread removes in
        // between fails the test and leaves an empty entry.
        for (uint32_t id : Ids(box, kind)) {
            MbxMessage m;
            EXPECT_TRUE(box->MbxMsgRead(kind, id, m));
            out.push_back(m);
        }
        return out;
    }

    // Lines the engine thread queued are written at the end of its loop iteration.
    std::string Audit() const
    {
        // The document is gone once TearDown has reset it; the file can still be read then.
        if (doc)
            doc->Audit().Flush();
        return ReadFile(home + "/audit.log");
    }
    std::string Traces() const
    {
        // Joined by module, not by time, so the order of lines from different modules says nothing
        // about which came first.
        return ReadFile(home + "/store.trc") + ReadFile(home + "/smtpreq.trc") + ReadFile(home + "/pop3req.trc");
    }
    std::string LogPath(const char* name) const { return home + "/" + name; }

    // Declared first among the members and so destroyed last, after the reactor that refers to it.
    // Its time moves only when a test moves it.
    vs::ManualClock clock;
    std::string home;
    std::unique_ptr<vs::RegistryStore> registry;
    std::unique_ptr<vs::Reactor> reactor;
    std::unique_ptr<TestDoc> doc;
    FakeDialup* dialup = nullptr;
    ZoMbx* queue = nullptr;
};

// Adds no separators: the lines are expected to carry their own line ends, as those built in
// QueueMessage do.
inline std::string Joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (auto& l : lines)
        s += l;
    return s;
}

} // namespace xt
