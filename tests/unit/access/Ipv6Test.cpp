// IPv6 groups and users beside the IPv4 ones: lookups by family and the
// address rules (admission with the intranet's IPv6 range: LookupTest).
#include "AccessFixture.h"

#include "platform/Notifier.h"

#include <gtest/gtest.h>

namespace vs {
namespace {

using test::AddGroup;
using test::AddUser;
using test::Child;
using test::Edit;

NetAddress Addr(const char* text)
{
    auto a = NetAddress::Parse(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(NetAddress());
}

std::string Who(AccessDatabase& db, const char* text)
{
    ClientRights r;
    return db.FindClient(Addr(text), r) ? r.DisplayName() : "-";
}

class AccessIpv6 : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetNotifier(&notes);
        db.CreateDefaultTree();
        root = db.Root();
        // The corporate item's ::/0 covers every IPv6 address and no IPv4
        // one. Office 10.1.0.0/16 holds Office6 2001:db8:1::/48, which holds
        // Lab6 2001:db8:1:5::/64 and the user ada.
        ASSERT_EQ(Edit(db, root, [](CItem& i) { test::SetGroupRange(i, "::/0", ""); }), 0);
        ASSERT_EQ(AddGroup(db, root, "Office", "10.1.0.0/16"), 0);
        office = Child(root, "Office");
        ASSERT_EQ(AddGroup(db, office, "Office6", "2001:db8:1::/48"), 0);
        office6 = Child(office, "Office6");
        ASSERT_EQ(AddGroup(db, office6, "Lab6", "2001:db8:1:5::", "2001:db8:1:5:ffff:ffff:ffff:ffff"), 0);
        ASSERT_EQ(AddUser(db, office6, "ada", "2001:db8:1::a", "ADAPC"), 0);
        ASSERT_EQ(AddUser(db, office, "bob", "10.1.0.7"), 0);
    }
    void TearDown() override { SetNotifier(nullptr); }
    RecordingNotifier notes;
    AccessDatabase db;
    CTreeNode* root = nullptr;
    CTreeNode* office = nullptr;
    CTreeNode* office6 = nullptr;
};

TEST_F(AccessIpv6, EachFamilyFindsItsOwnItems)
{
    struct Case {
        const char* address;
        const char* who;
    };
    const Case cases[] = {
        {"2001:db8:1::a", "ADAPC"},   // the user wins over the ranges holding it
        {"2001:db8:1:0::00a", "ADAPC"}, // any spelling of the same address
        {"2001:db8:1::b", "Office6"},
        {"2001:db8:1:5::1", "Lab6"},
        {"2001:db8:1:6::1", "Office6"},
        {"2001:db8:2::1", "Corporate"}, // outside Office6: the next IPv6 range up that holds it
        {"::1", "Corporate"},
        {"10.1.0.7", "bob"},
        {"10.1.2.3", "Office"},
        {"::ffff:10.1.2.3", "Office"}, // v4-mapped is the IPv4 client
        {"10.2.0.1", "-"},             // ::/0 never takes an IPv4 client
        {"192.168.0.1", "-"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Who(db, c.address), c.who) << c.address;

    ClientRights r;
    ASSERT_TRUE(db.FindClientByAddressText("2001:db8:1:5::77", r));
    EXPECT_EQ(r.DisplayName(), "Lab6");
    EXPECT_EQ(r.AddressText(), "2001:db8:1:5::77"); // a group gives the client's own address
    ASSERT_TRUE(db.FindClientByAddressText("2001:db8:1:5:1234:5678:9abc:def0", r));
    EXPECT_EQ(r.AddressText(), "2001:db8:1:5:1234:5678:9abc:def0"); // whole, not cut at 29 characters
    ASSERT_TRUE(db.FindClientByAddressText("2001:db8:1::a", r));
    EXPECT_EQ(r.AddressText(), "2001:db8:1::a");
    EXPECT_EQ(r.LoginId(), "ada");
    EXPECT_FALSE(db.FindClientByAddressText("2001:db8::g", r));

    std::string user, group;
    ASSERT_TRUE(db.FindClientNames(Addr("2001:db8:1::a"), user, group));
    EXPECT_EQ(user, "ada");
    EXPECT_EQ(group, "Corporate/Office/Office6");
}

TEST_F(AccessIpv6, DisabledItemsFallBackToTheRangeAbove)
{
    ASSERT_EQ(Edit(db, Child(office6, "ada"), [](CItem& i) { i.enabled = 0; }), 0);
    EXPECT_EQ(Who(db, "2001:db8:1::a"), "Office6");
    ASSERT_EQ(Edit(db, office6, [](CItem& i) { i.enabled = 0; }), 0);
    EXPECT_EQ(Who(db, "2001:db8:1:5::1"), "Corporate"); // Lab6 is inactive below its disabled group
    EXPECT_EQ(Who(db, "10.1.0.7"), "bob");
}

TEST_F(AccessIpv6, EditsAreCheckedLikeIpv4Ones)
{
    struct Case {
        const char* what;
        int (*apply)(AccessDatabase&, CTreeNode*, CTreeNode*);
        int code;
    };
    const Case cases[] = {
        {"a second user on ada's address, written otherwise",
         [](AccessDatabase& d, CTreeNode*, CTreeNode* o6) { return AddUser(d, o6, "eve", "2001:DB8:1:0:0:0:0:A"); },
         kErrAddressAssigned},
        {"a user outside its group's IPv6 range",
         [](AccessDatabase& d, CTreeNode*, CTreeNode* o6) { return AddUser(d, o6, "far", "2001:db8:9::1"); },
         kErrAddressInUse},
        {"a group overlapping Lab6 from outside it",
         [](AccessDatabase& d, CTreeNode* r, CTreeNode*) { return AddGroup(d, r, "Cut", "2001:db8:1:4::", "2001:db8:1:5::9"); },
         kErrAddressInUse},
        {"bits set past the prefix",
         [](AccessDatabase& d, CTreeNode* r, CTreeNode*) { return AddGroup(d, r, "Bits", "2001:db8:7::1/48"); },
         kErrWrongAddress},
        {"a prefix longer than 128",
         [](AccessDatabase& d, CTreeNode* r, CTreeNode*) { return AddGroup(d, r, "Long", "2001:db8:7::/129"); },
         kErrWrongAddress},
        {"not an address",
         [](AccessDatabase& d, CTreeNode* r, CTreeNode*) { return AddUser(d, r, "bad", "2001:db8::g"); },
         kErrWrongAddress},
        {"ends of two families",
         [](AccessDatabase& d, CTreeNode* r, CTreeNode*) { return AddGroup(d, r, "Mix", "2001:db8:7::", "10.9.0.0"); },
         kErrWrongAddress},
        {"ends out of order",
         [](AccessDatabase& d, CTreeNode* r, CTreeNode*) { return AddGroup(d, r, "Back", "2001:db8:7::9", "2001:db8:7::1"); },
         kErrRangeOrder},
        {"narrowing Office6 so that ada falls out",
         [](AccessDatabase& d, CTreeNode*, CTreeNode* o6) {
             return Edit(d, o6, [](CItem& i) { test::SetGroupRange(i, "2001:db8:1:5::/64", ""); });
         },
         kErrRangeTooSmall},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.apply(db, root, office6), c.code) << c.what;

    // A range above everything cannot come in below it.
    EXPECT_EQ(AddGroup(db, root, "Wide6", "::/1"), kErrAddressInUse);
    // Accepted: an IPv6 user under an IPv4-only group (the corporate item's
    // IPv6 range holds it), an IPv4 user written v4-mapped, and a move of ada
    // inside Office6.
    EXPECT_EQ(AddUser(db, office, "cy", "2001:db8:3::1"), 0);
    EXPECT_EQ(Who(db, "2001:db8:3::1"), "cy");
    EXPECT_EQ(AddUser(db, office, "dee", "::ffff:10.1.0.8"), 0);
    EXPECT_EQ(static_cast<CUserItem*>(Child(office, "dee")->item)->AddressText(), "10.1.0.8");
    EXPECT_EQ(Who(db, "10.1.0.8"), "dee");
    ASSERT_EQ(Edit(db, Child(office6, "ada"), [](CItem& i) { test::SetUserAddress(i, "2001:db8:1::b"); }), 0);
    EXPECT_EQ(Who(db, "2001:db8:1::b"), "ADAPC");
    EXPECT_EQ(Who(db, "2001:db8:1::a"), "Office6");
    EXPECT_EQ(AddUser(db, office6, "eve", "2001:db8:1::a"), 0); // ada's old address is free again
}

TEST_F(AccessIpv6, EditDataShowsTheRangeAsWritten)
{
    auto& g = static_cast<CGroupItem&>(*office6->item);
    GroupEditData d = g.GetEditData();
    EXPECT_TRUE(d.rangeSet);
    EXPECT_EQ(d.first, "2001:db8:1::/48");
    EXPECT_EQ(d.last, "");
    EXPECT_FALSE(g.RangeSet()); // no IPv4 range in the data block
    auto& lab = static_cast<CGroupItem&>(*Child(office6, "Lab6")->item);
    EXPECT_EQ(lab.GetEditData().first, "2001:db8:1:5::/64"); // the prefix form wherever one fits
    auto& ada = static_cast<CUserItem&>(*Child(office6, "ada")->item);
    EXPECT_EQ(ada.GetEditData().address, "2001:db8:1::a");
    EXPECT_EQ(ada.AddressText(), "");
    EXPECT_EQ(ada.RangeStart(), 0xFFFFFFFFu);
    // An IPv4 prefix in the first field fills both IPv4 texts.
    auto& o = static_cast<CGroupItem&>(*office->item);
    EXPECT_EQ(o.AddressText(), "10.1.0.0");
    EXPECT_EQ(o.FinalText(), "10.1.255.255");
}

} // namespace
} // namespace vs
