// The database file with IPv6 items: the node records keep the layout the
// release reads, the IPv6 data follows in a block of its own. The fixtures in
// tests/fixtures/access were saved by the release and by this build
// (make-fixtures.sh); release-explain.txt is what the release says of IPv4
// clients, for either file.
#include "AccessFixture.h"

#include "access/DatabaseFile.h"
#include "platform/Fs.h"
#include "platform/Notifier.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>

namespace vs {
namespace {

using test::AddGroup;
using test::AddUser;
using test::Child;

std::string Fixture(const std::string& name)
{
    const char* dir = std::getenv("VS_SOURCE_DIR");
    std::string bytes;
    EXPECT_TRUE(dir && ReadWholeFile(std::string(dir) + "/tests/fixtures/access/" + name, &bytes)) << name;
    return bytes;
}

// The node records alone: what a loader that stops after the last node reads.
std::string OldLayoutPart(const std::string& image)
{
    size_t at = image.rfind("VS6B");
    return at == std::string::npos ? image : image.substr(0, at);
}

// The release's explain head line for an address: "addr: path", with the
// entry for everyone else tried as the listener does (the fixtures set no
// intranet range).
std::string Explain(AccessDatabase& db, const std::string& text)
{
    ClientRights r;
    const NetAddress a = *NetAddress::Parse(text);
    const CItem* item = db.LookupItem(a, r);
    std::string via;
    if (!item && !(a == NetAddress::FromV4(0))) {
        item = db.LookupItem(NetAddress::FromV4(0), r);
        via = " (through 0.0.0.0)";
    }
    if (!item)
        return text + ": no item";
    return text + ": " + db.NodePath(db.NodeOfItem(item), '/') + via;
}

std::string Who(AccessDatabase& db, const char* text)
{
    ClientRights r;
    return db.FindClient(*NetAddress::Parse(text), r) ? r.DisplayName() : "-";
}

class AccessIpv6File : public ::testing::Test {
protected:
    void SetUp() override { SetNotifier(&notes); }
    void TearDown() override { SetNotifier(nullptr); }
    RecordingNotifier notes;
};

TEST_F(AccessIpv6File, ReleaseFilesGrantIpv4ClientsWhatTheyDid)
{
    // The head lines of what the release printed, address by address.
    std::map<std::string, std::string> release;
    std::istringstream in(Fixture("release-explain.txt"));
    for (std::string line; std::getline(in, line);)
        if (size_t colon = line.find(": "); colon != std::string::npos && std::isdigit(static_cast<unsigned char>(line[0])))
            release[line.substr(0, colon)] = line;
    ASSERT_EQ(release.size(), 7u);

    const std::string withIpv6 = Fixture("with-ipv6.dat");
    ASSERT_NE(OldLayoutPart(withIpv6).size(), withIpv6.size()) << "the fixture has no IPv6 block";
    for (const std::string& image : {Fixture("release-ipv4.dat"), withIpv6, OldLayoutPart(withIpv6)}) {
        AccessDatabase db;
        ASSERT_EQ(db.LoadImage(image), kFileOk);
        for (const auto& [address, line] : release)
            EXPECT_EQ(Explain(db, address), line) << "image of " << image.size() << " bytes";
    }
}

TEST_F(AccessIpv6File, TheBlockCarriesTheIpv6ItemsAndWithoutItTheyMatchNothing)
{
    const std::string image = Fixture("with-ipv6.dat");
    AccessDatabase db;
    ASSERT_EQ(db.LoadImage(image), kFileOk);
    CTreeNode* office6 = Child(Child(db.Root(), "Office"), "Office6");
    ASSERT_TRUE(office6);
    auto* ada = static_cast<CUserItem*>(Child(office6, "ada")->item);
    EXPECT_FALSE(ada->Dynamic());
    EXPECT_EQ(ada->ComputerName(), "ADAPC");
    EXPECT_EQ(ada->GetEditData().address, "2001:db8:1::a");
    EXPECT_EQ(static_cast<CGroupItem*>(office6->item)->GetEditData().first, "2001:db8:1::/48");
    EXPECT_EQ(Who(db, "2001:db8:1::a"), "ADAPC");
    EXPECT_EQ(Who(db, "2001:db8:1:5::3"), "Lab6");
    EXPECT_EQ(Who(db, "2001:db8:1:7::3"), "Office6");
    EXPECT_EQ(Who(db, "2001:db8:ff::1"), "Wan6");
    EXPECT_EQ(Who(db, "2001:db8:2::1"), "-");
    // Saved again, the file is the same bytes.
    EXPECT_EQ(db.SaveImage(), image);

    // What a loader without the block sees: a dynamic user with no name to
    // resolve and groups without a range, none of which any client matches.
    AccessDatabase old;
    ASSERT_EQ(old.LoadImage(OldLayoutPart(image)), kFileOk);
    office6 = Child(Child(old.Root(), "Office"), "Office6");
    ada = static_cast<CUserItem*>(Child(office6, "ada")->item);
    EXPECT_TRUE(ada->Dynamic());
    EXPECT_EQ(ada->ComputerName(), "");
    EXPECT_EQ(ada->RangeStart(), 0xFFFFFFFFu);
    EXPECT_FALSE(static_cast<CGroupItem*>(office6->item)->HasAddresses());
    for (const char* a : {"2001:db8:1::a", "2001:db8:1:5::3", "2001:db8:ff::1", "10.9.9.9"})
        EXPECT_EQ(Who(old, a), "-") << a;
}

TEST_F(AccessIpv6File, TrailingBytesAndDamagedBlocks)
{
    AccessDatabase db;
    db.CreateDefaultTree();
    ASSERT_EQ(AddGroup(db, db.Root(), "Net", "10.0.0.0/8"), 0);
    const std::string plain = db.SaveImage();
    EXPECT_EQ(plain.find("VS6B"), std::string::npos); // a tree without IPv6 is written as it always was

    // Bytes after the last node that are not the block are left unread, as ever.
    AccessDatabase other;
    EXPECT_EQ(other.LoadImage(plain + "some later release's data"), kFileOk);
    EXPECT_EQ(other.SaveImage(), plain);

    ASSERT_EQ(AddUser(db, db.Root(), "ada", "fd00::a"), 0);
    const std::string image = db.SaveImage();
    const size_t block = image.rfind("VS6B");
    ASSERT_NE(block, std::string::npos);
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string moreEntries = image;
    moreEntries[block + 12] = char(2); // the count: two entries, one written
    std::string wrongSlot = image;
    wrongSlot[block + 16] = char(42); // the entry's item slot: no item there
    std::string v4Range = image;
    for (int i = 0; i < 16; ++i) // both ends v4-mapped: not IPv6 data
        v4Range[block + 20 + size_t(i)] = v4Range[block + 36 + size_t(i)] = char(i == 10 || i == 11 ? 0xff : 0);
    const Case damaged[] = {
        {"cut inside the block", image.substr(0, image.size() - 3)},
        {"fewer entries than counted", moreEntries},
        {"an unknown block version", image.substr(0, block + 4) + std::string("\x02\0\0\0", 4) + image.substr(block + 8)},
        {"an entry for no item", wrongSlot},
        {"an IPv4 range in the block", v4Range},
    };
    for (const Case& c : damaged) {
        AccessDatabase d;
        EXPECT_EQ(d.LoadImage(c.bytes), kFileFormatError) << c.what;
        EXPECT_EQ(d.ItemCount(), 1) << c.what; // the default tree
    }
}

} // namespace
} // namespace vs
