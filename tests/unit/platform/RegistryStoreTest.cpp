/*
 * Checks that a registry store gives back the keys and values it was given, through its text form
 * and through a file. The text tests feed ParseText or SetValue and read the result with queries
 * or ToText. The file tests make a folder under /tmp, write the file, read it back and remove the
 * folder as their last step. Every test builds its own stores, so nothing carries over from one to
 * the next.
 */
#include "platform/Fs.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

using namespace vs;

namespace {
std::string TempDir()
{
    // mkdtemp fills in the X's in place, so the template has to be a writable array and not a
    // literal. The returned pointer refers to this array; building the std::string copies the name
    // before the array goes away.
    char tmpl[] = "/tmp/vs-reg-XXXXXX";
    return mkdtemp(tmpl);
}
} // namespace

TEST(RegistryStore, ValuesOfEveryTypeSurviveAFlushAndLoad)
{
    std::string dir = TempDir();
    std::string path = dir + "/registry.reg";
    {
        // This block ends the first store before the second one is made, so the later queries can
        // only be answered from the file.
        RegistryStore s(path);
        s.SetValue("Software\\Korvel\\Tarn-Share", "Thread", RegType::Binary, std::string("\x32", 1));
        // The backslash and the quotes have a meaning in the text form, so this value comes back
        // whole only if they are escaped on writing and unescaped on reading.
        s.SetValue("Software\\Korvel\\Tarn-Share", "Path log file", RegType::String, "C:\\dir \"q\"");
        // The explicit length matters: built from the bare literal, the string would stop at the
        // first NUL and hold one byte instead of four.
        s.SetValue("Software\\Korvel\\Tarn-Share", "Dword", RegType::Dword, std::string("\x0a\0\0\0", 4));
        // The trailing NUL is part of the value, so four bytes must come back, not "abc".
        s.SetValue("Software\\Korvel\\Tarn-Share", "Zero", RegType::String, std::string("abc\0", 4));
        // A key without values still has to be written, or KeyExists would fail after the load.
        s.CreateKey("Software\\Korvel\\Tarn-Share\\Protocols\\Port_0");
        ASSERT_TRUE(s.Flush());
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits: read and
    // write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    RegistryStore t(path);
    ASSERT_TRUE(t.Load());
    RegType type;
    std::string data;
    ASSERT_TRUE(t.QueryValue("software\\korvel\\tarn-share", "THREAD", &type, &data)); // names ignore case
    EXPECT_EQ(type, RegType::Binary);
    EXPECT_EQ(data, std::string("\x32", 1));
    ASSERT_TRUE(t.QueryValue("Software\\Korvel\\Tarn-Share", "Path log file", &type, &data));
    EXPECT_EQ(data, "C:\\dir \"q\"");
    ASSERT_TRUE(t.QueryValue("Software\\Korvel\\Tarn-Share", "Dword", &type, &data));
    EXPECT_EQ(type, RegType::Dword);
    EXPECT_EQ(data, std::string("\x0a\0\0\0", 4));
    ASSERT_TRUE(t.QueryValue("Software\\Korvel\\Tarn-Share", "Zero", &type, &data));
    EXPECT_EQ(type, RegType::String);
    EXPECT_EQ(data, std::string("abc\0", 4));
    EXPECT_TRUE(t.KeyExists("Software\\Korvel\\Tarn-Share\\Protocols\\Port_0"));
    // SubKeys gives bare names, not full paths.
    EXPECT_EQ(t.SubKeys("Software\\Korvel\\Tarn-Share\\Protocols"), std::vector<std::string>{"Port_0"});
    std::system(("rm -rf " + dir).c_str());
}

TEST(RegistryStore, DamagedLinesAreSkippedAndTheRestIsRead)
{
    RegistryStore s("");
    int skipped = s.ParseText("Windows Registry Editor Version 5.00\r\n"
                              "\r\n"
                              "garbage before any key\r\n"
                              "[HKEY_LOCAL_MACHINE\\Software\\A]\r\n"
                              "\"good\"=hex:01,02,\\\r\n"
                              "  03\r\n"
                              "\"badhex\"=hex:zz\r\n"
                              "\"unterminated=\"x\r\n"
                              "\"dw\"=dword:123456789\r\n"
                              "\"str\"=\"text\"\r\n"
                              "[HKEY_CURRENT_USER\\Elsewhere]\r\n"
                              "\"lost\"=\"ignored\"\r\n"
                              "[HKEY_LOCAL_MACHINE\\Software\\B\r\n"
                              "\"after\"=hex(4):01,00,00,00\r\n");
    // A lower bound, because the test leaves open how lines under an unusable section header are
    // counted.
    EXPECT_GE(skipped, 6);
    std::string data;
    RegType type;
    // The backslash at the line end joins the indented "03" to the list, so 01,02 and 03 make
    // three bytes.
    ASSERT_TRUE(s.QueryValue("Software\\A", "good", &type, &data));
    EXPECT_EQ(data, std::string("\x01\x02\x03", 3));
    ASSERT_TRUE(s.QueryValue("Software\\A", "str", &type, &data));
    EXPECT_EQ(data, "text");
    EXPECT_FALSE(s.QueryValue("Software\\A", "badhex", &type, &data));
    // 123456789 has nine hex digits and a dword holds eight, so the value is refused rather than
    // cut.
    EXPECT_FALSE(s.QueryValue("Software\\A", "dw", &type, &data));
    EXPECT_FALSE(s.KeyExists("Elsewhere"));
    // The header above "after" has no closing bracket. Its value must not land in Software\A, the
    // last usable key before it.
    EXPECT_FALSE(s.QueryValue("Software\\A", "after", &type, &data));
}

TEST(RegistryStore, DeleteKeyTakesItsSubkeys)
{
    RegistryStore s("");
    s.SetValue("Software\\A\\B", "v", RegType::String, "x");
    // "Software\AB" begins with the text "Software\A" but is no child of it, so a delete that
    // compared prefixes without the separator would take it too.
    s.SetValue("Software\\AB", "v", RegType::String, "y");
    EXPECT_TRUE(s.DeleteKey("Software\\A"));
    EXPECT_FALSE(s.KeyExists("Software\\A\\B"));
    EXPECT_TRUE(s.KeyExists("Software\\AB"));
}

TEST(RegistryStore, AnyInputParsesToAStoreThatWritesBackStably)
{
    // Random bytes around registry-like fragments: parsing never fails hard,
    // and what it kept survives a write and a second parse unchanged.
    const char* pieces[] = {"[HKEY_LOCAL_MACHINE\\S\\K]\r\n", "\"v\"=hex:01,", "ff\r\n", "\"s\"=\"a\\\"b\"\r\n", "\\\r\n",
                            "=dword:", "hex(7):00", "\"", "[", "]", "\n", "\x00", "\xff"};
    // A fixed seed gives the same texts on every run, so a failing round number can be reproduced.
    uint32_t seed = 12345;
    // The multiplication wraps modulo 2^32. The low bits of such a generator repeat quickly, so
    // they are shifted out. The first call gives 13884438, and modulo 40 that makes 38 pieces for
    // round 0.
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 300; ++round) {
        std::string text;
        int n = int(next() % 40);
        for (int i = 0; i < n; ++i) {
            if (next() % 3 == 0)
                text.push_back(char(next() & 0xff));
            else
                text += pieces[next() % (sizeof pieces / sizeof *pieces)];
        }
        RegistryStore a("");
        a.ParseText(text);
        std::string once = a.ToText();
        RegistryStore b("");
        // The first text may hold anything, but what ToText wrote must parse with no line skipped
        // and write out identically.
        EXPECT_EQ(b.ParseText(once), 0) << "round " << round;
        EXPECT_EQ(b.ToText(), once) << "round " << round;
    }
}

// Regression: a key path with an empty part ("A\\B") had a parent "A\" that
// its section line could not give back, so the reload took that parent's
// name from a sibling spelt in another case.
TEST(RegistryStore, EmptyPathPartsAndCaseVariantsReadBackTheSameKeys)
{
    struct Case {
        const char* text;
        std::vector<std::string> keys; // SubKeys of the root key, in order
    };
    // Empty parts vanish and the first spelling of a name wins. In the first case both headers
    // name one root key, which gets "_" and "m"; in the last, "x\Y" goes under the existing "X".
    const Case cases[] = {
        {"[HKEY_LOCAL_MACHINE\\Sof_MACHINE\\\\_]\r\n\"a\"=\"1\"\r\n"
         "[HKEY_LOCAL_MACHINE\\Sof_MAChINE\\\\\\m]\r\n\"b\"=\"2\"\r\n",
         {"_", "m"}},
        {"[HKEY_LOCAL_MACHINE\\Sof_MACHINE\\]\r\n[HKEY_LOCAL_MACHINE\\sof_machine\\\\x\\\\]\r\n", {"x"}},
        {"[HKEY_LOCAL_MACHINE\\\\Sof_MACHINE\\X]\r\n[HKEY_LOCAL_MACHINE\\SOF_machine\\x\\Y]\r\n\"v\"=dword:1\r\n", {"X"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RegistryStore a("");
        EXPECT_EQ(a.ParseText(c.text), 0);
        const std::string saved = a.ToText();
        RegistryStore b("");
        EXPECT_EQ(b.ParseText(saved), 0);
        EXPECT_EQ(b.ToText(), saved);
        EXPECT_EQ(b.SubKeys("sof_machine"), c.keys);
        EXPECT_EQ(b.SubKeys("Sof_MACHINE"), a.SubKeys("Sof_MACHINE"));
        // Every spelling of a path names the one key.
        EXPECT_TRUE(b.KeyExists("\\SOF_MACHINE\\\\" + c.keys[0] + "\\"));
    }
    RegistryStore s("");
    // The same path rules hold for direct calls, not just for parsed headers: the doubled
    // separator collapses and the query matches in another case.
    s.SetValue("K\\\\A", "v", RegType::String, "1");
    std::string data;
    EXPECT_TRUE(s.QueryValue("k\\a", "V", nullptr, &data));
    EXPECT_EQ(data, "1");
    EXPECT_EQ(s.SubKeys("K"), std::vector<std::string>{"A"});
}

TEST(RegistryStore, ContinuationCutShortNeitherSwallowsTheNextLineNorTheLastValue)
{
    RegistryStore s("");
    s.ParseText("[HKEY_LOCAL_MACHINE\\K1]\r\n"
                "\"a\"=hex:01,\\\r\n"
                "[HKEY_LOCAL_MACHINE\\K2]\r\n"
                "\"b\"=hex:02,\\\r\n"
                "\"c\"=hex:03\r\n"
                "\"d\"=hex:04,\\\r\n"
                "  05"); // no line end at the end of the text
    std::string data;
    RegType type;
    EXPECT_TRUE(s.QueryValue("K1", "a", &type, &data)); // "01," is still a whole list
    // "c" would turn up in K1 if the unfinished list of "a" had swallowed the K2 header.
    EXPECT_FALSE(s.QueryValue("K1", "c", &type, &data));
    ASSERT_TRUE(s.QueryValue("K2", "c", &type, &data));
    EXPECT_EQ(data, "\x03");
    ASSERT_TRUE(s.QueryValue("K2", "d", &type, &data));
    EXPECT_EQ(data, std::string("\x04\x05", 2));
}

TEST(RegistryStore, AFileThatCannotBeReadIsNeverReplaced)
{
    std::string dir = TempDir();
    std::string path = dir + "/registry.reg";
    ASSERT_TRUE(AtomicWriteFile(path, "[HKEY_LOCAL_MACHINE\\K]\r\n\"v\"=\"kept\"\r\n", 0600));
    // Unreadable to the user the program runs as; root reads everything, so
    // the check runs in a child that gives up root.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports by exit code: 0 is a pass, 10 means root could not be given up, 11 that
    // the load succeeded, 12 that the flush did. _exit keeps it from running the parent's exit
    // handlers.
    if (pid == 0) {
        if (geteuid() == 0) {
            // mkdtemp made the folder for its owner alone. Opening it lets the new user reach the
            // file and write beside it, so the file's own mode is what stops the load, and the
            // folder does not stop the flush.
            chmod(dir.c_str(), 0777);
            // The group goes first, since a process that has given up root may no longer change
            // it.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(10);
        } else {
            chmod(path.c_str(), 0);
        }
        RegistryStore s(path);
        if (s.Load())
            _exit(11);
        s.SetValue("K", "v", RegType::String, "default");
        _exit(s.Flush() ? 12 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10) {
        std::system(("rm -rf " + dir).c_str());
        GTEST_SKIP() << "cannot give up root here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Undoes the mode 0 a child without root has set, so the parent can read the file.
    chmod(path.c_str(), 0600);
    std::string text;
    ASSERT_TRUE(ReadWholeFile(path, &text));
    EXPECT_NE(text.find("kept"), std::string::npos);
    std::system(("rm -rf " + dir).c_str());
}
