/*
 * Checks that one holder at a time owns a home folder and that later callers can pass it a word
 * over a Unix socket. The holder calls Acquire, then Listen on a Reactor. The caller waits for an
 * answer, so it runs on a second thread while the test thread turns the loop with RunOnce. Its
 * result is read only after the join.
 */
#include "platform/Fs.h"
#include "platform/Reactor.h"
#include "platform/SingleInstance.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace vs;

TEST(SingleInstance, SecondHolderIsRefusedAndActivatesTheFirst)
{
    char tmpl[] = "/tmp/vs-si-XXXXXX";
    std::string home = mkdtemp(tmpl);
    Reactor r;
    SingleInstance first(home);
    ASSERT_TRUE(first.Acquire());
    int activations = 0;
    std::string word;
    ASSERT_TRUE(first.Listen(r, [&](const std::string& w) {
        ++activations;
        word = w;
    }));

    SingleInstance second(home);
    EXPECT_FALSE(second.Acquire());
    bool told = false;
    std::thread t([&] { told = second.ActivateRunning(2000); });
    // At most 200 turns of 10 ms, about the 2000 ms the caller waits, and the loop ends early once
    // the word has arrived.
    for (int i = 0; i < 200 && activations == 0; ++i)
        r.RunOnce(10);
    t.join();
    EXPECT_TRUE(told);
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(word, "show");
    std::system(("rm -rf " + home).c_str());
}

namespace {

struct TempDir {
    std::string path;
    explicit TempDir(const char* prefix = "/tmp/vs-si-XXXXXX")
    {
        std::string t = prefix;
        path = mkdtemp(t.data());
    }
    // Runs also when a failed ASSERT leaves the test early.
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

int ConnectTo(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path must be shorter than sun_path; the zeroed structure then supplies the closing NUL.
    std::memcpy(sa.sun_path, path.data(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Regression: a home too long for a socket address fell back to an abstract
// socket, which any local user can reach.
TEST(SingleInstance, ALongHomeGetsAHashedSocketInAPrivateFolder)
{
    TempDir base;
    std::string home = base.path;
    // A base of 17 characters plus 26 for each folder passes 120 after four rounds, at 121. That
    // is more than the 108 bytes Linux gives a socket path.
    while (home.size() < 120)
        home += "/a-rather-long-folder-name";
    ASSERT_TRUE(MakeDirs(home, 0700));
    TempDir runtime;
    chmod(runtime.path.c_str(), 0700);
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied now, because setenv may invalidate the pointer getenv returned. Later the pointer
    // serves only to tell whether the variable was set.
    std::string savedText = saved ? saved : "";

    setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    SingleInstance first(home);
    std::string name = first.SocketName();
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(name.rfind(runtime.path + "/velmar-share-", 0), 0u) << name;
    EXPECT_EQ(SingleInstance(home + "/").SocketName(), name) << "named by the home, not by how it was spelt";
    EXPECT_NE(SingleInstance(home + "x").SocketName(), name);

    Reactor r;
    ASSERT_TRUE(first.Acquire());
    std::string word;
    ASSERT_TRUE(first.Listen(r, [&](const std::string& w) { word = w; }));
    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    bool told = false;
    std::thread t([&] { told = SingleInstance(home).SendToRunning("reload", 2000); });
    for (int i = 0; i < 200 && word.empty(); ++i)
        r.RunOnce(10);
    t.join();
    EXPECT_TRUE(told);
    EXPECT_EQ(word, "reload");
    first.StopListening();
    EXPECT_NE(lstat(name.c_str(), &st), 0) << "the socket is removed";

    // A runtime folder that others may enter is not used; nor is none at all.
    chmod(runtime.path.c_str(), 0755);
    std::string tmpName = SingleInstance(home).SocketName();
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SingleInstance(home).SocketName(), tmpName);
    std::string own = "/tmp/velmar-share-" + std::to_string(geteuid());
    EXPECT_EQ(tmpName.rfind(own + "/velmar-share-", 0), 0u) << tmpName;
    ASSERT_EQ(lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The variable was unset just above, so there is something to restore only if it had a value
    // before.
    if (saved)
        setenv("XDG_RUNTIME_DIR", savedText.c_str(), 1);
}

// Regression: the request was read blocking on the engine thread, so a local
// process that connected and sent nothing held the loop.
TEST(SingleInstance, ASilentCallerNeitherHoldsTheLoopNorStaysForEver)
{
    TempDir home;
    ManualClock clock;
    Reactor r(clock);
    SingleInstance first(home.path);
    ASSERT_TRUE(first.Acquire());
    std::vector<std::string> words;
    ASSERT_TRUE(first.Listen(r, [&](const std::string& w) { words.push_back(w); }));
    // The kernel completes the connection from the listen queue, so this returns before the loop
    // has accepted it.
    int silent = ConnectTo(first.SocketName());
    ASSERT_GE(silent, 0);
    r.RunOnce(0); // accepted; nothing to read yet

    bool told = false;
    std::thread t([&] { told = SingleInstance(home.path).ActivateRunning(2000); });
    for (int i = 0; i < 200 && words.empty(); ++i)
        r.RunOnce(10);
    t.join();
    EXPECT_TRUE(told);
    EXPECT_EQ(words, std::vector<std::string>{"show"});

    // The time limit is reached by moving the manual clock, so the test does not wait for it in
    // real time.
    clock.Advance(std::chrono::milliseconds(SingleInstance::kRequestTimeLimitMs));
    r.RunOnce(0);
    char c;
    // A return of 0 means the other end has closed; a connection still open with nothing to read
    // would give -1.
    EXPECT_EQ(recv(silent, &c, 1, MSG_DONTWAIT), 0) << "dropped after the time limit, without an answer";
    close(silent);
    EXPECT_EQ(words.size(), 1u);
}

TEST(SingleInstance, AHolderThatDoesNotAnswerIsReportedAsSuch)
{
    // Declared before the instances, so the folder is removed after they are destroyed.
    TempDir home;
    SingleInstance first(home.path);
    ASSERT_TRUE(first.Acquire()); // holds the lock, never listens
    SingleInstance second(home.path);
    EXPECT_FALSE(second.Acquire());
    // Nobody listens, so the call has to come back with false instead of waiting on.
    EXPECT_FALSE(second.ActivateRunning(300));
}
