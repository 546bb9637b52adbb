#pragma once
// The audit file: one line per record, appended from any thread. Each line is
// written whole: appends are serialised in the process, and the file is held
// under an exclusive lock while a line goes in, so another program that
// honours the lock never sees half of one.
#include "platform/Time.h"

#include <mutex>
#include <string>

namespace vs {

class AuditLog {
public:
    // Empty path: nothing goes to disk.
    void SetPath(const std::string& path);
    std::string Path() const;
    // Appends text and CR LF. A file that cannot be opened loses the line silently.
    void AppendAuditLine(const std::string& text);

private:
    mutable std::mutex m_mutex;
    std::string m_path;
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
