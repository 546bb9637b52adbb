// The whole road of mail through the system: a message submitted by swaks to
// the system's SMTP server reaches the provider's server (aiosmtpd) at the
// next exchange, and a message waiting in the external POP3 account (stub) is
// read by poplib from the system's POP3 server after the exchange.
#include "ExchangeTestKit.h"

#include <mutex>

#include "mail/server/MailServers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace xt;

namespace {

// Used both as the slot in the client's rights and for the account the exchange downloads, so the
// mail fetched from outside lands in the mailbox the LAN client reads.
constexpr uint32_t kBox = 0x00000033;

// A loopback listener handing each accepted descriptor to a mail server, as
// the engine's listener does for a client whose mailbox service is on.
class Listener {
public:
    // The socket is bound to port 0, so the kernel picks a free port, and getsockname then
    // overwrites the address with the real one for Port(). The thread starts last, once the
    // descriptor it polls is listening.
    explicit Listener(std::function<void(int)> handler) : m_handler(std::move(handler))
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_fd, 8);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                // The 50 ms limit lets the loop look at m_stop again even when no client connects;
                // a blocking accept would leave the destructor's join hanging.
                pollfd p{m_fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                // The descriptor passes to the handler, which runs on this thread; nothing here
                // closes it afterwards.
                int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    m_handler(c);
            }
        });
    }
    ~Listener()
    {
        // The order matters: the thread is told to stop and joined before the close, so it never
        // polls a closed descriptor or one the system has reused.
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    int Port() const { return m_port; }

private:
    std::function<void(int)> m_handler;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Runs a shell command for at most 30 seconds and returns stdout and stderr together, so an error
// text shows up in the assertion messages. The exit status is dropped, so callers must judge by
// the output; it is empty if the pipe cannot be opened.
std::string RunCommand(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(("timeout 30 " + cmd + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0)
        out.append(b, n);
    pclose(p);
    return out;
}

class MailExchangeEndToEnd : public MailFixture {
protected:
    void SetUp() override
    {
        MailFixture::SetUp();
        doc->LoadConfiguration(); // the default protocol table
        doc->Audit().SetPath(home + "/audit.log");
        // The first table entry with each protocol bit wins. An index stays -1 when there is none,
        // which the test checks before it connects.
        for (int i = 0; i < vs::kProtocolCount; ++i) {
            uint16_t bit = doc->Config().protocols[i].ProtocolBit();
            if (bit == vs::kProtoSmtp && smtpIndex < 0)
                smtpIndex = i;
            if (bit == vs::kProtoPop3 && pop3Index < 0)
                pop3Index = i;
        }
        ASSERT_TRUE(SMTPServerInit());
        ASSERT_TRUE(POP3ServerInit());
        serversUp = true;
        // The local login (alice) differs from the external one (alice-ext), so each server
        // accepts only its own credentials and a mix-up of the two makes the test fail.
        vs::MailboxSettingsRecord m;
        m.SetServiceFlag(1);
        m.SetName("alice");
        m.SetPassword("s3cret");
        vs::ExternalMailboxRecord e;
        e.SetServer("pop.example");
        e.SetLogin("alice-ext");
        e.SetPassword("ext-pw");
        e.SetSlot(kBox);
        e.SetAccountKey("alice@example.org");
        m.SetExternal(0, e);
        // The rights are complete before the listeners exist, because the handlers read them from
        // their own threads.
        rights.SetDisplayName("pc1");
        rights.SetAddressText("127.0.0.1");
        rights.SetAllowedMask(vs::kProtoAll);
        rights.SetAuditMask(vs::kProtoAll);
        rights.SetMailbox(m);
        // The listener threads stand in for the engine thread, which alone
        // accepts and edits the configuration: the mutex makes them one.
        smtpListener = std::make_unique<Listener>([this](int fd) {
            std::lock_guard<std::mutex> l(engineMutex);
            SMTPServerAccept(fd, vs::NetEndpoint{vs::NetAddress::FromV4(0x7F000001), 0}, doc.get(), rights, smtpIndex);
        });
        pop3Listener = std::make_unique<Listener>([this](int fd) {
            std::lock_guard<std::mutex> l(engineMutex);
            POP3ServerAccept(fd, vs::NetEndpoint{vs::NetAddress::FromV4(0x7F000001), 0}, doc.get(), rights, pop3Index);
        });
    }
    void TearDown() override
    {
        // The listeners go first: their handlers use this fixture, its document and the mail
        // servers, which must outlive the threads.
        smtpListener.reset();
        pop3Listener.reset();
        MailFixture::TearDown();
    }
    void StopServers() override
    {
        // The flag is set only after both Init calls in SetUp have succeeded.
        if (serversUp) {
            SMTPServerTerminate();
            POP3ServerTerminate();
        }
    }

    int smtpIndex = -1, pop3Index = -1;
    bool serversUp = false;
    std::mutex engineMutex;
    vs::ClientRights rights;
    std::unique_ptr<Listener> smtpListener, pop3Listener;
};

TEST_F(MailExchangeEndToEnd, SubmittedMailReachesProviderAndExternalMailReachesTheLanClient)
{
    ASSERT_GE(smtpIndex, 0);
    ASSERT_GE(pop3Index, 0);
    StubServer provider(ScriptPath("aiosmtpd_provider.py"), {LogPath("provider.log")}, LogPath("provider.log"));
    StubServer external(ScriptPath("stub_mail_server.py"),
                        {"pop3", "--log", LogPath("ext.log"), "--user", "alice-ext", "--password", "ext-pw",
                         "--message", "Subject: From outside\\n\\nHello from the provider"},
                        LogPath("ext.log"));
    ASSERT_GT(provider.Port(), 0);
    ASSERT_GT(external.Port(), 0);
    {
        // The listener threads are already running, so this edit of the configuration takes the
        // same mutex as their accepts.
        std::lock_guard<std::mutex> l(engineMutex);
        SetSmtpServer(provider.Address());
    }
    doc->AddMailbox(external.Address(), "alice-ext", "ext-pw", kBox, "alice@example.org");

    std::string swaks = RunCommand("swaks --server 127.0.0.1:" + std::to_string(smtpListener->Port()) +
                            " --from alice@example.org --to bob@example.net --header 'Subject: Through the system'"
                            " --body 'Hello out there' --helo pc1.lan");
    // Exactly one message must be queued at this point, or the check for an empty queue after the
    // exchange would pass without any mail having been sent.
    ASSERT_EQ(Ids(queue, kMbxKindQueued).size(), 1u) << swaks;

    dialup->connected = true;
    // Starts the exchange directly instead of waiting for the schedule; the logs and the queue are
    // read only after the run has ended.
    MailConnectionMade(*doc);
    ASSERT_TRUE(MailDaemonWaitIdle(60000));

    EXPECT_TRUE(Ids(queue, kMbxKindQueued).empty());
    EXPECT_EQ(provider.Lines("DATA").size(), 1u);
    EXPECT_NE(Joined(provider.Lines("DATA")).find("Subject: Through the system"), std::string::npos);
    // The DELE shows that the download was followed through to removal from the external account.
    EXPECT_EQ(external.Lines("DELE 1").size(), 1u);

    // The client logs in with the local credentials on the listener's port. POP3 numbers messages
    // from 1, hence i + 1, and the doubled backslash leaves an escape for Python to interpret.
    std::string script = "import poplib\n"
                         "p = poplib.POP3('127.0.0.1', " + std::to_string(pop3Listener->Port()) + ", timeout=20)\n"
                         "p.user('alice')\n"
                         "p.pass_('s3cret')\n"
                         "n = len(p.list()[1])\n"
                         "print('COUNT', n)\n"
                         "for i in range(n):\n"
                         "    print(b'\\n'.join(p.retr(i + 1)[1]).decode())\n"
                         "p.quit()\n";
    std::string scriptPath = LogPath("client.py");
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before Python opens it.
    std::ofstream(scriptPath) << script;
    std::string out = RunCommand("/usr/bin/python3 " + scriptPath);
    EXPECT_NE(out.find("COUNT 1"), std::string::npos) << out;
    EXPECT_NE(out.find("Subject: From outside"), std::string::npos) << out;
    EXPECT_NE(out.find("Hello from the provider"), std::string::npos) << out;
}

} // namespace
