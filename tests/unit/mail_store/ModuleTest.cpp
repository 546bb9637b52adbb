/*
 * Exercises start and shut-down of the store as a module, with a configuration file in a temporary
 * home folder. MailSetHome and the file come first, then MBXSServerInit, after which the mailbox
 * list and trace can be reached through global functions. MBXSServerTerminate takes these away
 * again, but a mailbox pointer obtained earlier must stay callable and simply report failure. The
 * second test puts that rule under load from several threads.
 */
#include "mail/common/MailHome.h"
#include "mail/store/MailStore.h"
#include "unit/mail_common/TempDir.h"

#include "platform/Fs.h"
#include "platform/net/Resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

namespace {

TEST(MailStoreModule, InitMakesTheStoreAndTerminateLeavesHeldPointersHarmless)
{
    TempDir home;
    MailSetHome(home.Path());
    ASSERT_TRUE(vs::MakeDirs(home / "KORVEL"));
    // Written before MBXSServerInit, which takes the trace file name from it; the file is read
    // back below under that name.
    std::ofstream(home / "KORVEL/KORVEL.CFG") << "5, store.trc, N, NS\r\n";

    ASSERT_TRUE(MBXSServerInit());
    EXPECT_FALSE(MBXSHostName().empty());
    EXPECT_LE(MBXSHostName().size(), 255u);
    ASSERT_NE(MBXSMailboxList(), nullptr);
    EXPECT_NE(MBXSTrace(), nullptr);
    EXPECT_EQ(MBXSMailboxList()->BaseDirectory(), home / "MailBox");

    ZoMbx* queue = MbxListGet(kMbxQueueId, true);
    ASSERT_NE(queue, nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(home / "MailBox/FFFFFFF0"));
    uint32_t id;
    ASSERT_TRUE(queue->MbxMsgStore(kMbxKindQueued, "pc", "<a@b>", {"<c@d>"}, {"x\r\n"}, id));
    // The mailbox is still marked busy when the store shuts down, as if a session had been caught
    // in the middle of its work.
    ASSERT_TRUE(queue->MbxSetBusy());

    EXPECT_TRUE(MBXSServerTerminate());
    EXPECT_EQ(MbxListGet(kMbxQueueId, true), nullptr);
    EXPECT_EQ(MBXSTrace(), nullptr);
    // A session thread that still holds the mailbox fails instead of crashing.
    EXPECT_FALSE(queue->MbxResetBusy());
    EXPECT_FALSE(queue->MbxMsgStore(kMbxKindQueued, "pc", "<a@b>", {"<c@d>"}, {"x\r\n"}, id));

    std::string trace;
    ASSERT_TRUE(vs::ReadWholeFile(home / "store.trc", &trace));
    const std::string host = "MBXSServerInit: Host name <" + vs::LocalHostName() + ">.";
    const std::string dir = home / "MailBox/FFFFFFF0";
    // Each search starts where the last text was found, so the loop checks the order of the
    // records as well as their presence.
    size_t at = 0;
    for (const std::string& text :
         {std::string("MBXSServerInit: ") + std::string(64, '-'), std::string("MBXSServerInit: Initializing TCP/IP."), host,
          std::string("MBXSServerInit: initializing mailboxes."), "ZoMbx: creating mbx <" + dir + ">",
          std::string("~ZoMbxList: deleting mbxs"), "~ZoMbx: deleting mbx <" + dir + ">",
          std::string("MBXSServerTerminate: Closing TCP/IP."), std::string("MBXSServerTerminate: closing trace manager.")}) {
        const size_t found = trace.find("|" + text + "\r\n", at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text;
        at = found;
    }

    // A new run finds the messages of the previous one.
    ASSERT_TRUE(MBXSServerInit());
    std::vector<uint32_t> ids;
    ASSERT_TRUE(MbxListGet(kMbxQueueId, true)->MbxMsgList(kMbxKindQueued, ids));
    // Exactly one id: the store attempted after the shut-down added no file, and it also left id
    // unchanged, or this comparison would fail.
    EXPECT_EQ(ids, std::vector<uint32_t>{id});
    EXPECT_TRUE(MBXSServerTerminate());
}

// Fault: the servers stop after the store, so their session threads may still
// be tracing through a mailbox while MBXSServerTerminate frees the store's
// trace manager (a use after free that the sanitizer build reports).
TEST(MailStoreModule, TerminateWhileSessionThreadsStillUseTheStore)
{
    TempDir home;
    MailSetHome(home.Path());
    ASSERT_TRUE(vs::MakeDirs(home / "KORVEL"));
    std::ofstream(home / "KORVEL/KORVEL.CFG") << "5, store.trc, N, NS\r\n";

    // The overlap is a matter of timing, so the whole cycle is repeated many times, over the four
    // mailboxes 0x100 to 0x103.
    for (int run = 0; run < 150; ++run) {
        ASSERT_TRUE(MBXSServerInit());
        ZoMbxList* list = MBXSMailboxList();
        ZoMbx* mbx = MbxListGet(0x100 + run % 4, true);
        ASSERT_NE(mbx, nullptr);
        std::atomic<bool> stop{false};
        std::atomic<int> started{0};
        std::vector<std::thread> sessions;
        for (int t = 0; t < 4; ++t) {
            // The thread number is captured by value because the loop goes on changing it. Odd
            // threads list messages and even ones check the mailbox, so both paths meet the
            // shut-down.
            sessions.emplace_back([&, t] {
                ++started;
                std::vector<uint32_t> ids;
                // Until both refuse: every call after the shut-down traces "mbx already active".
                while (!stop) {
                    const bool listOk = list->MbxListCheck();
                    const bool mbxOk = t % 2 ? mbx->MbxMsgList(kMbxKindStored, ids) : mbx->CheckMbx();
                    if (!listOk && !mbxOk)
                        break;
                }
            });
        }
        // Waits until all four threads are running, so that the shut-down really meets calls in
        // progress.
        while (started < 4)
            std::this_thread::yield();
        EXPECT_TRUE(MBXSServerTerminate());
        // Ends the threads that have not yet seen both calls refuse, for instance when the
        // termination itself failed.
        stop = true;
        for (auto& th : sessions)
            th.join();
        EXPECT_FALSE(mbx->CheckMbx());
        EXPECT_FALSE(list->MbxListCheck());
    }
}

} // namespace
