/*
 * Checks how a client address is turned into access rights, first on a bare AccessDatabase and
 * then through COstrelDoc, which adds admission, background refreshes, audit records and saving.
 * The database tests build a small tree of nested ranges, ask for the rights of an address and
 * compare the display name that comes back. Dynamic users have no address of their own, so they
 * can be found only after a refresh has run a resolver over their computer names. A refresh on the
 * database is a bracket of BeginRefresh, RunRefresh and EndRefresh; the document runs it in the
 * background, so tests join it and turn the reactor before they judge the outcome.
 */
#include "AccessFixture.h"

#include "access/AdminCommand.h"
#include "access/COstrelDoc.h"
#include "access/DatabaseFile.h"
#include "platform/Fs.h"
#include "platform/Notifier.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace vs {
namespace {

using test::AddGroup;
using test::AddUser;
using test::Child;
using test::Edit;

// Reduces a lookup to one comparable string: the display name on a hit and "-" when the lookup
// returns 0, so hits and misses fit in the same table.
std::string Who(AccessDatabase& db, const char* text)
{
    ClientRights r;
    return db.FindClientByAddressText(text, r) ? r.DisplayName() : "-";
}

class AccessLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The notifier is installed by raw pointer, so TearDown must take it out before the
        // fixture and its notes member are destroyed.
        SetNotifier(&notes);
        db.CreateDefaultTree();
        root = db.Root();
        // A 10.0.0.1-100 with B 10.0.0.50-60 inside; C starts where A does, one level deeper.
        ASSERT_EQ(AddGroup(db, root, "A", "10.0.0.1", "10.0.0.100"), 0);
        a = Child(root, "A");
        ASSERT_EQ(AddGroup(db, a, "B", "10.0.0.50", "10.0.0.60"), 0);
        ASSERT_EQ(AddGroup(db, a, "C", "10.0.0.1", "10.0.0.3"), 0);
        ASSERT_EQ(AddUser(db, Child(a, "B"), "bob", "10.0.0.55", "BOBPC"), 0);
        ASSERT_EQ(AddUser(db, a, "carol", "10.0.0.70"), 0);
        ASSERT_EQ(AddGroup(db, root, "D", "10.0.1.1", "10.0.1.10"), 0);
    }
    void TearDown() override { SetNotifier(nullptr); }
    RecordingNotifier notes;
    AccessDatabase db;
    CTreeNode* root = nullptr;
    CTreeNode* a = nullptr;
};

TEST_F(AccessLookup, AddressesFindTheirItems)
{
    struct Case {
        const char* address;
        const char* who;
    };
    const Case cases[] = {
        {"10.0.0.55", "BOBPC"}, // the user wins over the range that contains it
        {"10.0.0.56", "B"},
        {"10.0.0.70", "carol"},
        {"10.0.0.71", "A"},
        {"10.0.0.5", "A"},
        {"10.0.0.1", "C"}, // equal starts: the deeper group
        {"10.0.0.4", "A"},
        {"10.0.0.100", "A"},
        {"10.0.0.101", "-"}, // between A and D, the corporate item has no range
        {"10.0.1.5", "D"},
        {"9.255.255.255", "-"},
        {"10.0.0.1.5", "-"},
        {"300.1.1.1", "-"},
        {"10.0.0", "-"},
        {"", "-"},
        {" 10.0.0.5", "-"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Who(db, c.address), c.who) << c.address;
}

TEST_F(AccessLookup, CorporateRangeCatchesTheGapsAndDisabledUsersFallBack)
{
    ASSERT_EQ(Edit(db, root, [](CItem& i) { test::SetGroupRange(i, "10.0.0.0", "10.0.255.255"); }), 0);
    EXPECT_EQ(Who(db, "10.0.0.101"), "Corporate");
    ASSERT_EQ(Edit(db, Child(Child(a, "B"), "bob"), [](CItem& i) { i.enabled = 0; }), 0);
    EXPECT_EQ(Who(db, "10.0.0.55"), "B");
    ASSERT_EQ(Edit(db, Child(a, "B"), [](CItem& i) { i.enabled = 0; }), 0);
    EXPECT_EQ(Who(db, "10.0.0.55"), "A");
    ASSERT_EQ(Edit(db, a, [](CItem& i) { i.enabled = 0; }), 0);
    EXPECT_EQ(Who(db, "10.0.0.55"), "Corporate");
}

TEST_F(AccessLookup, RightsRecordIsFilled)
{
    CTreeNode* bob = Child(Child(a, "B"), "bob");
    ASSERT_EQ(Edit(db, bob, [](CItem& i) {
        i.protocolSet.Set(kPortHttp | kPortFtp | kPortSmtp | kPortRealAudio, 1);
        // All ports are selected but the set itself is switched off, so the audit mask must come
        // out as 0 and not as the full mask.
        i.auditSet.Set(kAllPorts, 0);
    }), 0);
    auto* u = static_cast<CUserItem*>(bob->item);
    MailboxSettingsRecord rec;
    rec.SetServiceFlag(1);
    rec.SetName("bob");
    ExternalMailbox e;
    e.SetServer("pop.example.com");
    e.SetLogin("bob");
    rec.SetExternal(0, e);
    u->MailboxSettings().Set(rec);

    ClientRights r;
    // A recognisable fill shows which bytes the lookup writes; a zeroed record would hide both
    // stray writes and fields that were left unset.
    std::memset(r.bytes, 0xAB, sizeof r.bytes);
    ASSERT_EQ(db.FindClientByAddressText("10.0.0.55", r), 1);
    EXPECT_EQ(r.DisplayName(), "BOBPC");
    EXPECT_EQ(r.AddressText(), "10.0.0.55");
    EXPECT_EQ(r.LoginId(), "bob");
    // Four ports were set and four bits are expected, 0x819 in total. The record carries protocol
    // mask bits, which PortsToProtocolMask derives from the port flags, so the two kinds of
    // constant must not be mixed.
    EXPECT_EQ(r.AllowedMask(), 0x1 | 0x8 | 0x10 | 0x800);
    EXPECT_EQ(r.AuditMask(), 0); // disabled set
    EXPECT_EQ(r.ShowFlags(), 1);
    EXPECT_EQ(r.LocalMail(), 1u);
    EXPECT_EQ(r.Mailbox().External(0).Slot(), db.Registry().MailboxId(0)); // the id, not the slot
    EXPECT_EQ(r.Mailbox().External(0).Slot(), 1u);
    EXPECT_EQ(r.bytes[100], 0xAB); // bytes outside the fields are left alone

    // The same record is reused on purpose. B is a group without login or mailboxes, so bob's
    // login and service flag must be overwritten with empty values and not shine through from the
    // previous lookup.
    ASSERT_EQ(db.FindClientByAddressText("10.0.0.57", r), 1);
    EXPECT_EQ(r.DisplayName(), "B");
    EXPECT_EQ(r.AddressText(), "10.0.0.57");
    EXPECT_EQ(r.LoginId(), "");
    EXPECT_EQ(r.AllowedMask(), kProtoAll);
    EXPECT_EQ(r.Mailbox().ServiceFlag(), 0u);
    // 0x1dff is bits 0 to 12 without bit 9 (0x200), so even the full port set leaves a gap in the
    // mask.
    EXPECT_EQ(PortsToProtocolMask(kAllPorts), 0x1dff);
}

TEST_F(AccessLookup, DynamicUsersTakeTheirResolvedAddress)
{
    ASSERT_EQ(AddUser(db, a, "dyn", "", "dynhost", true), 0);
    ASSERT_EQ(AddUser(db, a, "lost", "", "nohost", true), 0);
    EXPECT_EQ(Who(db, "10.0.0.80"), "A"); // never resolved: matches nothing
    // Addresses are handed over as numbers with the first part in the top byte: 10 shifted by 24,
    // plus 80, is 10.0.0.80.
    uint32_t next = (10u << 24) | 80;
    // The resolver contract: return 0 after filling in the address, or non-zero to report failure,
    // in which case the address is left untouched.
    auto resolve = [&](const std::string& host, uint32_t* addr) {
        if (host != "dynhost")
            return -1;
        *addr = next;
        return 0;
    };
    ASSERT_TRUE(db.BeginRefresh());
    // BeginRefresh claims the single refresh slot. A second claim is refused until EndRefresh
    // gives it back, which is why the later run in this test can begin again.
    EXPECT_FALSE(db.BeginRefresh());
    db.RunRefresh(resolve);
    db.EndRefresh();
    EXPECT_EQ(Who(db, "10.0.0.80"), "dynhost");
    ClientRights r;
    db.FindClientByAddressText("10.0.0.80", r);
    EXPECT_EQ(r.AddressText(), "10.0.0.80");
    // A failed resolution keeps the previous address.
    auto failing = [](const std::string&, uint32_t*) { return -1; };
    ASSERT_TRUE(db.BeginRefresh());
    db.RunRefresh(failing);
    db.EndRefresh();
    EXPECT_EQ(Who(db, "10.0.0.80"), "dynhost");
}

// Lookups from two threads while the refresh resolves names and the
// administration thread edits: no deadlock, and never a half-built list.
TEST_F(AccessLookup, LookupsDuringRefreshAndEdits)
{
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(AddUser(db, Child(root, "D"), "d" + std::to_string(i), "", "host" + std::to_string(i), true), 0);
    auto resolve = [](const std::string& host, uint32_t* addr) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        *addr = (10u << 24) | (1u << 8) | uint32_t(1 + std::atoi(host.c_str() + 4) % 10);
        return 0;
    };
    std::atomic<bool> stop{false};
    // The readers only count what goes wrong; the main thread checks the totals once they have
    // been joined.
    std::atomic<int> bad{0}, lookups{0};
    auto reader = [&] {
        while (!stop.load()) {
            ClientRights r;
            if (!db.FindClientByAddressText("10.0.0.70", r) || r.DisplayName() != "carol")
                ++bad;
            if (db.FindClientByAddressText("10.0.0.57", r) != 1 || r.DisplayName() != "B")
                ++bad;
            if (!db.FindClientByAddressText("10.0.1.3", r))
                ++bad; // a dynamic user or D, never nothing
            // The result is ignored: the call is here to have the mailbox walk compete with the
            // refresh and the edits.
            ExternalMailbox e;
            db.FirstExternalMailbox(e);
            ++lookups;
        }
    };
    std::thread r1(reader), r2(reader);
    for (int round = 0; round < 5; ++round) {
        // The slot is claimed here, before the thread starts, and released inside it. The join at
        // the end of the round guarantees that the next claim succeeds.
        ASSERT_TRUE(db.BeginRefresh());
        std::thread refresh([&] {
            db.RunRefresh(resolve);
            db.EndRefresh();
        });
        for (int k = 0; k < 50; ++k) {
            ASSERT_EQ(AddUser(db, a, "tmp", "10.0.0.90"), 0);
            CTreeNode* tmp = Child(a, "tmp");
            Edit(db, tmp, [](CItem& i) { i.enabled = 0; });
            ASSERT_EQ(db.Delete(tmp), 0);
            // Edits stay within d0 to d29, while the rounds delete d39 down to d35, so an edited
            // user is still in the tree.
            CTreeNode* d = Child(Child(root, "D"), "d" + std::to_string(k % 30));
            // The refresh may be using the item at this moment, so a refusal as busy is as
            // acceptable as success; any other code is an error.
            int rc = Edit(db, d, [](CItem& i) { i.auditSet.ports ^= kPortDns; });
            EXPECT_TRUE(rc == 0 || rc == kErrItemBusy) << rc;
        }
        ASSERT_EQ(db.Delete(Child(Child(root, "D"), "d" + std::to_string(39 - round))), 0);
        refresh.join();
    }
    stop = true;
    r1.join();
    r2.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    // Users were deleted while refreshes and lookups were under way. With all threads joined, no
    // deletion may still be waiting.
    EXPECT_EQ(db.PendingDeletions(), 0u);
}

// Gives each test a document with its own temporary home, a hand-moved clock and a reactor driven
// by the test thread. Member order matters: the clock outlives the reactor that refers to it, and
// the document, built on the reactor and the registry, goes first.
class AccessDocRefresh : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetNotifier(&notes);
        // mkdtemp writes the chosen name back into its argument, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/access-doc-XXXXXX";
        home = mkdtemp(tmpl);
        registry = std::make_unique<RegistryStore>(home + "/registry.reg");
        doc = std::make_unique<COstrelDoc>(reactor, *registry, home);
        reactor.BindToCurrentThread();
        doc->Audit().SetPath(home + "/audit.log");
    }
    void TearDown() override
    {
        // The document goes before the notifier is removed and its home directory is deleted.
        doc.reset();
        SetNotifier(nullptr);
        std::system(("rm -rf " + home).c_str());
    }
    std::string AuditText()
    {
        std::string s;
        ReadWholeFile(home + "/audit.log", &s);
        return s;
    }
    // Turns the reactor on the test thread until the condition holds. The limit of 500 turns makes
    // a missing completion fail the test instead of hanging it; the condition is evaluated once
    // more for the result.
    bool PumpUntil(const std::function<bool()>& done)
    {
        for (int i = 0; i < 500 && !done(); ++i)
            reactor.RunOnce(10);
        return done();
    }
    RecordingNotifier notes;
    ManualClock clock;
    Reactor reactor{clock};
    std::string home;
    std::unique_ptr<RegistryStore> registry;
    std::unique_ptr<COstrelDoc> doc;
};

// The listeners' admission: the lookup, then for a client outside the
// intranet (IPv4 or IPv6 range) the entry for everyone else.
TEST_F(AccessDocRefresh, OutsideClientsOfBothFamiliesGetTheEntryForEveryoneElse)
{
    AccessDatabase& db = doc->Database();
    db.CreateDefaultTree();
    // The /64 prefix fixes the first four groups, so fd00:1::5 is inside while fd00:2::5 differs
    // in the second group and is not.
    ASSERT_EQ(AddGroup(db, db.Root(), "Lan6", "fd00:1::/64"), 0);
    ASSERT_EQ(AddUser(db, db.Root(), "Any", "0.0.0.0"), 0);
    Configuration& cfg = doc->Config();
    cfg.intranetFirst = 0x0A000000; // 10.0.0.0/8
    cfg.intranetLast = 0x0AFFFFFF;
    CopyField(cfg.intranet6, "fd00::/16");
    auto admit = [&](const char* text, NetAddress* matched = nullptr) {
        ClientRights r;
        return doc->AdmitClient(*NetAddress::Parse(text), r, matched) > 0 ? r.DisplayName() : "-";
    };

    NetAddress matched;
    EXPECT_EQ(admit("fd00:1::5", &matched), "Lan6");
    EXPECT_EQ(matched, *NetAddress::Parse("fd00:1::5"));
    EXPECT_EQ(admit("fd00:2::5"), "-"); // inside the intranet, in no item: refused
    EXPECT_EQ(admit("10.9.9.9"), "-");
    EXPECT_EQ(admit("2001:db8::5", &matched), "Any");
    EXPECT_EQ(matched, NetAddress::FromV4(0));
    EXPECT_EQ(admit("192.0.2.1"), "Any");

    CopyField(cfg.intranet6, ""); // no IPv6 intranet: every unknown IPv6 client is outside
    EXPECT_EQ(admit("fd00:2::5"), "Any");
}

TEST_F(AccessDocRefresh, ReportedRunWritesStartAndEndRecords)
{
    EXPECT_EQ(doc->LoadDatabase(), kFileCannotOpen); // no file yet: the default tree
    ASSERT_NE(doc->Database().Root(), nullptr);
    CTreeNode* root = doc->Database().Root();
    ASSERT_EQ(AddUser(doc->Database(), root, "dyn", "", "pc1", true), 0);
    doc->JoinRefresh();
    reactor.RunOnce(0); // the load's own silent run has ended
    std::atomic<bool> release{false};
    // The resolver is swapped only after the load's run has been joined, so no worker is using the
    // old one. It holds the run open until released, for at most 2000 waits of 1 ms.
    doc->resolve = [&](const std::string&, uint32_t* addr) {
        for (int i = 0; i < 2000 && !release.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *addr = 0x0A000009;
        return 0;
    };
    doc->StartDynamicRefresh(false);
    doc->StartDynamicRefresh(true); // runs into the silent one: start record now, end record later
    EXPECT_NE(AuditText().find("SECURITY: Start refreshing dynamic addresses"), std::string::npos);
    EXPECT_EQ(AuditText().find("SECURITY: End refreshing"), std::string::npos);
    release = true;
    ASSERT_TRUE(PumpUntil([&] { return AuditText().find("SECURITY: End refreshing dynamic addresses") != std::string::npos; }));
    ClientRights r;
    EXPECT_EQ(doc->FindClientByAddressText("10.0.0.9", r), 1);
    EXPECT_EQ(r.DisplayName(), "pc1");
    // A silent run writes nothing.
    doc->JoinRefresh();
    size_t before = AuditText().size();
    doc->StartDynamicRefresh(false);
    doc->JoinRefresh();
    // One more turn lets anything the finished run left for the reactor be handled, so a late
    // record would still show up in the size.
    reactor.RunOnce(0);
    EXPECT_EQ(AuditText().size(), before);
}

// Regression: two quick edits from the command line reloaded the file while a
// refresh ran; the dynamic user lost its address and the second refresh was
// refused, so the user stayed unmatched until the next 15-minute run.
TEST_F(AccessDocRefresh, EditsRacingARefreshKeepTheDynamicUserMatched)
{
    doc->LoadDatabase();
    doc->JoinRefresh();
    ASSERT_EQ(AddUser(doc->Database(), doc->Database().Root(), "dyn", "", "pc1", true), 0);
    std::atomic<bool> slow{false}, release{false};
    std::atomic<int> pc1Lookups{0};
    doc->resolve = [&](const std::string& host, uint32_t* addr) {
        if (host == "pc1")
            ++pc1Lookups;
        // The scripted slow name server: holds the lookup until released.
        for (int i = 0; i < 5000 && slow.load() && !release.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *addr = host == "pc1" ? 0x0A000009 : 0x0A00000A;
        return 0;
    };
    doc->StartDynamicRefresh(false);
    doc->JoinRefresh();
    // The admin command works on the file in the home directory, so the dynamic user must be on
    // disk before the first edit or the reload would drop it.
    ASSERT_EQ(SaveDatabaseFile(doc->Database(), doc->DatabaseFilePath()), kFileOk);
    ClientRights r;
    ASSERT_EQ(doc->FindClientByAddressText("10.0.0.9", r), 1);

    slow = true;
    auto adminEdit = [&](const std::string& name, const std::string& computer) {
        std::istringstream in;
        std::ostringstream out, err;
        ASSERT_EQ(RunAdminCommand(home, {"add-user", "--parent", "Corporate", "--name", name, "--dynamic", "--computer", computer},
                                  in, out, err),
                  0)
            << err.str();
        doc->LoadDatabase(); // what the program does when the file changes
    };
    adminEdit("second", "pc2");
    EXPECT_EQ(doc->FindClientByAddressText("10.0.0.9", r), 1) << "the address survives the reload";
    adminEdit("third", "pc3");
    EXPECT_EQ(doc->FindClientByAddressText("10.0.0.9", r), 1);
    EXPECT_EQ(r.DisplayName(), "pc1");
    // A lookup already being held is included in this number, so only a further pc1 lookup after
    // the release can raise it.
    const int before = pc1Lookups.load();
    release = true;
    ASSERT_TRUE(PumpUntil([&] { return !doc->Database().RefreshRunning(); }));
    doc->JoinRefresh();
    EXPECT_GT(pc1Lookups.load(), before) << "the refresh asked for during the run went round again";
    EXPECT_EQ(doc->FindClientByAddressText("10.0.0.9", r), 1);
    EXPECT_EQ(doc->FindClientByAddressText("10.0.0.10", r), 1) << "pc3, added during the run, is looked up";
}

TEST_F(AccessDocRefresh, TimerStartsARefreshEveryFifteenMinutes)
{
    doc->Database().CreateDefaultTree();
    ASSERT_EQ(AddUser(doc->Database(), doc->Database().Root(), "dyn", "", "pc1", true), 0);
    // There is one dynamic user, so the number of resolver calls equals the number of refresh
    // runs.
    std::atomic<int> calls{0};
    doc->resolve = [&](const std::string&, uint32_t* addr) {
        ++calls;
        *addr = 0x0A000009;
        return 0;
    };
    doc->StartRefreshTimer();
    clock.Advance(std::chrono::minutes(14));
    // Moving the clock does not run anything by itself: the reactor turn fires a due timer, and
    // the join then waits for the worker so that the counter is final.
    reactor.RunOnce(0);
    doc->JoinRefresh();
    EXPECT_EQ(calls.load(), 0);
    clock.Advance(std::chrono::minutes(1));
    reactor.RunOnce(0);
    doc->JoinRefresh();
    EXPECT_EQ(calls.load(), 1);
    doc->StopRefreshTimer();
    // A full period passes after the stop, so a timer that was still armed would raise the count
    // to 2.
    clock.Advance(std::chrono::minutes(15));
    reactor.RunOnce(0);
    doc->JoinRefresh();
    EXPECT_EQ(calls.load(), 1);
}

} // namespace
} // namespace vs

namespace vs {
namespace {

TEST_F(AccessDocRefresh, SaveAndCloseWithPrompt)
{
    doc->LoadDatabase();
    doc->JoinRefresh();
    AccessDatabase& db = doc->Database();
    EXPECT_FALSE(doc->Modified());
    ASSERT_EQ(AddUser(db, db.Root(), "u", "10.0.0.1"), 0);
    EXPECT_TRUE(doc->Modified());

    // The scripted answer stands for the user's click. Cancel must leave three things as they
    // were: the program open, the changes marked as unsaved and no file written.
    notes.answer = [](const std::string&) { return MsgAnswer::Cancel; };
    EXPECT_FALSE(doc->CanCloseFrame()); // Cancel keeps the program and the changes
    EXPECT_TRUE(doc->Modified());
    EXPECT_FALSE(FileExists(doc->DatabaseFilePath()));
    EXPECT_EQ(notes.Messages().back().text, "Settings were modified, save current value ?");
    notes.answer = [](const std::string&) { return MsgAnswer::Yes; };
    EXPECT_TRUE(doc->CanCloseFrame());
    EXPECT_TRUE(FileExists(doc->DatabaseFilePath()));
    EXPECT_FALSE(doc->Modified());
    EXPECT_EQ(doc->Title(), "Velmar-Share");

    // Deleting asks with the item's name; No keeps it.
    notes.Clear();
    notes.answer = [](const std::string&) { return MsgAnswer::No; };
    EXPECT_FALSE(doc->DeleteWithConfirm(Child(db.Root(), "u")));
    ASSERT_EQ(notes.Messages().size(), 1u);
    EXPECT_EQ(notes.Messages()[0].text, "Delete \"u\" ?");
    notes.answer = [](const std::string&) { return MsgAnswer::Yes; };
    EXPECT_TRUE(doc->DeleteWithConfirm(Child(db.Root(), "u")));
    EXPECT_TRUE(db.Root()->children.empty());
    notes.answer = [](const std::string&) { return MsgAnswer::No; };
    EXPECT_TRUE(doc->CanCloseFrame()); // No closes without saving
    // Reading the file into a second database shows what was really saved: the user deleted in
    // memory is still there, because answering No discarded that change.
    AccessDatabase onDisk;
    ASSERT_EQ(LoadDatabaseFile(onDisk, doc->DatabaseFilePath(), home), 0);
    EXPECT_NE(Child(onDisk.Root(), "u"), nullptr);
}

} // namespace
} // namespace vs
