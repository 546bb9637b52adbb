// The remote-access layer: command-line splitting, the phone book, running
// commands without a shell, and the backend choice.
#include "platform/ras/CommandRas.h"
#include "platform/ras/Phonebook.h"
#include "platform/ras/Ras.h"
#include "platform/ras/RunCommand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

using namespace vs;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// mkdtemp fills in the six X's in place, so the template must be a writable local array. The
// result points into that array and is copied into the returned string before the array goes away.
std::string MakeTempDir()
{
    char tmpl[] = "/tmp/vs-ras-XXXXXX";
    return ::mkdtemp(tmpl);
}

// The temporary stream is closed at the end of its statement, so the text is in the file before
// its mode changes. chmod then sets the exact mode, which the umask would otherwise have narrowed
// when the file was created.
void WriteFile(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

} // namespace

TEST(DialupRas, SplitCommandLineWithoutAShell)
{
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"pon provider", {"pon", "provider"}},
        {"  nmcli   connection  up id 'My ISP' ", {"nmcli", "connection", "up", "id", "My ISP"}},
        {R"(a "b c" d\ e)", {"a", "b c", "d e"}},
        {R"('$HOME;rm -rf /' `x` $(y))", {"$HOME;rm -rf /", "`x`", "$(y)"}},
        {R"(x "" '')", {"x", "", ""}},
        {R"("a\"b" 'c\d')", {"a\"b", "c\\d"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        auto words = SplitCommandLine(c.line);
        // An ASSERT, because the next line dereferences the result. An unparsable line gives no
        // value, while the empty line in the table gives a value holding no words.
        ASSERT_TRUE(words) << c.line;
        EXPECT_EQ(*words, c.words) << c.line;
    }
    // An open single quote, an open double quote and a backslash with nothing after it: each
    // leaves a word unfinished, so the whole line is refused rather than split as far as it goes.
    for (const char* bad : {"a 'b", "a \"b", "a\\"})
        EXPECT_FALSE(SplitCommandLine(bad)) << bad;
}

TEST(DialupRas, ParsePhonebookSectionsKeysAndBadLines)
{
    // The text mixes line ends, key case and spacing around the equals sign on purpose. Adjacent
    // literals form one string, so the \n marks alone decide the line count that badLines is
    // checked against.
    Phonebook book = ParsePhonebook("; comment\n"
                                    "[My ISP]\r\n"
                                    "dial = pon myisp\n"
                                    "HangUp=poff myisp\n"
                                    "Status = test -e /sys/class/net/ppp0\n"
                                    "DialTimeout = 45\n"
                                    "UserName = alice\n"
                                    "Password = p=ss word\n"
                                    "[Other]\n"
                                    "DialTimeout = soon\n"
                                    "Colour = red\n"
                                    "no equals sign\n"
                                    "[My ISP]\n"
                                    "Domain = work\n"
                                    "PasswordPrefix = ppp.password:\n");
    // The text has three section headers but two entries, since the second [My ISP] adds to the
    // first. The size is asserted before entries[1] is indexed below.
    ASSERT_EQ(book.entries.size(), 2u);
    const PhonebookEntry* e = book.Find("My ISP");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->dial, "pon myisp");
    EXPECT_EQ(e->hangUp, "poff myisp");
    EXPECT_EQ(e->status, "test -e /sys/class/net/ppp0");
    EXPECT_EQ(e->dialTimeoutSeconds, 45);
    EXPECT_EQ(e->userName, "alice");
    // The line splits at its first equals sign, so a password may hold further ones, and blanks
    // inside it stay.
    EXPECT_EQ(e->password, "p=ss word");
    EXPECT_EQ(e->domain, "work"); // the repeated section continues the first
    EXPECT_EQ(e->passwordPrefix, "ppp.password:");
    EXPECT_EQ(book.entries[1].name, "Other");
    // "soon" is no number: the field stays 0 and the line is reported as bad, but the entry itself
    // is kept.
    EXPECT_EQ(book.entries[1].dialTimeoutSeconds, 0);
    EXPECT_EQ(book.badLines, (std::vector<int>{10, 11, 12}));
}

TEST(DialupRas, PhonebookThatOthersCanReadIsRefused)
{
    std::string dir = MakeTempDir();
    std::string path = dir + "/phonebook.ini";
    Phonebook book;
    std::string text;
    EXPECT_EQ(LoadPhonebook(path, book, text), kRasOk) << "a missing phone book is an empty one";
    EXPECT_TRUE(book.entries.empty());

    WriteFile(path, "[A]\nDial = true\nPassword = s3cr3t\n", 0644);
    EXPECT_EQ(LoadPhonebook(path, book, text), kRasErrorPhonebookUnsafe);
    EXPECT_NE(text.find("chmod 600"), std::string::npos);
    // A refused file leaves no entries behind, so a caller that ignores the code still has nothing
    // to dial.
    EXPECT_TRUE(book.entries.empty());
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "refused, not changed behind the user's back";

    CommandRasBackend ras(path);
    std::vector<std::string> names;
    EXPECT_EQ(ras.EnumEntries(names), kRasErrorPhonebookUnsafe);
    // Starts non-zero so that the check for 0 below proves that Dial clears the handle when it
    // refuses.
    RasHandle h = 1;
    EXPECT_EQ(ras.Dial(RasDialParams{"A", "", "", "", "", ""}, &h), kRasErrorPhonebookUnsafe);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(ras.ErrorString(kRasErrorPhonebookUnsafe).find("s3cr3t"), std::string::npos);

    // Group read and write, then write access for others or the group without read: being able to
    // write is enough for refusal, since the file holds commands that get run.
    for (mode_t m : {0660, 0602, 0620}) {
        ::chmod(path.c_str(), m);
        EXPECT_EQ(LoadPhonebook(path, book, text), kRasErrorPhonebookUnsafe) << std::oct << m;
    }
    ::chmod(path.c_str(), 0600);
    ASSERT_EQ(LoadPhonebook(path, book, text), kRasOk);
    // The same backend object that refused above now succeeds, so the phone book's state is looked
    // at again after the mode changed, not fixed at construction.
    EXPECT_EQ(ras.EnumEntries(names), kRasOk);
    EXPECT_EQ(names, std::vector<std::string>{"A"});
    fs::remove_all(dir);
}

TEST(DialupRas, RunCommandStatusStderrStdinAndEnvironment)
{
    CommandSpec spec;
    // One run covers four channels: the shell reads a line from stdin, prints it with the variable
    // to stderr and exits with 3. printf adds no newline, so the text can be compared exactly.
    spec.argv = {"/bin/sh", "-c", "read -r l; printf '%s/%s' \"$l\" \"$VS_X\" >&2; exit 3"};
    spec.env = {"VS_X=from-env"};
    spec.stdinText = "from-stdin\n";
    spec.timeout = 10s;
    CommandResult r = RunCommand(spec);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.stderrText, "from-stdin/from-env");
    EXPECT_FALSE(r.Succeeded());

    // No shell between the line and the program: metacharacters are plain argv.
    spec = CommandSpec{};
    spec.argv = {"/bin/echo", "$(touch /tmp/vs-ras-should-not-exist)", ";", "|"};
    spec.timeout = 10s;
    EXPECT_TRUE(RunCommand(spec).Succeeded());
    // Had a shell seen the argument, the command substitution would have run touch and left this
    // file.
    EXPECT_FALSE(fs::exists("/tmp/vs-ras-should-not-exist"));

    spec.argv = {"/nonexistent/velmar-dial"};
    r = RunCommand(spec);
    EXPECT_FALSE(r.started);
    // A program that cannot be executed is told apart from one that ran and failed: started is
    // false and the errno gives the cause.
    EXPECT_EQ(r.startErrno, ENOENT);
}

TEST(DialupRas, RunCommandWaitsForTheProcessNotForItsPipes)
{
    // A dial command that leaves a daemon behind holding stderr (pon/pppd)
    // is done when it exits; waiting for EOF would run into the time-out.
    CommandSpec spec;
    // The background sleep inherits stderr and holds the pipe open for 3 s, past the 2 s limit,
    // while the shell itself exits at once.
    spec.argv = {"/bin/sh", "-c", "sleep 3 & echo started >&2; exit 0"};
    spec.timeout = 2s;
    CommandResult r = RunCommand(spec);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.Succeeded());
    // Output written before the exit must still be collected, although the pipe has not reached
    // its end.
    EXPECT_EQ(r.stderrText, "started\n");

    // A command that hangs is killed at its time-out.
    spec.argv = {"/bin/sh", "-c", "sleep 30"};
    spec.timeout = 300ms;
    r = RunCommand(spec);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.Succeeded());
}

TEST(DialupRas, ErrorTextIsOneLineWithoutThePassword)
{
    // The password becomes eight asterisks, the inner line break becomes "; ", and the line breaks
    // at the end are dropped.
    EXPECT_EQ(CleanErrorText("chat: login for alice/s3cr3t failed\nline busy\r\n\n", "s3cr3t"),
              "chat: login for alice/******** failed; line busy");
    // The literal is split before "c" because \x01c would be read as one longer hex escape. An
    // empty password must mask nothing.
    EXPECT_EQ(CleanErrorText("a\tb\x01" "c", ""), "a b c");
    EXPECT_EQ(CleanErrorText(std::string(500, 'x'), "").size(), 199u);
    // Each occurrence is masked separately: three times "pw" gives 3 x 8 = 24 asterisks after the
    // "xx".
    EXPECT_EQ(CleanErrorText("xxpwpwpw", "pw"), "xx************************");
}

TEST(DialupRas, BackendChoice)
{
    std::string dir = MakeTempDir();
    ::unsetenv(kRasBackendVariable);
    // With the variable unset, the phone book file decides: none yet, so no backend. An empty one
    // is enough to choose the commands below, and the variable then overrides even that.
    EXPECT_STREQ(CreateRasBackend(dir)->Name(), "none");
    WriteFile(PhonebookPath(dir), "", 0600);
    EXPECT_STREQ(CreateRasBackend(dir)->Name(), "commands");
    ::setenv(kRasBackendVariable, "none", 1);
    EXPECT_STREQ(CreateRasBackend(dir)->Name(), "none");
    ::unsetenv(kRasBackendVariable);

    NoRasBackend none;
    std::vector<std::string> names;
    // Without a backend, listing succeeds with no names, so callers can show an empty list.
    // Dialling is what reports the error.
    EXPECT_EQ(none.EnumEntries(names), kRasOk);
    EXPECT_TRUE(names.empty());
    RasHandle h = 5;
    EXPECT_EQ(none.Dial(RasDialParams{"Any", "", "", "", "", ""}, &h), kRasErrorNotAvailable);
    EXPECT_EQ(h, 0u);
    EXPECT_FALSE(none.ErrorString(kRasErrorNotAvailable).empty());
    fs::remove_all(dir);
}

TEST(DialupRas, CommandsBackendDialsAndTracksEntriesWithoutStatus)
{
    std::string dir = MakeTempDir();
    std::string path = PhonebookPath(dir);
    // The password line arrives on stdin behind its prefix (nmcli's passwd-file format).
    WriteFile(path,
              "[NM]\n"
              "Dial = /bin/sh -c 'read -r l; [ \"$l\" = \"gsm.password:pw 1\" ] && [ \"$VS_RAS_USER\" = bob ]'\n"
              "HangUp = /bin/true\n"
              "UserName = bob\n"
              "Password = pw 1\n"
              "PasswordPrefix = gsm.password:\n"
              "[Broken]\n"
              "Dial = /bin/sh -c 'echo no carrier >&2; exit 9'\n"
              "HangUp = /bin/true\n",
              0600);
    CommandRasBackend ras(path);
    RasDialParams p{"NM", "", "", "", "", ""};
    bool hasPassword = false;
    // Fills user name and password from the phone book into p, which goes on to Dial. The dial
    // script exits with 0 only if its stdin line is "gsm.password:pw 1" and VS_RAS_USER is bob.
    ASSERT_EQ(ras.GetEntryDialParams(p, hasPassword), kRasOk);
    EXPECT_TRUE(hasPassword);
    EXPECT_EQ(p.userName, "bob");
    RasHandle h = 0;
    ASSERT_EQ(ras.Dial(p, &h), kRasOk);
    ASSERT_NE(h, 0u);
    std::vector<RasConnection> open;
    ASSERT_EQ(ras.EnumConnections(open, 10), kRasOk);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].entryName, "NM");
    EXPECT_EQ(open[0].handle, h);
    // The second argument is the room the caller has: one open connection does not fit into 0.
    EXPECT_EQ(ras.EnumConnections(open, 0), kRasErrorBufferTooSmall);
    // The entry has no Status command, so the backend answers from its own record of the dial.
    // After HangUp that record is gone and the handle is invalid.
    EXPECT_EQ(ras.GetConnectStatus(h), kRasOk);
    EXPECT_EQ(ras.HangUp(h), kRasOk);
    EXPECT_EQ(ras.GetConnectStatus(h), kRasErrorInvalidHandle);

    RasHandle broken = 0;
    // The command's exit status 9 becomes the return code, and its stderr becomes the text that
    // ErrorString gives for that code.
    EXPECT_EQ(ras.Dial(RasDialParams{"Broken", "", "", "", "", ""}, &broken), 9);
    EXPECT_NE(broken, 0u) << "a failed attempt still names its connection, to hang it up";
    EXPECT_EQ(ras.ErrorString(9), "no carrier");
    EXPECT_EQ(ras.Dial(RasDialParams{"Missing", "", "", "", "", ""}, &broken), kRasErrorEntryNotFound);
    EXPECT_EQ(broken, 0u);
    fs::remove_all(dir);
}

TEST(DialupRas, CancelLastsUntilResumeAndShutDownForEver)
{
    std::string dir = MakeTempDir();
    std::string path = PhonebookPath(dir);
    WriteFile(path, "[Slow]\nDial = /bin/sleep 20\nHangUp = /bin/true\n[Quick]\nDial = /bin/true\nHangUp = /bin/true\n",
              0600);
    CommandRasBackend ras(path);
    RasDialParams slow{"Slow", "", "", "", "", ""}, quick{"Quick", "", "", "", "", ""};
    RasHandle h = 0;
    int rc = -1;
    auto started = std::chrono::steady_clock::now();
    std::thread dial([&] { rc = ras.Dial(slow, &h); });
    // Lets the dial command start, so that the cancel meets a running process and not just a dial
    // about to begin.
    std::this_thread::sleep_for(200ms);
    ras.CancelDials();
    dial.join();
    // The command sleeps for 20 s, so finishing within 5 s shows that it was ended early. The join
    // above makes rc and h readable here without a lock.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the running dial command was stopped";
    EXPECT_EQ(rc, kRasErrorCancelled);
    RasHandle stopped = h;
    EXPECT_NE(stopped, 0u) << "the stopped attempt still names its connection, to hang it up";
    EXPECT_EQ(ras.ErrorString(kRasErrorCancelled), RasErrorText(kRasErrorCancelled));
    // Cancelling is a state, not a single event: a dial begun afterwards fails too, even one whose
    // command would end at once.
    EXPECT_EQ(ras.Dial(quick, &h), kRasErrorCancelled) << "until resumed";
    EXPECT_EQ(ras.HangUp(stopped), kRasOk) << "hang-ups still run";
    ras.ResumeDials();
    EXPECT_EQ(ras.Dial(quick, &h), kRasOk);

    ras.AbortDials();
    ras.ResumeDials();
    EXPECT_EQ(ras.Dial(quick, &h), kRasErrorAborted) << "shut-down is not lifted";
    fs::remove_all(dir);
}
