// The checks of the item dialogs and pages as one table: each input runs
// through the window's model and through the admin command line on the same
// tree, and both must give the expected message (or accept).
#include "access/AccessDatabase.h"
#include "access/AdminCommand.h"
#include "access/DatabaseFile.h"
#include "access/ItemEditModel.h"
#include "access/ItemTreeModel.h"
#include "platform/Fs.h"
#include "platform/Notifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace vs {
namespace {

// Corporate > Sales (10.0.0.1-10.0.0.100) > alice (10.0.0.5, "alicepc",
// mailbox "alicebox"), bob (dynamic, "bobpc", with one external mailbox).
struct Tree {
    // The directory the admin commands work on. They read and write the database file here and
    // know nothing of db, which holds a separate tree in memory.
    std::string home;
    AccessDatabase db;
    // Builds the tree through the command line and then loads the saved file into db, so the
    // window models and the commands start from the same state. The commands build on one another:
    // Sales has to exist before its users, and bob before his external mailbox.
    Tree()
    {
        // mkdtemp writes the generated name over the X's, so the template must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/item-model-XXXXXX";
        home = mkdtemp(tmpl);
        db.CreateDefaultTree();
        Admin({"add-group", "--parent", "Corporate", "--name", "Sales", "--range", "10.0.0.1-10.0.0.100"});
        Admin({"add-user", "--parent", "Corporate/Sales", "--name", "alice", "--address", "10.0.0.5", "--computer",
               "alicepc"});
        Admin({"add-user", "--parent", "Corporate/Sales", "--name", "bob", "--dynamic", "--computer", "bobpc"});
        // The input holds the password and its repetition, one to a line.
        Admin({"add-extern", "Corporate/Sales/bob", "--server", "pop.mail.example.com", "--login", "bob"}, "pw\npw\n");
        // One line of input is enough here, without a repetition. A later test reads "x" back as
        // the stored password.
        Admin({"set-mailbox", "Corporate/Sales/alice", "--service", "on", "--mailbox", "alicebox", "--password"}, "x\n");
        // Up to here db holds just the default tree, and this load brings in what the commands
        // saved. EXPECT is used because the fatal ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(LoadDatabaseFile(db, DatabasePath(home), home), 0);
    }
    // Every Tree has its own directory and takes it away again, so a case in a loop finds nothing
    // left by the one before.
    ~Tree() { std::system(("rm -rf " + home).c_str()); }

    // The command line's stderr (its messages) for words.
    std::string Admin(const std::vector<std::string>& words, const std::string& input = "")
    {
        // The command runs in this process with string streams for its input and output. Its
        // normal output and its return value are dropped: callers judge by the message text, where
        // an empty string means accepted. A change lands in the file under home, so a test that
        // wants it in db has to load the file again.
        std::istringstream in(input);
        std::ostringstream o, e;
        RunAdminCommand(home, words, in, o, e);
        return e.str();
    }
    // Searches depth first, the starting node before its children, and returns the first item
    // whose name matches exactly, or null. A null start means the root, so a bare name such as
    // "alice" is found at any depth.
    CTreeNode* Node(const std::string& name, CTreeNode* from = nullptr)
    {
        from = from ? from : db.Root();
        if (from->item->NameText() == name)
            return from;
        for (auto& c : from->children)
            if (CTreeNode* n = Node(name, c.get()))
                return n;
        return nullptr;
    }
};

// The first line the command line wrote, as the window's message would read.
std::string FirstMessage(const std::string& err, size_t lines = 1)
{
    // Returns the first lines of err without the last line feed. With lines = 2 and "Wrong
    // Password !\nPlease, retype it.\n" the first pass stops at index 16, the second searches from
    // 17 and stops at 35, and the 35 characters before it are returned.
    size_t end = 0;
    // The first pass searches from 0 and later ones from just past the last line feed. Testing i
    // as well as end matters when the text begins with a line feed: end is then 0 after the first
    // pass, and the second must still move on to 1.
    for (size_t i = 0; i < lines && end != std::string::npos; ++i)
        end = err.find('\n', end == 0 && i == 0 ? 0 : end + 1);
    // With fewer line feeds than lines asked for, the whole text comes back. Empty output thus
    // gives an empty string, which equals the message of an accepted case.
    return end == std::string::npos ? err : err.substr(0, end);
}

struct GroupCase {
    // An empty name leaves --name out on the command line.
    const char* name;
    // When false, no --range is passed and the two ends are empty.
    bool range;
    const char* first;
    const char* last;
    // Expected from the dialog and from the command alike; empty means both accept.
    const char* message;
};

// Each case runs through the dialog on db first and then through the command on the file. The
// accepted rows also show that the dialog's Ok leaves the file alone: had it saved "Lab", the
// command would answer that the name is already used.
TEST(ItemModel, GroupDialogChecksMatchTheCommandLine)
{
    // One character over the limit of 100 that the message names. The table keeps a bare pointer
    // into this string, so it has to outlive the table.
    static const std::string longName(101, 'x');
    const GroupCase cases[] = {
        {"", false, "", "", "Insert a group name !"},
        {"Lab", true, "10.0.0.20", "10.0.0.10", "The initial address can't be greater then the final !"},
        {"Lab", true, "10.0.0.10", "10.0.0.256", "Wrong IP-address !"},
        {"Lab", true, "", "10.0.0.10", "Wrong IP-address !"},
        {"Lab", true, "10.0.0", "10.0.0.10", "Wrong IP-address !"},
        {"Sales", false, "", "", "Name already used !"},
        {"Lab", true, "10.0.0.50", "10.0.0.60",
         "Can't set the IP-address (or the range); it is already in use by another item or grouo !"},
        {longName.c_str(), false, "", "", "Please enter no more than 100 characters."},
        // A name of blanks only is none; a control byte never reaches the file's lines.
        {"   ", false, "", "", "Insert a group name !"},
        {"La\nb", false, "", "", "Control characters are not allowed in the Description !"},
        {"Lab", true, "10.1.0.1", "10.1.0.9", ""},
        {"Lab", false, "", "", ""},
    };
    // A new Tree per case keeps accepted rows apart: the last two both add "Lab", and the second
    // would fail on the name in a shared tree.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.first + "-" + c.last);
        Tree t;
        // The model is given no parent; it works from the database's current node, so this must be
        // set before the model is built.
        t.db.SetCurrentNode(t.db.Root());
        ItemDialogModel m(t.db, EditMode::Insert, false);
        ASSERT_TRUE(m.Valid());
        m.group.name = c.name;
        m.group.rangeSet = c.range;
        m.group.first = c.first;
        m.group.last = c.last;
        EXPECT_EQ(m.Ok(), c.message);
        EXPECT_EQ(m.Done(), std::string(c.message).empty());

        std::vector<std::string> words = {"add-group", "--parent", "Corporate"};
        if (*c.name)
            words.insert(words.end(), {"--name", c.name});
        if (c.range)
            words.insert(words.end(), {"--range", std::string(c.first) + "-" + c.last});
        EXPECT_EQ(FirstMessage(t.Admin(words)), c.message);
    }
}

struct UserCase {
    const char* name;
    bool dynamic;
    const char* address;
    const char* computer;
    const char* message;
    // Rows that stop at the message get an empty login, which leaves --login out on the command
    // line.
    const char* login = "";
};

TEST(ItemModel, UserDialogChecksMatchTheCommandLine)
{
    const UserCase cases[] = {
        {"", true, "", "", "Insert computer name !"},
        {"", false, "10.0.0.9", "", "Insert a user name !"},
        {"carol", false, "", "", "Insert IP-address !"},
        {"carol", false, "10.0.0.9", "ALICEPC", "This computer name is already associated to another user !"},
        {"carol", false, "10.0.0.5", "", "The ip-addres is already assigned to another user !"},
        {"carol", false, "10.0.0.300", "", "Wrong ip-address !"},
        {"alice", false, "10.0.0.9", "", "Name already used !"},
        {" ", false, "10.0.0.9", "", "Insert a user name !"},
        {"carol", false, "10.0.0.9", "", "Control characters are not allowed in the Login Id !", "evil\r\nDELE"},
        {"carol", false, "10.0.0.9", "carol\tpc", "Control characters are not allowed in the Computer Name !"},
        {"car\x1bol", false, "10.0.0.9", "", "Control characters are not allowed in the Name !"},
        {"carol", false, "10.0.0.9", "", ""},
        {"carol", true, "", "carolpc", "", "carol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.address + " " + c.computer);
        Tree t;
        // Matches the --parent Corporate/Sales given to the command below, so that both add to the
        // same group.
        t.db.SetCurrentNode(t.Node("Sales"));
        ItemDialogModel m(t.db, EditMode::Insert, true);
        ASSERT_TRUE(m.Valid());
        m.user.name = c.name;
        m.user.dynamic = c.dynamic;
        m.user.address = c.address;
        m.user.computer = c.computer;
        m.user.login = c.login;
        EXPECT_EQ(m.Ok(), c.message);

        // Empty fields are left out instead of being passed as empty options. The words go over as
        // separate strings with no shell between, so blanks and CR LF inside a value arrive
        // unchanged.
        std::vector<std::string> words = {"add-user", "--parent", "Corporate/Sales"};
        if (*c.name)
            words.insert(words.end(), {"--name", c.name});
        if (c.dynamic)
            words.push_back("--dynamic");
        if (*c.address)
            words.insert(words.end(), {"--address", c.address});
        if (*c.computer)
            words.insert(words.end(), {"--computer", c.computer});
        if (*c.login)
            words.insert(words.end(), {"--login", c.login});
        EXPECT_EQ(FirstMessage(t.Admin(words)), c.message);
    }
}

// A change of one field through "set" gets the same text checks as the dialog.
TEST(ItemModel, SetRefusesControlBytesInTheFieldsItChanges)
{
    Tree t;
    // The file's bytes before any command. They are compared after each refusal, so a refused
    // change must not rewrite the file even in part.
    const std::string before = [&] {
        std::string s;
        ReadWholeFile(DatabasePath(t.home), &s);
        return s;
    }();
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--login", "al\r\nDELE"}, "Control characters are not allowed in the Login Id !"},
        {{"--computer", "pc\n"}, "Control characters are not allowed in the Computer Name !"},
        {{"--name", "  "}, "Insert a user name !"},
    };
    // One tree serves all the cases: since a refused command leaves the file as it was, each case
    // starts from the same state.
    for (const auto& [opts, message] : cases) {
        std::vector<std::string> words = {"set", "Corporate/Sales/alice"};
        words.insert(words.end(), opts.begin(), opts.end());
        EXPECT_EQ(FirstMessage(t.Admin(words)), message);
        std::string now;
        ReadWholeFile(DatabasePath(t.home), &now);
        EXPECT_EQ(now, before) << message;
    }
    // A group's name is called Description in the message, a user's is called Name. A lone tab is
    // reported as a control character, whereas a name of blanks counts as missing.
    EXPECT_EQ(FirstMessage(t.Admin({"set", "Corporate/Sales", "--name", "\t"})),
              "Control characters are not allowed in the Description !");
}

TEST(ItemModel, ModifyKeepsTheComputerNameAndTitlesTheRoot)
{
    Tree t;
    t.db.SetCurrentNode(t.Node("alice"));
    ItemDialogModel m(t.db, EditMode::Modify, true);
    // The computer name alice had when the dialog opened.
    EXPECT_EQ(m.ComputerAtOpening(), "alicepc");
    m.user.name = "alice2";
    // Address and computer name are still alice's own, so acceptance shows that an item being
    // modified does not collide with itself.
    EXPECT_EQ(m.Ok(), "");
    EXPECT_NE(t.Node("alice2"), nullptr);

    t.db.SetCurrentNode(t.db.Root());
    // The title follows the mode: modifying the root shows its name, while inserting a group below
    // it shows the kind of item.
    EXPECT_EQ(ItemDialogModel(t.db, EditMode::Modify, false).Title(), "Corporate");
    EXPECT_EQ(ItemDialogModel(t.db, EditMode::Insert, false).Title(), "Group");
    // A user is never the parent of an insert.
    t.db.SetCurrentNode(t.Node("bob"));
    EXPECT_FALSE(ItemDialogModel(t.db, EditMode::Insert, true).Valid());
}

TEST(ItemModel, InsertUnderAnInactiveGroupStartsDisabledThroughIt)
{
    Tree t;
    t.Admin({"add-group", "--parent", "Corporate", "--name", "Lab", "--disabled"});
    // The command changed the file alone, so db has to be loaded again before Lab can be found in
    // it.
    ASSERT_EQ(LoadDatabaseFile(t.db, DatabasePath(t.home), t.home), 0);
    t.db.SetCurrentNode(t.Node("Lab"));
    ItemDialogModel m(t.db, EditMode::Insert, true);
    EXPECT_FALSE(m.EnableEditable());
    // Temp is the item under construction. It is already inactive through Lab, before a field has
    // been filled in.
    EXPECT_FALSE(m.Temp().IsActive());
    m.user.name = "dave";
    // Outside Sales' range, and Lab has none of its own, so nothing stands against this address.
    m.user.address = "10.5.0.1";
    EXPECT_EQ(m.Ok(), "");
    ASSERT_NE(t.Node("dave"), nullptr);
    EXPECT_FALSE(t.Node("dave")->item->IsActive());
    // Editing it later: its own box stays locked while the group is off.
    t.db.SetCurrentNode(t.Node("dave"));
    EXPECT_FALSE(ItemDialogModel(t.db, EditMode::Modify, true).EnableEditable());
    t.db.SetCurrentNode(t.Node("alice"));
    // The contrast: alice's group is active, so her own box can be changed.
    EXPECT_TRUE(ItemDialogModel(t.db, EditMode::Modify, true).EnableEditable());
}

struct MailboxCase {
    bool service;
    const char* name;
    const char* password;
    const char* again;
    // What the page's Check returns, and what the command must print too unless commandLine is
    // set.
    const char* message;
    // The command line checks whatever the service state: what it stores
    // while off is what a later "--service on" starts with.
    const char* commandLine = nullptr;
};

TEST(ItemModel, MailboxPageChecksMatchTheCommandLine)
{
    // With the service off the page lets a blank in the name, a mismatched pair or a used name
    // pass, yet it still refuses control characters, as "bob\tbox" shows. A name of blanks alone
    // counts as missing and is not reported as a forbidden space.
    const MailboxCase cases[] = {
        {true, "", "", "", "Please, insert the local mailbox"},
        {true, "bo b", "", "", "Space is not allowed !"},
        {true, "  ", "pw", "pw", "Please, insert the local mailbox"},
        {true, "bob", "p w", "p w", "Space is not allowed !"},
        {true, "bob", "pw", "pX", "Wrong Password !\nPlease, retype it."},
        {true, "alicebox", "", "", "Internal MailBox already used !\nPlease choose a different name."},
        {false, "bo b", "p w", "x", "", "Space is not allowed !"},
        {false, "bob", "abc", "abd", "", "Wrong Password !\nPlease, retype it."},
        {false, "alicebox", "pw", "pw", "", "Internal MailBox already used !\nPlease choose a different name."},
        {true, "bob\r\nbox", "pw", "pw", "Control characters are not allowed in the Internal MailBox !"},
        {false, "bob\tbox", "pw", "pw", "Control characters are not allowed in the Internal MailBox !"},
        {true, "bobbox", "p\rw", "p\rw", "Control characters are not allowed in the Password !"},
        // An empty password would never log in: refused by both.
        {true, "bobbox", "", "", "Please, insert a password: the mailbox cannot be used without one."},
        {true, "bobbox", "pw", "pw", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.password + "/" + c.again);
        Tree t;
        // The page works on the tree's own bob here, without a copy. Just Check is called, not
        // Apply, so no settings are stored.
        auto& bob = static_cast<CUserItem&>(*t.Node("bob")->item);
        MailboxPageModel m(t.db, bob);
        m.service = c.service;
        m.name = c.name;
        m.password = c.password;
        m.again = c.again;
        EXPECT_EQ(m.Check(), c.message);

        // Unlike the options in the dialog tests, --mailbox is passed even when empty, so the
        // command sees an empty name and not a missing option.
        std::vector<std::string> words = {"set-mailbox", "Corporate/Sales/bob", "--service", c.service ? "on" : "off",
                                          "--mailbox", c.name};
        std::string input;
        // One filled half is enough to send the pair, so that a mismatch reaches the command. With
        // both empty the command runs without --password, as when the page's edits are left
        // untouched.
        if (*c.password || *c.again) {
            words.push_back("--password");
            input = std::string(c.password) + "\n" + c.again + "\n";
        }
        std::string err = t.Admin(words, input);
        const char* expected = c.commandLine ? c.commandLine : c.message;
        // Messages may span lines: "Wrong Password !\nPlease, retype it." has one line feed, so
        // two lines are compared. For accepted rows other text on stderr is tolerated, as long as
        // it has no exclamation mark.
        if (*expected)
            EXPECT_EQ(FirstMessage(err, std::count(expected, expected + strlen(expected), '\n') + 1), expected);
        else
            EXPECT_EQ(err.find('!'), std::string::npos) << err;
    }
}

TEST(ItemModel, MailboxPageKeepsAStoredPasswordBehindAnEmptyPair)
{
    // Regression: the edits never show the stored password, so an unchanged
    // page was refused as if the mailbox had none.
    Tree t;
    auto& bob = static_cast<CUserItem&>(*t.Node("bob")->item);
    // The record is a copy: the name and password set on it reach bob through the Set call below.
    MailboxSettingsRecord rec = bob.MailboxSettings().Get();
    rec.SetName("bobbox");
    rec.SetPassword("secret");
    bob.MailboxSettings().Set(rec);
    MailboxPageModel m(t.db, bob);
    m.service = true;
    m.name = "bobbox";
    // The table above refuses the same name with an empty pair. Here it passes because a password
    // is stored.
    EXPECT_EQ(m.Check(), "");
    // Filling one half counts as an attempt to change the password, so the pair is compared even
    // though one is stored.
    m.again = "other";
    EXPECT_EQ(m.Check(), "Wrong Password !\nPlease, retype it.");
    m.again.clear();
    // With the pair empty again, Apply must keep "secret" and not overwrite it with an empty
    // password.
    m.Apply();
    EXPECT_EQ(bob.MailboxSettings().Get().Password(), "secret");
}

struct ExternCase {
    const char* server;
    const char* login;
    const char* password;
    const char* again;
    // All the messages in the order they appear, since this check can report several at once; an
    // empty list means accepted.
    std::vector<std::string> messages;
};

TEST(ItemModel, ExternMailboxChecksMatchTheCommandLine)
{
    // The first row breaks three rules and expects three messages, so checking goes on after the
    // first fault. The last row uses bob's existing login at a server of another domain, which
    // makes it a different mailbox.
    const ExternCase cases[] = {
        {"pop example.com", "a b", "pw", "px",
         {"Space is not allowed !", "Space is not allowed !", "Wrong Password !\nPlease, retype it."}},
        {"localhost", "carl", "", "", {"Wrong POP3 Server !"}},
        {"pop.example.com", "", "", "", {"Please, insert LoginID"}},
        {"pop.example.com", "carl", "p w", "p w", {"Space is not allowed !"}},
        // Same login at a server of the same domain: the same mailbox.
        {"POP2.Example.COM", "bob", "pw", "pw", {"This MailBox is already present in the list !"}},
        // The login goes to the provider as a USER line: CR LF would add a command.
        {"pop.example.org", "evil\r\ndele", "pw", "pw", {"Control characters are not allowed in the Login ID !"}},
        {"pop.example.org\n", "carl", "pw", "pw", {"Control characters are not allowed in the POP3 Server !"}},
        {"pop.example.org", "carl", "p\x01w", "p\x01w", {"Control characters are not allowed in the Password !"}},
        {"pop.example.org", "bob", "pw", "pw", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + "/" + c.login);
        Tree t;
        auto& bob = static_cast<CUserItem&>(*t.Node("bob")->item);
        MailboxPageModel page(t.db, bob);
        // bob's one external mailbox takes record 0, so the first free record is 1.
        int index = page.FreeRecord();
        ASSERT_EQ(index, 1);
        // An index of -1 stands for a new account, while a record's index opens that one for
        // editing. The page's working data is passed along so that the new entry can be compared
        // with the accounts already listed.
        ExternMailboxModel m(t.db, page.Working(), -1);
        m.server = c.server;
        m.login = c.login;
        m.password = c.password;
        m.again = c.again;
        RecordingNotifier shown;
        // Ok reports through the notifier it is given and returns whether the dialog may close.
        bool ended = m.Ok(shown);
        std::vector<std::string> texts;
        for (const auto& s : shown.Messages())
            texts.push_back(s.text);
        EXPECT_EQ(texts, c.messages);
        EXPECT_EQ(ended, c.messages.empty());
        // Both password fields are emptied by Ok, after a refusal as well as after success.
        EXPECT_TRUE(m.password.empty() && m.again.empty());

        std::string input = std::string(c.password) + "\n" + c.again + "\n";
        std::vector<std::string> words = {"add-extern", "Corporate/Sales/bob", "--server", c.server};
        if (*c.login)
            words.insert(words.end(), {"--login", c.login});
        std::string err = t.Admin(words, input);
        std::string expected;
        for (const auto& msg : c.messages)
            expected += msg + "\n";
        // The whole of stderr is compared, not its first line, so the command must print the same
        // messages in the same order and nothing else.
        EXPECT_EQ(err, expected);
    }
}

TEST(ItemModel, MailboxPageKeepsStoredPasswordsAndDropsTheServiceWithoutExternals)
{
    Tree t;
    auto& alice = static_cast<CUserItem&>(*t.Node("alice")->item);
    // The page edits a copy, so alice's item in the tree keeps its settings. The copy must live as
    // long as temp and the models that refer to it.
    auto copy = t.db.CopyOf(alice);
    auto& temp = static_cast<CUserItem&>(*copy);
    {
        MailboxPageModel m(t.db, temp);
        // Never pre-filled.
        EXPECT_TRUE(m.password.empty());
        EXPECT_EQ(m.name, "alicebox");
        // "alicebox" is refused to bob as already used but accepted here: the mailbox's own user
        // does not count. The empty pair passes because "x" is stored.
        EXPECT_EQ(m.Check(), "");
        m.Apply();
    }
    MailboxSettingsRecord rec = temp.MailboxSettings().Get();
    EXPECT_EQ(rec.Password(), "x");
    // No external mailbox: the service is stored off.
    EXPECT_EQ(rec.ServiceFlag(), 0u);

    MailboxPageModel m(t.db, temp);
    // A filled pair replaces the stored password, and Apply then empties the edit.
    m.password = m.again = "new";
    m.Apply();
    EXPECT_TRUE(m.password.empty());
    EXPECT_EQ(temp.MailboxSettings().Get().Password(), "new");
}

TEST(ItemModel, MailboxListAddRemoveAndTheLastMailQuestion)
{
    Tree t;
    {
    auto copy = t.db.CopyOf(*t.Node("bob")->item);
    auto& temp = static_cast<CUserItem&>(*copy);
    MailboxPageModel m(t.db, temp);
    for (const char* login : {"two", "three"}) {
        ExternMailboxModel e(t.db, m.Working(), -1);
        e.server = "pop.example.net";
        e.login = login;
        RecordingNotifier none;
        ASSERT_TRUE(e.Ok(none));
        // The first free record is asked for anew each time, so "two" goes to record 1 and "three"
        // to record 2, behind bob's at 0.
        m.StoreRecord(m.FreeRecord(), e.Result());
    }
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(m.Rows(), (Rows{{"bob", "pop.mail.example.com"}, {"two", "pop.example.net"}, {"three", "pop.example.net"}}));

    // bob's account is stored, in the dialog's copy and here: the question comes; No keeps it.
    RecordingNotifier no;
    no.answer = [](const std::string&) { return MsgAnswer::No; };
    EXPECT_FALSE(m.Remove(0, no));
    ASSERT_EQ(no.Messages().size(), 1u);
    EXPECT_EQ(m.Rows().size(), 3u);
    RecordingNotifier yes;
    yes.answer = [](const std::string&) { return MsgAnswer::Yes; };
    // After this the rows move up: "two" becomes row 0 and "three" row 1, which is the row removed
    // next.
    EXPECT_TRUE(m.Remove(0, yes));
    EXPECT_EQ(m.Rows(), (Rows{{"two", "pop.example.net"}, {"three", "pop.example.net"}}));
    // New accounts have no downloaded mail yet: no question.
    RecordingNotifier quiet;
    EXPECT_TRUE(m.Remove(1, quiet));
    EXPECT_TRUE(quiet.Messages().empty());

    }
    // Renaming bob's stored account asks too.
    auto copy = t.db.CopyOf(*t.Node("bob")->item);
    // The removals above were made on a copy that is gone with its block. This new copy of the
    // tree's bob still has his account at record 0.
    MailboxPageModel fresh(t.db, static_cast<CUserItem&>(*copy));
    ExternMailboxModel e(t.db, fresh.Working(), 0);
    EXPECT_EQ(e.login, "bob");
    // A new server with the same login is enough to count as renaming the account.
    e.server = "pop.elsewhere.org";
    RecordingNotifier ask;
    ask.answer = [](const std::string&) { return MsgAnswer::No; };
    EXPECT_FALSE(e.Ok(ask));
    ASSERT_EQ(ask.Messages().size(), 1u);
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // tests for a prefix.
    EXPECT_EQ(ask.Messages()[0].text.rfind("Renaming this MailBox", 0), 0u);
}

TEST(ItemModel, ListRowsAndInsertTarget)
{
    Tree t;
    CTreeNode* sales = t.Node("Sales");
    auto rows = ListRows(t.db, sales);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "alice");
    EXPECT_EQ(rows[0].type, "User");
    EXPECT_EQ(rows[0].address, "10.0.0.5");
    EXPECT_EQ(rows[0].computer, "alicepc");
    EXPECT_EQ(rows[1].address, "Dynamic");
    // A user alone; the root's children; an empty group.
    EXPECT_EQ(ListRows(t.db, t.Node("bob")).size(), 1u);
    // With no node given there is a single row, a group, and its address column stays empty.
    auto top = ListRows(t.db, nullptr);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].type, "Group");
    EXPECT_EQ(top[0].address, "");

    // The node in the first argument wins, even a user such as bob. Without one, the parent of the
    // listed row's node is taken, here Sales for alice; with no row either, the last argument is
    // the fallback.
    EXPECT_EQ(ListInsertTarget(t.Node("bob"), rows[0].node, t.db.Root()), t.Node("bob"));
    EXPECT_EQ(ListInsertTarget(nullptr, rows[0].node, t.db.Root()), sales);
    EXPECT_EQ(ListInsertTarget(nullptr, nullptr, sales), sales);

    // The root cannot be deleted, and the answer also depends on the active view: for the same
    // Sales node deleting is on in the tree and off in the list, and for bob propagating is the
    // other way round.
    EXPECT_FALSE(ItemCommandEnabled(kCmdDeleteItem, ActiveView::Tree, t.db, t.db.Root()));
    EXPECT_TRUE(ItemCommandEnabled(kCmdDeleteItem, ActiveView::Tree, t.db, sales));
    EXPECT_FALSE(ItemCommandEnabled(kCmdDeleteItem, ActiveView::List, t.db, sales));
    EXPECT_FALSE(ItemCommandEnabled(kCmdPropagate, ActiveView::Tree, t.db, t.Node("bob")));
    EXPECT_TRUE(ItemCommandEnabled(kCmdPropagate, ActiveView::List, t.db, t.Node("bob")));
}

TEST(ItemModel, ElidedPathsKeepTheirEnd)
{
    // The caller decides what fits through this predicate; here the limit is ten characters.
    auto fits10 = [](const std::string& s) { return s.size() <= 10; };
    EXPECT_EQ(ElidePathLeft("Corp\\A", fits10), "Corp\\A");
    // The dots count towards the limit: three of them and the seven characters of "t\alice" make
    // exactly ten. One more character of the path would make eleven.
    EXPECT_EQ(ElidePathLeft("Corporate\\Sales\\East\\alice", fits10), "...t\\alice");
}

} // namespace
} // namespace vs
