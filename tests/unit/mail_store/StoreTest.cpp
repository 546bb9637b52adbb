/*
 * Runs the mailbox store on real files in a temporary folder, with a hand-driven clock so that
 * message ids can be predicted. A list hands out one mailbox object per id, and that object
 * stores, lists, reads and deletes files named after message id and kind. A store must show either
 * a whole message or nothing, even on a full disk or beside a reader in another thread. Locks
 * don't nest, and a folder has one active holder at a time, so tests that need a second list first
 * drop the old one.
 */
#include "mail/store/MailStore.h"
#include "unit/mail_common/TempDir.h"

#include "platform/Clock.h"
#include "platform/Fs.h"

#include <condition_variable>
#include <mutex>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr time_t kT = 1700000000;
// An id is the low 24 bits of the time in seconds followed by an 8-bit counter. 1700000000 is
// 0x6553F100; shifted left by 8 and cut to 32 bits it becomes 0x53F10000, the first id within that
// second.
constexpr uint32_t kIdBase = static_cast<uint32_t>(static_cast<uint64_t>(kT) << 8);

class MailStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the list is created, and cleared in TearDown only after the list is gone.
        vs::SetSyncRunDir(m_dir / "run");
        m_base = m_dir / "MailBox";
        ASSERT_TRUE(vs::MakeDirs(m_base));
        m_trace = TraceOpen(nullptr, kTraceModuleMailStore);
        TraceSetFile(m_trace, (m_dir / "store.trc").c_str());
        TraceSetLevel(m_trace, 1, true);
        m_clock.SetWall(std::chrono::system_clock::from_time_t(kT));
        m_list = std::make_unique<ZoMbxList>(m_base, m_trace, &m_clock);
    }

    void TearDown() override
    {
        // The list goes first because it still writes to the trace while it deletes its mailboxes.
        m_list.reset();
        TraceClose(m_trace);
        vs::SetSyncRunDir("");
    }

    std::string TraceText()
    {
        std::string s;
        vs::ReadWholeFile(m_dir / "store.trc", &s);
        return s;
    }

    static void WriteFile(const std::string& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // Returns temporary files and folders as well, unlike the store's own listing. The names are
    // sorted because directory_iterator promises no order.
    std::vector<std::string> DirEntries(const std::string& dir)
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir m_dir;
    std::string m_base;
    TraceManager* m_trace = nullptr;
    vs::ManualClock m_clock;
    // Declared after the clock, to which it holds a pointer, so it is also destroyed before it.
    std::unique_ptr<ZoMbxList> m_list;
};

TEST_F(MailStore, StoredMessageReadsBackRecordByRecord)
{
    ZoMbx* queue = m_list->MbxListGet(kMbxQueueId, true);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->Directory(), m_base + "/FFFFFFF0");
    EXPECT_TRUE(std::filesystem::is_directory(queue->Directory()));
    EXPECT_EQ(m_list->MbxListGet(kMbxQueueId, true), queue) << "one object per id";

    const std::vector<std::string> rcpts = {"<a@x.example>", "<b@y.example>"};
    const std::vector<std::string> lines = {"Subject: hi\r\n", "\r\n", "..stuffed\r\n", std::string("nul\0byte\r\n", 10)};
    uint32_t id = 0;
    // The explicit length carries the NUL and what follows it into the store. All eight bytes are
    // written to the file, as the comparison with the encoder shows, and only reading cuts the
    // host to "pc7".
    ASSERT_TRUE(queue->MbxMsgStore(kMbxKindQueued, std::string_view("pc7\0junk", 8), "<me@lan>", rcpts, lines, id));
    EXPECT_EQ(id, kIdBase);

    std::string name;
    queue->MbxMsgName(kMbxKindQueued, id, name);
    EXPECT_EQ(name, m_base + "/FFFFFFF0/" + "53F10000.100"); // 0x6553F100 << 8, kept to 32 bits
    std::string bytes;
    ASSERT_TRUE(vs::ReadWholeFile(name, &bytes));
    EXPECT_EQ(bytes, MbxEncodeMessage(kMbxKindQueued, std::string_view("pc7\0junk", 8), "<me@lan>", rcpts, lines));

    MbxMessage m;
    ASSERT_TRUE(queue->MbxMsgRead(kMbxKindQueued, id, m));
    EXPECT_EQ(m.sourceHost, "pc7");
    EXPECT_EQ(m.reversePath, "<me@lan>");
    EXPECT_EQ(m.recipients, rcpts);
    EXPECT_EQ(m.dataLines, lines);
    uint32_t size = 0;
    ASSERT_TRUE(queue->MbxMsgSize(kMbxKindQueued, id, size));
    // The size counts data line bytes only, 36 here, including line ends and the embedded NUL.
    EXPECT_EQ(size, 13u + 2 + 11 + 10);

    // The kind is part of the name and the header.
    EXPECT_FALSE(queue->MbxMsgRead(kMbxKindStored, id, m));
    std::vector<uint32_t> ids;
    ASSERT_TRUE(queue->MbxMsgList(kMbxKindStored, ids));
    EXPECT_TRUE(ids.empty());
    // The name says kind 101 but the header inside says 100, and the read must refuse such a file.
    WriteFile(queue->Directory() + "/00000001.101", bytes); // header says 100
    EXPECT_FALSE(queue->MbxMsgRead(kMbxKindStored, 1, m));
}

TEST_F(MailStore, CreatedAndAppendedMessageKeepsItsSizeField)
{
    ZoMbx* mbx = m_list->MbxListGet(0x12, true);
    // MbxMsgStore takes the lock by itself, but a message built in steps needs the caller to hold
    // it across the create and all appends.
    ASSERT_TRUE(mbx->MbxLock());
    uint32_t id = 0;
    ASSERT_TRUE(mbx->MbxMsgCreate(kMbxKindStored, id));
    std::string name;
    mbx->MbxMsgName(kMbxKindStored, id, name);
    // Opened for reading and writing, since an append has to add the record at the end and also
    // keep the size field in the file header up to date.
    int fd = ::open(name.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(mbx->MbxMsgAppend(fd, kMbxRecSourceHost, "pop.example", 11));
    ASSERT_TRUE(mbx->MbxMsgAppend(fd, kMbxRecReversePath, "<s@x>", 5));
    ASSERT_TRUE(mbx->MbxMsgAppend(fd, kMbxRecForwardPath, "<r@x>", 5));
    ASSERT_TRUE(mbx->MbxMsgAppend(fd, 777, "skip me", 7));
    ASSERT_TRUE(mbx->MbxMsgAppend(fd, kMbxRecDataLine, "line 1\r\n", 8));
    ASSERT_TRUE(mbx->MbxMsgAppend(fd, kMbxRecDataLine, "\r\n", 2));
    ::close(fd);
    EXPECT_FALSE(mbx->MbxMsgAppend(-1, kMbxRecDataLine, "x", 1));
    ASSERT_TRUE(mbx->MbxUnlock());

    MbxMessage m;
    ASSERT_TRUE(mbx->MbxMsgRead(kMbxKindStored, id, m));
    EXPECT_EQ(m.sourceHost, "pop.example");
    EXPECT_EQ(m.reversePath, "<s@x>");
    EXPECT_EQ(m.recipients, std::vector<std::string>{"<r@x>"});
    EXPECT_EQ(m.dataLines, (std::vector<std::string>{"line 1\r\n", "\r\n"}));
    uint32_t size = 0;
    ASSERT_TRUE(mbx->MbxMsgSize(kMbxKindStored, id, size));
    // 8 + 2 bytes from the two data lines. The seven bytes of the unknown record 777 are not part
    // of the size.
    EXPECT_EQ(size, 10u);
}

TEST_F(MailStore, IdsCountUpWithinASecondAndListSortedById)
{
    ZoMbx* mbx = m_list->MbxListGet(0xABCDEF01, true);
    EXPECT_EQ(mbx->Directory(), m_base + "/ABCDEF01");
    std::vector<uint32_t> stored;
    for (int i = 0; i < 3; ++i) {
        uint32_t id = 0;
        ASSERT_TRUE(mbx->MbxMsgStore(kMbxKindStored, "h", std::nullopt, {}, {"x\r\n"}, id));
        stored.push_back(id);
    }
    EXPECT_EQ(stored, (std::vector<uint32_t>{kIdBase, kIdBase + 1, kIdBase + 2}));
    m_clock.SetWall(std::chrono::system_clock::from_time_t(kT + 1));
    uint32_t later = 0;
    ASSERT_TRUE(mbx->MbxMsgStore(kMbxKindStored, "h", std::nullopt, {}, {"x\r\n"}, later));
    // One second later the upper 24 bits grow by one, which adds 0x100 to the id, and the counter
    // starts again at 0.
    EXPECT_EQ(later, kIdBase + 0x100);

    // Names the listing must pass over: other kinds, non-hex, wrong length,
    // a directory, a temporary file of a store in progress, and lower-case
    // digits (listed, such a name gave an id that read and delete could not open).
    const std::string dir = mbx->Directory();
    const std::string msg = MbxEncodeMessage(kMbxKindStored, "h", std::nullopt, {}, {});
    // The files have valid contents, so only their names decide. Just 00000005.101 qualifies,
    // because a name needs exactly eight upper-case hex digits and the extension of the requested
    // kind.
    for (const char* n : {"00000005.101", "0000000a.101", "00000007.100", "GGGGGGGG.101", "000000001.101",
                          "0000001.101", "00000009.1010", ".tmp-Ab12Cd"})
        WriteFile(dir + "/" + n, msg);
    ::mkdir((dir + "/00000003.101").c_str(), 0700);

    uint32_t count = 0, total = 0;
    // With a count of 0 and no buffer the call only reports the total: four stored messages plus
    // 00000005.
    ASSERT_TRUE(mbx->MbxMsgList(kMbxKindStored, count, total, nullptr));
    EXPECT_EQ(total, 5u);
    EXPECT_EQ(count, 0u);
    std::vector<uint32_t> ids(total);
    // On entry count is the room in the buffer, on return the number of ids written. The lowest
    // ids are given first, while total still reports all five.
    count = 3;
    ASSERT_TRUE(mbx->MbxMsgList(kMbxKindStored, count, total, ids.data()));
    EXPECT_EQ(total, 5u);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.begin() + 3), (std::vector<uint32_t>{0x5, kIdBase, kIdBase + 1}));
    std::vector<uint32_t> all;
    ASSERT_TRUE(mbx->MbxMsgList(kMbxKindStored, all));
    EXPECT_EQ(all, (std::vector<uint32_t>{0x5, kIdBase, kIdBase + 1, kIdBase + 2, kIdBase + 0x100}));
    for (uint32_t id : all) {
        MbxMessage m;
        EXPECT_TRUE(mbx->MbxMsgRead(kMbxKindStored, id, m)) << "every listed id can be read: " << std::hex << id;
    }
}

TEST_F(MailStore, OnlyTwoHundredFiftySixMessagesPerSecond)
{
    ZoMbx* mbx = m_list->MbxListGet(1, true);
    uint32_t id = 0;
    // The clock stands still, so the 8-bit counter runs from 0 to 255 and then no name is left for
    // this second.
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(mbx->MbxMsgStore(kMbxKindStored, std::nullopt, std::nullopt, {}, {}, id)) << i;
    EXPECT_EQ(id, kIdBase + 255);
    EXPECT_FALSE(mbx->MbxMsgStore(kMbxKindStored, std::nullopt, std::nullopt, {}, {}, id));
    ASSERT_TRUE(mbx->MbxLock());
    EXPECT_FALSE(mbx->MbxMsgCreate(kMbxKindStored, id));
    EXPECT_TRUE(mbx->MbxMsgCreate(kMbxKindQueued, id)) << "the other kind has its own names";
    mbx->MbxUnlock();
    std::vector<uint32_t> ids;
    mbx->MbxMsgList(kMbxKindStored, ids);
    EXPECT_EQ(ids.size(), 256u);
    // 256 stored messages and the one created with the other kind. A file left by the refused
    // store would make it 258.
    EXPECT_EQ(DirEntries(mbx->Directory()).size(), 257u) << "no temporary file left behind";
}

TEST_F(MailStore, DeleteRemovesTheFile)
{
    ZoMbx* mbx = m_list->MbxListGet(2, true);
    uint32_t id = 0;
    ASSERT_TRUE(mbx->MbxMsgStore(kMbxKindStored, "h", std::nullopt, {}, {"a\r\n"}, id));
    std::string name;
    mbx->MbxMsgName(kMbxKindStored, id, name);
    ASSERT_TRUE(vs::FileExists(name));
    EXPECT_TRUE(mbx->MbxMsgDelete(kMbxKindStored, id));
    EXPECT_FALSE(vs::FileExists(name));
    // Deleting a message that is already gone is reported as a failure, not passed over.
    EXPECT_FALSE(mbx->MbxMsgDelete(kMbxKindStored, id));
    MbxMessage m;
    EXPECT_FALSE(mbx->MbxMsgRead(kMbxKindStored, id, m));
    uint32_t size;
    EXPECT_FALSE(mbx->MbxMsgSize(kMbxKindStored, id, size));
}

TEST_F(MailStore, HeaderOfAStoredMessage)
{
    ZoMbx* mbx = m_list->MbxListGet(kMbxQueueId, true);
    uint32_t id = 0;
    ASSERT_TRUE(mbx->MbxMsgStore(kMbxKindQueued, "pc", "<a@b>", {"<c@d>"},
                                 {"Subject: one\r\n", "  more\r\n", "Subject: two\r\n", "\r\n", "body\r\n"}, id));
    std::vector<std::string> values;
    ASSERT_TRUE(mbx->MbxMsgHeader(kMbxKindQueued, id, "Subject", values));
    EXPECT_EQ(values, (std::vector<std::string>{"one", "  more", "two"}));
    EXPECT_FALSE(mbx->MbxMsgHeader(kMbxKindStored, id, "Subject", values));
    // No message has the next id, so the lookup fails. That differs from an existing message
    // without the wanted header, which succeeds with no values.
    EXPECT_FALSE(mbx->MbxMsgHeader(kMbxKindQueued, id + 1, "Subject", values));
}

TEST_F(MailStore, DamagedFileFailsAndStays)
{
    ZoMbx* mbx = m_list->MbxListGet(3, true);
    uint32_t id = 0;
    ASSERT_TRUE(mbx->MbxMsgStore(kMbxKindStored, "h", std::nullopt, {}, {"Subject: s\r\n", "\r\n", "b\r\n"}, id));
    std::string name, good;
    mbx->MbxMsgName(kMbxKindStored, id, name);
    ASSERT_TRUE(vs::ReadWholeFile(name, &good));
    // Returns a copy of the good file with four bytes at the given offset replaced by the number,
    // lowest byte first. Offsets 0 and 4 are the file magic and kind, 12 and 20 the magic and
    // length of the first record.
    auto patched = [&](size_t at, uint32_t v) {
        std::string b = good;
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<char>(v >> (8 * i));
        return b;
    };
    const std::pair<const char*, std::string> cases[] = {
        {"bad magic", patched(0, 1234320)},
        {"wrong kind", patched(4, kMbxKindQueued)},
        {"bad record magic", patched(12, 0)},
        {"record past the end", patched(12 + 8, 1000)},
        {"cut short", good.substr(0, good.size() - 1)},
        {"header only half there", good.substr(0, 6)},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        // The damaged bytes go under the same name, so the id stays valid and the failure can only
        // come from the contents.
        WriteFile(name, bytes);
        MbxMessage m;
        std::vector<std::string> values;
        EXPECT_FALSE(mbx->MbxMsgRead(kMbxKindStored, id, m));
        EXPECT_FALSE(mbx->MbxMsgHeader(kMbxKindStored, id, "Subject", values));
        EXPECT_TRUE(vs::FileExists(name));
    }
    // The failures left the mailbox unlocked for the next caller.
    EXPECT_TRUE(mbx->MbxMsgDelete(kMbxKindStored, id));
}

TEST_F(MailStore, FullDiskFailsTheStoreAndLeavesNothing)
{
    ZoMbx* mbx = m_list->MbxListGet(4, true);
    const std::string before = TraceText();
    // Going past the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error the store can handle.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered, so the old value can be set again without special rights. It
    // applies to the whole process, which is why it is lifted straight after the one call and
    // before any check.
    small.rlim_cur = 4096; // a disk that fills after 4 KiB
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // A recognisable value, to show that a failed store does not write to the id.
    uint32_t id = 0xDEAD;
    const bool ok = mbx->MbxMsgStore(kMbxKindStored, "h", std::nullopt, {}, {std::string(10000, 'x')}, id);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(ok);
    EXPECT_EQ(id, 0xDEADu) << "no id for a message that was not stored";
    EXPECT_TRUE(DirEntries(mbx->Directory()).empty()) << "neither the message nor its temporary file remains";
    // Error 27 is EFBIG on Linux, the result of writing past the size limit.
    EXPECT_NE(TraceText().find("MbxMsgStore <" + mbx->Directory() + ">: Error 27 writing message."), std::string::npos);
    EXPECT_TRUE(mbx->MbxMsgStore(kMbxKindStored, "h", std::nullopt, {}, {"small\r\n"}, id)) << "and it recovers";
}

TEST_F(MailStore, ListingDuringStoresSeesOnlyWholeMessages)
{
    ZoMbx* mbx = m_list->MbxListGet(5, true);
    // The writer stores the next message only after the reader has begun a
    // pass behind the last one, so passes and stores always overlap.
    std::mutex m;
    std::condition_variable cv;
    int passesStarted = 0;
    bool done = false;
    std::thread writer([&] {
        const std::vector<std::string> lines(200, std::string(100, 'y') + "\r\n");
        for (int i = 0; i < 100; ++i) {
            {
                std::unique_lock<std::mutex> l(m);
                // The count is taken under the mutex before waiting, so only a pass that begins
                // after the previous store releases the writer. The time limit keeps a stopped
                // reader from hanging the test.
                const int seen = passesStarted;
                if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return passesStarted > seen || done; }) || done)
                    break;
            }
            uint32_t id;
            if (!mbx->MbxMsgStore(kMbxKindStored, "h", std::nullopt, {}, lines, id))
                break;
            // Moves the clock after message 50 and again after the last, so the ids come from two
            // different seconds.
            if (i % 50 == 49)
                m_clock.Advance(std::chrono::seconds(1));
        }
        std::lock_guard<std::mutex> l(m);
        // Also reached when a store fails or the wait runs out, so the reader's loop ends in those
        // cases too.
        done = true;
        cv.notify_all();
    });
    int reads = 0;
    bool whole = true;
    for (;;) {
        {
            std::lock_guard<std::mutex> l(m);
            if (done)
                break;
            ++passesStarted;
            cv.notify_all();
        }
        std::vector<uint32_t> ids;
        // Overwriting the flag hides no earlier failure, because the loop is left as soon as it is
        // false.
        whole = mbx->MbxMsgList(kMbxKindStored, ids);
        for (uint32_t id : ids) {
            MbxMessage msg;
            whole = whole && mbx->MbxMsgRead(kMbxKindStored, id, msg) && msg.dataLines.size() == 200u;
            ++reads;
        }
        if (!whole)
            break;
    }
    // Failures are judged after the join: an assertion with the writer still
    // running would end the program instead of the test.
    {
        std::lock_guard<std::mutex> l(m);
        done = true;
        cv.notify_all();
    }
    writer.join();
    EXPECT_TRUE(whole) << "a listing showed a message that was not whole";
    // Message i, counted from 0, is stored only after a pass that already sees the i messages
    // before it. The sum from 0 to 99 is 4950; additional passes can only raise the count.
    EXPECT_GE(reads, 100 * 99 / 2) << "each pass reads every message stored before it";
    std::vector<uint32_t> ids;
    mbx->MbxMsgList(kMbxKindStored, ids);
    EXPECT_EQ(ids.size(), 100u);
}

TEST_F(MailStore, LeftoverTemporaryFileIsIgnoredAndRemovedAtTheNextRun)
{
    ZoMbx* mbx = m_list->MbxListGet(6, true);
    const std::string dir = mbx->Directory();
    WriteFile(dir + "/.tmp-Xy12Zq", "half a message");
    std::vector<uint32_t> ids;
    ASSERT_TRUE(mbx->MbxMsgList(kMbxKindStored, ids));
    EXPECT_TRUE(ids.empty());
    // The old list has to be gone before a new one is made for the same folder, or the new one
    // would be refused as a second holder.
    m_list.reset(); // end of the run
    m_list = std::make_unique<ZoMbxList>(m_base, m_trace, &m_clock);
    // Fetching the mailbox is what clears the temporary file away; creating the list alone is not
    // checked.
    ASSERT_NE(m_list->MbxListGet(6, true), nullptr);
    EXPECT_TRUE(DirEntries(dir).empty());
}

TEST_F(MailStore, BusyMarkHasOneHolder)
{
    ZoMbx* mbx = m_list->MbxListGet(7, true);
    EXPECT_FALSE(mbx->MbxResetBusy());
    EXPECT_TRUE(mbx->MbxSetBusy());
    // The mark does not nest, so even the thread that set it is refused a second time.
    EXPECT_FALSE(mbx->MbxSetBusy());
    // Starts as true, so a false afterwards proves that the thread ran and was refused.
    bool other = true;
    std::thread([&] { other = mbx->MbxSetBusy(); }).join();
    EXPECT_FALSE(other) << "a second session cannot take a held maildrop";
    EXPECT_TRUE(mbx->MbxResetBusy());
    std::thread([&] { other = mbx->MbxSetBusy(); }).join();
    EXPECT_TRUE(other);
}

TEST_F(MailStore, LocksDoNotNestAndWaitForOtherThreads)
{
    ZoMbx* mbx = m_list->MbxListGet(8, true);
    ASSERT_TRUE(mbx->MbxLock());
    EXPECT_FALSE(mbx->MbxLock(1000)) << "the holder fails at once instead of nesting";
    uint32_t id;
    EXPECT_FALSE(mbx->MbxMsgStore(kMbxKindStored, "h", std::nullopt, {}, {}, id)) << "would nest";
    // Both start as true, the opposite of what is expected, so a thread that never ran can't pass
    // for a refusal.
    bool got = true, unlocked = true;
    std::thread([&] {
        got = mbx->MbxLock(30);
        unlocked = mbx->MbxUnlock();
    }).join();
    EXPECT_FALSE(got);
    EXPECT_FALSE(unlocked) << "only the holder unlocks";

    std::atomic<bool> stored{false};
    std::thread waiter([&] {
        uint32_t i;
        stored = mbx->MbxMsgStore(kMbxKindStored, "h", std::nullopt, {}, {}, i);
    });
    // Until the other thread is seen blocked on the lock itself.
    for (int i = 0; i < 5000 && mbx->MbxLockWaiters() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(mbx->MbxLockWaiters(), 1u) << "the storing thread never reached the lock";
    EXPECT_FALSE(stored) << "waits for the lock";
    ASSERT_TRUE(mbx->MbxUnlock());
    waiter.join();
    EXPECT_TRUE(stored);
    // The waiting store took the lock and gave it back by itself, so nothing is held here any
    // more.
    EXPECT_FALSE(mbx->MbxUnlock());

    // The list's lock follows the same rules: no nesting, and an unlock without a lock fails.
    ASSERT_TRUE(m_list->MbxListLock());
    EXPECT_FALSE(m_list->MbxListLock(0));
    EXPECT_TRUE(m_list->MbxListUnlock());
    EXPECT_FALSE(m_list->MbxListUnlock());
}

TEST_F(MailStore, SecondHolderOfANameCannotUseTheMailbox)
{
    ZoMbx* mine = m_list->MbxListGet(9, true);
    // Built directly instead of through the list, which would have returned the existing object.
    // The first object keeps the folder, and calls on this one fail.
    ZoMbx other(m_base, 9, true, m_trace);
    EXPECT_TRUE(mine->CheckMbx());
    EXPECT_FALSE(other.CheckMbx());
    EXPECT_FALSE(other.MbxSetBusy());
    uint32_t id;
    EXPECT_FALSE(other.MbxMsgStore(kMbxKindStored, "h", std::nullopt, {}, {}, id));

    ZoMbxList second(m_base, m_trace);
    // Mailbox 10 is not in use anywhere. It is refused because the second list itself is not the
    // active one for this folder.
    EXPECT_EQ(second.MbxListGet(10, true), nullptr);
    const std::string d = m_base + "/00000009";
    const std::string t = TraceText();
    for (const std::string& text : {"ZoMbx: creating mbx <" + d + ">", "ZoMbx <" + d + ">: mbx already active",
                                    "CheckMbx <" + d + ">: mbx already active", std::string("ZoMbxList: mbx already active"),
                                    "MbxListCheck <" + m_base + ">: mbx already active"})
        EXPECT_NE(t.find("|" + text + "\r\n"), std::string::npos) << text;
}

TEST_F(MailStore, MissingOrReplacedFoldersFailWithTheirTraces)
{
    ZoMbx* mbx = m_list->MbxListGet(0x11, true);
    const std::string d = mbx->Directory();
    // The folder disappears under a live object. The check looks at the disk again on each call,
    // so it notices this, and notices the plain file put there next.
    ASSERT_EQ(::rmdir(d.c_str()), 0);
    EXPECT_FALSE(mbx->CheckMbx());
    WriteFile(d, "not a folder");
    std::vector<uint32_t> ids;
    uint32_t id;
    MbxMessage m;
    EXPECT_FALSE(mbx->MbxMsgList(kMbxKindStored, ids));
    EXPECT_FALSE(mbx->MbxMsgStore(kMbxKindStored, "h", std::nullopt, {}, {}, id));
    EXPECT_FALSE(mbx->MbxMsgRead(kMbxKindStored, 1, m));
    ::unlink(d.c_str());

    m_list.reset(); // frees the list's name for the lists below
    auto noBase = std::make_unique<ZoMbxList>(m_dir / "nowhere", m_trace);
    EXPECT_EQ(noBase->MbxListGet(1, true), nullptr);
    noBase.reset();
    WriteFile(m_dir / "plain", "x");
    auto plain = std::make_unique<ZoMbxList>(m_dir / "plain", m_trace);
    EXPECT_EQ(plain->MbxListGet(1, true), nullptr);
    plain.reset();

    const std::string t = TraceText();
    // The texts are compared letter for letter with what the store writes, spelling included, so a
    // change of wording there has to be made here too.
    for (const std::string& text : {"CheckMbx <" + d + ">: mbx doesn't exist", "CheckMbx <" + d + ">: file name exists",
                                    "MbxListCheck <" + m_dir / "nowhere" + ">: mbx deos not exist",
                                    "MbxListCheck <" + m_dir / "plain" + ">: file name exists"})
        EXPECT_NE(t.find("|" + text + "\r\n"), std::string::npos) << text;
}

} // namespace

// The streamed reader must tell a cut file from a whole one: the SMTP
// requester ends a message only when its file was whole.
TEST_F(MailStore, StreamedReaderTellsACutFileFromAWholeOne)
{
    ZoMbx* mbx = m_list->MbxListGet(11, true);
    uint32_t id;
    ASSERT_TRUE(mbx->MbxMsgStore(kMbxKindQueued, "h", "<a@b>", {"<c@d>"}, {"one\r\n", "two\r\n"}, id));
    std::string name;
    mbx->MbxMsgName(kMbxKindQueued, id, name);
    std::string bytes;
    ASSERT_TRUE(vs::ReadWholeFile(name, &bytes));
    // The last record is "two\r\n": five bytes of content behind the record header. Subtracting
    // both gives the offset where that record starts.
    const size_t lastRecord = bytes.size() - (kMbxRecordHeaderSize + 5);
    struct Case {
        const char* what;
        size_t keep;
        bool whole;
    };
    // Cut at the boundary, the file holds only well-formed records, yet its data comes to 5 bytes
    // where the size field says 10. The last case stops seven bytes into a record header.
    const Case cases[] = {{"whole", bytes.size(), true},
                          {"cut at a record boundary", lastRecord, false},
                          {"cut inside a record", lastRecord + 7, false}};
    for (const Case& c : cases) {
        WriteFile(name, bytes.substr(0, c.keep));
        MbxMsgReader r;
        // Opening succeeds for the cut files as well, since their file header is intact. The
        // damage shows only once the records have been read.
        ASSERT_TRUE(r.Open(mbx, kMbxKindQueued, id)) << c.what;
        uint32_t type;
        std::string content, data;
        while (r.Next(type, content))
            if (type == kMbxRecDataLine)
                data += content;
        // Asked only after Next has returned false, because that result is the same for the proper
        // end and for a cut.
        EXPECT_EQ(r.Whole(), c.whole) << c.what;
        if (c.whole) {
            EXPECT_EQ(data, "one\r\ntwo\r\n");
        }
    }
    MbxMsgReader other;
    EXPECT_FALSE(other.Open(mbx, kMbxKindStored, id)) << "another kind";
}
