/*
 * Checks that EngineDoc and EngineFrame call their proxy, mail, dial-up and cache hooks in the
 * right order and at the right rate. Hook classes that record calls write to a string log or
 * counter owned by the test, so these must outlive the document. The hooks go in before
 * OnNewDocument, and the frame is built on the opened document. Tests that depend on time move a
 * ManualClock and run the Reactor by hand, so no real time has to pass. The last tests cover
 * commands posted from another thread and the order in which frame and document are torn down.
 */
#include "engine/EngineDoc.h"
#include "engine/EngineFrame.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace vs;

namespace {

// The log is borrowed from the test. Ageing is only counted, not logged, because it repeats on a
// timer.
struct CountingProxy : ProxyHooks {
    std::vector<std::string>* log;
    int ages = 0;
    explicit CountingProxy(std::vector<std::string>* l) : log(l) {}
    bool StartListener(int i) override
    {
        log->push_back("start " + std::to_string(i));
        // True reports the listener as started; the order test expects indexes 0 to 19 to be
        // started in turn.
        return true;
    }
    void StopListener(int i) override { log->push_back("stop " + std::to_string(i)); }
    void AgeServerConnections() override { ++ages; }
    void DeleteServerConnections() override { log->push_back("delete connections"); }
};

// The document creates the cache through a factory and owns it, so the test keeps no pointer to
// it. Saves are therefore counted through a pointer to the test's own integer, and the destructor
// logs the moment of deletion.
struct CountingCache : CacheHooks {
    std::vector<std::string>* log;
    int* saves;
    CountingCache(std::vector<std::string>* l, int* s) : log(l), saves(s) {}
    void SaveIndex(bool final) override { log->push_back(final ? "save final" : "save"); ++*saves; }
    ~CountingCache() override { log->push_back("cache deleted"); }
};

struct CountingMail : MailHooks {
    std::vector<std::string>* log;
    int steps = 0, made = 0;
    explicit CountingMail(std::vector<std::string>* l) : log(l) {}
    void Init() override { log->push_back("mail init"); }
    void Terminate() override { log->push_back("mail terminate"); }
    // Raises the caller's counter through the reference. The timer test reads the effect in
    // frame.mailMinutesConnected, which shows that the frame hands over its own field and not a
    // copy.
    void ScheduleStep(int& connected, int&) override
    {
        ++steps;
        ++connected;
    }
    void ConnectionMade() override { ++made; }
};

struct CountingDialup : DialupHooks {
    std::vector<std::string>* log;
    int updates = 0;
    explicit CountingDialup(std::vector<std::string>* l) : log(l) {}
    bool ConnectProvider(bool, bool) override { return true; }
    void DisconnectProvider(bool) override { log->push_back("hang up"); }
    bool IsConnected() override { return true; }
    void RestartIdleTimer() override {}
    void UpdateIdleTimer() override { ++updates; }
};

// Gives each test its own empty home folder, so files written by one document cannot reach another
// test.
class FrameFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so the template must be a writable array; home
        // copies the result before the array goes out of scope.
        char tmpl[] = "/tmp/vs-frame-XXXXXX";
        home = mkdtemp(tmpl);
    }
    void TearDown() override { std::system(("rm -rf " + home).c_str()); }
    std::string home;
};

} // namespace

TEST_F(FrameFixture, StartAndStopRunInTheSystemsOrder)
{
    ManualClock clock;
    Reactor r(clock);
    RegistryStore reg("");
    std::vector<std::string> log;
    int saves = 0;
    {
        // The inner block ends the document's life before the log is compared, so entries from its
        // destructor would count as well as those from OnCloseDocument.
        EngineDoc doc(r, reg, home);
        doc.SetProxy(std::make_unique<CountingProxy>(&log));
        doc.SetMail(std::make_unique<CountingMail>(&log));
        doc.SetDialup(std::make_unique<CountingDialup>(&log));
        // The factory runs inside OnNewDocument, not here: "cache created" comes first in the
        // expected log, just before "mail init".
        doc.SetCacheFactory([&](EngineDoc&) {
            log.push_back("cache created");
            return std::make_unique<CountingCache>(&log, &saves);
        });
        ASSERT_TRUE(doc.OnNewDocument());
        EXPECT_EQ(doc.ProductName(), "Velmar-Share");
        // Marks the border between start and stop, so a listener stopped too early or started too
        // late lands on the wrong side.
        log.push_back("running");
        doc.OnCloseDocument();
    }
    // The full log has 47 entries: 2 for cache and mail, 20 starts, the marker, 20 stops and 4
    // closing steps. No save is among them, so closing with the default flags writes no index.
    std::vector<std::string> expected = {"cache created", "mail init"};
    for (int i = 0; i < 20; ++i)
        expected.push_back("start " + std::to_string(i));
    expected.push_back("running");
    for (int i = 0; i < 20; ++i)
        expected.push_back("stop " + std::to_string(i));
    for (const char* s : {"delete connections", "hang up", "cache deleted", "mail terminate"})
        expected.push_back(s);
    EXPECT_EQ(log, expected);
}

TEST_F(FrameFixture, TimersDriveIdleAgeingMailAndCacheSaves)
{
    ManualClock clock;
    Reactor r(clock);
    RegistryStore reg("");
    std::vector<std::string> log;
    int saves = 0;
    EngineDoc doc(r, reg, home);
    // The document takes ownership below; the raw pointers stay valid for reading the counters
    // because the document lives to the end of the test.
    auto* proxy = new CountingProxy(&log);
    auto* mail = new CountingMail(&log);
    auto* dial = new CountingDialup(&log);
    doc.SetProxy(std::unique_ptr<ProxyHooks>(proxy));
    doc.SetMail(std::unique_ptr<MailHooks>(mail));
    doc.SetDialup(std::unique_ptr<DialupHooks>(dial));
    doc.SetCacheFactory([&](EngineDoc&) { return std::make_unique<CountingCache>(&log, &saves); });
    doc.OnNewDocument();
    EngineFrame frame(doc);
    frame.Create(true);

    // Cache off (the default): ten minutes of ten-second ticks save nothing.
    for (int s = 0; s < 600; ++s) {
        clock.Advance(std::chrono::seconds(1));
        r.RunOnce(0);
    }
    // 600 simulated seconds give one idle update a second (600), one ageing every three seconds
    // (200) and one mail step a minute (10). Each mail step adds one connected minute, hence 10
    // again.
    EXPECT_EQ(dial->updates, 600);
    EXPECT_EQ(proxy->ages, 200);
    EXPECT_EQ(mail->steps, 10);
    EXPECT_EQ(frame.mailMinutesConnected, 10);
    EXPECT_EQ(saves, 0);

    // The flag is changed while the frame runs, so the save timer has to look at the live
    // configuration and not at a value kept from Create.
    doc.Config().cacheFlags |= kCacheUse;
    for (int s = 0; s < 600; ++s) {
        clock.Advance(std::chrono::seconds(1));
        r.RunOnce(0);
    }
    EXPECT_EQ(saves, 2); // every five minutes while the cache is on
    frame.Destroy();
}

TEST_F(FrameFixture, PostedCommandsReachTheFrame)
{
    Reactor r;
    RegistryStore reg("");
    std::vector<std::string> log;
    EngineDoc doc(r, reg, home);
    auto* mail = new CountingMail(&log);
    doc.SetMail(std::unique_ptr<MailHooks>(mail));
    doc.OnNewDocument();
    EngineFrame frame(doc);
    frame.Create(false);
    // The starting texts are compared with their trailing blanks: pane 2 holds 8 characters and 44
    // blanks, 52 in all.
    EXPECT_EQ(frame.Panes().Text(1), "No user logged   ");
    EXPECT_EQ(frame.Panes().Text(2), "Off Line" + std::string(44, ' '));
    EXPECT_EQ(frame.Panes().Text(3), "Time left 00:00s");

    // The posts come from another thread, but the panes are read only after RunOnce on this one.
    // Joining first guarantees that all three are queued, so a single pass must deliver them.
    std::thread t([&] {
        doc.PostStatusText(3, "Time left 04:59");
        doc.PostStatusText(2, std::string(400, 'x'));
        doc.PostConnectionMade();
    });
    t.join();
    r.RunOnce(0);
    EXPECT_EQ(frame.Panes().Text(3), "Time left 04:59");
    // Of the 400 characters posted, 259 are kept.
    EXPECT_EQ(frame.Panes().Text(2).size(), 259u);
    EXPECT_EQ(mail->made, 1);
}

TEST_F(FrameFixture, DestroyedFrameOutlivesItsDocument)
{
    // The program's exit path destroys the frame, then the document, and the
    // frame object itself last: its destructor must not reach the document.
    Reactor r;
    RegistryStore reg("");
    auto doc = std::make_unique<EngineDoc>(r, reg, home);
    doc->OnNewDocument();
    auto frame = std::make_unique<EngineFrame>(*doc);
    frame->Create(true);
    frame->Destroy();
    // Destroy also clears the document's pointer to the frame, so neither side refers to the other
    // when the document goes first.
    EXPECT_EQ(doc->Frame(), nullptr);
    doc.reset();
    frame.reset(); // a use after free here shows in the sanitizer build
    EXPECT_EQ(r.NextTimerMs(), -1); // both timers are gone
}
