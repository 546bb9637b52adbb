#include "audit/AuditLog.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vs {

const char kAuditHyphenLine[] = "------------------------------------------------------------------------------\r\n";

void AuditLog::SetPath(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    m_path = path;
}

std::string AuditLog::Path() const
{
    std::lock_guard lock(m_mutex);
    return m_path;
}

void AuditLog::AppendAuditLine(const std::string& text)
{
    std::lock_guard lock(m_mutex);
    if (m_path.empty())
        return;
    // Opened and closed for every line, so the file may be moved or deleted in between.
    int fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    flock(fd, LOCK_EX);
    std::string line = text + "\r\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    flock(fd, LOCK_UN);
    close(fd);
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
