// The dial-up connection manager on a scripted phone book: small shell
// scripts stand for the dial, hang-up and status commands, and a ManualClock
// drives the idle countdown.
#include "dialup/DialupManager.h"
#include "platform/Thread.h"
#include "engine/EngineDoc.h"
#include "engine/EngineFrame.h"
#include "platform/StringTable.h"
#include "platform/ras/CommandRas.h"
#include "platform/net/Resolver.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace vs;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Phonebook() writes this text into each entry and dial-ok compares its stdin with it, so a test
// can search the call log and the audit file for a leak.
constexpr char kPassword[] = "s3cr3t-Pw";
// Audit records in the form Records() returns them, with the leading date and time already cut
// off.
const std::string kStart = "Ras, , , , ,SYSTEM: START modem connection";
const std::string kStop = "Ras, , , , ,SYSTEM: STOP modem connection";

// Only ConnectionMade() counts; the other hooks do nothing. The document owns the object, and the
// fixture keeps a plain pointer to read the count.
class CountingMail final : public MailHooks {
public:
    void Init() override {}
    void Terminate() override {}
    void ScheduleStep(int&, int&) override {}
    void ConnectionMade() override { ++made; }
    int made = 0;
};

// A file that does not exist gives an empty string. Tests use this: an empty call log means that
// no script has run.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the real document, frame and manager in a private temporary directory. Nothing moves by
// itself: the test turns the reactor and advances the clock, while the scripts run as real
// processes in real time.
class DialupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/vs-dialup-XXXXXX";
        home = ::mkdtemp(tmpl);
        log = home + "/calls.log";
        auditPath = home + "/audit.log";
        // Each script writes its argv to the log; the password arrives on the
        // dial command's stdin, and a leak into its environment is logged too.
        Script("dial-ok", "read -r pw; [ \"$pw\" = '" + std::string(kPassword) + "' ] && echo \"pw-ok user=$VS_RAS_USER\" >> " +
                              log + "\ncase \"$(env)\" in *" + kPassword + "*) echo env-leak >> " + log +
                              ";; esac\ntouch " + home + "/up\nexit 0");
        // The file "up" stands for the line: dial-ok and dial-slow create it, hangup-ok removes
        // it, and the exit code of this test reports it. A test drops the line by deleting the
        // file.
        Script("status-ok", "[ -e " + home + "/up ]");
        Script("hangup-ok", "rm -f " + home + "/up");
        // Puts the password on stderr on purpose, so that the audit record can be checked for its
        // masking. Exit code 7 comes back as the RAS error number.
        Script("dial-busy", "read -r pw; echo \"chat: login $pw refused\" >&2; echo 'The line is busy' >&2; exit 7");
        Script("status-never", "exit 1");
        // Holds the dial until the test creates "go", for at most 200 x 0.05 s = 10 s. It then
        // brings the line up in either case, so a test that wants no line must have the script
        // stopped.
        Script("dial-slow", "i=0; while [ ! -e " + home + "/go ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\ntouch " +
                                home + "/up");
        Script("status-always", "exit 0");
        Script("noop", "exit 0");

        doc = std::make_unique<EngineDoc>(reactor, registry, home);
        auto mailHooks = std::make_unique<CountingMail>();
        mail = mailHooks.get();
        // The document takes the hooks over here; the pointer in mail stays valid until the
        // document is deleted.
        doc->SetMail(std::move(mailHooks));
        doc->Audit().SetPath(auditPath);
        Configuration& c = doc->Config();
        c.flags = kFlagAutoConnect;
        // In minutes: 5 gives a countdown of 300 seconds, shown as 05:00 at its start.
        c.idleTimeout = 5;
        c.dialAttempts = 1;
        // The tests that dial give their phone book section this same name.
        std::strcpy(c.providerName, "Provider");
        frame = std::make_unique<EngineFrame>(*doc);
        frame->Create(false);
    }

    void TearDown() override
    {
        // The frame holds a reference to the document and goes first. The directory goes last,
        // because deleting the manager can still hang up a held line, and that needs the hang-up
        // script.
        frame.reset();
        doc.reset();
        fs::remove_all(home);
    }

    // Writes an executable script that logs its own name and arguments before it runs the body.
    // The space after the name is there even without arguments, and Calls() depends on it.
    void Script(const std::string& name, const std::string& body)
    {
        std::string path = home + "/" + name;
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before it is made executable and run.
        std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> " << log << "\n" << body << "\n";
        ::chmod(path.c_str(), 0700);
    }

    // One section per entry: name, dial, status, hang-up script.
    void Phonebook(std::initializer_list<std::array<const char*, 4>> entries,
                   std::chrono::milliseconds exitHangUp = CommandRasBackend::kExitHangUpTimeout)
    {
        std::string text;
        // {"Provider", "dial-ok", "status-ok", "hangup-ok"} becomes a section [Provider] whose
        // Dial line runs dial-ok with --entry 'Provider' and whose other two lines name the status
        // and hang-up scripts.
        for (const auto& e : entries)
            text += std::string("[") + e[0] + "]\nDial = " + home + "/" + e[1] + " --entry '" + e[0] + "'\nStatus = " +
                    home + "/" + e[2] + "\nHangUp = " + home + "/" + e[3] + "\nUserName = alice\nPassword = " +
                    kPassword + "\nDialTimeout = 20\n";
        std::string path = PhonebookPath(home);
        // The mode is narrowed to 0600 right after writing; with 0644 the backend refuses the
        // phone book with error 603.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), 0600);
        // A second call in one test replaces the manager as well as the phone book, while the call
        // log goes on growing.
        InstallDialup(std::make_unique<CommandRasBackend>(path, exitHangUp));
    }

    // The document's dial-up manager over ras; dialup points at it.
    void InstallDialup(std::unique_ptr<RasBackend> ras)
    {
        auto m = std::make_unique<DialupManager>(*doc, std::move(ras));
        // Taken before the move, since m is empty after it. The document owns the manager, so this
        // pointer is good only until the next SetDialup().
        dialup = m.get();
        doc->SetDialup(std::move(m));
    }

    // The records of the audit file, without their date and time.
    std::vector<std::string> Records()
    {
        std::vector<std::string> out;
        std::istringstream in(ReadFile(auditPath));
        for (std::string line; std::getline(in, line);) {
            // Drops the carriage return of a CR LF line end, which getline leaves in place.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // The date and time take the first 20 characters. A line too short to hold them is
            // kept whole, so an unexpected record still shows up in a comparison.
            out.push_back(line.size() > 20 ? line.substr(20) : line);
        }
        return out;
    }

    // Counts the log lines that start with the script's name and a space. Other output in the log,
    // such as "pw-ok user=alice", is not counted as a call.
    int Calls(const std::string& script)
    {
        std::istringstream in(ReadFile(log));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.rfind(script + " ", 0) == 0;
        return n;
    }

    // One tick of the frame's one-second timer, one second later.
    void Tick()
    {
        // The order matters: the clock moves first so that the tick sees the new time, the check
        // that the tick started is then finished, and the last loop turn handles what was posted.
        // After that the panes and IsConnected() can be compared.
        clock.Advance(1s);
        frame->OnSecondTick();
        // Null in a test that sets a manager on the document without InstallDialup().
        if (dialup)
            dialup->FinishCheck(); // the connection check runs off the engine thread
        reactor.RunOnce(0);
    }

    // Pane 2 shows the connection and its address, pane 3 the time left.
    std::string Pane(int i) { return frame->Panes().Text(i); }

    // ConnectProvider as a session on the engine thread needs it: the dial
    // runs on its worker while the loop turns, and the outcome comes back here.
    bool Connect(bool interactive = false, bool quiet = false)
    {
        // -1 means no answer yet, 0 a failed dial and 1 a connection.
        int outcome = -1;
        // The callback writes to a local variable. That holds because wait is declared after
        // outcome and so is destroyed first, and a dropped wait is never called.
        EngineDoc::DialWait wait = doc->ConnectProvider(interactive, quiet, [&](bool up) { outcome = up; });
        // An empty wait means that the connection is already up; the callback is not used then.
        if (!wait)
            return true;
        // Bounded, so that an outcome that never arrives fails the check below instead of hanging
        // the test run.
        for (int i = 0; i < 3000 && outcome < 0; ++i)
            reactor.RunOnce(10);
        EXPECT_GE(outcome, 0) << "no outcome";
        return outcome == 1;
    }

    // The order of these members matters: the reactor refers to the clock and the document to the
    // reactor and the registry, and members are destroyed in reverse order.
    ManualClock clock;
    Reactor reactor{clock};
    RegistryStore registry{"/nonexistent/registry.reg"};
    std::string home, log, auditPath;
    std::unique_ptr<EngineDoc> doc;
    std::unique_ptr<EngineFrame> frame;
    CountingMail* mail = nullptr;
    DialupManager* dialup = nullptr;
};

} // namespace

// The status script would report an open connection if it were asked. The empty call log and the
// zero handle therefore show that the LAN flag is decided before the backend is used.
TEST_F(DialupTest, ViaLanIsAlwaysConnectedAndRecordsNothing)
{
    Phonebook({{"Connected", "noop", "status-always", "noop"}});
    doc->Config().flags = kFlagViaLan | kFlagAutoConnect;
    EXPECT_TRUE(Connect(false, false));
    EXPECT_TRUE(doc->IsConnected());
    doc->RestartIdleTimer();
    Tick();
    EXPECT_EQ(Pane(3), "No timer active ");
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(ReadFile(log), "") << "no backend command runs through the LAN";
    EXPECT_EQ(dialup->ConnectionHandle(), 0u) << "the open connection is not adopted";
}

TEST_F(DialupTest, AdoptsAnOpenConnectionWithoutDialling)
{
    // The open entry is called "Connected" while the configured provider is "Provider", so the
    // pane text below shows that adoption takes the name of the entry it found.
    Phonebook({{"Connected", "dial-ok", "status-always", "noop"}});
    EXPECT_FALSE(doc->IsConnected()) << "off line at start, even with a connection open";
    EXPECT_TRUE(Connect(false, false));
    // The pane text is posted to the reactor, so one turn is needed before it can be read.
    reactor.RunOnce(0);
    EXPECT_TRUE(doc->IsConnected());
    EXPECT_EQ(Calls("dial-ok"), 0);
    EXPECT_TRUE(Records().empty()) << "no START record for an adopted connection";
    EXPECT_EQ(mail->made, 0) << "adoption is not a new connection";
    EXPECT_EQ(Pane(2).rfind("Provider: 'Connected' ", 0), 0u) << Pane(2);
    uint32_t addr;
    // What follows the entry name in the pane must parse as a dotted address.
    EXPECT_TRUE(ParseDottedAddress(Pane(2).substr(strlen("Provider: 'Connected' ")), &addr)) << Pane(2);
    EXPECT_TRUE(dialup->IdleTimerArmed());
    Tick();
    // 5 minutes are 300 seconds; one tick leaves 299, which is 4 x 60 + 59.
    EXPECT_EQ(Pane(3), "Time left 04:59");

    // Held: further calls run no backend command and look nothing up again.
    int before = Calls("status-always");
    // Each call goes through the fast path, so the status count taken above must not move.
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(Connect(false, false));
    EXPECT_EQ(Calls("status-always"), before);
}

TEST_F(DialupTest, IdleCountdownRestartsOnTrafficAndHangsUp)
{
    Phonebook({{"Provider", "dial-ok", "status-ok", "hangup-ok"}});
    ASSERT_TRUE(Connect(false, false));
    reactor.RunOnce(0);
    EXPECT_EQ(Records(), std::vector<std::string>{kStart});
    EXPECT_EQ(mail->made, 1) << "command 1126 after a dial";
    EXPECT_EQ(Calls("dial-ok"), 1);
    EXPECT_EQ(Pane(2).rfind("Provider: 'Provider' ", 0), 0u) << Pane(2);

    // A tick without advancing the clock, so the pane shows the full time.
    frame->OnSecondTick();
    reactor.RunOnce(0);
    EXPECT_EQ(Pane(3), "Time left 05:00");
    // 300 - 30 = 270 seconds, shown as 04:30.
    for (int i = 0; i < 30; ++i)
        Tick();
    EXPECT_EQ(Pane(3), "Time left 04:30");
    // A call on a held connection dials nothing but starts the countdown again, back at 05:00.
    EXPECT_TRUE(Connect(false, false)); // traffic
    frame->OnSecondTick();
    reactor.RunOnce(0);
    EXPECT_EQ(Pane(3), "Time left 05:00");

    // 300 - 299 leaves one second with the line still up; the next tick reaches zero and hangs up.
    for (int i = 0; i < 299; ++i)
        Tick();
    EXPECT_EQ(Pane(3), "Time left 00:01");
    EXPECT_TRUE(doc->IsConnected());
    Tick();
    EXPECT_FALSE(doc->IsConnected());
    EXPECT_EQ(Records(), (std::vector<std::string>{kStart, kStop}));
    EXPECT_EQ(Calls("hangup-ok"), 1);
    // String 1130 is the text of the connection pane while off line.
    EXPECT_EQ(Pane(2), LoadString(1130));
    EXPECT_EQ(Pane(3), "No timer active ");

    // The password reached the dial command on its stdin and nowhere else.
    std::string calls = ReadFile(log);
    EXPECT_NE(calls.find("pw-ok user=alice"), std::string::npos);
    EXPECT_EQ(calls.find("env-leak"), std::string::npos);
    EXPECT_EQ(calls.find(kPassword), std::string::npos) << "no argv holds the password";
    // The shell has removed the quotes that the phone book puts around the entry name.
    EXPECT_NE(calls.find("dial-ok --entry Provider"), std::string::npos);

    // "End modem connection" while off line does nothing.
    doc->DisconnectProvider(true);
    EXPECT_EQ(Records().size(), 2u);
    EXPECT_EQ(Calls("hangup-ok"), 1);
}

TEST_F(DialupTest, TimeLeftShowsMinutesAndSecondsOnly)
{
    // Minutes are shown modulo 60: 3600 seconds are 60 minutes and show as 00:00, while 3599 are
    // 59 minutes and 59 seconds.
    EXPECT_EQ(DialupManager::TimeLeftText(3600), "Time left 00:00");
    EXPECT_EQ(DialupManager::TimeLeftText(3599), "Time left 59:59");
    EXPECT_EQ(DialupManager::TimeLeftText(61), "Time left 01:01");

    Phonebook({{"Provider", "dial-ok", "status-ok", "hangup-ok"}});
    // 60 minutes start the countdown at 3600 seconds, so the pane reads 00:00 at first although
    // the line is up and a whole hour is left.
    doc->Config().idleTimeout = 60;
    ASSERT_TRUE(Connect(false, false));
    frame->OnSecondTick();
    reactor.RunOnce(0);
    EXPECT_EQ(Pane(3), "Time left 00:00");
    Tick();
    EXPECT_EQ(Pane(3), "Time left 59:59");
    EXPECT_TRUE(doc->IsConnected());
}

TEST_F(DialupTest, BusyLineRetriesAndReportsEveryAttempt)
{
    Phonebook({{"Provider", "dial-busy", "status-never", "noop"}});
    doc->Config().dialAttempts = 3;
    EXPECT_FALSE(Connect(false, false));
    reactor.RunOnce(0);
    // The two stderr lines are joined with "; ", and the password is replaced by a mask of eight
    // stars whatever its own length of nine. The 7 is the exit code of the script.
    const std::string error = "Ras, , , , ,SYSTEM: RAS error n. 7 - chat: login ******** refused; The line is busy";
    // One START covers the whole request, then every attempt adds its error and its STOP: 1 + 3 x
    // 2 = 7 records.
    EXPECT_EQ(Records(), (std::vector<std::string>{kStart, error, kStop, error, kStop, error, kStop}));
    EXPECT_EQ(Calls("dial-busy"), 3);
    // In this phone book "noop" is only the hang-up command, so its count is the number of
    // hang-ups.
    EXPECT_EQ(Calls("noop"), 3) << "each failed attempt is hung up";
    EXPECT_FALSE(doc->IsConnected());
    EXPECT_EQ(mail->made, 0);
    EXPECT_EQ(Pane(2), LoadString(1130));
    EXPECT_EQ(ReadFile(auditPath).find(kPassword), std::string::npos) << "the dial command's stderr held it";
    Tick();
    EXPECT_EQ(Pane(3), "No timer active ");
}

// The line is still dialled three times, but an interactive request leaves three records where the
// same failure leaves seven in the test above.
TEST_F(DialupTest, InteractiveDialReportsOnceAndStopsOnceMore)
{
    Phonebook({{"Provider", "dial-busy", "status-never", "noop"}});
    doc->Config().dialAttempts = 3;
    EXPECT_FALSE(Connect(true, false));
    auto records = Records();
    // Stops the test here if the count is wrong, because the lines below index into the vector.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], kStart);
    EXPECT_EQ(records[1].rfind("Ras, , , , ,SYSTEM: RAS error n. 7 - ", 0), 0u);
    EXPECT_EQ(records[2], kStop);
    EXPECT_EQ(Calls("dial-busy"), 3);
}

// A retry count of zero still makes one attempt.
TEST_F(DialupTest, RetryCallZeroDialsOnce)
{
    Phonebook({{"Provider", "dial-busy", "status-never", "noop"}});
    doc->Config().dialAttempts = 0;
    EXPECT_FALSE(Connect(false, false));
    EXPECT_EQ(Calls("dial-busy"), 1);
}

TEST_F(DialupTest, ASessionWaitsForAMailThreadsDialWhichDialsOnceAndQuietly)
{
    Phonebook({{"Provider", "dial-slow", "status-ok", "hangup-ok"}});
    std::atomic<int> mailResult{-1};
    // The form without a callback blocks on a thread other than the engine's until the dial has
    // ended, so it needs a thread of its own here.
    std::thread mailThread([&] { mailResult = doc->ConnectProvider(false, true) ? 1 : 0; });
    // Waits for the dial script's own log line, which proves that the command is running and now
    // held by the missing "go" file.
    for (int i = 0; i < 400 && Calls("dial-slow") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(dialup->DialInProgress());
    int outcome = -1;
    EngineDoc::DialWait wait = doc->ConnectProvider(false, false, [&](bool up) { outcome = up; });
    ASSERT_TRUE(wait);
    bool second = true;
    std::thread([&] { second = doc->ConnectProvider(false, true); }).join();
    EXPECT_FALSE(second) << "another mail thread does not wait for the dial";
    // One loop turn gives a premature outcome the chance to arrive, so that the next check means
    // something.
    reactor.RunOnce(0);
    EXPECT_EQ(outcome, -1) << "the dial was still running";
    EXPECT_EQ(mailResult.load(), -1);
    // Lets the dial script finish.
    std::ofstream(home + "/go").put('x');
    mailThread.join();
    EXPECT_EQ(mailResult.load(), 1);
    // The session's outcome is delivered by the reactor, so the loop must turn even though the
    // dial is already over.
    for (int i = 0; i < 300 && outcome < 0; ++i)
        reactor.RunOnce(10);
    EXPECT_EQ(outcome, 1);
    EXPECT_EQ(Calls("dial-slow"), 1);
    EXPECT_EQ(mail->made, 0) << "a quiet dial posts no command 1126";
    EXPECT_TRUE(Connect());
    // A single START shows that the session, the second mail thread and the later Connect() added
    // no dial of their own.
    EXPECT_EQ(Records(), std::vector<std::string>{kStart});
}

// Regression: a dial ran on the engine thread and held every session, the
// window and the signals for up to "Retry call" x 120 s.
TEST_F(DialupTest, TheEngineThreadNeverWaitsForADial)
{
    Phonebook({{"Provider", "dial-slow", "status-ok", "hangup-ok"}});
    // Real time is measured, since the manual clock stands still unless a test advances it.
    auto started = std::chrono::steady_clock::now();
    // Without a callback on the engine thread, the call starts the dial and returns true at once,
    // before the line is up.
    EXPECT_TRUE(doc->ConnectProvider(false, false)) << "a connection is on its way";
    int first = -1, second = -1, dropped = -1;
    EngineDoc::DialWait a = doc->ConnectProvider(false, false, [&](bool up) { first = up; });
    EngineDoc::DialWait b = doc->ConnectProvider(false, false, [&](bool up) { second = up; });
    EngineDoc::DialWait c = doc->ConnectProvider(false, false, [&](bool up) { dropped = up; });
    ASSERT_TRUE(a && b && c);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    for (int i = 0; i < 400 && Calls("dial-slow") == 0; ++i)
        reactor.RunOnce(10);
    // Dropped while the dial is still held, so its callback would run with the other two if the
    // wait did not cancel it.
    c.reset(); // the session went away
    std::ofstream(home + "/go").put('x');
    for (int i = 0; i < 500 && (first < 0 || second < 0); ++i)
        reactor.RunOnce(10);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(dropped, -1) << "a dropped wait is never called";
    EXPECT_EQ(Calls("dial-slow"), 1) << "everyone shared one dial";
    // An empty wait is the answer for a connection already held.
    EXPECT_FALSE(doc->ConnectProvider(false, false, [](bool) {})) << "connected: the fast path";
    reactor.RunOnce(0);
    EXPECT_EQ(mail->made, 1);
}

TEST_F(DialupTest, WaitersOfAFailedDialLearnItAndAShutDownEndsADialAtOnce)
{
    Phonebook({{"Provider", "dial-busy", "status-never", "noop"}});
    EXPECT_FALSE(Connect()) << "a failed dial fails its waiters";

    // Replaces the manager of the first half. The counts below stay separate because this phone
    // book uses other scripts.
    Phonebook({{"Provider", "dial-slow", "status-ok", "hangup-ok"}});
    doc->Config().dialAttempts = 3;
    int outcome = -1;
    EngineDoc::DialWait wait = doc->ConnectProvider(false, false, [&](bool up) { outcome = up; });
    ASSERT_TRUE(wait);
    for (int i = 0; i < 400 && Calls("dial-slow") == 0; ++i)
        reactor.RunOnce(10);
    auto started = std::chrono::steady_clock::now();
    // "go" is never created in this test, so the script would otherwise run for about 10 s; the
    // limit of 1.5 s shows that it was ended early.
    dialup->AbortDials();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << "the dial command was stopped";
    for (int i = 0; i < 100 && outcome < 0; ++i)
        reactor.RunOnce(10);
    EXPECT_EQ(outcome, 0);
    EXPECT_EQ(Calls("dial-slow"), 1) << "no retry after the stop";
    EXPECT_EQ(Calls("hangup-ok"), 1) << "the stopped attempt is hung up";
    EXPECT_FALSE(doc->IsConnected());
    bool later = true;
    // A manager whose dials were aborted refuses later requests too, unlike after the stop command
    // in the next test.
    std::thread([&] { later = doc->ConnectProvider(false, true); }).join();
    EXPECT_FALSE(later) << "no dial after the stop";
    EXPECT_EQ(Calls("dial-slow"), 1);
}

// Regression: "End modem connection" during a dial left the dial running,
// and the line came up afterwards anyway.
TEST_F(DialupTest, StopDuringADialCancelsItForItsWaitersAndLaterDialsWork)
{
    Phonebook({{"Provider", "dial-slow", "status-ok", "hangup-ok"}});
    // More than one attempt is allowed, so a stop that only ended the current attempt would show
    // up as a second dial.
    doc->Config().dialAttempts = 3;
    int outcome = -1;
    EngineDoc::DialWait wait = doc->ConnectProvider(false, false, [&](bool up) { outcome = up; });
    ASSERT_TRUE(wait);
    for (int i = 0; i < 400 && Calls("dial-slow") == 0; ++i)
        reactor.RunOnce(10);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(frame->OnCommand(kCmdStopConnection));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "the engine thread does not wait for the dial";
    for (int i = 0; i < 300 && outcome < 0; ++i)
        reactor.RunOnce(10);
    EXPECT_EQ(outcome, 0) << "the waiting session is told the dial failed";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the dial command was stopped";
    // Finishes work still running off the engine thread before the state is read.
    dialup->FinishCheck();
    EXPECT_FALSE(dialup->DialInProgress());
    EXPECT_EQ(Calls("dial-slow"), 1) << "no retry after the stop";
    EXPECT_EQ(Calls("hangup-ok"), 1) << "the stopped attempt is hung up";
    // A stopped dial is recorded as error 612, followed by the STOP of its hang-up.
    const std::string cancelled =
        "Ras, , , , ,SYSTEM: RAS error n. 612 - " + std::string(RasErrorText(kRasErrorCancelled));
    EXPECT_EQ(Records(), (std::vector<std::string>{kStart, cancelled, kStop}));
    reactor.RunOnce(0);
    EXPECT_EQ(Pane(2), LoadString(1130));
    // Three more checks give a line that came up late the chance to be noticed.
    for (int i = 0; i < 3; ++i)
        Tick();
    EXPECT_FALSE(doc->IsConnected());
    EXPECT_FALSE(fs::exists(home + "/up")) << "the line never came up";

    // A mail thread's own dial is stopped the same way.
    std::atomic<int> mailResult{-1};
    std::thread mailThread([&] { mailResult = doc->ConnectProvider(false, true) ? 1 : 0; });
    // The log still holds the first dial, so this waits for the second one.
    for (int i = 0; i < 400 && Calls("dial-slow") < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Calls("dial-slow"), 2);
    doc->DisconnectProvider(true);
    // Returns soon only because the stop ended the script; "go" does not exist yet.
    mailThread.join();
    EXPECT_EQ(mailResult.load(), 0);
    EXPECT_EQ(Calls("dial-slow"), 2);

    // Unlike a shut-down, the stop leaves later dials possible.
    std::ofstream(home + "/go").put('x');
    EXPECT_TRUE(Connect());
    EXPECT_TRUE(doc->IsConnected());
    EXPECT_EQ(Calls("dial-slow"), 3);
    doc->DisconnectProvider(true);
    EXPECT_FALSE(doc->IsConnected());
}

TEST_F(DialupTest, HangUpAtExitThatHangsIsKilledAfterAShortWait)
{
    // Saves its process id for the check at the end and ignores SIGTERM, so only SIGKILL can end
    // it.
    Script("hangup-hang", "echo $$ > " + home + "/hang.pid\ntrap '' TERM\nsleep 30");
    // Shortens the time the backend gives the hang-up command at exit, so the test does not wait
    // for the default.
    Phonebook({{"Provider", "dial-ok", "status-ok", "hangup-hang"}}, 300ms);
    ASSERT_TRUE(Connect());
    testing::internal::CaptureStderr();
    auto started = std::chrono::steady_clock::now();
    doc->Shutdown();
    auto took = std::chrono::steady_clock::now() - started;
    std::string err = testing::internal::GetCapturedStderr();
    // 300 ms, then SIGTERM (ignored here) and SIGKILL 2 s later: far below the usual 30 s.
    EXPECT_LT(took, 6s);
    EXPECT_EQ(Calls("hangup-hang"), 1) << "the program still hangs up";
    EXPECT_EQ(Records(), (std::vector<std::string>{kStart, kStop}));
    EXPECT_NE(err.find("velmar-share: The hang-up command"), std::string::npos) << err;
    EXPECT_NE(err.find("the line may still be up"), std::string::npos) << err;
    int pid = std::stoi(ReadFile(home + "/hang.pid"));
    // Signal 0 only asks whether the process exists. A killed child that nobody had waited for
    // would still be found, so this also shows that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the hang-up command was killed";
}

TEST_F(DialupTest, ConcurrentCallersNeverDialTwice)
{
    Phonebook({{"Provider", "dial-slow", "status-ok", "hangup-ok"}});
    std::ofstream(home + "/go").put('x'); // dials finish at once
    std::atomic<bool> go{false};
    std::atomic<int> connected{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // All eight threads spin here and are let go together, to make their calls overlap.
            while (!go.load()) {
            }
            connected += doc->ConnectProvider(false, true);
        });
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(Calls("dial-slow"), 1);
    // Only one is certain: a mail thread that meets another's dial gets false at once, and one
    // that comes after it gets true.
    EXPECT_GE(connected.load(), 1);
    EXPECT_EQ(Records(), std::vector<std::string>{kStart});
}

TEST_F(DialupTest, AutomaticConnectionOffNeverDials)
{
    Phonebook({{"Provider", "dial-ok", "status-ok", "hangup-ok"}});
    // Without the automatic connection flag both kinds of request fail before a START record is
    // written.
    doc->Config().flags = 0;
    EXPECT_FALSE(Connect(false, false));
    EXPECT_FALSE(Connect(true, false)) << "the user's command too";
    EXPECT_EQ(Calls("dial-ok"), 0);
    EXPECT_TRUE(Records().empty());
    EXPECT_FALSE(doc->IsConnected());
}

TEST_F(DialupTest, LineThatDropsIsNoticedByTheOneSecondCheck)
{
    Phonebook({{"Provider", "dial-ok", "status-ok", "hangup-ok"}});
    ASSERT_TRUE(Connect(false, false));
    Tick();
    EXPECT_TRUE(doc->IsConnected());
    fs::remove(home + "/up"); // the provider hung up
    // The held state is not checked on a call, so the lost line still counts as up until the next
    // tick.
    EXPECT_TRUE(Connect(false, false)) << "not checked per call";
    // The status script now fails, which leads to a hang-up, a STOP record and the off-line text.
    Tick();
    EXPECT_FALSE(doc->IsConnected());
    EXPECT_EQ(Records(), (std::vector<std::string>{kStart, kStop}));
    EXPECT_EQ(Calls("hangup-ok"), 1);
    EXPECT_EQ(Pane(2), LoadString(1130));
    Tick();
    EXPECT_EQ(Pane(3), "No timer active ");
    // The next request dials again.
    EXPECT_TRUE(Connect(false, false));
    EXPECT_EQ(Calls("dial-ok"), 2);
}

TEST_F(DialupTest, UnreadablePhonebookIsNoSignThatTheLineDropped)
{
    // Regression: the one-second check took a phone book refused as unsafe for
    // a dropped line: it wrote STOP and showed "Off Line", while the hang-up
    // command could not run and the line stayed up.
    Phonebook({{"Provider", "dial-ok", "status-ok", "hangup-ok"}});
    ASSERT_TRUE(Connect(false, false));
    ::chmod(PhonebookPath(home).c_str(), 0644);
    // Two ticks, so the connection has to survive more than one check that could not be made.
    Tick();
    Tick();
    EXPECT_TRUE(doc->IsConnected());
    EXPECT_EQ(Records(), std::vector<std::string>{kStart});
    ::chmod(PhonebookPath(home).c_str(), 0600);
    fs::remove(home + "/up"); // now the line does drop
    Tick();
    EXPECT_FALSE(doc->IsConnected());
    EXPECT_EQ(Records(), (std::vector<std::string>{kStart, kStop}));
}

TEST_F(DialupTest, HangsUpAtExitWithItsRecord)
{
    Phonebook({{"Provider", "dial-ok", "status-ok", "hangup-ok"}});
    ASSERT_TRUE(Connect(false, false));
    reactor.RunOnce(0);
    // Kept for the comparison at the end: the hang-up at exit writes its record but must leave
    // this text alone.
    std::string pane = Pane(2);
    doc->Shutdown();
    reactor.RunOnce(0);
    EXPECT_EQ(Calls("hangup-ok"), 1);
    EXPECT_EQ(Records(), (std::vector<std::string>{kStart, kStop}));
    EXPECT_EQ(Pane(2), pane) << "no status text at exit";
}

TEST_F(DialupTest, WithoutRemoteAccessEveryDialFailsWithOneCode)
{
    // Set on the document directly, so the fixture's dialup pointer stays null.
    doc->SetDialup(std::make_unique<DialupManager>(*doc, std::make_unique<NoRasBackend>()));
    doc->Config().dialAttempts = 2;
    EXPECT_FALSE(Connect(false, false));
    const std::string error = "Ras, , , , ,SYSTEM: RAS error n. 600 - " + std::string(RasErrorText(kRasErrorNotAvailable));
    // Both attempts are recorded with error 600, and no STOP follows them, unlike the attempts on
    // a busy line.
    EXPECT_EQ(Records(), (std::vector<std::string>{kStart, error, error}));
}

TEST_F(DialupTest, UnsafePhonebookIsRefusedAndNothingRuns)
{
    Phonebook({{"Provider", "dial-ok", "status-ok", "hangup-ok"}});
    ::chmod(PhonebookPath(home).c_str(), 0644);
    EXPECT_FALSE(Connect(false, false));
    // Not even the status command was started from the refused phone book.
    EXPECT_EQ(ReadFile(log), "");
    auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].rfind("Ras, , , , ,SYSTEM: RAS error n. 603 - ", 0), 0u) << records[1];
    // The error text names the command that puts the file mode right.
    EXPECT_NE(records[1].find("chmod 600"), std::string::npos);
}

namespace {

// A backend whose connection list stays empty; its dial works unless failCode is set.
class UnlistedRas final : public RasBackend {
public:
    const char* Name() const override { return "unlisted"; }
    int EnumConnections(std::vector<RasConnection>& out, size_t) override
    {
        out.clear();
        return kRasOk;
    }
    // Handle 42 is valid until its first hang-up. A later Dial() does not clear hungUp, so the
    // status stays invalid after that.
    int GetConnectStatus(RasHandle h) override { return h == 42 && !hungUp ? kRasOk : kRasErrorInvalidHandle; }
    int EnumEntries(std::vector<std::string>& out) override
    {
        out = {"Provider"};
        return kRasOk;
    }
    int GetEntryDialParams(RasDialParams&, bool& hasPassword) override
    {
        hasPassword = false;
        return kRasOk;
    }
    int Dial(const RasDialParams&, RasHandle* h) override
    {
        // Runs on the thread that dials, before the result is returned, so a test can act in the
        // middle of a dial.
        if (onDial)
            onDial();
        *h = 42;
        // The handle is set even when failCode makes the dial fail, so a failed attempt leaves
        // something to hang up.
        return failCode;
    }
    int HangUp(RasHandle h) override
    {
        // Only hang-ups of handle 42 are counted, and the count rises before onHangUp runs.
        hungUp += h == 42;
        if (onHangUp)
            onHangUp();
        return kRasOk;
    }
    std::string ErrorString(int) override { return "?"; }
    int EditEntry(const std::string&) override { return kRasOk; }
    int hungUp = 0;
    int failCode = kRasOk;
    std::function<void()> onHangUp;
    std::function<void()> onDial;
};

} // namespace

TEST_F(DialupTest, DialledConnectionMissingFromTheListIsStillHeldAndHungUp)
{
    // Regression: a dial that worked but was not listed afterwards returned
    // false and left the line up with nobody to hang it up.
    auto ras = std::make_unique<UnlistedRas>();
    // The manager takes the backend over; this pointer keeps the counters and hooks within reach
    // while it lives.
    UnlistedRas* r = ras.get();
    InstallDialup(std::move(ras));
    EXPECT_TRUE(Connect(false, false));
    reactor.RunOnce(0);
    EXPECT_EQ(mail->made, 1);
    EXPECT_EQ(Pane(2).rfind("Provider: 'Provider' ", 0), 0u) << Pane(2);
    doc->DisconnectProvider(true);
    EXPECT_EQ(r->hungUp, 1);
    // The START and STOP pair shows that the dialled line was held although EnumConnections()
    // never listed it.
    EXPECT_EQ(Records(), (std::vector<std::string>{kStart, kStop}));
}

TEST_F(DialupTest, FailedAttemptIsNeverTakenForAConnection)
{
    // Regression: the handle of a failed attempt was stored as the connection
    // until its hang-up, so another caller could see the line as up.
    auto ras = std::make_unique<UnlistedRas>();
    UnlistedRas* r = ras.get();
    r->failCode = 5;
    InstallDialup(std::move(ras));
    std::vector<bool> seen;
    // Looks at the connection from inside each hang-up, the moment at which a failed attempt still
    // has a handle.
    r->onHangUp = [&] { seen.push_back(doc->IsConnected()); };
    doc->Config().dialAttempts = 2;
    EXPECT_FALSE(Connect(false, false));
    EXPECT_EQ(r->hungUp, 2);
    EXPECT_EQ(seen, (std::vector<bool>{false, false}));
    EXPECT_EQ(Records(), (std::vector<std::string>{kStart, "Ras, , , , ,SYSTEM: RAS error n. 5 - ?", kStop,
                                                   "Ras, , , , ,SYSTEM: RAS error n. 5 - ?", kStop}));
}

TEST_F(DialupTest, StopJustAsTheDialSucceedsLeavesTheLineDown)
{
    // The stop comes while the dial command is finishing: the attempt may not
    // hold the line it then gets.
    auto ras = std::make_unique<UnlistedRas>();
    UnlistedRas* r = ras.get();
    InstallDialup(std::move(ras));
    // The stop arrives from inside Dial(), which then still reports success.
    r->onDial = [&] { doc->DisconnectProvider(true); };
    EXPECT_FALSE(Connect());
    EXPECT_FALSE(doc->IsConnected());
    EXPECT_EQ(r->hungUp, 1);
    EXPECT_EQ(mail->made, 0);
    // No error record, since the dial itself worked; the line is only given back.
    EXPECT_EQ(Records(), (std::vector<std::string>{kStart, kStop}));
    // Without this the next dial would stop itself in the same way.
    r->onDial = nullptr;
    EXPECT_TRUE(Connect()) << "the next dial holds its line";
    EXPECT_TRUE(doc->IsConnected());
}

TEST_F(DialupTest, MailDialEndingAfterTheDocumentsHangUpIsHungUpAtExit)
{
    // Regression: shut-down hangs up before it terminates the mail modules; a
    // mail thread's dial that completed in between left the line up after exit.
    auto ras = std::make_unique<UnlistedRas>();
    // A counter outside the backend, because the backend is deleted with its manager before the
    // last check.
    int hungUp = 0;
    std::atomic<bool> dialling{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ras->onDial = [&] {
        dialling = true;
        // Holds the dial until the test releases it. The limit keeps a failing test from hanging
        // in join().
        released.wait_for(10s);
    };
    ras->onHangUp = [&] { ++hungUp; };
    InstallDialup(std::move(ras));
    std::thread mailThread([&] { doc->ConnectProvider(false, true); });
    for (int i = 0; i < 1000 && !dialling; ++i)
        std::this_thread::sleep_for(10ms);
    // Noted now and asserted only after the join: leaving the test with the thread still joinable
    // would end the program.
    bool started = dialling;
    dialup->DisconnectProvider(false); // shut-down's hang-up: nothing is held yet
    release.set_value();
    mailThread.join(); // the mail modules' Terminate waits for their threads
    ASSERT_TRUE(started);
    // The dial ended after the hang-up and so holds its line; the hang-up before it had nothing to
    // end.
    EXPECT_TRUE(doc->IsConnected());
    EXPECT_EQ(hungUp, 0);

    doc->SetDialup(nullptr); // the document deletes the manager last
    // Deleting the manager hangs up what it still holds and writes the STOP record.
    EXPECT_EQ(hungUp, 1);
    EXPECT_EQ(Records(), (std::vector<std::string>{kStart, kStop}));
}

TEST_F(DialupTest, ConnectionMadeWhileAHangUpRunsKeepsItsPaneAndTimer)
{
    // Regression: a hang-up that outlasted a dial or adoption on another
    // thread disarmed the new connection's idle timer and showed "Off Line".
    auto ras = std::make_unique<UnlistedRas>();
    UnlistedRas* r = ras.get();
    InstallDialup(std::move(ras));
    ASSERT_TRUE(Connect(false, false));
    r->onHangUp = [&] {
        r->onHangUp = nullptr;
        // A second connection is made and joined while the first hang-up is still inside the
        // backend, so the end of that hang-up comes after the new connection.
        std::thread([&] { EXPECT_TRUE(doc->ConnectProvider(false, true)); }).join(); // the mail daemon, meanwhile
    };
    doc->DisconnectProvider(true);
    reactor.RunOnce(0);
    EXPECT_TRUE(doc->IsConnected());
    // The older hang-up must not undo what now belongs to the newer connection, neither its idle
    // timer nor its pane.
    EXPECT_TRUE(dialup->IdleTimerArmed());
    EXPECT_EQ(Pane(2).rfind("Provider: 'Provider' ", 0), 0u) << Pane(2);
    frame->OnSecondTick();
    reactor.RunOnce(0);
    EXPECT_EQ(Pane(3), "Time left 05:00");
}

namespace {

// A clock that runs a callback once, inside its next Now(): it puts another
// thread's step between two reads of the code under test.
class HookClock final : public Clock {
public:
    SteadyTime Now() const override
    {
        // The callback is moved out and cleared before it runs, because it may read the clock
        // itself and would otherwise call itself again.
        if (onNow) {
            auto f = std::move(onNow);
            onNow = nullptr;
            f();
        }
        return base.Now();
    }
    WallTime WallNow() const override { return base.WallNow(); }
    ManualClock base;
    // Mutable because Now() is const and has to clear it.
    mutable std::function<void()> onNow;
};

} // namespace

TEST(DialupRace, HangUpDuringARestartLeavesNoCountdownOffLine)
{
    // Regression: a RestartIdleTimer (a mail thread's traffic) that read the
    // handle just before the engine thread hung up armed the idle timer again,
    // so the time-left pane counted down while off line.
    char tmpl[] = "/tmp/vs-dialrace-XXXXXX";
    std::string home = ::mkdtemp(tmpl);
    {
        // Built by hand because the fixture's reactor is tied to a ManualClock. The inner block
        // destroys the document and its manager before the directory is removed.
        HookClock clock;
        Reactor reactor(clock);
        RegistryStore registry("/nonexistent/registry.reg");
        EngineDoc doc(reactor, registry, home);
        doc.Audit().SetPath(home + "/audit.log");
        doc.Config().flags = kFlagAutoConnect;
        doc.Config().idleTimeout = 5;
        doc.Config().dialAttempts = 1;
        std::strcpy(doc.Config().providerName, "Provider");
        auto m = std::make_unique<DialupManager>(doc, std::make_unique<UnlistedRas>());
        DialupManager* dialup = m.get();
        doc.SetDialup(std::move(m));
        bool up = false;
        // Off the engine thread the call blocks until the dial has ended, so no loop turn is
        // needed, and after the join up can be read.
        std::thread([&] { up = doc.ConnectProvider(false, true); }).join(); // a mail thread's dial
        ASSERT_TRUE(up);
        ASSERT_TRUE(dialup->IdleTimerArmed());

        // Set only after the dial, so it fires at the next clock read, which falls inside
        // RestartIdleTimer().
        clock.onNow = [&] { doc.DisconnectProvider(true); };
        doc.RestartIdleTimer();
        EXPECT_FALSE(doc.IsConnected());
        // The restart goes on after the hang-up and must not arm the timer for a connection that
        // is gone.
        EXPECT_FALSE(dialup->IdleTimerArmed());
    }
    fs::remove_all(home);
}

// Regression: a dial worker or connection check the system would not start
// threw out of std::thread's constructor and ended the program.
TEST_F(DialupTest, ThreadsTheSystemRefusesFailTheirAttemptAndTheNextOneWorks)
{
    Phonebook({{"Provider", "dial-ok", "status-ok", "hangup-ok"}});
    // Makes the next thread start fail, which here is the dial worker's.
    FailThreadStartsForTest(1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Connect()) << "a dial without its worker fails its waiter";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot start the dial worker thread"), std::string::npos);
    EXPECT_EQ(Calls("dial-ok"), 0);
    EXPECT_TRUE(Connect()) << "the next request dials";
    EXPECT_EQ(Calls("dial-ok"), 1);

    // A refused check skips one tick; the next tick checks and sees the drop.
    fs::remove(home + "/up");
    // This time the failing start is that of the connection check inside Tick().
    FailThreadStartsForTest(1);
    testing::internal::CaptureStderr();
    Tick();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot start the connection check thread"), std::string::npos);
    // The line is already down, but a check that did not run says nothing about it, so the state
    // stays as it was.
    EXPECT_TRUE(doc->IsConnected());
    Tick();
    EXPECT_FALSE(doc->IsConnected());
    EXPECT_EQ(Calls("hangup-ok"), 1);
}
