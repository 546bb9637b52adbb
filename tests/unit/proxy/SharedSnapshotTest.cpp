#include "engine/ClientRights.h"
#include "proxy/SharedSnapshot.h"

#include <gtest/gtest.h>

#include <vector>

namespace vs {
namespace {

ClientRights Rights(const std::string& name, uint16_t audit)
{
    ClientRights r;
    r.SetDisplayName(name);
    r.SetAuditMask(audit);
    return r;
}

TEST(SharedSnapshots, EqualRecordsShareOneCopyAndEveryOtherDifferenceGetsItsOwn)
{
    SharedSnapshots<ClientRights, 4> copies;
    auto a = copies.Share(Rights("anna", 1));
    auto b = copies.Share(Rights("anna", 1));
    auto c = copies.Share(Rights("anna", 3)); // a byte far from the name differs
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), c.get());
    EXPECT_EQ(c->AuditMask(), 3);
    EXPECT_EQ(a->AuditMask(), 1);
}

TEST(SharedSnapshots, ACopyIsTheRecordAsSharedWhateverHappensToTheSourceOrTheTable)
{
    SharedSnapshots<ClientRights, 2> copies;
    ClientRights source = Rights("bert", 1);
    auto held = copies.Share(source);
    source.SetAuditMask(0xff); // the database changes afterwards
    EXPECT_EQ(held->AuditMask(), 1);

    // Far more distinct records than the table keeps: the held one is
    // replaced in the table, never changed, and equal bytes later get an
    // equal copy.
    std::vector<std::shared_ptr<const ClientRights>> others;
    for (int i = 0; i < 10; ++i)
        others.push_back(copies.Share(Rights("user" + std::to_string(i), uint16_t(i))));
    EXPECT_LE(copies.Kept(), 2u);
    EXPECT_EQ(held->DisplayName(), "bert");
    EXPECT_EQ(held->AuditMask(), 1);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(others[size_t(i)]->DisplayName(), "user" + std::to_string(i));
    auto again = copies.Share(Rights("bert", 1));
    EXPECT_EQ(again->AuditMask(), 1);
    EXPECT_EQ(again->DisplayName(), "bert");
}

TEST(SharedSnapshots, AnUnheldCopyIsReplacedBeforeAHeldOne)
{
    SharedSnapshots<ClientRights, 2> copies;
    auto held = copies.Share(Rights("held", 1));
    copies.Share(Rights("dropped", 1)); // nobody keeps it
    copies.Share(Rights("third", 1)); // takes the unheld slot
    EXPECT_EQ(copies.Share(Rights("held", 1)).get(), held.get());
}

} // namespace
} // namespace vs
