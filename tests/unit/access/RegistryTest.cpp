#include "AccessFixture.h"

#include "access/DatabaseFile.h"
#include "platform/Fs.h"
#include "platform/Notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace vs {
namespace {

using test::AddUser;
using test::Child;

TEST(AccessRegistry, AccountKeys)
{
    struct Case {
        const char* server;
        const char* login;
        const char* key;
        bool ok;
    };
    const Case cases[] = {
        {"pop.mail.example.com", "joe", "joe@example.com", true},
        {"a.d.e", "joe", "joe@d.e", true},
        {"POP.Example.COM", "Joe", "Joe@example.com", true},
        {"example.com", "joe", "joe@example.com", true},
        {"localhost", "joe", "joelocalhost", false},
        // The port of "host:port" is no part of the account.
        {"127.0.0.1:21110", "ext1", "ext1@0.1", true},
        {"pop.example.com:995", "joe", "joe@example.com", true},
        {"localhost:110", "joe", "joelocalhost", false},
    };
    for (const Case& c : cases) {
        std::string key;
        EXPECT_EQ(BuildAccountKey(c.server, c.login, &key), c.ok) << c.server;
        EXPECT_EQ(key, c.key);
    }
    std::string key;
    BuildAccountKey("pop.example.com", std::string(70, 'x'), &key);
    EXPECT_EQ(key.size(), 60u);
}

class AccessMailboxes : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetNotifier(&notes);
        char tmpl[] = "/tmp/access-mbx-XXXXXX";
        home = mkdtemp(tmpl);
        db.CreateDefaultTree();
    }
    void TearDown() override
    {
        SetNotifier(nullptr);
        std::system(("rm -rf " + home).c_str());
    }
    CUserItem* User(const std::string& name, const std::string& address, bool service,
                    std::vector<std::pair<std::string, std::string>> accounts)
    {
        EXPECT_EQ(AddUser(db, db.Root(), name, address), 0);
        auto* u = static_cast<CUserItem*>(Child(db.Root(), name)->item);
        MailboxSettingsRecord rec;
        rec.SetServiceFlag(service ? 1 : 0);
        for (size_t i = 0; i < accounts.size(); ++i) {
            ExternalMailbox e;
            e.SetServer(accounts[i].first);
            e.SetLogin(accounts[i].second);
            rec.SetExternal(int(i), e);
        }
        u->MailboxSettings().Set(rec);
        return u;
    }
    std::vector<std::string> Pass()
    {
        std::vector<std::string> got;
        ExternalMailbox e;
        for (int rc = db.FirstExternalMailbox(e); rc == 0 && got.size() < 100; rc = db.NextExternalMailbox(e))
            got.push_back(e.Login() + "@" + e.Server() + "#" + std::to_string(e.Slot()));
        return got;
    }
    RecordingNotifier notes;
    std::string home;
    AccessDatabase db;
};

TEST_F(AccessMailboxes, SharedAccountsAreHandedOutOnce)
{
    CUserItem* a = User("a", "10.0.0.1", true, {{"a.d.e", "joe"}, {"pop.x.org", "Kim"}});
    User("b", "10.0.0.2", true, {{"b.d.e", "joe"}, {"pop.x.org", "kim"}});
    EXPECT_EQ(a->MailboxSettings().External(0).Slot(), 0u);
    EXPECT_EQ(db.Registry().RegistrationCount(&a->MailboxSettings().External(0)), 2);
    // The most recent registration of a slot is the one handed out, with the slot's id.
    EXPECT_EQ(Pass(), (std::vector<std::string>{"joe@b.d.e#1", "Kim@pop.x.org#2", "kim@pop.x.org#3"}));
    // Disabled owners and owners without the mail service do not count.
    User("c", "10.0.0.3", false, {{"pop.y.org", "off"}});
    User("d", "10.0.0.4", true, {{"pop.z.org", "dis"}});
    ASSERT_EQ(test::Edit(db, Child(db.Root(), "d"), [](CItem& i) { i.enabled = 0; }), 0);
    EXPECT_EQ(Pass().size(), 3u);
}

TEST_F(AccessMailboxes, UnusedMailDirectoriesAreRemovedSafely)
{
    User("a", "10.0.0.1", true, {{"pop.a.org", "one"}});
    User("b", "10.0.0.2", true, {{"pop.b.org", "two"}});
    std::string mbx = home + "/MailBox";
    ASSERT_TRUE(MakeDirs(mbx + "/00000001"));
    ASSERT_TRUE(MakeDirs(mbx + "/00000002/sub"));
    ASSERT_TRUE(AtomicWriteFile(mbx + "/00000002/sub/m.txt", "mail"));
    ASSERT_TRUE(MakeDirs(mbx + "/FFFFFFF0"));
    ASSERT_TRUE(MakeDirs(mbx + "/.keep"));
    ASSERT_TRUE(MakeDirs(mbx + "/rejected"));
    ASSERT_TRUE(MakeDirs(home + "/outside"));
    ASSERT_TRUE(AtomicWriteFile(home + "/outside/precious", "x"));
    ASSERT_EQ(symlink((home + "/outside").c_str(), (mbx + "/00000003/").substr(0, mbx.size() + 9).c_str()), 0);
    ASSERT_TRUE(MakeDirs(mbx + "/00000004"));
    ASSERT_EQ(symlink((home + "/outside").c_str(), (mbx + "/00000004/link").c_str()), 0);

    // b leaves; the registry is saved and loaded again, as at the next start.
    ASSERT_EQ(db.Delete(Child(db.Root(), "b")), 0);
    ASSERT_TRUE(AtomicWriteFile(home + "/Tovane.dat", db.SaveImage()));
    AccessDatabase again;
    ASSERT_EQ(LoadDatabaseFile(again, home + "/Tovane.dat", home), 0);
    EXPECT_TRUE(FileExists(mbx + "/00000001"));
    EXPECT_FALSE(FileExists(mbx + "/00000002"));
    EXPECT_TRUE(FileExists(mbx + "/FFFFFFF0"));
    EXPECT_TRUE(FileExists(mbx + "/.keep"));
    EXPECT_TRUE(FileExists(mbx + "/rejected")) << "refused mail kept for the administrator";
    EXPECT_FALSE(FileExists(mbx + "/00000004")); // its link was removed, not followed
    EXPECT_TRUE(FileExists(home + "/outside/precious"));
    // A new account after the restart gets a new id, never a used one.
    auto* u = static_cast<CUserItem*>(Child(again.Root(), "a")->item);
    MailboxSettingsRecord rec = u->MailboxSettings().Get();
    ExternalMailbox e;
    e.SetServer("pop.c.org");
    e.SetLogin("three");
    rec.SetExternal(1, e);
    u->MailboxSettings().Set(rec);
    EXPECT_EQ(again.Registry().MailboxId(int(u->MailboxSettings().External(1).Slot())), 3u);
    // Re-setting the settings kept the account that only this user lists in its slot and id.
    EXPECT_EQ(again.Registry().MailboxId(int(u->MailboxSettings().External(0).Slot())), 1u);
}

TEST_F(AccessMailboxes, UpperCaseDirectoryNamesMatch)
{
    for (int i = 0; i < 10; ++i)
        User("u" + std::to_string(i), "10.0.0." + std::to_string(i + 1), true, {{"pop.a.org", "l" + std::to_string(i)}});
    ASSERT_TRUE(MakeDirs(home + "/MailBox/0000000A"));
    ASSERT_TRUE(MakeDirs(home + "/MailBox/0000000b"));
    db.Registry().RemoveUnusedMailDirectories(home);
    EXPECT_TRUE(FileExists(home + "/MailBox/0000000A"));
    EXPECT_FALSE(FileExists(home + "/MailBox/0000000b"));
}

} // namespace
} // namespace vs

namespace vs {
namespace {

// Mail threads walk the registry and read mailbox data while the
// administration thread edits users' external mailboxes through scratch
// copies, deletes and re-inserts them: no deadlock, every pass sane.
TEST_F(AccessMailboxes, WalksDuringMailboxEdits)
{
    User("a", "10.0.0.1", true, {{"pop.a.org", "one"}, {"pop.s.org", "shared"}});
    User("b", "10.0.0.2", true, {{"pop.b.org", "two"}, {"mx.s.org", "shared"}});
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, passes{0};
    auto mailThread = [&] {
        while (!stop.load()) {
            int n = 0;
            ExternalMailbox e;
            for (int rc = db.FirstExternalMailbox(e); rc == 0 && n < 100; rc = db.NextExternalMailbox(e)) {
                ++n;
                if (!e.InUse() || e.Slot() == 0)
                    ++bad;
            }
            // The other mail thread moves the shared cursor, so only the bound is checked.
            if (n > 10)
                ++bad;
            ClientRights r;
            if (db.FindClientByAddressText("10.0.0.1", r) == 1 && r.Mailbox().External(0).InUse() && r.Mailbox().External(0).Slot() == 0)
                ++bad;
            ++passes;
        }
    };
    std::thread m1(mailThread), m2(mailThread);
    // On a loaded machine the mail threads may not have run yet: edit until
    // they have walked alongside for a while (bounded in time).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 200 || (passes.load() < 20 && std::chrono::steady_clock::now() < deadline);
         ++round) {
        CTreeNode* a = Child(db.Root(), "a");
        ASSERT_NE(a, nullptr);
        auto copy = db.CopyOf(*a->item);
        auto& mb = static_cast<CUserItem*>(copy.get())->MailboxSettings();
        MailboxSettingsRecord rec = mb.Get();
        ExternalMailbox e;
        e.SetServer("pop.r" + std::to_string(round % 3) + ".org");
        e.SetLogin("r");
        rec.SetExternal(2, e);
        {
            // Setting a scratch copy's mailboxes takes the lock, as the Mailbox page does.
            std::lock_guard lock(db.Lock());
            mb.Set(rec);
        }
        db.SetCurrentNode(a);
        ASSERT_EQ(db.Modify(*copy), 0);
        copy.reset();
        if (round % 20 == 19) {
            ASSERT_EQ(db.Delete(Child(db.Root(), "b")), 0);
            User("b", "10.0.0.2", true, {{"pop.b.org", "two"}, {"mx.s.org", "shared"}});
        }
    }
    stop = true;
    m1.join();
    m2.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(passes.load(), 0);
    // Stored a, stored b: every scratch copy has unregistered.
    EXPECT_EQ(db.Registry().TotalRegistrations(), 5);
}

} // namespace
} // namespace vs
