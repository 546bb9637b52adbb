#pragma once
// The audit file: one line per record, appended from any thread without ever
// waiting on another program. The file stays open in append mode, so each
// line goes in with one write and lines of several threads never mix; no
// file lock is taken, so a process holding one cannot stall the engine. The
// path is looked at again at most once a second: a file that was moved or
// deleted (log rotation) is followed by a new one at the path. A new file
// is created 0640: it names the clients and what they asked for.
#include "platform/Clock.h"
#include "platform/Time.h"

#include <mutex>
#include <string>

namespace vs {

class AuditLog {
public:
    explicit AuditLog(Clock& clock = SystemClock::Instance());
    ~AuditLog();
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    // Empty path: nothing goes to disk.
    void SetPath(const std::string& path);
    std::string Path() const;
    // Appends text and CR LF. A file that cannot be opened loses the line
    // silently; the next line after a second tries again.
    void AppendAuditLine(const std::string& text);

private:
    // Opens the path, or keeps the open file while it is still the path's file.
    void EnsureOpen();
    void CloseFile();

    Clock& m_clock;
    mutable std::mutex m_mutex; // held for one write, never across a wait
    std::string m_path;
    int m_fd = -1;
    bool m_checked = false; // m_lastCheck is valid
    SteadyTime m_lastCheck{};
};

// The texts of one record read at time t: "hh:mm:ss,<record>" for the traffic
// list and "DD/MM/YYYY,hh:mm:ss,<record>" for the file.
struct AuditLines {
    std::string listText;
    std::string fileLine;
};
AuditLines FormatAuditLines(const SystemTime& t, const std::string& record);

// The two header lines written at each start.
std::string AuditHeaderLine(const SystemTime& t, const std::string& productName);
extern const char kAuditHyphenLine[];

} // namespace vs

#include <optional>
#include <string_view>
namespace vs {
// The command text a relayed session audits for one block the client sent:
// none for empty data, data not starting with a letter, "PASS " lines (in any
// letter case) and data without CR, LF or "HTTP/"; otherwise the text before
// the first of them, at most 60 characters ("AUTH <mechanism>" without the
// credentials behind it).
std::optional<std::string> AuditCommandText(std::string_view data);
} // namespace vs
