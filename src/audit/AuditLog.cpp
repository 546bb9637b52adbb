#include "audit/AuditLog.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vs {

const char kAuditHyphenLine[] = "------------------------------------------------------------------------------\r\n";

namespace {
// How long a moved or deleted file may still take lines before the path is looked at again.
constexpr auto kRecheck = std::chrono::seconds(1);
} // namespace

AuditLog::AuditLog(Clock& clock)
    : m_clock(clock)
{
}

AuditLog::~AuditLog()
{
    CloseFile();
}

void AuditLog::SetPath(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    if (path == m_path)
        return;
    m_path = path;
    CloseFile();
}

std::string AuditLog::Path() const
{
    std::lock_guard lock(m_mutex);
    return m_path;
}

void AuditLog::CloseFile()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_checked = false;
}

void AuditLog::EnsureOpen()
{
    SteadyTime now = m_clock.Now();
    if (m_checked && now - m_lastCheck < kRecheck)
        return;
    m_checked = true;
    m_lastCheck = now;
    if (m_fd >= 0) {
        struct stat atPath, open;
        if (stat(m_path.c_str(), &atPath) == 0 && fstat(m_fd, &open) == 0 && atPath.st_dev == open.st_dev &&
            atPath.st_ino == open.st_ino)
            return;
        close(m_fd); // moved away or deleted: a new file at the path
        m_fd = -1;
    }
    // O_NONBLOCK: a FIFO or device put at the path cannot hold the open.
    m_fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0640);
}

void AuditLog::AppendAuditLine(const std::string& text)
{
    std::lock_guard lock(m_mutex);
    if (m_path.empty())
        return;
    EnsureOpen();
    if (m_fd < 0)
        return;
    std::string line;
    line.reserve(text.size() + 2);
    line += text;
    line += "\r\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(m_fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
}

AuditLines FormatAuditLines(const SystemTime& t, const std::string& record)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d,", t.hour, t.minute, t.second);
    AuditLines out;
    out.listText = stamp + record;
    char date[32];
    std::snprintf(date, sizeof date, "%02d/%02d/%04d,", t.day, t.month, t.year);
    out.fileLine = date + out.listText;
    return out;
}

std::string AuditHeaderLine(const SystemTime& t, const std::string& productName)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, "\r\n%s log-file   (%d/%d/%d  %02d:%02d:%02d)\r\n", productName.c_str(), t.day, t.month,
                  t.year, t.hour, t.minute, t.second);
    return buf;
}

} // namespace vs

namespace vs {

std::optional<std::string> AuditCommandText(std::string_view data)
{
    if (data.empty())
        return std::nullopt;
    unsigned char first = static_cast<unsigned char>(data[0]);
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')))
        return std::nullopt;
    // Commands are case-insensitive for the servers behind the relay, so
    // "pass secret" carries a password just as "PASS secret" does.
    if (data.size() >= 5 && strncasecmp(data.data(), "PASS ", 5) == 0)
        return std::nullopt;
    size_t end = data.find_first_of("\r\n");
    size_t http = data.find("HTTP/");
    if (http != std::string_view::npos && (end == std::string_view::npos || http < end))
        end = http;
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string_view text = data.substr(0, end < 60 ? end : 60);
    // "AUTH PLAIN <credentials>": the mechanism is audited, the credentials
    // that follow it (a password in base64) are not.
    if (text.size() >= 5 && strncasecmp(text.data(), "AUTH ", 5) == 0) {
        size_t mechEnd = text.find(' ', 5);
        if (mechEnd != std::string_view::npos)
            text = text.substr(0, mechEnd);
    }
    return std::string(text);
}

} // namespace vs
