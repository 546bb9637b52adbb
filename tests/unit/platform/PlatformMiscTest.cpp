// The small platform pieces: string table, notifier, home folder, address
// text, socket error codes, file helpers, single instance edge cases.
#include "platform/Fs.h"
#include "platform/Home.h"
#include "platform/Notifier.h"
#include "platform/SingleInstance.h"
#include "platform/StringTable.h"
#include "platform/net/Resolver.h"
#include "platform/net/SocketError.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

using namespace vs;

namespace {
// Makes a new, uniquely named folder, which the calling test must delete. mkdtemp writes the name
// into its argument, hence the writable array, and the returned string copies it before the array
// goes away.
std::string TempDir()
{
    char tmpl[] = "/tmp/vs-misc-XXXXXX";
    return mkdtemp(tmpl);
}

// Sets or clears an environment variable for one scope.
class EnvVar {
public:
    // A null value removes the variable for the scope, which is different from setting it to empty
    // text.
    EnvVar(const char* name, const char* value)
        : m_name(name)
    {
        // Copied at once, because the pointer from getenv may no longer be good after the setenv
        // or unsetenv below.
        if (const char* v = std::getenv(name))
            m_old = v, m_had = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar()
    {
        // The flag tells a variable that was set but empty from one that did not exist, so each is
        // put back as it was.
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Only the pointer is kept, and the destructor uses it again, so the name must outlive the
    // object; the tests pass literals.
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};
} // namespace

TEST(PlatformStringTable, TextsByIdAndFormatting)
{
    EXPECT_STREQ(LoadString(1226), "Velmar-Share");
    // The trailing blanks are part of the stored text and must survive loading.
    EXPECT_STREQ(LoadString(1131), "No user logged   ");
    EXPECT_STREQ(LoadString(-7), "");
    EXPECT_EQ(FormatString(1132, 3), "Active clients: 3");
    EXPECT_EQ(FormatString(1108, 8080), "Port 8080 already in use. Please check if there is another TCP/IP program in memory.");
}

TEST(PlatformNotifier, RecordsAnswersAndFallsBackToStderr)
{
    RecordingNotifier rec;
    // The notifier is global and rec is a local, so it has to be taken out again before this test
    // returns.
    SetNotifier(&rec);
    EXPECT_EQ(GetNotifier().Show("first", MsgKind::Error), MsgAnswer::Ok);
    rec.answer = [](const std::string& text) { return text == "save?" ? MsgAnswer::No : MsgAnswer::Cancel; };
    // The default answer here is Yes, so getting No shows that the callback decided.
    EXPECT_EQ(GetNotifier().Show({"save?", MsgKind::Question, MsgButtons::YesNoCancel, MsgAnswer::Yes, "Warning"}),
              MsgAnswer::No);
    auto shown = rec.Messages();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, "first");
    EXPECT_EQ(shown[0].kind, MsgKind::Error);
    EXPECT_EQ(shown[0].buttons, MsgButtons::Ok);
    EXPECT_EQ(shown[1].kind, MsgKind::Question);
    EXPECT_EQ(shown[1].buttons, MsgButtons::YesNoCancel);
    EXPECT_EQ(shown[1].caption, "Warning");
    rec.Clear();
    EXPECT_TRUE(rec.Messages().empty());
    // Null brings back the built-in notifier, which the last check then uses.
    SetNotifier(nullptr);
    EXPECT_NE(&GetNotifier(), &rec);
    // Headless: the default answer, never a wait for input.
    EXPECT_EQ(GetNotifier().Show({"line one\nline two", MsgKind::Question, MsgButtons::YesNo, MsgAnswer::No}),
              MsgAnswer::No);
}

TEST(PlatformHome, ChosenByTheEnvironmentInItsOrder)
{
    {
        // Each block restores the environment when it ends, so the next one starts from the
        // original values.
        EnvVar a("VELMAR_SHARE_HOME", "/srv/vs"), b("XDG_DATA_HOME", "/x");
        EXPECT_EQ(DefaultHome(), "/srv/vs");
    }
    {
        // XDG_DATA_HOME goes before HOME. It gets the program's folder appended, whereas
        // VELMAR_SHARE_HOME is used as it stands.
        EnvVar a("VELMAR_SHARE_HOME", ""), b("XDG_DATA_HOME", "/x"), c("HOME", "/home/u");
        EXPECT_EQ(DefaultHome(), "/x/velmar-share");
    }
    {
        EnvVar a("VELMAR_SHARE_HOME", nullptr), b("XDG_DATA_HOME", nullptr), c("HOME", "/home/u");
        EXPECT_EQ(DefaultHome(), "/home/u/.local/share/velmar-share");
    }
    std::string dir = TempDir();
    // Neither "a" nor "b" exists yet, so the missing parents must be made along with the "run"
    // folder inside.
    ASSERT_TRUE(PrepareHome(dir + "/a/b"));
    struct stat st;
    ASSERT_EQ(stat((dir + "/a/b/run").c_str(), &st), 0);
    // The mask drops the file type bits; what remains must give access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(AtomicWriteFile(dir + "/plain", "x"));
    EXPECT_FALSE(PrepareHome(dir + "/plain")); // a file where the folder should be
    std::system(("rm -rf " + dir).c_str());
}

TEST(PlatformResolver, DottedAddressesAndBlockingLookups)
{
    struct {
        const char* text;
        bool ok;
        uint32_t addr;
    } cases[] = {
        {"127.0.0.1", true, 0x7F000001u}, {"255.255.255.255", true, 0xFFFFFFFFu}, {"0.0.0.0", true, 0},
        {"10.1.2", false, 0},             {"256.1.1.1", false, 0},                 {"1.2.3.4 ", false, 0},
        {"", false, 0},                   {"host.example", false, 0},
    };
    for (auto& c : cases) {
        uint32_t a = 0;
        EXPECT_EQ(ParseDottedAddress(c.text, &a), c.ok) << c.text;
        // The number is compared only after a successful parse; for refused text the test asks
        // nothing of the output.
        if (c.ok) {
            EXPECT_EQ(a, c.addr) << c.text;
            EXPECT_EQ(FormatAddress(a), c.text);
        }
    }
    uint32_t a = 0;
    EXPECT_EQ(Resolver::ResolveBlocking("127.0.0.9", &a), 0);
    EXPECT_EQ(a, 0x7F000009u);
    EXPECT_EQ(Resolver::ResolveBlocking("", &a), kSockHostNotFound);
    EXPECT_EQ(Resolver::ResolveBlocking("localhost", &a), 0);
    // Only the first octet is checked, since the machine's own setup decides which 127.x.x.x
    // address localhost has.
    EXPECT_EQ(a >> 24, 127u);
    EXPECT_FALSE(LocalHostName().empty());
    EXPECT_NE(LocalFirstAddress(), 0u);
}

TEST(PlatformSocketError, ErrnoMapsOntoTheSocketLibraryCodes)
{
    // Several errno values may share a code, as ECONNRESET and EPIPE do with 10054, so the mapping
    // cannot be reversed.
    struct {
        int err;
        int code;
    } cases[] = {
        {0, 0},
        {EAGAIN, 10035},
        {EINPROGRESS, 10036},
        {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049},
        {ENETUNREACH, 10051},
        {ECONNRESET, 10054},
        {EPIPE, 10054},
        {ENOTCONN, 10057},
        {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061},
        {EHOSTUNREACH, 10065},
        {EMFILE, 10024},
        {ENOSYS, 10022}, // anything else: invalid argument
    };
    for (auto& c : cases)
        EXPECT_EQ(SocketErrorFromErrno(c.err), c.code) << c.err;
    EXPECT_STREQ(SocketErrorText(kSockConnRefused), "Connection refused");
    // A code without a text of its own gets a general one.
    EXPECT_STREQ(SocketErrorText(12345), "Socket error");
}

TEST(Fs, PathsFoldersAndReads)
{
    struct {
        const char* path;
        const char* dir;
    } dirs[] = {{"/a/b/c", "/a/b"}, {"/a", "/"}, {"file", "."}, {"a/b", "a"}};
    for (auto& d : dirs)
        EXPECT_EQ(DirName(d.path), d.dir) << d.path;
    EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
    // The separator is added only where the folder does not already end in one.
    EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
    EXPECT_EQ(JoinPath("", "b"), "b");

    std::string dir = TempDir();
    EXPECT_TRUE(MakeDirs(dir + "/x/y/z"));
    EXPECT_TRUE(MakeDirs(dir + "/x/y/z")); // already there
    EXPECT_FALSE(MakeDirs(""));
    // Filled beforehand so that the successful read below must replace the content; appending to
    // it would fail the comparison.
    std::string got = "stale";
    EXPECT_FALSE(ReadWholeFile(dir + "/missing", &got));
    EXPECT_FALSE(FileExists(dir + "/missing"));
    // Large enough to show up a read or write that stops after one small buffer.
    ASSERT_TRUE(AtomicWriteFile(dir + "/x/f", std::string(200000, 'q'), 0640));
    ASSERT_TRUE(ReadWholeFile(dir + "/x/f", &got));
    EXPECT_EQ(got, std::string(200000, 'q'));
    struct stat st;
    ASSERT_EQ(stat((dir + "/x/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(MakeDirs(dir + "/x/f/sub")); // below a file
    std::system(("rm -rf " + dir).c_str());
}

TEST(SingleInstance, TheLockIsFreedWithItsHolderAndNobodyAnswersWithoutOne)
{
    std::string home = TempDir();
    {
        // The inner scope destroys the first holder, and that alone must release the lock.
        SingleInstance first(home);
        ASSERT_TRUE(first.Acquire());
    }
    SingleInstance again(home);
    EXPECT_TRUE(again.Acquire()); // a holder that ended leaves nothing behind
    // A second, fresh folder is needed because "again" still holds the lock in the first.
    std::string empty = TempDir();
    SingleInstance other(empty);
    EXPECT_FALSE(other.ActivateRunning(100)); // no running instance to ask
    std::system(("rm -rf " + home + " " + empty).c_str());
}
