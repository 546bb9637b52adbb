/*
 * Runs the trace writer from configuration text to finished file. A test writes the configuration
 * into a temporary home, opens a manager for a module number, writes through it and reads the file
 * back as CR LF lines. The configuration must be written before TraceOpen, which takes the file
 * name, echo flag and level mask from it. Managers of different modules can share one file, which
 * is locked against other writers. The last tests cover password masking and path mapping and need
 * no files.
 */
#include "mail/common/MailHome.h"
#include "mail/common/TraceManager.h"
#include "unit/mail_common/TempDir.h"

#include "platform/Clock.h"
#include "platform/Fs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

class MailCommonTrace : public ::testing::Test {
protected:
    // The zone is fixed because trace lines carry local time. The home is set before any
    // TraceOpen, since the configuration and the trace files are found below it.
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        MailSetHome(m_home.Path());
        vs::MakeDirs(m_home / "KORVEL");
    }

    // Replaces the former configuration. Binary mode keeps the line ends as given, so both LF and
    // CR LF can be tested.
    void WriteConfig(const std::string& text)
    {
        std::ofstream(m_home / "KORVEL/KORVEL.CFG", std::ios::binary) << text;
    }

    std::string ReadTrace(const std::string& name)
    {
        std::string s;
        vs::ReadWholeFile(m_home / name, &s);
        return s;
    }

    // Splits at CR LF and drops the line ends: "a\r\nb\r\n" gives a and b, with start ending at 6,
    // the size of the text. A tail without its CR LF leaves start short and fails the check.
    static std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t crlf; (crlf = text.find("\r\n", start)) != std::string::npos; start = crlf + 2)
            out.push_back(text.substr(start, crlf - start));
        EXPECT_EQ(start, text.size()) << "every line ends with CR LF";
        return out;
    }

    TempDir m_home;
};

struct ConfigCase {
    const char* config;
    int module;
    const char* file; // expected resolved name relative to the home, "" none
    bool echo;
    // Character n of the last field sets bit n when it is S: "NS" gives 0x2 and "NSNS" gives 0x2 +
    // 0x8 = 0xA.
    uint32_t mask;
};

TEST_F(MailCommonTrace, ConfigurationSelectsTheFirstCompleteLineOfTheModule)
{
    // With the module number before it, the cut falls inside this name, so the line is left with
    // two fields and is not used.
    const std::string longName(140, 'x');
    const ConfigCase cases[] = {
        {"1, smtp.trc, N, NS\r\n", 1, "smtp.trc", false, 0x2},
        {"1,smtp.trc,N,NN\n", 1, "smtp.trc", false, 0x0},
        {"1, smtp.trc, N\n", 1, "", false, 0x0},                      // three fields: not used
        {"2, pop.trc, S, SS\n1, smtp.trc, N, NS\n", 1, "smtp.trc", false, 0x2},
        {"1, first.trc, N, NS\n1, second.trc, S, SS\n", 1, "first.trc", false, 0x2},
        {"1, bad.trc N, NS\n1, good.trc, N, S\n", 1, "good.trc", false, 0x1},
        {"  11 ,  req.trc ,  SN ,  NSNS junk\n", 11, "req.trc", true, 0xA},
        {"5, \\KORVEL\\store.trc, Yes, NS\n", 5, "KORVEL/store.trc", false, 0x2},
        {"10, req.trc, S, SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS\n", 10, "req.trc", true, 0xFFFFFFFF},
        {"1, a.trc, N, NS\n", 10, "", false, 0x0},
        {"", 1, "", false, 0x0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        WriteConfig(c.config);
        TraceManager* tm = TraceOpen(kTraceConfigFile, c.module);
        ASSERT_NE(tm, nullptr);
        // A module without a file must have an empty name, not the bare home folder.
        EXPECT_EQ(tm->fileName, *c.file ? m_home / c.file : std::string());
        EXPECT_EQ(tm->echo, c.echo);
        EXPECT_EQ(tm->levelMask, c.mask);
        TraceClose(tm);
    }

    // A line longer than 127 characters is cut there: its fields past the cut are lost.
    WriteConfig("1, " + longName + ", N, NS\n");
    TraceManager* tm = TraceOpen(kTraceConfigFile, 1);
    EXPECT_TRUE(tm->fileName.empty());
    TraceClose(tm);

    ::unlink((m_home / "KORVEL/KORVEL.CFG").c_str());
    tm = TraceOpen(kTraceConfigFile, 1);
    ASSERT_NE(tm, nullptr) << "a missing file leaves the module untraced";
    EXPECT_TRUE(tm->fileName.empty());
    TraceClose(tm);
}

TEST_F(MailCommonTrace, WritesOnlyConfiguredLevelsInTheLineFormat)
{
    // "NS" turns level 0 off and level 1 on, which the calls below rely on.
    WriteConfig("1, smtp.trc, N, NS\n");
    TraceManager* tm = TraceOpen(kTraceConfigFile, 1);
    vs::ManualClock clock;
    clock.SetWall(std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(7)); // 22:13:20 UTC
    TraceSetClock(tm, &clock);

    // A level that is off is no failure: the call returns true and writes nothing.
    EXPECT_TRUE(TraceWrite(tm, 0, "level zero is off"));
    EXPECT_FALSE(vs::FileExists(m_home / "smtp.trc")) << "nothing wanted, nothing opened";
    // Control characters become one # each, so CR LF inside a message gives ## and cannot start a
    // new line in the file.
    EXPECT_TRUE(TraceWrite(tm, 1, "IP R%d: Received <%s>.", 3, "QUIT\r\n"));
    EXPECT_TRUE(TraceWrite(tm, 1, "tab\there\x01"));
    // The mask has bits 0 to 31. Writing at level 32 is quietly ignored with true, while setting
    // or asking for it returns false.
    EXPECT_TRUE(TraceWrite(tm, 32, "never"));
    EXPECT_FALSE(TraceSetLevel(tm, 32, true));
    bool on = true;
    EXPECT_FALSE(TraceLevelOn(tm, 32, &on));
    EXPECT_TRUE(TraceLevelOn(tm, 1, &on));
    EXPECT_TRUE(on);

    const auto lines = Lines(ReadTrace("smtp.trc"));
    ASSERT_EQ(lines.size(), 2u);
    // The prefix is the level, a bar, the time to the millisecond and a bar: 2 + 1 + 12 + 1 = 16
    // characters. Other tests skip it with substr(16).
    EXPECT_EQ(lines[0], "01|22:13:20.007|IP R3: Received <QUIT##>.");
    EXPECT_EQ(lines[1], "01|22:13:20.007|tab#here#");

    TraceSetFile(tm, "");
    EXPECT_FALSE(TraceSetLevel(tm, 1, true)) << "no file name, no levels";
    EXPECT_FALSE(TraceLevelOn(tm, 1, &on));
    TraceClose(tm);
}

TEST_F(MailCommonTrace, LongMessageIsCutToTheLineBuffer)
{
    WriteConfig("2, pop.trc, N, NS\n");
    TraceManager* tm = TraceOpen(kTraceConfigFile, 2);
    const std::string big(10000, 'a');
    TraceWrite(tm, 1, "%s", big.c_str());
    TraceWrite(tm, 1, "after");
    const std::string text = ReadTrace("pop.trc");
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 2u);
    // The limit counts the CR LF, which Lines has dropped, hence the + 2. The text itself gets the
    // limit less 18: 16 for the prefix and 2 for the line end.
    EXPECT_EQ(lines[0].size() + 2, kTraceLineMax);
    EXPECT_EQ(lines[0].substr(16), std::string(kTraceLineMax - 18, 'a'));
    EXPECT_EQ(lines[1].substr(16), "after");
    TraceClose(tm);
}

TEST_F(MailCommonTrace, EchoWithoutFileGoesToStandardOutputOnly)
{
    // The blank file name still counts as a field, so the line has its four fields and is used.
    WriteConfig("5, , S, NS\n");
    TraceManager* tm = TraceOpen(kTraceConfigFile, 5);
    ASSERT_TRUE(tm->echo);
    ASSERT_TRUE(tm->fileName.empty());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(TraceWrite(tm, 1, "MBXSServerInit: Host name <%s>.", "gate"));
    const std::string out = testing::internal::GetCapturedStdout();
    // Echoed text has no level or time prefix and ends in a plain LF, unlike a line in the file.
    EXPECT_EQ(out, "MBXSServerInit: Host name <gate>.\n");
    TraceClose(tm);
}

TEST_F(MailCommonTrace, ModulesSharingAFileBothWriteIntoIt)
{
    WriteConfig("1, mail.trc, N, NS\n2, mail.trc, N, NS\n");
    TraceManager* smtp = TraceOpen(kTraceConfigFile, 1);
    TraceManager* pop = TraceOpen(kTraceConfigFile, 2);
    TraceWrite(smtp, 1, "SMTPServerInit: x");
    TraceWrite(pop, 1, "POP3ServerInit: y");
    // Writing through the first manager again after the second shows that each write goes to the
    // current end of the file, not to where that manager last stopped.
    TraceWrite(smtp, 1, "SMTPServerTerminate: z");
    const auto lines = Lines(ReadTrace("mail.trc"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(16), "SMTPServerInit: x");
    EXPECT_EQ(lines[1].substr(16), "POP3ServerInit: y");
    EXPECT_EQ(lines[2].substr(16), "SMTPServerTerminate: z");
    TraceClose(smtp);
    TraceClose(pop);
}

TEST_F(MailCommonTrace, FileHeldPastTheTimeOutSwitchesTracingOff)
{
    WriteConfig("10, req.trc, N, NS\n");
    TraceManager* tm = TraceOpen(kTraceConfigFile, 10);
    // A short time-out keeps the wait for the held file, and so the test, brief.
    TraceSetFileTimeout(tm, 100);
    ASSERT_TRUE(TraceWrite(tm, 1, "before"));
    {
        LockedFile other(m_home / "req.trc");
        // Opening without create works because the write above has already made the file.
        ASSERT_TRUE(other.Open(false));
        EXPECT_FALSE(TraceWrite(tm, 1, "while held"));
    }
    // The failed write clears the file name, so later calls return at once instead of waiting for
    // the time-out again.
    EXPECT_TRUE(tm->fileName.empty());
    EXPECT_TRUE(TraceWrite(tm, 1, "after release")) << "untraced now: nothing to do";
    const auto lines = Lines(ReadTrace("req.trc"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(16), "before");
    TraceClose(tm);
}

TEST_F(MailCommonTrace, LinesOfManyThreadsAndModulesNeverInterleave)
{
    WriteConfig("1, all.trc, N, NS\n2, all.trc, N, NS\n");
    TraceManager* managers[2] = {TraceOpen(kTraceConfigFile, 1), TraceOpen(kTraceConfigFile, 2)};
    constexpr int kThreads = 6;
    constexpr int kLines = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it.
        threads.emplace_back([&, t] {
            // Long lines so that a split write would show.
            const std::string body(3000, static_cast<char>('A' + t));
            // Three threads use each manager, so the test covers threads sharing one manager as
            // well as two managers sharing one file.
            for (int i = 0; i < kLines; ++i)
                TraceWrite(managers[t % 2], 1, "T%d L%03d %s", t, i, body.c_str());
        });
    }
    for (auto& th : threads)
        th.join();
    const auto lines = Lines(ReadTrace("all.trc"));
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    // The back reference asks for 2999 repeats of the first letter, 3000 in all, so a line that
    // was cut or mixed with another does not match.
    const std::regex shape(R"(01\|\d\d:\d\d:\d\d\.\d\d\d\|T(\d) L(\d{3}) ([A-Z])\3{2999})");
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 40);
        const int t = std::stoi(m[1]);
        // The letter must belong to the thread that the line names: T2 writes C.
        EXPECT_EQ(m[3].str()[0], 'A' + t);
        EXPECT_EQ(std::stoi(m[2]), next[t]++) << "each thread's lines stay in order";
    }
    TraceClose(managers[0]);
    TraceClose(managers[1]);
}

TEST(MailCommonTraceSafeLine, PasswordsNeverReachATrace)
{
    // PASS in any case followed by a blank or tab is replaced by one fixed text, so not even the
    // password's length shows. PASSWORD and a bare PASS are other input and stay as they are.
    const std::pair<const char*, const char*> cases[] = {
        {"PASS s3cret\r\n", "PASS xxxxxxx"},
        {"pass s3cret", "PASS xxxxxxx"},
        {"PaSs\ts3cret", "PASS xxxxxxx"},
        {"PASSWORD x", "PASSWORD x"},
        {"USER bob\r\n", "USER bob\r\n"},
        {"PASS", "PASS"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_STREQ(TraceSafeLine(in), out) << in;
}

TEST(MailCommonPath, MailPathsLieUnderTheHome)
{
    // This folder need not exist, as just the resulting text is compared. Backslashes become
    // slashes and a drive letter is dropped, while a path beginning with a forward slash is kept
    // as it is.
    MailSetHome("/srv/vs");
    const std::pair<const char*, const char*> cases[] = {
        {"\\KORVEL\\KORVEL.CFG", "/srv/vs/KORVEL/KORVEL.CFG"},
        {"C:\\KORVEL\\smtp.trc", "/srv/vs/KORVEL/smtp.trc"},
        {"smtp.trc", "/srv/vs/smtp.trc"},
        {"logs\\smtp.trc", "/srv/vs/logs/smtp.trc"},
        {"/var/log/vs/smtp.trc", "/var/log/vs/smtp.trc"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(MailPath(in), out) << in;
}

} // namespace
