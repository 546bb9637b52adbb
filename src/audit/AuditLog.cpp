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
    Flush();
    CloseFile();
}

void AuditLog::SetPath(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    if (path == m_path)
        return;
    FlushLocked(); // queued lines belong to the old path
    m_path = path;
    CloseFile();
}

std::string AuditLog::Path() const
{
    std::lock_guard lock(m_mutex);
    return m_path;
}

uint64_t AuditLog::WriteCalls() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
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

void AuditLog::Add(std::string_view stamp, std::string_view text)
{
    m_pending.append(stamp);
    m_pending.append(text);
    m_pending.append("\r\n", 2);
}

void AuditLog::AppendAuditLine(std::string_view stamp, std::string_view text)
{
    std::lock_guard lock(m_mutex);
    if (m_path.empty())
        return;
    Add(stamp, text);
    FlushLocked();
}

void AuditLog::QueueAuditLine(std::string_view stamp, std::string_view text)
{
    std::lock_guard lock(m_mutex);
    if (m_path.empty())
        return;
    Add(stamp, text);
    if (m_pending.size() >= kFlushBound)
        FlushLocked();
}

void AuditLog::Flush()
{
    std::lock_guard lock(m_mutex);
    FlushLocked();
}

void AuditLog::FlushLocked()
{
    if (m_pending.empty())
        return;
    EnsureOpen();
    size_t done = 0;
    while (m_fd >= 0 && done < m_pending.size()) {
        ssize_t n = write(m_fd, m_pending.data() + done, m_pending.size() - done);
        ++m_writes;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // lost, as a line that finds no file is
        done += size_t(n);
    }
    m_pending.clear();
    // One burst must not pin a large buffer for the rest of the run.
    if (m_pending.capacity() > 4 * kFlushBound)
        std::string().swap(m_pending);
}

void FormatAuditStamp(const SystemTime& t, char (&out)[kAuditStampSize])
{
    auto two = [](char* p, unsigned v) {
        p[0] = char('0' + v / 10 % 10);
        p[1] = char('0' + v % 10);
    };
    two(out, t.day);
    out[2] = '/';
    two(out + 3, t.month);
    out[5] = '/';
    two(out + 6, t.year / 100u);
    two(out + 8, t.year);
    out[10] = ',';
    two(out + 11, t.hour);
    out[13] = ':';
    two(out + 14, t.minute);
    out[16] = ':';
    two(out + 17, t.second);
    out[19] = ',';
}

const char* AuditStampCache::Stamp(const Clock& clock)
{
    // The same whole second LocalTime breaks down.
    std::time_t second = std::chrono::system_clock::to_time_t(clock.WallNow());
    if (!m_valid || second != m_second) {
        FormatAuditStamp(ToSystemTimeLocal(second), m_stamp);
        m_second = second;
        m_valid = true;
    }
    return m_stamp;
}

AuditLines FormatAuditLines(const SystemTime& t, const std::string& record)
{
    char stamp[kAuditStampSize];
    FormatAuditStamp(t, stamp);
    AuditLines out;
    out.listText.reserve(kAuditTimeStampSize + record.size());
    out.listText.append(stamp + kAuditStampSize - kAuditTimeStampSize, kAuditTimeStampSize).append(record);
    out.fileLine.reserve(kAuditStampSize + record.size());
    out.fileLine.append(stamp, kAuditStampSize).append(record);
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
