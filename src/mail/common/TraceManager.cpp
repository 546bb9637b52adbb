/*
 * Formats trace lines and sends them to a module's file, to standard output, or to both. TraceOpen
 * builds a manager and lets its configuration line set the echo flag, file name and level mask;
 * TraceWriteV then checks these for each line. The manager's lock covers a whole write, from level
 * check to echo, so settings cannot change halfway through a line. The file object is made on the
 * first write that needs it and dropped whenever its name or time-out changes.
 */
#include "mail/common/TraceManager.h"

#include "mail/common/MailHome.h"
#include "platform/Clock.h"
#include "platform/Time.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <strings.h>

namespace {

constexpr size_t kConfigLineMax = 127;
constexpr size_t kLevelStringMax = 32;
constexpr size_t kPrefixLength = 16;

std::mutex g_stdoutMutex;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One configuration line; true with the fields when it is the module's line
// and has all four fields.
bool ParseConfigLine(const std::string& line, int module, std::string& name, bool& echo, std::string& levels)
{
    size_t i = 0;
    const size_t n = line.size();
    auto skipBlanks = [&] {
        while (i < n && IsBlank(line[i]))
            ++i;
    };
    skipBlanks();
    size_t digits = 0;
    long value = 0;
    while (i < n && line[i] >= '0' && line[i] <= '9') {
        // The value stops growing once it reaches 1000000, so a long run of digits cannot
        // overflow; such a number matches no module constant.
        if (value < 1000000)
            value = value * 10 + (line[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || value != module)
        return false;
    skipBlanks();
    if (i >= n || line[i] != ',')
        return false;
    ++i;
    skipBlanks();
    size_t start = i;
    while (i < n && !IsBlank(line[i]) && line[i] != ',' && line[i] != '\r' && line[i] != '\n')
        ++i;
    name = line.substr(start, i - start);
    skipBlanks();
    if (i >= n || line[i] != ',')
        return false;
    ++i;
    skipBlanks();
    // Only the first character counts, and it must be a capital S; the rest of the field is
    // skipped up to the comma, which has to be there.
    echo = i < n && line[i] == 'S';
    while (i < n && line[i] != ',')
        ++i;
    if (i >= n)
        return false;
    ++i;
    skipBlanks();
    levels.clear();
    // Reading stops at the first other character or after 32 flags, one for each bit of the mask.
    // The line "5, T.LOG, S, SNS" gives module 5 echo on and levels 0 and 2, which is mask 5.
    while (i < n && levels.size() < kLevelStringMax && (line[i] == 'S' || line[i] == 'N'))
        levels += line[i++];
    return true;
}

void ReadConfiguration(TraceManager* tm, const std::string& path, int module)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > kConfigLineMax)
            line.resize(kConfigLineMax);
        std::string name, levels;
        bool echo = false;
        if (!ParseConfigLine(line, module, name, echo, levels))
            continue;
        tm->echo = echo;
        // The file has to be set before the levels: TraceSetFile clears the mask, and
        // TraceSetLevel refuses while there is no file name.
        TraceSetFile(tm, name.c_str());
        for (size_t k = 0; k < levels.size(); ++k)
            if (levels[k] == 'S')
                TraceSetLevel(tm, static_cast<int>(k), true);
        // The first complete line for the module wins; later ones are not read.
        return;
    }
}

// The caller holds tm->lock, which is not recursive, so TraceWriteV uses this instead of
// TraceLevelOn. The level limit keeps the shift inside the 32-bit mask.
bool LevelOnLocked(TraceManager* tm, int level, bool* on)
{
    if (tm->fileName.empty() || level < 0 || level > 31)
        return false;
    *on = (tm->levelMask >> level) & 1u;
    return true;
}

} // namespace

TraceManager* TraceOpen(const char* configPath, int module)
{
    auto* tm = new (std::nothrow) TraceManager();
    if (!tm)
        return nullptr;
    if (configPath && *configPath)
        ReadConfiguration(tm, MailPath(configPath), module);
    return tm;
}

bool TraceSetFile(TraceManager* tm, const char* name)
{
    if (!tm)
        return false;
    std::lock_guard<std::mutex> lock(tm->lock);
    tm->fileName = name && *name ? MailPath(name) : std::string();
    tm->levelMask = 0;
    // A LockedFile keeps the name it was built with, so it is dropped here and the next write
    // builds one for the new name.
    tm->file.reset();
    return true;
}

bool TraceSetLevel(TraceManager* tm, int level, bool on)
{
    if (!tm)
        return false;
    std::lock_guard<std::mutex> lock(tm->lock);
    if (tm->fileName.empty() || level < 0 || level > 31)
        return false;
    if (on)
        tm->levelMask |= 1u << level;
    else
        tm->levelMask &= ~(1u << level);
    return true;
}

bool TraceLevelOn(TraceManager* tm, int level, bool* on)
{
    if (!tm || !on)
        return false;
    std::lock_guard<std::mutex> lock(tm->lock);
    return LevelOnLocked(tm, level, on);
}

bool TraceWriteV(TraceManager* tm, int level, const char* format, va_list args)
{
    if (!tm || !format)
        return false;
    // The manager lock keeps one module's threads from sharing the file
    // object; the exclusive open orders the writers of different modules.
    std::lock_guard<std::mutex> lock(tm->lock);
    bool on = false;
    const bool wanted = LevelOnLocked(tm, level, &on) && on;
    // Echo ignores the level mask: with echo on, a line whose level is off still reaches standard
    // output.
    if (!wanted && !tm->echo)
        return true;

    bool result = true;
    bool fileOpen = false;
    if (wanted) {
        if (!tm->file)
            tm->file = std::make_unique<LockedFile>(tm->fileName, tm->fileTimeoutMs);
        if (tm->file->Open(true)) {
            fileOpen = true;
        } else {
            // Forgetting the name turns file output off, so later writes do not each wait out the
            // open time-out again. The current line is still echoed if echo is on.
            tm->fileName.clear();
            tm->file.reset();
            result = false;
        }
    }

    char line[kTraceLineMax];
    const vs::SystemTime st = vs::LocalTime(tm->clock ? *tm->clock : vs::SystemClock::Instance());
    int prefix = std::snprintf(line, sizeof line, "%02d|%02d:%02d:%02d.%03d|", level, st.hour, st.minute,
                               st.second, st.milliseconds);
    size_t length = prefix > 0 ? static_cast<size_t>(prefix) : 0;
    // Room for the message: the buffer less the prefix and CR LF.
    const size_t room = sizeof line - 2 - length;
    // With the usual 16-byte prefix, room is 4096 - 2 - 16 = 4078. The extra byte is for the
    // terminating NUL, which CR later overwrites. vsnprintf returns the untruncated length, hence
    // the clamp to room below.
    int written = std::vsnprintf(line + length, room + 1, format, args);
    if (written > 0)
        length += static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room;
    // This runs before CR LF is added, so line breaks inside the message become "#" and one call
    // yields exactly one line.
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(line[i]) < 32)
            line[i] = '#';
    line[length++] = '\r';
    line[length++] = '\n';

    if (fileOpen) {
        if (!tm->file->SeekEnd() || !tm->file->Write(line, length))
            result = false;
        tm->file->Close();
    }
    if (tm->echo) {
        // The echo leaves out the "01|12:34:56.789|" prefix, 16 bytes, and replaces CR LF with a
        // single newline.
        const size_t skip = length - 2 >= kPrefixLength ? kPrefixLength : length - 2;
        std::string out(line + skip, length - 2 - skip);
        out += '\n';
        // Standard output is shared by all managers, so it needs a lock beyond tm->lock. The order
        // is manager first, then this one.
        std::lock_guard<std::mutex> outLock(g_stdoutMutex);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    return result;
}

bool TraceWrite(TraceManager* tm, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bool ok = TraceWriteV(tm, level, format, args);
    va_end(args);
    return ok;
}

bool TraceClose(TraceManager* tm)
{
    if (!tm)
        return false;
    {
        // The lock has to be released before the delete, because the mutex is a member of the
        // object being destroyed.
        std::lock_guard<std::mutex> lock(tm->lock);
        tm->file.reset();
    }
    delete tm;
    return true;
}

void TraceSetFileTimeout(TraceManager* tm, uint32_t timeoutMs)
{
    if (!tm)
        return;
    std::lock_guard<std::mutex> lock(tm->lock);
    tm->fileTimeoutMs = timeoutMs;
    // The time-out is handed over when the LockedFile is built, so an existing one must go for the
    // new value to apply.
    tm->file.reset();
}

void TraceSetClock(TraceManager* tm, const vs::Clock* clock)
{
    if (!tm)
        return;
    std::lock_guard<std::mutex> lock(tm->lock);
    tm->clock = clock;
}

const char* TraceSafeLine(const char* line)
{
    if (!line)
        return "";
    // Four matching characters mean the string has not ended before line[4], so reading it stays
    // in bounds. "PASS" with nothing after it is returned unchanged.
    if (strncasecmp(line, "PASS", 4) == 0 && (line[4] == ' ' || line[4] == '\t'))
        return "PASS xxxxxxx";
    return line;
}
