/*
 * Builds small access trees of groups and users through the database calls and checks result
 * codes, labels, images, counters and address lookups. Tree tests share a fixture that hands them
 * a fresh default tree with one root item and records notifications. A test usually inserts its
 * nodes first, finds them again by name, then edits or deletes them, so later expectations depend
 * on the addresses and names that earlier steps took. Refused steps matter too: the same name or
 * address is often used again afterwards to show that the refusal left nothing behind.
 */
#include "AccessFixture.h"

#include "platform/Notifier.h"

#include <gtest/gtest.h>

namespace vs {
namespace {

using test::AddGroup;
using test::AddUser;
using test::Child;
using test::Edit;

class AccessTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Registered before the tree is built, so a message raised while building it is recorded
        // as well. TearDown unregisters the recorder before the fixture's members are destroyed,
        // which keeps the global pointer from dangling.
        SetNotifier(&notes);
        db.CreateDefaultTree();
        root = db.Root();
    }
    void TearDown() override { SetNotifier(nullptr); }
    RecordingNotifier notes;
    AccessDatabase db;
    // Points into the tree held by db and is not owned here.
    CTreeNode* root = nullptr;
};

TEST_F(AccessTree, DefaultTreeHasOneCorporateItem)
{
    ASSERT_NE(root, nullptr);
    // The leading space is part of the label. Lookups by name and the paths given to askUnlinked
    // do without it.
    EXPECT_EQ(root->label, " Corporate");
    EXPECT_EQ(root->item->GetType(), kItemCorporate);
    EXPECT_EQ(root->item->protocolSet.ports, kAllPorts);
    EXPECT_EQ(root->item->auditSet.ports, kAllPorts);
    EXPECT_TRUE(root->item->protocolSet.enabled && root->item->auditSet.enabled);
    EXPECT_EQ(root->image, 0);
    EXPECT_EQ(db.ItemCount(), 1);
}

TEST_F(AccessTree, ChildrenSortedWithGroupsFirst)
{
    ASSERT_EQ(AddUser(db, root, "bob", "10.0.0.2"), 0);
    ASSERT_EQ(AddGroup(db, root, "Sales"), 0);
    ASSERT_EQ(AddUser(db, root, "alice", "10.0.0.1"), 0);
    ASSERT_EQ(AddGroup(db, root, "admin"), 0);
    std::vector<std::string> labels;
    for (auto& c : root->children)
        labels.push_back(c->label);
    // Group labels start with a space, which sorts below letters. Among the groups, admin comes
    // before Sales, so letter case is ignored: in plain byte order 'S' (0x53) would precede 'a'
    // (0x61).
    EXPECT_EQ(labels, (std::vector<std::string>{" admin", " Sales", "alice", "bob"}));
    EXPECT_EQ(Child(root, "alice")->image, kItemUser);
    EXPECT_EQ(Child(root, "Sales")->image, kItemGroup);
}

// Each rule of the insert and modify validation with its result code.
TEST_F(AccessTree, InsertRulesGiveTheirCodes)
{
    ASSERT_EQ(AddGroup(db, root, "A", "10.0.0.1", "10.0.0.100"), 0);
    CTreeNode* a = Child(root, "A");
    ASSERT_EQ(AddUser(db, a, "u1", "10.0.0.10"), 0);
    ASSERT_EQ(AddUser(db, root, "outside", "10.0.1.5"), 0);

    EXPECT_EQ(AddUser(db, a, "u2", "10.0.0.10"), kErrAddressAssigned);
    EXPECT_EQ(AddUser(db, a, "u3", "10.0.0.256"), kErrWrongAddress);
    EXPECT_EQ(AddUser(db, a, "u4", "10.0.0.1.5"), kErrWrongAddress);
    EXPECT_EQ(AddUser(db, a, "u5", "10.0.1.7"), kErrAddressInUse);  // outside A's range
    EXPECT_EQ(AddUser(db, root, "u6", "10.0.0.20"), kErrAddressInUse); // inside A but not below it
    EXPECT_EQ(AddGroup(db, root, "B", "10.0.1.1", "10.0.1.10"), kErrAddressInUse); // swallows "outside"
    EXPECT_EQ(AddGroup(db, a, "C", "10.0.0.90", "10.0.0.120"), kErrAddressInUse);   // sticks out of A
    EXPECT_EQ(AddUser(db, a, "u1", "10.0.0.11"), kErrNameUsed);
    EXPECT_EQ(AddUser(db, a, "U1", "10.0.0.11"), 0); // letter case makes another name
    EXPECT_EQ(AddUser(db, root, "u1", "10.0.2.1"), 0); // same name, other parent
    // Checks the target node alone, without an item to insert.
    EXPECT_EQ(db.CheckInsertTarget(Child(a, "u1")), kErrInsertInUser);
    EXPECT_EQ(AccessMessage(kErrAddressInUse, true),
              "Can't set the IP-address (or the range); it is already in use by another item or grouo !");
    // The second argument selects the wording for a user or for another item. For this code the
    // two differ only in the case of "ip".
    EXPECT_EQ(AccessMessage(kErrWrongAddress, true), "Wrong ip-address !");
    EXPECT_EQ(AccessMessage(kErrWrongAddress, false), "Wrong IP-address !");
    // The broadcast address is never indexed, so it never collides.
    EXPECT_EQ(AddUser(db, root, "n1", "255.255.255.255"), 0);
    EXPECT_NE(AddUser(db, root, "n2", "255.255.255.255"), kErrAddressAssigned);
    EXPECT_FALSE(db.AddressIndexed("255.255.255.255"));
}

// Regression: inside a containing range, a new or widened range could swallow
// a sibling user or group, and the lookup then sent the sibling's clients to
// the wrong item.
TEST_F(AccessTree, RangeMayNotSwallowASibling)
{
    ASSERT_EQ(AddGroup(db, root, "A", "10.0.0.1", "10.0.0.100"), 0);
    CTreeNode* a = Child(root, "A");
    ASSERT_EQ(AddUser(db, a, "u", "10.0.0.10"), 0);
    ASSERT_EQ(AddGroup(db, a, "H", "10.0.0.30", "10.0.0.40"), 0);
    EXPECT_EQ(AddGroup(db, a, "G", "10.0.0.5", "10.0.0.20"), kErrAddressInUse);  // swallows u
    EXPECT_EQ(AddGroup(db, a, "G", "10.0.0.25", "10.0.0.45"), kErrAddressInUse); // swallows H
    EXPECT_EQ(AddGroup(db, a, "G", "10.0.0.35", "10.0.0.45"), kErrAddressInUse); // overlaps H
    // The three refused attempts left neither the name G nor a range behind, so G can be inserted
    // now.
    ASSERT_EQ(AddGroup(db, a, "G", "10.0.0.50", "10.0.0.60"), 0);
    CTreeNode* g = Child(a, "G");
    // G is 50 to 60 here. Moving its start down to 25 would take in H (30 to 40); the next edit
    // stops at 45, clear of H and still inside A.
    EXPECT_EQ(test::Edit(db, g, [](CItem& i) { test::SetGroupRange(i, "10.0.0.25", "10.0.0.60"); }), kErrAddressInUse);
    EXPECT_EQ(test::Edit(db, g, [](CItem& i) { test::SetGroupRange(i, "10.0.0.45", "10.0.0.70"); }), 0);
    // Inside a range of its own parent a nested range is still fine.
    EXPECT_EQ(AddGroup(db, g, "K", "10.0.0.50", "10.0.0.55"), 0);
    // .50 is the first address of K's range, so the bounds are inclusive.
    EXPECT_EQ(AddUser(db, Child(g, "K"), "k", "10.0.0.50"), 0);
    ClientRights r;
    // No user has .35, but it lies in both A (1 to 100) and H (30 to 40). The innermost range
    // answers.
    ASSERT_EQ(db.FindClientByAddressText("10.0.0.35", r), 1);
    EXPECT_EQ(r.DisplayName(), "H");
}

TEST_F(AccessTree, ModifyRulesGiveTheirCodes)
{
    ASSERT_EQ(AddGroup(db, root, "A", "10.0.0.1", "10.0.0.100"), 0);
    CTreeNode* a = Child(root, "A");
    ASSERT_EQ(AddGroup(db, a, "B", "10.0.0.50", "10.0.0.60"), 0);
    ASSERT_EQ(AddUser(db, a, "u1", "10.0.0.10"), 0);
    ASSERT_EQ(AddUser(db, a, "u2", "10.0.0.11"), 0);
    CTreeNode* u1 = Child(a, "u1");

    // Duplicate address only when the text changed.
    EXPECT_EQ(Edit(db, u1, [](CItem& i) { test::SetUserAddress(i, "10.0.0.11"); }), kErrAddressAssigned);
    EXPECT_EQ(Edit(db, u1, [](CItem& i) { test::SetUserAddress(i, "10.0.0.010"); }), 0); // normalises to its own text
    // The last part "010" is read as decimal 10. Read as octal it would have become 10.0.0.8.
    EXPECT_EQ(u1->item->AddressText(), "10.0.0.10");
    // Narrowing A so that B or u1 falls out.
    EXPECT_EQ(Edit(db, a, [](CItem& i) { test::SetGroupRange(i, "10.0.0.1", "10.0.0.55"); }), kErrRangeTooSmall);
    // Starting at .11 keeps u2 (.11) and B (50 to 60) but loses u1 at .10.
    EXPECT_EQ(Edit(db, a, [](CItem& i) { test::SetGroupRange(i, "10.0.0.11", "10.0.0.100"); }), kErrRangeTooSmall);
    EXPECT_EQ(Edit(db, a, [](CItem& i) { test::SetGroupRange(i, "10.0.0.5", "10.0.0.200"); }), 0);
    EXPECT_EQ(Edit(db, a, [](CItem& i) { test::SetGroupRange(i, "10.0.0.20", "10.0.0.5"); }), kErrRangeOrder);
    EXPECT_EQ(Edit(db, u1, [](CItem& i) { i.SetName("u2"); }), kErrNameUsed);
    // An item's own name does not count as a duplicate of itself.
    EXPECT_EQ(Edit(db, u1, [](CItem& i) { i.SetName("u1"); }), 0);
    // A busy item (resolving in the refresh) cannot be modified.
    u1->item->busy = true;
    EXPECT_EQ(Edit(db, u1, [](CItem& i) { i.SetName("x"); }), kErrItemBusy);
    // Cleared again because u1 is the target of the kind check below, which expects its own code
    // and not the busy one.
    u1->item->busy = false;
    // Kinds: the corporate item may take a group copy, a user may not.
    auto g = db.NewGroup();
    g->CopyFrom(*root->item);
    // Modify takes only the new contents and applies them to the current node, so the node has to
    // be selected first.
    db.SetCurrentNode(root);
    EXPECT_EQ(db.Modify(*g), 0);
    db.SetCurrentNode(u1);
    EXPECT_EQ(db.Modify(*g), kErrKindMismatch);
}

TEST(AccessMessages, EachCodeHasTheDialogsText)
{
    struct Case {
        int code;
        bool user;
        const char* text;
    };
    // Texts are compared character by character, so a change of wording must be made here too. The
    // last two codes have an empty text.
    const Case cases[] = {
        {kErrAddressAssigned, true, "The ip-addres is already assigned to another user !"},
        {kErrWrongAddress, true, "Wrong ip-address !"},
        {kErrWrongAddress, false, "Wrong IP-address !"},
        {kErrAddressInUse, false, "Can't set the IP-address (or the range); it is already in use by another item or grouo !"},
        {kErrRangeTooSmall, true, "Cannot change the range; modify before the range of the items belonging to the group !"},
        {kErrRangeOrder, false, "The initial address can't be greater then the final !"},
        {kErrItemBusy, true,
         "This user is locked by the dinamic IP-address calculation !\n To modify this user wait until this operation will be terminated."},
        {kErrNameUsed, false, "Name already used !"},
        {kErrInsertInUser, false, "Cannot insert in a user !"},
        {kErrTooManyItems, true, "Too many User"},
        {kErrKindMismatch, true, ""},
        {kErrTreeRefused, true, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AccessMessage(c.code, c.user), c.text) << c.code;
}

TEST_F(AccessTree, TheThreeHundredFirstItemIsRefused)
{
    for (int i = 1; i < AccessDatabase::kMaxItems; ++i)
        ASSERT_EQ(AddUser(db, root, "u" + std::to_string(i), "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200)), 0)
            << i;
    EXPECT_EQ(db.ItemCount(), 300);
    // Drops whatever was recorded so far, so the single message counted below belongs to the
    // refusal.
    notes.Clear();
    EXPECT_EQ(AddUser(db, root, "last", "10.2.0.1"), kErrTooManyItems);
    ASSERT_EQ(notes.Messages().size(), 1u);
    EXPECT_EQ(notes.Messages()[0].text, "Too many User");
    EXPECT_EQ(notes.Messages()[0].kind, MsgKind::Error);
    // A freed slot is taken again.
    ASSERT_EQ(db.Delete(Child(root, "u7")), 0);
    EXPECT_EQ(AddUser(db, root, "last", "10.2.0.1"), 0);
}

TEST_F(AccessTree, DisablingKeepsAncestorCountsExact)
{
    ASSERT_EQ(AddGroup(db, root, "G"), 0);
    CTreeNode* g = Child(root, "G");
    ASSERT_EQ(AddGroup(db, g, "H"), 0);
    CTreeNode* h = Child(g, "H");
    ASSERT_EQ(AddUser(db, h, "u", "10.0.0.1"), 0);
    CTreeNode* u = Child(h, "u");

    ASSERT_EQ(Edit(db, g, [](CItem& i) { i.enabled = 0; }), 0);
    // Counts disabled nodes above the item, not the item's own flag: H and u are still enabled
    // themselves, with only G disabled above them.
    EXPECT_EQ(h->item->disabledAncestors, 1);
    EXPECT_EQ(u->item->disabledAncestors, 1);
    EXPECT_EQ(h->image, kItemGroup + 6);
    EXPECT_EQ(u->image, kItemUser + 6);
    // Inserted under an enabled group with a disabled grand-parent: inactive.
    ASSERT_EQ(AddUser(db, h, "v", "10.0.0.2"), 0);
    CTreeNode* v = Child(h, "v");
    EXPECT_EQ(v->item->disabledAncestors, 1);
    EXPECT_FALSE(v->item->IsActive());
    // Disabling H while G is disabled too, then enabling both, in any order.
    ASSERT_EQ(Edit(db, h, [](CItem& i) { i.enabled = 0; }), 0);
    // G and H are both disabled above v. Enabling G takes off one and leaves H's, so v reaches 0
    // only when both are enabled again.
    EXPECT_EQ(v->item->disabledAncestors, 2);
    ASSERT_EQ(Edit(db, g, [](CItem& i) { i.enabled = 1; }), 0);
    EXPECT_EQ(v->item->disabledAncestors, 1);
    ASSERT_EQ(Edit(db, h, [](CItem& i) { i.enabled = 1; }), 0);
    for (CTreeNode* n : {h, u, v}) {
        EXPECT_EQ(n->item->disabledAncestors, 0);
        EXPECT_TRUE(n->item->IsActive());
        // With no disabled ancestor the image falls back to the plain type, without the offset of
        // 6.
        EXPECT_EQ(n->image, n->item->GetType());
    }
}

TEST_F(AccessTree, PropagationAsksAboutUnlinkedNodes)
{
    ASSERT_EQ(AddGroup(db, root, "G"), 0);
    CTreeNode* g = Child(root, "G");
    for (const char* n : {"a", "b", "c", "d"})
        ASSERT_EQ(AddUser(db, g, n, std::string("10.0.0.") + std::to_string(n[0] - 'a' + 1)), 0);
    // b and c get their own protocols: unlinked, red-marked image.
    for (const char* n : {"b", "c"})
        ASSERT_EQ(Edit(db, Child(g, n), [](CItem& i) { i.protocolSet.ports = kPortHttp; }), 0);
    EXPECT_FALSE(Child(g, "b")->item->IsLinked());
    // An unlinked item shifts its image by 3, a disabled ancestor by 6.
    EXPECT_EQ(Child(g, "b")->image, kItemUser + 3);

    struct Case {
        UnlinkedAnswer first;
        // The ports expected afterwards; 0 means that the item takes the group's new ports.
        uint32_t wantB, wantC;
        int questions;
    };
    const Case cases[] = {
        {UnlinkedAnswer::No, kPortHttp, kPortHttp, 2},
        {UnlinkedAnswer::NoToAll, kPortHttp, kPortHttp, 1},
        {UnlinkedAnswer::YesToAll, 0, 0, 1},
    };
    uint32_t groupPorts = kAllPorts;
    for (const Case& c : cases) {
        // Restores what the previous case may have overwritten. Writing the field directly
        // bypasses Edit, so nothing is propagated or asked here.
        for (const char* n : {"b", "c"})
            Child(g, n)->item->protocolSet.ports = kPortHttp;
        std::vector<std::string> asked;
        db.askUnlinked = [&](const std::string& path) {
            asked.push_back(path);
            // Only the first question gets the case's answer. If a "to all" answer were forgotten,
            // a second question would follow, and its No would leave c at HTTP in the YesToAll
            // case.
            return asked.size() == 1 ? c.first : UnlinkedAnswer::No;
        };
        // Gives FTP, DNS, FTP over the three cases, so each edit really changes the group's ports
        // and has something to propagate.
        groupPorts = groupPorts == kPortFtp ? kPortDns : kPortFtp;
        uint32_t ports = groupPorts;
        ASSERT_EQ(Edit(db, g, [&](CItem& i) { i.protocolSet.ports = ports; }), 0);
        EXPECT_EQ(int(asked.size()), c.questions);
        EXPECT_EQ(asked[0], "Corporate\\G\\b");
        EXPECT_EQ(Child(g, "a")->item->protocolSet.ports, ports);
        EXPECT_EQ(Child(g, "d")->item->protocolSet.ports, ports);
        EXPECT_EQ(Child(g, "b")->item->protocolSet.ports, c.wantB ? c.wantB : ports);
        EXPECT_EQ(Child(g, "c")->item->protocolSet.ports, c.wantC ? c.wantC : ports);
        EXPECT_FALSE(Child(g, "b")->item->IsLinked()); // answering does not relink
    }
    // The Propagate command copies everything and relinks.
    db.askUnlinked = nullptr;
    // Makes b differ from the group again, so the copy made by Propagate is visible.
    Child(g, "b")->item->protocolSet.ports = kPortHttp;
    db.Propagate(g);
    for (auto& c : g->children) {
        EXPECT_EQ(c->item->protocolSet.ports, g->item->protocolSet.ports);
        EXPECT_TRUE(c->item->IsLinked());
        EXPECT_EQ(c->image, kItemUser);
    }
}

TEST_F(AccessTree, DeleteRemovesSubtreeAndParksBusyItems)
{
    ASSERT_EQ(AddGroup(db, root, "G"), 0);
    CTreeNode* g = Child(root, "G");
    ASSERT_EQ(AddUser(db, g, "fixed", "10.0.0.1"), 0);
    ASSERT_EQ(AddUser(db, g, "dyn", "", "host1", true), 0);
    Child(g, "dyn")->item->busy = true;
    EXPECT_EQ(db.Delete(root), kErrRootNotDeletable);
    ASSERT_EQ(db.Delete(g), 0);
    // Only the root is left in the count: a parked item no longer takes a slot, though it is still
    // pending.
    EXPECT_EQ(db.ItemCount(), 1);
    EXPECT_TRUE(root->children.empty());
    EXPECT_FALSE(db.AddressIndexed("10.0.0.1"));
    // Only "dyn" was busy, so it alone waits. The group and "fixed" are gone at once, and the
    // address of "fixed" can be given out again.
    EXPECT_EQ(db.PendingDeletions(), 1u);
    EXPECT_EQ(AddUser(db, root, "again", "10.0.0.1"), 0);
}

TEST_F(AccessTree, ComputerAndMailboxNamesInUse)
{
    ASSERT_EQ(AddUser(db, root, "u", "", "Host-One", true), 0);
    // Computer names match regardless of letter case, unlike the mailbox names below, where
    // "Alice" does not match "alice".
    EXPECT_TRUE(db.ComputerNameInUse("host-one"));
    // An empty name is never in use, even though items without a computer name exist.
    EXPECT_FALSE(db.ComputerNameInUse(""));
    EXPECT_FALSE(db.ComputerNameInUse("host-two"));
    // The cast is valid because "u" was added as a user; the mailbox settings are reached through
    // the user type.
    auto* u = static_cast<CUserItem*>(Child(root, "u")->item);
    MailboxSettingsRecord rec;
    rec.SetName("alice");
    u->MailboxSettings().Set(rec);
    EXPECT_TRUE(db.InternalMailboxInUse("alice"));
    EXPECT_FALSE(db.InternalMailboxInUse("Alice"));
}

} // namespace
} // namespace vs
