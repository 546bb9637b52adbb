#pragma once
// Trace managers of the mail modules: one per module, configured by one line
// of the trace configuration file, writing "%02d|hh:mm:ss.mmm|message" lines
// ending CR LF (bytes below 32 shown as "#") into a file shared by exclusive
// open per line, and optionally echoing them to standard output.
//
// Thread: TraceWrite may be called from any thread at once; the lines of
// several threads and modules never interleave. TraceSetFile, TraceSetLevel
// and TraceClose belong to the module's Init/Terminate.
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "mail/common/LockedFile.h"

namespace vs {
class Clock;
}

// The path every module passes to TraceOpen: <home>/KORVEL/KORVEL.CFG.
constexpr const char* kTraceConfigFile = "\\KORVEL\\KORVEL.CFG";

// Module numbers selecting a line of the configuration file.
constexpr int kTraceModuleSMTPServer = 1;
constexpr int kTraceModulePOP3Server = 2;
constexpr int kTraceModuleMailStore = 5;
constexpr int kTraceModuleSMTPRequester = 10;
constexpr int kTraceModulePOP3Requester = 11;

constexpr size_t kTraceLineMax = 4096;

struct TraceManager {
    bool echo = false;
    std::string fileName;   // resolved path; empty: no trace file
    uint32_t levelMask = 0;
    std::unique_ptr<LockedFile> file;
    uint32_t fileTimeoutMs = kLockedFileTimeoutMs;
    const vs::Clock* clock = nullptr; // null: the system clock
    std::mutex lock;        // one line at a time per manager; guards the fields
};

// Reads the module's line from the configuration file (a mail path, see
// MailPath). Null only when memory runs out; a missing file or line leaves the
// module untraced.
TraceManager* TraceOpen(const char* configPath, int module);
// One line at the level; false when the trace file could not be opened (the
// manager then writes no file until restarted). A null manager writes nothing.
bool TraceWrite(TraceManager* tm, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool TraceWriteV(TraceManager* tm, int level, const char* format, va_list args);
// Sets the trace file (a mail path; empty: none), clears the mask, drops the file object.
bool TraceSetFile(TraceManager* tm, const char* name);
// False when there is no file name or the level is above 31.
bool TraceSetLevel(TraceManager* tm, int level, bool on);
// False when there is no file name or the level is above 31; else *on tells the bit.
bool TraceLevelOn(TraceManager* tm, int level, bool* on);
bool TraceClose(TraceManager* tm);

// Test seams: the open time-out of the trace file and the clock of the stamps.
void TraceSetFileTimeout(TraceManager* tm, uint32_t timeoutMs);
void TraceSetClock(TraceManager* tm, const vs::Clock* clock);

// What may be traced of a received or sent command line: a line beginning
// with "PASS " (any letter case) becomes "PASS xxxxxxx", so passwords never
// reach a trace; any other line is returned as it is.
const char* TraceSafeLine(const char* line);
