#include "audit/AuditLog.h"

#include "platform/DecimalEscape.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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
    // Lines queued before keep the path they were queued for.
    std::lock_guard lock(m_mutex);
    m_path = path;
    // No writer at work: the old file is let go now, not at the next line.
    if (!m_writing && m_queue.empty() && m_openPath != m_path)
        CloseFile();
}

std::string AuditLog::Path() const
{
    std::lock_guard lock(m_mutex);
    return m_path;
}

uint64_t AuditLog::WriteCalls() const
{
    return m_writes.load();
}

void AuditLog::CloseFile()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_openPath.clear();
    m_checked = false;
}

void AuditLog::EnsureOpen(const std::string& path)
{
    if (m_fd >= 0 && path != m_openPath)
        CloseFile();
    SteadyTime now = m_clock.Now();
    if (m_checked && now - m_lastCheck < kRecheck)
        return;
    m_checked = true;
    m_lastCheck = now;
    m_openPath = path;
    if (m_fd >= 0) {
        struct stat atPath, open;
        if (stat(path.c_str(), &atPath) == 0 && fstat(m_fd, &open) == 0 && atPath.st_dev == open.st_dev &&
            atPath.st_ino == open.st_ino)
            return;
        close(m_fd); // moved away or deleted: a new file at the path
        m_fd = -1;
    }
    // O_NONBLOCK: a FIFO or device put at the path cannot hold the open.
    m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0640);
}

void AuditLog::Add(std::string_view stamp, std::string_view text)
{
    if (m_queue.empty() || m_queue.back().path != m_path) {
        m_queue.emplace_back();
        m_queue.back().path = m_path;
        m_queue.back().bytes.swap(m_spare);
    }
    std::string& bytes = m_queue.back().bytes;
    bytes.append(stamp);
    bytes.append(text);
    bytes.append("\r\n", 2);
    m_queuedBytes += stamp.size() + text.size() + 2;
    m_queue.back().lines++;
    m_queuedLines++;
}

size_t AuditLog::QueuedLines() const
{
    std::lock_guard lock(m_mutex);
    return m_queuedLines;
}

void AuditLog::AppendAuditLine(std::string_view stamp, std::string_view text)
{
    std::unique_lock lock(m_mutex);
    if (m_path.empty())
        return;
    Add(stamp, text);
    Drain(lock);
}

void AuditLog::QueueAuditLine(std::string_view stamp, std::string_view text)
{
    std::unique_lock lock(m_mutex);
    if (m_path.empty())
        return;
    Add(stamp, text);
    if (m_queuedBytes >= kFlushBound)
        Drain(lock);
}

void AuditLog::Flush()
{
    std::unique_lock lock(m_mutex);
    Drain(lock);
}

void AuditLog::Drain(std::unique_lock<std::mutex>& lock)
{
    if (m_writing)
        return; // the writer at work takes these lines after its batch
    m_writing = true;
    while (!m_queue.empty()) {
        Batch batch = std::move(m_queue.front());
        m_queue.pop_front();
        m_queuedBytes -= batch.bytes.size();
        m_queuedLines -= batch.lines;
        lock.unlock();
        WriteBatch(batch);
        batch.bytes.clear();
        lock.lock();
        // One burst must not pin a large buffer for the rest of the run.
        if (batch.bytes.capacity() <= 4 * kFlushBound && batch.bytes.capacity() > m_spare.capacity())
            m_spare.swap(batch.bytes);
    }
    m_writing = false;
}

void AuditLog::WriteBatch(const Batch& batch)
{
    EnsureOpen(batch.path);
    size_t done = 0;
    while (m_fd >= 0 && done < batch.bytes.size()) {
        const char* from = batch.bytes.data() + done;
        const size_t left = batch.bytes.size() - done;
        ssize_t n = m_write ? m_write(m_fd, from, left) : write(m_fd, from, left);
        ++m_writes;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // lost, as a line that finds no file is
        done += size_t(n);
    }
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

namespace {

bool Printable(unsigned char c)
{
    return c >= 0x20 && c <= 0x7e && c != ',';
}

void AppendField(std::string& out, std::string_view field)
{
    if (field.empty()) {
        out += ' ';
        return;
    }
    // Most fields need no escape: one append for the run before each byte that does.
    size_t from = 0;
    for (size_t i = 0; i < field.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        if (Printable(c))
            continue;
        out.append(field.data() + from, i - from);
        AppendDecimalEscape(out, c);
        from = i + 1;
    }
    out.append(field.data() + from, field.size() - from);
}

} // namespace

void AppendAuditRecord(std::string& out, const AuditFields& f)
{
    AppendField(out, f.kind);
    out += ',';
    AppendField(out, f.computer);
    out += ',';
    if (f.port < 0) {
        out += ' ';
    } else {
        char digits[12];
        out.append(digits, size_t(std::to_chars(digits, digits + sizeof digits, f.port).ptr - digits));
    }
    out += ',';
    AppendField(out, f.protocol);
    out += ',';
    AppendField(out, f.url);
    out += ',';
    AppendField(out, f.text);
}

void AppendAuditRecord(std::string& out, std::string_view record)
{
    for (int k = 0; k < 5; ++k) {
        size_t comma = record.find(',');
        AppendField(out, record.substr(0, comma));
        out += ',';
        record = comma == std::string_view::npos ? std::string_view() : record.substr(comma + 1);
    }
    AppendField(out, record);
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

std::optional<std::string_view> AuditCommandText(std::string_view data)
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
    return text;
}

} // namespace vs
