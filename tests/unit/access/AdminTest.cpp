/*
 * Runs the admin command inside the test process and checks its exit code, its two output streams
 * and the files it leaves. The tests share a fixture that gives each one an empty home directory.
 * Commands pass state to one another through the files there, so a later step depends on what the
 * earlier ones saved. In these tests 0 means done, 1 refused and 2 wrong usage. Beside the command
 * line, one test loads the saved file into AccessDatabase objects to compare trees, and others
 * write registry or mail files directly before running a command.
 */
#include "access/AccessDatabase.h"
#include "access/AdminCommand.h"
#include "access/DatabaseFile.h"
#include "mail/store/MailStore.h"
#include "mail/store/RejectedMail.h"
#include "platform/Fs.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace vs {
namespace {

// GoogleTest builds a new fixture object for each test, so neither the directory nor the captured
// output carries over from one test to the next.
class AccessAdmin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template must be a writable array; the path is
        // then copied into home, because the array ends with SetUp.
        char tmpl[] = "/tmp/access-admin-XXXXXX";
        home = mkdtemp(tmpl);
    }
    void TearDown() override { std::system(("rm -rf " + home).c_str()); }

    // Runs "admin <words>" with stdin text; keeps stdout and stderr.
    int Admin(const std::vector<std::string>& words, const std::string& input = "")
    {
        // An empty input makes the first read hit end of file. The confirmation tests rely on this
        // to stand for a caller that gives no answer.
        std::istringstream in(input);
        std::ostringstream o, e;
        int rc = RunAdminCommand(home, words, in, o, e);
        // Both strings are replaced on each call, so a check on out or err must come before the
        // next Admin call.
        out = o.str();
        err = e.str();
        return rc;
    }
    // The result of the read is dropped here; a caller that depends on the file being there has to
    // check the bytes itself, as the round-trip test does with ASSERT_FALSE(file.empty()).
    std::string FileBytes()
    {
        std::string s;
        ReadWholeFile(home + "/Tovane.dat", &s);
        return s;
    }
    std::string home, out, err;
};

// The tree of the round-trip tests, built only through the command line.
void BuildTree(AccessAdmin& t, const std::function<int(const std::vector<std::string>&, const std::string&)>& admin)
{
    (void)t;
    // ASSERT_EQ returns from this lambda and not from BuildTree, so after a failed command the
    // remaining ones still run. The message prints w[0] and w[1], so a command needs at least two
    // words.
    auto ok = [&](std::vector<std::string> w, std::string in = "") { ASSERT_EQ(admin(w, in), 0) << w[0] << " " << w[1]; };
    // Parents come before their children, because a path must resolve when it is used. The ranges
    // nest too: East's .50 to .60 lies inside Sales' .1 to .100, and alice's .55 lies inside East.
    ok({"add-group", "--parent", "Corporate", "--name", "Sales", "--range", "10.0.0.1-10.0.0.100"});
    ok({"add-group", "--parent", "Corporate/Sales", "--name", "East", "--range", "10.0.0.50-10.0.0.60"});
    // Lab is the disabled branch: carol, added below it, is enabled herself but must come out as
    // inactive.
    ok({"add-group", "--parent", "Corporate", "--name", "Lab", "--disabled"});
    ok({"add-user", "--parent", "Corporate/Sales/East", "--name", "alice", "--address", "10.0.0.55", "--login", "al"});
    ok({"add-user", "--parent", "Corporate/Sales", "--name", "bob", "--dynamic", "--computer", "bobpc"});
    ok({"add-user", "--parent", "Corporate/Lab", "--name", "carol", "--address", "10.9.0.1"});
    // Giving a user its own protocols cuts the link to its parent's port sets. This makes bob the
    // active unlinked user and carol the inactive unlinked one that the image checks need.
    ok({"set", "Corporate/Sales/bob", "--protocols", "http,ftp", "--audit-enabled", "no"});
    ok({"set", "Corporate/Lab/carol", "--protocols", "dns"});
    // The password is read from the input text, not from the words. The capitals in the server
    // name are deliberate: the stored name is expected in lower case.
    ok({"add-extern", "Corporate/Sales/East/alice", "--server", "POP.Mail.Example.com", "--login", "shared"}, "s3cret\n");
    // Same login as alice's account and a different host of the same domain, so both must resolve
    // to one account.
    ok({"add-extern", "Corporate/Sales/bob", "--server", "pop2.example.com", "--login", "shared"}, "s3cret\n");
    // The second line is the password typed again; the one-line inputs above show that the
    // repetition may be left out.
    ok({"add-extern", "Corporate/Sales/bob", "--server", "pop.other.org", "--login", "bob"}, "pw\npw\n");
    ok({"set-mailbox", "Corporate/Sales/East/alice", "--service", "on", "--mailbox", "Alice", "--password"}, "inner-pw\n");
}

// A plain copy of what matters in a node, without pointers, so that trees of two databases compare
// equal although their nodes live at different addresses. The defaulted comparison covers every
// member, ids included.
struct NodeView {
    std::string label;
    int image, linked, disabled, depth;
    std::vector<uint32_t> ids;
    bool operator==(const NodeView&) const = default;
};

// Appends a node before its children and goes through siblings in stored order, so a node's index
// in the result is fixed by the tree's shape; the checks on v1[0] to v1[6] rest on that.
void Flatten(AccessDatabase& db, const CTreeNode* n, int depth, std::vector<NodeView>* out)
{
    NodeView v{n->label, n->image, n->item->linked, n->item->disabledAncestors, depth, {}};
    // The type test is what makes the cast to CUserItem valid; groups keep an empty id list.
    if (n->item->GetType() == kItemUser) {
        // A used entry holds a slot, which this database's registry turns into the mailbox id.
        // Comparing ids shows whether two users refer to the same account.
        const auto& mb = static_cast<const CUserItem*>(n->item)->MailboxSettings();
        for (int i = 0; i < CMailboxSettings::kExternalCount; ++i)
            if (mb.External(i).InUse())
                v.ids.push_back(db.Registry().MailboxId(int(mb.External(i).Slot())));
    }
    out->push_back(v);
    for (const auto& c : n->children)
        Flatten(db, c.get(), depth + 1, out);
}

TEST_F(AccessAdmin, TreeBuiltByCommandsSurvivesSaveAndLoad)
{
    // Admin is a protected member of the fixture, out of reach for the free function BuildTree, so
    // the test body hands it over as a lambda. It also reports err, which BuildTree's own message
    // lacks.
    BuildTree(*this, [&](const std::vector<std::string>& w, const std::string& in) {
        int rc = Admin(w, in);
        if (rc)
            ADD_FAILURE() << err;
        return rc;
    });
    std::string file = FileBytes();
    ASSERT_FALSE(file.empty());
    // Passwords entered above must not be found as plain text in the saved bytes.
    EXPECT_EQ(file.find("s3cret"), std::string::npos);
    EXPECT_EQ(file.find("inner-pw"), std::string::npos);

    // The file goes through two loads with a save between them, so a value lost on either side
    // shows up as a difference in the bytes or in the flattened trees.
    AccessDatabase db1;
    ASSERT_EQ(db1.LoadImage(file), 0);
    std::string again = db1.SaveImage();
    EXPECT_EQ(again, file); // byte-identical after a second save
    AccessDatabase db2;
    ASSERT_EQ(db2.LoadImage(again), 0);
    std::vector<NodeView> v1, v2;
    Flatten(db1, db1.Root(), 0, &v1);
    Flatten(db2, db2.Root(), 0, &v2);
    EXPECT_EQ(v1, v2);

    // Expected in walk order. Lab stands before Sales although it was added later, so siblings do
    // not keep their order of insertion. Group labels begin with a blank, user labels do not.
    const std::vector<std::string> labels = {" Corporate", " Lab", "carol", " Sales", " East", "alice", "bob"};
    // Stops the test on a wrong count, before the fixed indexes below could run past the end of
    // v1.
    ASSERT_EQ(v1.size(), labels.size());
    for (size_t i = 0; i < labels.size(); ++i)
        EXPECT_EQ(v1[i].label, labels[i]);
    // The offset from the type's base image tells the state: 0 for active and linked, 3 for active
    // and unlinked, 6 for disabled or below a disabled group. carol is both unlinked and inactive
    // and shows 6, so inactive wins.
    EXPECT_EQ(v1[1].image, kItemGroup + 6); // disabled group
    EXPECT_EQ(v1[2].image, kItemUser + 6);  // below it, inactive
    // Counts the disabled groups above the item: Lab is one, Corporate is enabled.
    EXPECT_EQ(v1[2].disabled, 1);
    EXPECT_EQ(v1[2].linked, 0);             // its ports were edited
    EXPECT_EQ(v1[6].image, kItemUser + 3);  // active and unlinked
    EXPECT_EQ(v1[5].image, kItemUser);
    // alice and bob share one account (same login, same domain): one id.
    ASSERT_EQ(v1[5].ids.size(), 1u);
    // bob's first id comes from the account shared with alice, his second from pop.other.org,
    // which must stay a separate one.
    ASSERT_EQ(v1[6].ids.size(), 2u);
    EXPECT_EQ(v1[5].ids[0], v1[6].ids[0]);
    EXPECT_NE(v1[6].ids[0], v1[6].ids[1]);

    // Passwords come back as entered; the mailbox name was typed in lower case.
    auto* alice = static_cast<CUserItem*>(db2.Root()->children[1]->children[0]->children[0]->item);
    // The indexes lead from the root to Sales (1), East (0) and alice (0). The name check confirms
    // that the path still ends at the intended user before her settings are read.
    ASSERT_EQ(alice->NameText(), "alice");
    MailboxSettingsRecord rec = alice->MailboxSettings().Get();
    EXPECT_EQ(rec.Password(), "inner-pw");
    EXPECT_EQ(rec.Name(), "alice");
    EXPECT_EQ(rec.ServiceFlag(), 1u);
    EXPECT_EQ(rec.External(0).Password(), "s3cret");
    EXPECT_EQ(rec.External(0).Server(), "pop.mail.example.com");
    EXPECT_EQ(rec.External(0).AccountKey(), "shared@example.com");

    // list shows the tree without any password.
    ASSERT_EQ(Admin({"list"}), 0);
    // Fields are separated by tabs, and the search text spans several of them, so their order is
    // checked along with their values.
    EXPECT_NE(out.find("Corporate/Sales/East/alice\tuser\tenabled\taddress=10.0.0.55"), std::string::npos) << out;
    EXPECT_NE(out.find("Corporate/Lab\tgroup\tdisabled\trange=-"), std::string::npos) << out;
    EXPECT_NE(out.find("Corporate/Sales/bob\tuser\tenabled\taddress=dynamic(unresolved)\tcomputer=bobpc"), std::string::npos) << out;
    EXPECT_NE(out.find("protocols=http,ftp\taudit=off\tunlinked"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

TEST_F(AccessAdmin, RefusalsPrintTheSystemsMessage)
{
    ASSERT_EQ(Admin({"add-group", "--parent", "Corporate", "--name", "Sales", "--range", "10.0.0.1-10.0.0.100"}), 0);
    ASSERT_EQ(Admin({"add-user", "--parent", "Corporate/Sales", "--name", "alice", "--address", "10.0.0.5", "--computer", "APC"}), 0);
    ASSERT_EQ(Admin({"add-user", "--parent", "Corporate", "--name", "out", "--address", "10.0.1.5"}), 0);
    std::string before = FileBytes();
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const Case cases[] = {
        {{"add-user", "--parent", "Corporate/Sales", "--name", "a2", "--address", "10.0.0.5"},
         "The ip-addres is already assigned to another user !"},
        {{"add-user", "--parent", "Corporate/Sales", "--name", "a2", "--address", "10.0.0.300"}, "Wrong ip-address !"},
        {{"add-user", "--parent", "Corporate", "--name", "a2", "--address", "10.0.0.7"},
         "Can't set the IP-address (or the range); it is already in use by another item or grouo !"},
        {{"add-user", "--parent", "Corporate/Sales", "--name", "alice", "--address", "10.0.0.6"}, "Name already used !"},
        {{"add-user", "--parent", "Corporate/Sales/alice", "--name", "x", "--address", "10.0.0.6"}, "Cannot insert in a user !"},
        {{"add-user", "--parent", "Corporate", "--name", "", "--address", "10.0.3.1"}, "Insert a user name !"},
        {{"add-user", "--parent", "Corporate", "--name", "", "--dynamic"}, "Insert computer name !"},
        {{"add-user", "--parent", "Corporate", "--name", "x"}, "Insert IP-address !"},
        {{"add-user", "--parent", "Corporate", "--name", "x", "--dynamic", "--computer", "apc"},
         "This computer name is already associated to another user !"},
        {{"add-group", "--parent", "Corporate", "--name", ""}, "Insert a group name !"},
        {{"add-group", "--parent", "Corporate", "--name", "G", "--range", "10.0.2.20-10.0.2.10"},
         "The initial address can't be greater then the final !"},
        {{"add-group", "--parent", "Corporate", "--name", "G", "--range", "10.0.2.1-10.0.2.256"}, "Wrong IP-address !"},
        {{"set", "Corporate/Sales", "--range", "10.0.0.6-10.0.0.100"},
         "Cannot change the range; modify before the range of the items belonging to the group !"},
        {{"add-extern", "Corporate/Sales/alice", "--server", "localhost", "--login", "a"}, "Wrong POP3 Server !"},
        {{"set-mailbox", "Corporate/Sales/alice", "--service", "on"}, "Please, insert the local mailbox"},
    };
    // The rows run one after another on the same saved tree, which works because a refused command
    // leaves it unchanged; the shared input supplies a password where one is asked for.
    for (const Case& c : cases) {
        EXPECT_EQ(Admin(c.words, "pw\n"), 1) << c.message;
        EXPECT_EQ(err, c.message + "\n");
    }
    EXPECT_EQ(FileBytes(), before); // nothing refused was saved
    // Several messages of the external mailbox checks follow each other.
    EXPECT_EQ(Admin({"add-extern", "Corporate/Sales/alice", "--server", "pop.x.org", "--login", "a b"}, "p w\npw\n"), 1);
    EXPECT_EQ(err, "Space is not allowed !\nSpace is not allowed !\nWrong Password !\nPlease, retype it.\n");
    EXPECT_EQ(Admin({"add-extern", "Corporate/Sales/alice", "--server", "pop.x.org", "--login", "ab"}, "pw\n"), 0);
    // Another host, but the same login and domain: pop.x.org and mail.x.org both lead to ab at
    // x.org, so this counts as a duplicate.
    EXPECT_EQ(Admin({"add-extern", "Corporate/Sales/alice", "--server", "mail.x.org", "--login", "ab"}, "pw\n"), 1);
    EXPECT_EQ(err, "This MailBox is already present in the list !\n");
    // An unknown command is a usage error and returns 2, which lets a script tell it from a
    // refused change.
    EXPECT_EQ(Admin({"bogus"}), 2);
    EXPECT_EQ(Admin({"--help"}), 0);
    EXPECT_NE(out.find("add-user --parent PATH --name NAME"), std::string::npos);
}

TEST_F(AccessAdmin, DeleteAndPropagateAskFirst)
{
    ASSERT_EQ(Admin({"add-group", "--parent", "Corporate", "--name", "G"}), 0);
    ASSERT_EQ(Admin({"add-user", "--parent", "Corporate/G", "--name", "u", "--address", "10.0.0.1"}), 0);
    // Unlinks u from G, the condition under which the next change to the group asks a question.
    ASSERT_EQ(Admin({"set", "Corporate/G/u", "--protocols", "none"}), 0);
    // Answering no still returns 0: the group takes http, and only the unlinked user is left as it
    // was. The question names the path with backslashes, unlike the command line.
    ASSERT_EQ(Admin({"set", "Corporate/G", "--protocols", "http"}, "n\n"), 0); // the unlinked question, answered no
    EXPECT_NE(err.find("The node Corporate\\G\\u is  unlinked."), std::string::npos) << err;
    ASSERT_EQ(Admin({"list"}), 0);
    EXPECT_NE(out.find("Corporate/G/u\tuser\tenabled\taddress=10.0.0.1\tcomputer=-\tlogin=-\tprotocols=none"), std::string::npos) << out;
    // Here the question covers the whole operation, so no means nothing is done and the result is
    // 1.
    ASSERT_EQ(Admin({"propagate", "Corporate/G"}, "n\n"), 1);
    ASSERT_EQ(Admin({"propagate", "Corporate/G"}, "y\n"), 0);
    ASSERT_EQ(Admin({"list"}), 0);
    // After yes, u has the group's http in place of none and is linked again, so later changes to
    // the group reach it without a question.
    EXPECT_NE(out.find("Corporate/G/u\tuser\tenabled\taddress=10.0.0.1\tcomputer=-\tlogin=-\tprotocols=http\taudit=all\tlinked"),
              std::string::npos)
        << out;
    // End of input counts as a refusal, not as consent.
    EXPECT_EQ(Admin({"delete", "Corporate/G"}, ""), 1);
    // The root cannot be deleted, even when the answer is yes.
    EXPECT_EQ(Admin({"delete", "Corporate"}, "y\n"), 1);
    EXPECT_EQ(Admin({"delete", "Corporate/G", "--yes"}), 0);
    ASSERT_EQ(Admin({"list"}), 0);
    EXPECT_EQ(out.find("Corporate/G"), std::string::npos);
}

TEST_F(AccessAdmin, DamagedFileIsKeptAsideAndTheChangeSavesANewOne)
{
    // The explicit length keeps the zero bytes; without it the string would end at the first one.
    // Four escaped bytes plus the seven letters of "garbage" make 11. A hex escape runs on as long
    // as hex digits follow, and the g ends the last one.
    const std::string damaged("\x01\x00\x00\x00garbage", 11);
    ASSERT_TRUE(AtomicWriteFile(home + "/Tovane.dat", damaged));
    // The command succeeds in spite of the damage: it warns on stderr, starts from the default
    // tree and saves the new group there.
    ASSERT_EQ(Admin({"add-group", "--parent", "Corporate", "--name", "G"}), 0) << err;
    EXPECT_EQ(err, home + "/Tovane.dat is damaged; kept as " + home +
                       "/Tovane.dat.damaged. The tree starts as the default one: set the items up again (or put a "
                       "saved copy back) and save.\n");
    std::string kept;
    ASSERT_TRUE(ReadWholeFile(home + "/Tovane.dat.damaged", &kept));
    EXPECT_EQ(kept, damaged);
    // The second command finds a well-formed file, so the warning does not appear again.
    ASSERT_EQ(Admin({"list"}), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_NE(out.find("Corporate/G\tgroup"), std::string::npos) << out;
}

// The counterpart of the damaged file: content that could not be read may still be good, so the
// command stops instead of moving it aside and starting a new tree.
TEST_F(AccessAdmin, UnreadableFileIsNeverOverwritten)
{
    // A folder where the file should be: read fails (as root too), with its reason.
    ASSERT_TRUE(MakeDirs(home + "/Tovane.dat"));
    EXPECT_EQ(Admin({"add-group", "--parent", "Corporate", "--name", "G"}), 1);
    EXPECT_NE(err.find("Error reading file " + home + "/Tovane.dat: Is a directory"), std::string::npos) << err;
    EXPECT_NE(err.find("nothing was changed"), std::string::npos) << err;
    EXPECT_FALSE(FileExists(home + "/Tovane.dat.damaged"));
}

// Regression: an item named with "/" or a control character could never be
// named again by its path.
TEST_F(AccessAdmin, NamesThatCannotBeTypedBackAreRefused)
{
    // The second part is searched for inside err, so one entry serves both the group and the user
    // command. 0x7f is included because it is a control character although it lies above the
    // printable ones.
    const std::pair<const char*, const char*> bad[] = {
        {"a/b", "a name may not contain \"/\""},
        {"tab\there", "Control characters are not allowed in the "},
        {"bell\a", "Control characters are not allowed in the "},
        {"del\x7f", "Control characters are not allowed in the "},
    };
    for (auto [name, message] : bad) {
        EXPECT_EQ(Admin({"add-group", "--parent", "Corporate", "--name", name}), 1) << name;
        EXPECT_NE(err.find(message), std::string::npos) << err;
        EXPECT_EQ(Admin({"add-user", "--parent", "Corporate", "--name", name, "--address", "10.0.0.9"}), 1) << name;
        EXPECT_NE(err.find(message), std::string::npos) << err;
    }
    // A valid name at the same address goes through, which shows that the name caused the refusals
    // above; the item then serves for the rename.
    ASSERT_EQ(Admin({"add-user", "--parent", "Corporate", "--name", "ok", "--address", "10.0.0.9"}), 0) << err;
    // Renaming must apply the same rule as adding, or a slash could still get into a name this
    // way.
    EXPECT_EQ(Admin({"set", "Corporate/ok", "--name", "x/y"}), 1);
    ASSERT_EQ(Admin({"list"}), 0);
    EXPECT_EQ(out.find("x/y"), std::string::npos);
    EXPECT_EQ(out.find("a/b"), std::string::npos);
}

TEST_F(AccessAdmin, CidrRangesAndChangeLinesAndAuditRecords)
{
    ASSERT_EQ(Admin({"add-group", "--parent", "Corporate", "--name", "Net", "--range", "10.3.0.0/16"}), 0) << err;
    EXPECT_EQ(out, "added group Corporate/Net\n");
    ASSERT_EQ(Admin({"add-group", "--parent", "Corporate", "--name", "Host", "--range", "10.4.0.7/32"}), 0) << err;
    // A length above 32, a missing length and a text that is no address. All three attempts use
    // the name Bad, which is what the log is searched for at the end.
    for (const char* badRange : {"10.5.0.0/33", "10.5.0.0/", "nonsense/8"})
        EXPECT_EQ(Admin({"add-group", "--parent", "Corporate", "--name", "Bad", "--range", badRange}), 1) << badRange;
    ASSERT_EQ(Admin({"list"}), 0);
    EXPECT_NE(out.find("Corporate/Net\tgroup\tenabled\trange=10.3.0.0-10.3.255.255"), std::string::npos) << out;
    EXPECT_NE(out.find("Corporate/Host\tgroup\tenabled\trange=10.4.0.7-10.4.0.7"), std::string::npos) << out;
    ASSERT_EQ(Admin({"set", "Corporate/Net", "--protocols", "http"}), 0) << err;
    EXPECT_EQ(out, "changed Corporate/Net\n");
    ASSERT_EQ(Admin({"delete", "Corporate/Host", "--yes"}), 0);
    EXPECT_EQ(out, "deleted Corporate/Host\n");
    // Read after the last command, so one pass covers the add, set and delete records.
    std::string log;
    ReadWholeFile(home + "/Velmar-Share.log", &log);
    EXPECT_NE(log.find(",admin,"), std::string::npos) << log;
    EXPECT_NE(log.find("SYSTEM: admin add-group Corporate/Net"), std::string::npos) << log;
    EXPECT_NE(log.find("SYSTEM: admin set Corporate/Net"), std::string::npos) << log;
    EXPECT_NE(log.find("SYSTEM: admin delete Corporate/Host"), std::string::npos) << log;
    EXPECT_EQ(log.find("Bad"), std::string::npos) << "a refused change writes nothing";
}

TEST_F(AccessAdmin, CommandHelpAndConfirmationWithoutATerminal)
{
    EXPECT_EQ(Admin({"add-user", "--help"}), 0);
    // rfind with position 0 can match only at the very start, so this tests that the output begins
    // with the text.
    EXPECT_EQ(out.rfind("usage: velmar-share admin add-user --parent PATH", 0), 0u) << out;
    EXPECT_EQ(out.find("remove-extern"), std::string::npos) << "only the command's own usage";
    EXPECT_EQ(Admin({"mail", "--help"}), 0);
    EXPECT_NE(out.find("mail rejected [list | show ID | requeue ID | delete ID]"), std::string::npos);
    ASSERT_EQ(Admin({"add-group", "--parent", "Corporate", "--name", "G"}), 0);
    // With no input there is nobody to ask, so the command refuses and names the option that
    // replaces the answer.
    EXPECT_EQ(Admin({"delete", "Corporate/G"}), 1);
    EXPECT_NE(err.find("--yes is needed"), std::string::npos) << err;
    EXPECT_EQ(Admin({"propagate", "Corporate/G"}), 1);
    EXPECT_NE(err.find("--yes is needed"), std::string::npos) << err;
    EXPECT_EQ(Admin({"set-mailbox", "Corporate", "--password"}, "\n"), 1);
}

TEST_F(AccessAdmin, EmptyMailboxPasswordIsRefused)
{
    ASSERT_EQ(Admin({"add-user", "--parent", "Corporate", "--name", "u", "--address", "10.0.0.1"}), 0);
    ASSERT_EQ(Admin({"add-extern", "Corporate/u", "--server", "pop.example.com", "--login", "x"}, "pw\n"), 0) << err;
    // The input is an empty line, not a missing one: a password was asked for and came back empty.
    EXPECT_EQ(Admin({"set-mailbox", "Corporate/u", "--service", "on", "--mailbox", "ubox", "--password"}, "\n"), 1);
    EXPECT_NE(err.find("the mailbox password may not be empty"), std::string::npos) << err;
    // Without --password nothing is read, and as no password was stored before, the check of the
    // settings refuses with a different message.
    EXPECT_EQ(Admin({"set-mailbox", "Corporate/u", "--service", "on", "--mailbox", "ubox"}), 1);
    EXPECT_NE(err.find("Please, insert a password"), std::string::npos) << err;
    // The same settings with a real password are accepted, so the password alone was at fault.
    EXPECT_EQ(Admin({"set-mailbox", "Corporate/u", "--service", "on", "--mailbox", "ubox", "--password"}, "pw\n"), 0)
        << err;
}

TEST_F(AccessAdmin, ExplainUsesTheListenersLookup)
{
    ASSERT_EQ(Admin({"add-group", "--parent", "Corporate", "--name", "Net", "--range", "10.3.0.0/16"}), 0);
    ASSERT_EQ(Admin({"add-user", "--parent", "Corporate/Net", "--name", "pc", "--address", "10.3.0.5"}), 0);
    ASSERT_EQ(Admin({"set", "Corporate/Net/pc", "--protocols", "http,smtp"}), 0);
    // A disabled user inside Net's range, to see which item answers for its address.
    ASSERT_EQ(Admin({"add-user", "--parent", "Corporate/Net", "--name", "off", "--address", "10.3.0.6", "--disabled"}), 0);
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> lines; // each must appear
    };
    const Case cases[] = {
        {{"explain", "10.3.0.5", "http"}, {"10.3.0.5: Corporate/Net/pc\n", "protocols\thttp,smtp\n", "http: admitted\n"}},
        {{"explain", "10.3.0.5", "ftp"}, {"ftp: refused: ftp is not among the item's protocols\n"}},
        {{"explain", "10.3.0.9"}, {"10.3.0.9: Corporate/Net\n", "audit\tall\n"}},
        {{"explain", "10.3.0.6", "http"}, {"10.3.0.6: Corporate/Net\n", "http: admitted\n"}},
    };
    for (const Case& c : cases) {
        // The result is 0 even for a protocol that is refused: the code tells that the question
        // was answered, not what the answer was.
        ASSERT_EQ(Admin(c.words), 0) << err;
        for (const std::string& l : c.lines)
            EXPECT_NE(out.find(l), std::string::npos) << c.words[1] << "\n" << out;
    }
    // An incomplete address and an unknown protocol cannot be answered at all, hence 1.
    EXPECT_EQ(Admin({"explain", "10.3.0"}), 1);
    EXPECT_EQ(Admin({"explain", "10.3.0.5", "gopherx"}), 1);
}

TEST_F(AccessAdmin, Ipv6RangesAndAddresses)
{
    auto ok = [&](std::vector<std::string> w) { ASSERT_EQ(Admin(w), 0) << w[0] << ": " << err; };
    ok({"add-group", "--parent", "Corporate", "--name", "Net6", "--range", "2001:db8:1::/64"});
    // Shown in the prefix form wherever one fits.
    ok({"add-group", "--parent", "Corporate/Net6", "--name", "Lab6", "--range", "2001:db8:1::100-2001:db8:1::1ff"});
    // Typed with DB8 in capitals and listed in lower case below: the address is printed from its
    // value, not from the text entered. The computer name keeps its case.
    ok({"add-user", "--parent", "Corporate/Net6", "--name", "pc", "--address", "2001:DB8:1::5", "--computer", "PC6"});
    ok({"set", "Corporate/Net6/pc", "--protocols", "http"});
    ASSERT_EQ(Admin({"list"}), 0);
    EXPECT_NE(out.find("Corporate/Net6\tgroup\tenabled\trange=2001:db8:1::/64\t"), std::string::npos) << out;
    // ::100 to ::1ff is 256 addresses starting at a multiple of 256, so exactly the last 8 of 128
    // bits vary and the range can be written as /120.
    EXPECT_NE(out.find("Corporate/Net6/Lab6\tgroup\tenabled\trange=2001:db8:1::100/120\t"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Corporate/Net6/pc\tuser\tenabled\taddress=2001:db8:1::5\tcomputer=PC6\t"), std::string::npos) << out;

    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> lines;
    };
    // ::1a0 lies in both ranges and goes to Lab6, the inner one. ::9 is outside Lab6 and goes to
    // Net6. The address in 2001:db8:2:: is in neither, so the lookup ends without an item and http
    // is refused.
    const Case cases[] = {
        {{"explain", "2001:db8:1::5", "http"},
         {"2001:db8:1::5: Corporate/Net6/pc\n", "match\tuser address 2001:db8:1::5\n", "http: admitted\n"}},
        {{"explain", "2001:db8:1::5", "ftp"}, {"ftp: refused: ftp is not among the item's protocols\n"}},
        {{"explain", "2001:db8:1::1a0", "ftp"},
         {"2001:db8:1::1a0: Corporate/Net6/Lab6\n", "match\tinside range 2001:db8:1::100/120\n",
          "ftp: admitted\n"}},
        {{"explain", "2001:db8:1::9"}, {"2001:db8:1::9: Corporate/Net6\n", "match\tinside range 2001:db8:1::/64\n"}},
        {{"explain", "2001:db8:2::9", "http"},
         {"2001:db8:2::9: no item (nor one for 0.0.0.0)\n", "http: refused: no item of the tree covers this address\n"}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Admin(c.words), 0) << err;
        for (const std::string& l : c.lines)
            EXPECT_NE(out.find(l), std::string::npos) << c.words[1] << "\n" << out;
    }

    // Refusals name what is wrong with the text.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"add-group", "--parent", "Corporate", "--name", "X", "--range", "2001:db8:7::1/64"},
         "Wrong IP-address !\n\"2001:db8:7::1/64\" has bits set past its prefix; the network is 2001:db8:7::/64.\n"},
        {{"add-group", "--parent", "Corporate", "--name", "X", "--range", "2001:db8:7::/130"},
         "Wrong IP-address !\nThe prefix length after \"/\" must be a number from 0 to 128.\n"},
        {{"add-group", "--parent", "Corporate", "--name", "X", "--range", "2001:db8:7::-10.0.0.1"},
         "Wrong IP-address !\nThe initial and final addresses must both be IPv4 or both IPv6.\n"},
        {{"add-group", "--parent", "Corporate", "--name", "X", "--range", "2001:db8:7::9-2001:db8:7::1"},
         "The initial address can't be greater then the final !\nThe final address lies before the initial one.\n"},
        {{"add-user", "--parent", "Corporate", "--name", "X", "--address", "2001:db8::zz"},
         "Wrong ip-address !\n\"2001:db8::zz\" is not an IPv4 or IPv6 address.\n"},
        {{"add-user", "--parent", "Corporate/Net6", "--name", "twin", "--address", "2001:db8:1:0::5"},
         "The ip-addres is already assigned to another user !\n"},
    };
    for (const auto& [words, message] : refused) {
        // words[6] is the range or address in each of these rows, so a failure names its row.
        EXPECT_EQ(Admin(words), 1) << words[6];
        EXPECT_EQ(err, message) << words[6];
    }
}

// The command reads the program's registry as the engine does: the audit file
// it names and the intranet range of the listeners' lookup.
TEST_F(AccessAdmin, RegistrySettingsReachTheAuditAndTheLookup)
{
    {
        // The store lives in its own block, so the test has finished with it before a command
        // opens the same file.
        RegistryStore reg(home + "/registry.reg");
        const std::string root = "Software\\Korvel\\Tarn-Share";
        // Writes the number as four bytes, lowest first: 0x0A030000 becomes 00 00 03 0A. Building
        // the string from a list of characters keeps the zero bytes.
        auto number = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
        reg.SetValue(root, "Path log file", RegType::String, "admin-audit.log");
        reg.SetValue(root, "intranet_first", RegType::Binary, number(0x0A030000)); // 10.3.0.0
        reg.SetValue(root, "intranet_last", RegType::Binary, number(0x0A03FFFF));
        ASSERT_TRUE(reg.Flush());
    }
    // Net covers neither of the addresses asked about below, so the two answers differ through the
    // intranet range alone.
    ASSERT_EQ(Admin({"add-group", "--parent", "Corporate", "--name", "Net", "--range", "10.4.0.0/16"}), 0) << err;
    std::string log;
    ReadWholeFile(home + "/admin-audit.log", &log);
    EXPECT_NE(log.find("SYSTEM: admin add-group Corporate/Net"), std::string::npos) << log;
    EXPECT_FALSE(FileExists(home + "/Velmar-Share.log"));
    std::string reg;
    ReadWholeFile(home + "/registry.reg", &reg);

    // Inside the intranet range no catch-all entry is tried; outside it is.
    ASSERT_EQ(Admin({"explain", "10.3.0.9"}), 0) << err;
    EXPECT_EQ(out, "10.3.0.9: no item\n");
    ASSERT_EQ(Admin({"explain", "10.5.0.9"}), 0) << err;
    EXPECT_EQ(out, "10.5.0.9: no item (nor one for 0.0.0.0)\n");
    std::string after;
    ReadWholeFile(home + "/registry.reg", &after);
    EXPECT_EQ(after, reg) << "the command never writes the registry";
}

// Two administrators at once: each change waits for the other's save.
TEST_F(AccessAdmin, ChangeWaitsForTheDatabaseLock)
{
    ASSERT_EQ(Admin({"add-group", "--parent", "Corporate", "--name", "G"}), 0);
    // The lock is held by this same process, so it must also exclude a second holder within one
    // process for the test to work.
    DatabaseFileLock held;
    ASSERT_TRUE(held.Acquire(DatabasePath(home), 0));
    // The steady clock is unaffected by changes to the system time, so the measured wait is
    // reliable.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Admin({"add-group", "--parent", "Corporate", "--name", "H"}), 1);
    // The command keeps trying before it gives up, which makes this test take at least nine
    // seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    EXPECT_NE(err.find("the database is being changed by another command"), std::string::npos) << err;
    EXPECT_EQ(Admin({"list"}), 0) << "reading needs no lock";
    EXPECT_EQ(out.find("Corporate/H"), std::string::npos);
}

} // namespace
} // namespace vs

namespace vs {
namespace {

// Regression: "admin add-user --help" was refused as an unknown option, and a
// value given inline to an option that takes none (--password=...) was echoed
// in the error, password included.
TEST_F(AccessAdmin, HelpAfterACommandAndNoEchoOfInlineValues)
{
    EXPECT_EQ(Admin({"add-user", "--help"}), 0);
    EXPECT_NE(out.find("add-user --parent PATH --name NAME"), std::string::npos);
    EXPECT_EQ(Admin({"set", "Corporate", "-h"}), 0);
    EXPECT_NE(out.find("usage: velmar-share"), std::string::npos);
    // Holds only because no changing command has run yet: the first one below creates the file.
    EXPECT_FALSE(FileExists(home + "/Tovane.dat")); // help changes nothing
    // An option's value is not a request for help.
    ASSERT_EQ(Admin({"add-group", "--parent", "Corporate", "--name", "-h"}), 0);
    ASSERT_EQ(Admin({"list"}), 0);
    EXPECT_NE(out.find("Corporate/-h\tgroup"), std::string::npos) << out;
    ASSERT_EQ(Admin({"delete", "Corporate/-h", "--yes"}), 0);

    ASSERT_EQ(Admin({"add-user", "--parent", "Corporate", "--name", "u", "--address", "10.0.0.1"}), 0);
    // An option that takes no value, a misspelled one, and a confirmation given a value: whichever
    // way the word is refused, its value must not show in either stream.
    for (const char* word : {"--password=hunter2", "--pasword=hunter2", "--yes=hunter2"}) {
        EXPECT_EQ(Admin({"set-mailbox", "Corporate/u", word}), 2) << word;
        EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
        EXPECT_EQ(out.find("hunter2"), std::string::npos);
    }
    // Run again because err now holds the output for the last word of the loop.
    EXPECT_EQ(Admin({"set-mailbox", "Corporate/u", "--password=hunter2"}), 2);
    EXPECT_EQ(err.rfind("option --password takes no value; passwords are read from standard input\n", 0), 0u) << err;
}

// Regression: every admin command, even "list", ran the start-up clean-up of
// mail directories, deleting under a running server the mail of an account
// that the file no longer lists.
TEST_F(AccessAdmin, CommandsLeaveMailDirectoriesAlone)
{
    ASSERT_EQ(Admin({"add-user", "--parent", "Corporate", "--name", "u", "--address", "10.0.0.1"}), 0);
    // A mail directory that no account in the tree refers to, since u has no external mailbox.
    ASSERT_TRUE(MakeDirs(home + "/MailBox/00000001"));
    ASSERT_TRUE(AtomicWriteFile(home + "/MailBox/00000001/m", "unread"));
    // One command that reads and one that saves, so both paths are shown to leave the message in
    // place.
    ASSERT_EQ(Admin({"list"}), 0);
    ASSERT_EQ(Admin({"set", "Corporate/u", "--name", "v"}), 0);
    EXPECT_TRUE(FileExists(home + "/MailBox/00000001/m"));
}

TEST_F(AccessAdmin, RejectedMailIsListedShownRequeuedAndDeleted)
{
    const std::string rejected = home + "/MailBox/rejected";
    ASSERT_TRUE(MakeDirs(rejected));
    // The id becomes the file name as eight capital hex digits plus ".100", and its low byte
    // numbers the subject: 0x5A000001 gives "refused 1".
    for (uint32_t id : {0x5A000001u, 0x5A000002u}) {
        char name[32];
        std::snprintf(name, sizeof name, "/%08X.100", id);
        std::string subject = "Subject: refused " + std::to_string(id & 0xff) + "\r\n";
        ASSERT_TRUE(AtomicWriteFile(rejected + name,
                                    MbxEncodeMessage(kMbxKindQueued, std::string_view("lan"), std::string_view("<a@lan>"),
                                                     {"<b@example.net>"}, {subject, "\r\n", "body\r\n"})));
    }
    ASSERT_EQ(Admin({"mail", "rejected"}), 0) << err;
    EXPECT_NE(out.find("5A000001\t"), std::string::npos) << out;
    EXPECT_NE(out.find("\tfrom=<a@lan>\tto=<b@example.net>\tsubject=refused 2\n"), std::string::npos) << out;
    // The id is accepted in lower case although the file name has capitals.
    ASSERT_EQ(Admin({"mail", "rejected", "show", "5a000001"}), 0) << err;
    EXPECT_NE(out.find("Subject: refused 1\r\n\r\nbody\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Refused with:"), std::string::npos) << "a message set aside before replies were kept";
    // Stores a server reply next to the message; show then prints it between the recipient and the
    // text.
    ASSERT_TRUE(RejectedSetReply(home + "/MailBox", 0x5A000001u, "550 5.1.1 no such user"));
    ASSERT_EQ(Admin({"mail", "rejected", "show", "5A000001"}), 0) << err;
    EXPECT_NE(out.find("To: <b@example.net>\nRefused with: 550 5.1.1 no such user\n\n"), std::string::npos) << out;
    // The queue already holds a message of that id: the requeued one takes the next.
    ASSERT_TRUE(MakeDirs(home + "/MailBox/FFFFFFF0"));
    ASSERT_TRUE(AtomicWriteFile(home + "/MailBox/FFFFFFF0/5A000001.100", "other"));
    ASSERT_EQ(Admin({"mail", "rejected", "requeue", "5A000001"}), 0) << err;
    // 5A000001 is taken in the queue, so the next number is used. The rejected message still
    // numbered 5A000002 does not stand in the way: an id has to be free in the queue only.
    EXPECT_EQ(out, "requeued 5A000001 as 5A000002; it goes out at the next exchange\n");
    EXPECT_TRUE(FileExists(home + "/MailBox/FFFFFFF0/5A000002.100"));
    EXPECT_FALSE(FileExists(rejected + "/5A000001.100"));
    EXPECT_FALSE(FileExists(rejected + "/5A000001.reply")) << "a requeued message is refused anew or not at all";
    // Refers to the message in the rejected directory, not to the queued one that has just
    // received the same number.
    ASSERT_EQ(Admin({"mail", "rejected", "delete", "5A000002"}), 0) << err;
    EXPECT_FALSE(FileExists(rejected + "/5A000002.100"));
    // Deleting it a second time is a refusal, not a silent success.
    EXPECT_EQ(Admin({"mail", "rejected", "delete", "5A000002"}), 1);
    // A text that is not an id is turned down by its form, and the message says what an id looks
    // like.
    EXPECT_EQ(Admin({"mail", "rejected", "show", "../../x"}), 1);
    EXPECT_NE(err.find("8 hexadecimal digits"), std::string::npos);
    // Changes to rejected mail are recorded in the same audit log as changes to the tree.
    std::string log;
    ReadWholeFile(home + "/Velmar-Share.log", &log);
    EXPECT_NE(log.find("SYSTEM: admin mail rejected requeue 5A000001"), std::string::npos) << log;
}

} // namespace
} // namespace vs
