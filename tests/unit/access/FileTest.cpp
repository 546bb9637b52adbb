/*
 * Checks how the access tree is stored: loading, saving, rejecting, upgrading and tidying up its
 * database file. Most tests build a small tree, turn it into bytes with SaveImage, alter those
 * bytes or write them to a temporary directory, and load them again to compare the return code,
 * the tree and the messages shown. LoadDatabaseFile and SaveDatabaseFile work on real files, while
 * LoadImage, SaveImage and ParseDatabase work on strings in memory. Messages arrive through a
 * notifier that the fixture installs before a test and removes after it.
 */
#include "AccessFixture.h"

#include "access/DatabaseFile.h"
#include "platform/Fs.h"
#include "platform/Notifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace vs {
namespace {

using test::AddGroup;
using test::AddUser;
using test::Child;

// Googletest builds a new fixture object for each test, so the directory, the file path and the
// recorded messages are never shared between tests.
class AccessFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetNotifier(&notes);
        // mkdtemp overwrites the X characters in place, so the template must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/access-file-XXXXXX";
        home = mkdtemp(tmpl);
        path = home + "/Tovane.dat";
    }
    void TearDown() override
    {
        // The notifier pointer refers to a member of this fixture, so it must be cleared before
        // the object is destroyed.
        SetNotifier(nullptr);
        // Removing the whole directory also takes away the side files a load may leave, such as
        // the .BAK and .damaged copies.
        std::system(("rm -rf " + home).c_str());
    }
    // A small tree with a user that has mailbox settings.
    std::string SampleImage()
    {
        AccessDatabase db;
        db.CreateDefaultTree();
        // EXPECT is used because the ASSERT macros return without a value, which does not compile
        // in a function that returns a string.
        EXPECT_EQ(AddGroup(db, db.Root(), "G", "10.0.0.1", "10.0.0.9"), 0);
        EXPECT_EQ(AddUser(db, Child(db.Root(), "G"), "u", "10.0.0.2"), 0);
        // The cast is valid only because the item was added as a user just above; the tree itself
        // hands out base item pointers.
        auto* u = static_cast<CUserItem*>(Child(Child(db.Root(), "G"), "u")->item);
        MailboxSettingsRecord rec;
        rec.SetServiceFlag(1);
        rec.SetName("u");
        rec.SetPassword("pw");
        ExternalMailbox e;
        e.SetServer("pop.a.b");
        e.SetLogin("u");
        e.SetPassword("xpw");
        // An external account makes the image carry a mailbox registration as well, which the
        // tests for damaged files and kept ids depend on.
        rec.SetExternal(0, e);
        u->MailboxSettings().Set(rec);
        return db.SaveImage();
    }
    static bool IsDefaultTree(AccessDatabase& db)
    {
        // The label starts with a blank, as group labels do in the stored tree. One item and no
        // children means that nothing from an earlier or half-read tree is left.
        return db.Root() && db.Root()->label == " Corporate" && db.Root()->children.empty() && db.ItemCount() == 1;
    }
    RecordingNotifier notes;
    std::string home, path;
};

// Scrambling works in place on the raw record, so a copy taken beforehand is the reference: the
// scrambled bytes must differ from it and the unscrambled bytes must equal it.
TEST_F(AccessFile, PasswordsAreScrambledAndComeBack)
{
    // Every password that fits, including words that a careless mask would zero.
    const std::string passwords[] = {"pw", std::string(60, 'z'), "abc", std::string("\xA7", 1) + "x", "a"};
    for (const std::string& pw : passwords) {
        MailboxSettingsRecord rec;
        rec.SetPassword(pw);
        ExternalMailbox e;
        e.SetLogin("l");
        e.SetPassword(pw);
        // Using account 3 and not 0 shows that scrambling reaches beyond the first external
        // account; the search below covers the whole record.
        rec.SetExternal(3, e);
        MailboxSettingsRecord clear = rec;
        ScramblePasswords(rec.bytes);
        if (!pw.empty()) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.bytes), sizeof rec.bytes).find(pw), std::string::npos);
        }
        // The user's own password field starts at byte 65 and is 60 bytes wide, so this looks at
        // that field alone.
        EXPECT_NE(std::memcmp(rec.bytes + 65, clear.bytes + 65, 60), 0);
        UnscramblePasswords(rec.bytes);
        EXPECT_EQ(std::memcmp(rec.bytes, clear.bytes, sizeof rec.bytes), 0) << pw;
    }
    // Random passwords of every length: nothing is ever lost.
    uint32_t seed = 7;
    for (int round = 0; round < 5000; ++round) {
        seed = seed * 1103515245u + 12345u;
        std::string pw;
        // The length falls between 1 and 60, the full width of the field. Higher bits of the seed
        // are used because the low bits of such a generator repeat quickly.
        for (size_t n = 1 + (seed >> 16) % 60; pw.size() < n;) {
            seed = seed * 1103515245u + 12345u;
            // A zero byte would end the stored text early, so it is dropped and the loop draws
            // again until the length is reached.
            if (char ch = char(seed >> 24))
                pw.push_back(ch);
        }
        MailboxSettingsRecord r2;
        r2.SetPassword(pw);
        ScramblePasswords(r2.bytes);
        UnscramblePasswords(r2.bytes);
        ASSERT_EQ(r2.Password(), pw);
    }
    // A zero word stays zero: the empty tail of a field is not scrambled.
    MailboxSettingsRecord rec;
    rec.SetPassword("abcd");
    ScramblePasswords(rec.bytes);
    // "abcd" takes bytes 65 to 68, so the unused rest of the 60-byte field runs from 69 to 124.
    for (int i = 69; i < 125; ++i)
        EXPECT_EQ(rec.bytes[i], 0) << i;
}

// A missing file returns kFileCannotOpen but shows no message, so a first start stays silent. An
// unsupported version returns the same code with a message, so the code alone does not tell the
// two apart.
TEST_F(AccessFile, NoFileGivesTheDefaultTreeAndSavingCreatesIt)
{
    AccessDatabase db;
    EXPECT_EQ(LoadDatabaseFile(db, path, home), kFileCannotOpen);
    EXPECT_TRUE(IsDefaultTree(db));
    EXPECT_TRUE(notes.Messages().empty());
    ASSERT_EQ(SaveDatabaseFile(db, path), 0);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving only the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u); // it holds mailbox passwords
    AccessDatabase db2;
    EXPECT_EQ(LoadDatabaseFile(db2, path, home), 0);
    EXPECT_TRUE(IsDefaultTree(db2));
}

TEST_F(AccessFile, LegacyFileIsRenamedAndLoaded)
{
    ASSERT_TRUE(AtomicWriteFile(home + "/tarn-base.dat", SampleImage()));
    AccessDatabase db;
    ASSERT_EQ(LoadDatabaseFile(db, path, home), 0);
    EXPECT_TRUE(FileExists(path));
    EXPECT_FALSE(FileExists(home + "/tarn-base.dat"));
    EXPECT_NE(Child(db.Root(), "G"), nullptr);
    // With both present the legacy file is left alone.
    ASSERT_TRUE(AtomicWriteFile(home + "/tarn-base.dat", "old"));
    ASSERT_EQ(LoadDatabaseFile(db, path, home), 0);
    EXPECT_TRUE(FileExists(home + "/tarn-base.dat"));
}

// The version 0 file is built by hand from a parsed current image, since saving only produces
// version 1. The load must keep the old bytes in the backup, and the next save writes the new
// version.
TEST_F(AccessFile, VersionZeroIsAdoptedWithBackup)
{
    DatabaseContents c;
    ASSERT_EQ(ParseDatabase(SampleImage(), &c), 0);
    // The older layout: no registry, users without mailbox settings.
    std::string v0;
    auto put = [&](int32_t v) {
        uint8_t b[4];
        detail::SetLe32(b, uint32_t(v));
        v0.append(reinterpret_cast<char*>(b), 4);
    };
    // The header is only version, node count and active users. Version 1 has the last mailbox id
    // and 3030 slot ids between the version and the count.
    put(0);
    put(int32_t(c.nodes.size()));
    put(c.activeUsers);
    for (const NodeRecord& n : c.nodes) {
        for (int32_t v : {119, 0, 0, int32_t(n.label.size())})
            put(v);
        v0 += n.label;
        v0.push_back('\0');
        // The twenty values follow the order that SavedFileHasTheStoredLayout reads back. The 0
        // stands in the place of the item reference, and each -1 in a reserved value.
        for (int32_t v : {256, n.image, n.image, n.childFlag, 0, n.depth, n.type, n.parentSlot, n.itemSlot, n.sortPosition,
                          n.enabled, n.disabledAncestors, n.linked, n.itemDepth, int32_t(n.auditPorts), -1, n.auditEnabled,
                          int32_t(n.protocolPorts), -1, n.protocolEnabled})
            put(v);
        // The mailbox block would come just before this data for a user; leaving it out is what
        // makes the record the older layout.
        v0.append(reinterpret_cast<const char*>(n.data.data()), n.data.size());
    }
    ASSERT_TRUE(AtomicWriteFile(path, v0));
    AccessDatabase db;
    ASSERT_EQ(LoadDatabaseFile(db, path, home), 0);
    std::string bak;
    ASSERT_TRUE(ReadWholeFile(home + "/Tovane.BAK", &bak));
    // The backup must match byte for byte, so it is a copy of the old file and not a tree that was
    // written out again.
    EXPECT_EQ(bak, v0);
    auto* u = static_cast<CUserItem*>(Child(Child(db.Root(), "G"), "u")->item);
    EXPECT_EQ(u->MailboxSettings().InUseCount(), 0);
    EXPECT_EQ(u->AddressText(), "10.0.0.2");
    ASSERT_EQ(SaveDatabaseFile(db, path), 0);
    std::string now;
    ASSERT_TRUE(ReadWholeFile(path, &now));
    // The first four bytes of the file are the version, so this shows that saving has upgraded it.
    EXPECT_EQ(detail::Le32(reinterpret_cast<const uint8_t*>(now.data())), 1u);
}

TEST_F(AccessFile, DamagedFilesGiveTheirErrorAndTheDefaultTree)
{
    const std::string good = SampleImage();
    DatabaseContents c;
    ASSERT_EQ(ParseDatabase(good, &c), 0);
    // The cases below index nodes 0 to 2 as root, group and user, so a change to the sample tree
    // must stop the test here.
    ASSERT_EQ(c.nodes.size(), 3u);
    // The count follows the version, the last id and 3030 slot ids: 4 + 4 + 12120 = 12128. The
    // count and the active users take 8 bytes, so the first record starts at 12136, with its label
    // length 12 bytes in.
    const size_t countAt = 4 + 4 + 3030 * 4, firstRecord = countAt + 8;
    // The string is taken by value, so the good image stays unchanged for the next case.
    auto patch = [](std::string s, size_t at, int32_t v) {
        detail::SetLe32(reinterpret_cast<uint8_t*>(s.data()) + at, uint32_t(v));
        return s;
    };
    // Fields behind a label have no fixed offset, so these cases change a parsed copy and
    // serialize it. That relies on SerializeDatabase writing inconsistent nodes without refusing
    // them.
    auto edited = [&](auto change) {
        DatabaseContents d = c;
        change(d);
        return SerializeDatabase(d);
    };
    struct Case {
        const char* what;
        std::string bytes;
        int result;
        const char* message;
    };
    static const char kDamaged[] = "damaged";
    // A case should break one rule only. The child of a user, for instance, gets depth 3 and the
    // unused slot 9, so neither a depth jump nor a repeated slot can be the cause of the error.
    const Case cases[] = {
        {"version 2", patch(good, 0, 2), kFileCannotOpen, "Incompatible DataBase version !"},
        {"negative version", patch(good, 0, -1), kFileFormatError, kDamaged},
        {"301 nodes", patch(good, countAt, 301), kFileTooManyNodes, kDamaged},
        {"no nodes", patch(good, countAt, 0), kFileFormatError, kDamaged},
        {"label of 300", patch(good, firstRecord + 12, 300), kFileFormatError, kDamaged},
        {"label past the end", patch(good, firstRecord + 12, 255), kFileFormatError, kDamaged},
        {"type 3", edited([](DatabaseContents& d) { d.nodes[1].type = 3; }), kFileFormatError,
         kDamaged},
        {"slot 300", edited([](DatabaseContents& d) { d.nodes[2].itemSlot = 300; }), kFileFormatError,
         kDamaged},
        {"slot -1", edited([](DatabaseContents& d) { d.nodes[2].itemSlot = -1; }), kFileFormatError,
         kDamaged},
        {"slot twice", edited([](DatabaseContents& d) { d.nodes[2].itemSlot = d.nodes[1].itemSlot; }), kFileFormatError,
         kDamaged},
        {"depth jump", edited([](DatabaseContents& d) { d.nodes[2].depth = 3; }), kFileFormatError,
         kDamaged},
        {"root is a user", edited([](DatabaseContents& d) { d.nodes[0].type = 2; }), kFileFormatError,
         kDamaged},
        {"child of a user", edited([](DatabaseContents& d) { d.nodes.push_back(d.nodes[2]); d.nodes[3].depth = 3; d.nodes[3].itemSlot = 9; }),
         kFileFormatError, kDamaged},
        {"registry slot 3030", edited([](DatabaseContents& d) { detail::SetLe32(d.nodes[2].mailbox.data() + 128 + 184, 3030); }),
         kFileFormatError, kDamaged},
        {"empty file", std::string(), kFileFormatError, kDamaged},
    };
    const std::string damagedLine = path + " is damaged; kept as " + path +
                                    ".damaged. The tree starts as the default one: set the items up again (or put a "
                                    "saved copy back) and save.";
    for (const Case& k : cases) {
        ::unlink((path + ".damaged").c_str());
        ASSERT_TRUE(AtomicWriteFile(path, k.bytes));
        notes.Clear();
        AccessDatabase db;
        EXPECT_EQ(LoadDatabaseFile(db, path, home), k.result) << k.what;
        EXPECT_TRUE(IsDefaultTree(db)) << k.what;
        auto shown = notes.Messages();
        ASSERT_EQ(shown.size(), 1u) << k.what;
        std::string kept;
        // This compares pointers, not text: the damaged cases all hold the address of the one
        // kDamaged array, which marks them as expecting the longer line with the path.
        if (k.message == kDamaged) {
            // One line naming the file and what to do; the bytes kept as they were.
            EXPECT_EQ(shown[0].text, damagedLine) << k.what;
            ASSERT_TRUE(ReadWholeFile(path + ".damaged", &kept)) << k.what;
            EXPECT_EQ(kept, k.bytes) << k.what;
        } else {
            EXPECT_EQ(shown[0].text, k.message);
            // A file with a newer version is not damaged, so no copy is set aside.
            EXPECT_FALSE(FileExists(path + ".damaged")) << k.what;
        }
        EXPECT_EQ(db.Registry().TotalRegistrations(), 0) << k.what; // the damaged tree's entries are gone
    }
}

// The loader on every truncation of a valid file and on flipped bytes: an
// error and the default tree, never a crash.
TEST_F(AccessFile, LoaderSurvivesTruncationAndNoise)
{
    const std::string good = SampleImage();
    // One database serves all the loads, so a failed load must also clear whatever the previous
    // one left behind.
    AccessDatabase db;
    // The id table is sampled in steps of 97 bytes. From 12222, inside the first node record,
    // every length is tried, because there the cut can fall in any field.
    for (size_t n = 0; n < good.size(); n += (n < 12200 ? 97 : 1)) {
        ASSERT_EQ(db.LoadImage(std::string_view(good.data(), n)), kFileFormatError) << n;
        ASSERT_TRUE(IsDefaultTree(db)) << n;
    }
    uint32_t seed = 12345;
    for (int round = 0; round < 2000; ++round) {
        std::string bad = good;
        for (int k = 0; k < 4; ++k) {
            seed = seed * 1103515245u + 12345u;
            // Noise starts at the node count, so the version stays 1 and kFileCannotOpen is not
            // among the accepted results.
            size_t at = 12128 + (seed >> 8) % (bad.size() - 12128);
            bad[at] = char(seed >> 24);
        }
        int rc = db.LoadImage(bad);
        // Success is allowed because a changed byte may land in a label or a text field and still
        // give a valid tree.
        ASSERT_TRUE(rc == 0 || rc == kFileFormatError || rc == kFileTooManyNodes) << rc;
        if (rc) {
            ASSERT_TRUE(IsDefaultTree(db));
        }
        ClientRights r;
        // The results are ignored: looking up an address and saving again make the code walk
        // whatever tree was accepted, which must not crash.
        db.FindClientByAddressText("10.0.0.2", r);
        db.SaveImage();
    }
}

} // namespace
} // namespace vs

namespace vs {
namespace {

// Regression: the fill after a load entered dynamic users' address texts, so
// a fixed user could never take an address a dynamic user once showed.
TEST_F(AccessFile, LoadIndexesOnlyFixedAddresses)
{
    AccessDatabase db;
    db.CreateDefaultTree();
    // The user has no address but a host name, and the last argument makes it dynamic, so its
    // address comes from the refresh below.
    ASSERT_EQ(AddUser(db, db.Root(), "dyn", "", "pc", true), 0);
    ASSERT_TRUE(db.BeginRefresh());
    db.RunRefresh([](const std::string&, uint32_t* a) {
        *a = 0x0A000009;
        return 0;
    });
    db.EndRefresh();
    ASSERT_EQ(test::Edit(db, Child(db.Root(), "dyn"), [](CItem& i) {
        auto& u = static_cast<CUserItem&>(i);
        UserEditData d = u.GetEditData(); // the dialog writes the shown address back
        d.name = "dyn2";
        u.SetEditData(d);
    }), 0);
    // Without the address text in the stored user, the load would have nothing to index wrongly
    // and the checks below would prove nothing.
    ASSERT_EQ(Child(db.Root(), "dyn2")->item->AddressText(), "10.0.0.9");
    AccessDatabase loaded;
    ASSERT_EQ(loaded.LoadImage(db.SaveImage()), 0);
    EXPECT_FALSE(loaded.AddressIndexed("10.0.0.9"));
    EXPECT_EQ(AddUser(loaded, loaded.Root(), "fixed", "10.0.0.9"), 0);
}

// Regression: a damaged file registers nothing, so cleaning up after it would
// have deleted every mail directory.
TEST_F(AccessFile, DamagedFileKeepsMailDirectories)
{
    ASSERT_TRUE(MakeDirs(home + "/MailBox/00000001"));
    std::string good = SampleImage();
    // Cutting 10 bytes damages only the last node's data; the last mailbox id and the slot ids at
    // the front remain readable.
    ASSERT_TRUE(AtomicWriteFile(path, good.substr(0, good.size() - 10)));
    AccessDatabase db;
    EXPECT_EQ(LoadDatabaseFile(db, path, home), kFileFormatError);
    EXPECT_TRUE(FileExists(home + "/MailBox/00000001"));
    // The ids of the damaged file are kept: a new account never reuses id 1.
    auto u = db.NewUser();
    MailboxSettingsRecord rec;
    ExternalMailbox e;
    e.SetServer("pop.n.org");
    e.SetLogin("n");
    rec.SetExternal(0, e);
    u->MailboxSettings().Set(rec);
    // The account stores a registry slot, which is then looked up to get the id. The sample used
    // id 1, so the next one must be 2 even though the damaged tree was thrown away.
    EXPECT_EQ(db.Registry().MailboxId(int(u->MailboxSettings().External(0).Slot())), 2u);
}

TEST_F(AccessFile, FailedSaveIsReportedAndKeepsTheChanges)
{
    AccessDatabase db;
    db.CreateDefaultTree();
    // The flag is set by hand so that the last check can tell a failed save from one that cleared
    // it.
    db.SetModified(true);
    EXPECT_EQ(SaveDatabaseFile(db, home + "/missing/dir/Tovane.dat"), kFileIoError);
    ASSERT_EQ(notes.Messages().size(), 1u);
    EXPECT_EQ(notes.Messages()[0].text,
              "Error writing file " + home + "/missing/dir/Tovane.dat: No such file or directory");
    EXPECT_TRUE(db.Modified());
}

} // namespace
} // namespace vs

namespace vs {
namespace {

// The stored layout, read back field by field at its documented widths and
// offsets, independently of the loader.
TEST_F(AccessFile, SavedFileHasTheStoredLayout)
{
    AccessDatabase db;
    db.CreateDefaultTree();
    ASSERT_EQ(AddGroup(db, db.Root(), "G", "10.0.0.1", "10.0.0.9"), 0);
    CTreeNode* g = Child(db.Root(), "G");
    ASSERT_EQ(AddUser(db, g, "u", "10.0.0.2", "upc"), 0);
    auto* u = static_cast<CUserItem*>(Child(g, "u")->item);
    MailboxSettingsRecord rec;
    rec.SetServiceFlag(1);
    rec.SetName("box");
    rec.SetPassword("pw");
    ExternalMailbox e;
    e.SetServer("pop.a.b");
    e.SetLogin("l");
    rec.SetExternal(0, e);
    u->MailboxSettings().Set(rec);
    const std::string f = db.SaveImage();

    size_t at = 0;
    // Reads one little-endian value and moves the position on, so the order of the calls is itself
    // the layout being checked. A call whose result is dropped skips a field.
    auto i32 = [&] {
        EXPECT_LE(at + 4, f.size());
        int32_t v = int32_t(detail::Le32(reinterpret_cast<const uint8_t*>(f.data()) + at));
        at += 4;
        return v;
    };
    // Reads a fixed-width text at a given offset and leaves the running position alone.
    auto text = [&](size_t from, size_t width) { return detail::FieldText(reinterpret_cast<const uint8_t*>(f.data()) + from, width); };
    EXPECT_EQ(i32(), 1);      // version
    EXPECT_EQ(i32(), 1);      // last mailbox id
    EXPECT_EQ(i32(), 1);      // id of slot 0
    // Only slot 0 was read, so the position jumps over the remaining slot ids to 12128.
    at = 8 + 3030 * 4;
    EXPECT_EQ(i32(), 3);      // nodes
    EXPECT_EQ(i32(), 1);      // active users
    struct Want {
        const char* label;
        int type, depth, parentSlot, itemSlot, image, childFlag;
    };
    // A parent is named by its item slot: the group in slot 1 points to 0, and the user in slot 2
    // points to 1. Root and group labels have a leading blank, while the name stored in the item
    // has none.
    const Want want[] = {{" Corporate", 0, 0, -1, 0, 0, 1}, {" G", 1, 1, 0, 1, 1, 1}, {"u", 2, 2, 1, 2, 2, 0}};
    for (const Want& w : want) {
        SCOPED_TRACE(w.label);
        EXPECT_EQ(i32(), 119);
        EXPECT_EQ(i32(), 0);
        EXPECT_EQ(i32(), 0);
        const size_t len = std::strlen(w.label);
        EXPECT_EQ(i32(), int32_t(len));
        // The stored length leaves out the terminating zero, so one more byte is compared to show
        // that the zero is there.
        EXPECT_EQ(f.substr(at, len + 1), std::string(w.label, len + 1));
        at += len + 1;
        EXPECT_EQ(i32(), 256);
        EXPECT_EQ(i32(), w.image);
        EXPECT_EQ(i32(), w.image);
        EXPECT_EQ(i32(), w.childFlag);
        i32(); // item reference
        EXPECT_EQ(i32(), w.depth);
        EXPECT_EQ(i32(), w.type);
        EXPECT_EQ(i32(), w.parentSlot);
        EXPECT_EQ(i32(), w.itemSlot);
        i32(); // sort position
        EXPECT_EQ(i32(), 1); // enabled
        EXPECT_EQ(i32(), 0); // disabled ancestors
        EXPECT_EQ(i32(), 1); // linked
        EXPECT_EQ(i32(), w.depth);
        // The port values come twice, first for audit and then for protocol, in the same three
        // fields.
        for (int set = 0; set < 2; ++set) {
            EXPECT_EQ(i32(), int32_t(kAllPorts));
            EXPECT_EQ(i32(), -1); // reserved value A
            EXPECT_EQ(i32(), 1);
        }
        // Only users carry the 2648-byte mailbox block, so the position must move past it for them
        // alone.
        if (w.type == kItemUser) {
            const size_t m = at;
            EXPECT_EQ(detail::Le32(reinterpret_cast<const uint8_t*>(f.data()) + m), 1u);
            EXPECT_EQ(text(m + 4, 61), "box");
            EXPECT_NE(text(m + 65, 60), "pw"); // scrambled
            EXPECT_EQ(text(m + 128, 61), "pop.a.b");
            EXPECT_EQ(text(m + 128 + 61, 61), "l");
            // The account has slot 0 and id 1, so a zero here can only be the slot.
            EXPECT_EQ(detail::Le32(reinterpret_cast<const uint8_t*>(f.data()) + m + 128 + 184), 0u); // the slot, not the id
            EXPECT_EQ(text(m + 128 + 188, 61), "l@a.b");
            at += 2648;
        }
        // The last 800 bytes have the same size for the three types, but the fields before offset
        // 532 depend on the type. The name is at 532 in each of them.
        const size_t d = at;
        const auto* p = reinterpret_cast<const uint8_t*>(f.data()) + d;
        if (w.type == kItemUser) {
            EXPECT_EQ(p[0], 0);
            EXPECT_EQ(text(d + 1, 17), "10.0.0.2");
            EXPECT_EQ(text(d + 18, 257), "upc");
            EXPECT_EQ(text(d + 275, 257), "u");
            EXPECT_EQ(text(d + 532, 260), "u");
            EXPECT_EQ(detail::Le32(p + 792), 0x0A000002u);
            EXPECT_EQ(detail::Le32(p + 796), 0x0A000002u);
        } else if (w.type == kItemGroup) {
            EXPECT_EQ(p[0], 1);
            EXPECT_EQ(text(d + 1, 17), "10.0.0.1");
            EXPECT_EQ(text(d + 18, 17), "10.0.0.9");
            EXPECT_EQ(text(d + 532, 260), "G");
            EXPECT_EQ(detail::Le32(p + 792), 0x0A000001u);
            EXPECT_EQ(detail::Le32(p + 796), 0x0A000009u);
        } else {
            EXPECT_EQ(text(d + 532, 260), "Corporate");
        }
        at += 800;
    }
    // The three records take 907, 899 and 3546 bytes after the 12136-byte header, 17488 in total,
    // so nothing may follow the last node.
    EXPECT_EQ(at, f.size());
}

} // namespace
} // namespace vs

namespace vs {
namespace {

// Regression: 149 interrupted saves left 12 full copies of the database.
TEST(AccessFileSweep, InterruptedSavesAreRemovedUnlessASaveHoldsTheLock)
{
    char tmpl[] = "/tmp/access-sweep-XXXXXX";
    const std::string home = mkdtemp(tmpl);
    const std::string path = home + "/Tovane.dat";
    for (const char* name : {"/.tmp-a1b2c3", "/.tmp-zz9"})
        ASSERT_TRUE(AtomicWriteFile(home + name, "a full copy of the database"));
    ASSERT_TRUE(AtomicWriteFile(home + "/keep.txt", "not ours"));
    {
        // The inner block limits the life of the lock: it is released at the closing brace, before
        // the second sweep, which could otherwise remove nothing.
        DatabaseFileLock saving;
        ASSERT_TRUE(saving.Acquire(path, 0));
        EXPECT_EQ(SweepInterruptedSaves(path), 0) << "a save in progress keeps its file";
        EXPECT_TRUE(FileExists(home + "/.tmp-a1b2c3"));
    }
    // The sweep returns the number of files it removed; keep.txt lacks the .tmp- prefix and must
    // not be counted or deleted.
    EXPECT_EQ(SweepInterruptedSaves(path), 2);
    EXPECT_FALSE(FileExists(home + "/.tmp-a1b2c3"));
    EXPECT_FALSE(FileExists(home + "/.tmp-zz9"));
    EXPECT_TRUE(FileExists(home + "/keep.txt"));
    std::system(("rm -rf " + home).c_str());
}

} // namespace
} // namespace vs
