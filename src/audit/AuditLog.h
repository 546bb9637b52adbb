#pragma once
// The audit file: one line per record, appended from any thread without ever
// waiting on another program. The file stays open in append mode, so lines
// of several threads never mix; no file lock is taken, so a process holding
// one cannot stall the engine. The path is looked at again at most once a
// second: a file that was moved or deleted (log rotation) is followed by a
// new one at the path. A new file is created 0640: it names the clients and
// what they asked for.
//
// The engine thread queues its lines (QueueAuditLine) and the reactor's
// end-of-iteration hook flushes them, so the records of one loop iteration
// cost one write. Other threads append directly. Lines are queued in order
// under the mutex, but no thread holds it across write(): one thread at a
// time is the writer and writes the queue batch by batch, in order; a thread
// that finds a writer at work leaves its lines to it and returns, so the
// engine thread never waits behind another thread's disk.
#include "platform/Clock.h"
#include "platform/Time.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/types.h>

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
    // Writes stamp, text and CR LF now, after the lines queued so far (or
    // leaves them to the thread that is writing). A file that cannot be
    // opened loses the lines silently; the next write after a second tries
    // again. Any thread.
    void AppendAuditLine(std::string_view text) { AppendAuditLine({}, text); }
    void AppendAuditLine(std::string_view stamp, std::string_view text);
    // Keeps the line for the next Flush; past kFlushBound queued bytes it
    // flushes at once. Any thread, but meant for the one that calls Flush.
    void QueueAuditLine(std::string_view stamp, std::string_view text);
    // Writes the queued lines with one write per path (the path is checked
    // first), unless another thread is writing: that one writes them.
    void Flush();
    static constexpr size_t kFlushBound = 64 * 1024;
    // write calls made so far: lets tests see how lines were grouped.
    uint64_t WriteCalls() const;
    // Lines waiting for their write (the metrics page shows it). Any thread.
    size_t QueuedLines() const;
    // Replaces write(2), so a test can hold a writer inside it. Set before use.
    using WriteFunction = std::function<ssize_t(int fd, const void* data, size_t size)>;
    void SetWriteFunction(WriteFunction f) { m_write = std::move(f); }

private:
    // Lines queued for one path.
    struct Batch {
        std::string path;
        std::string bytes;
        size_t lines = 0;
    };
    void Add(std::string_view stamp, std::string_view text);
    // Becomes the writer unless there is one, and writes until the queue is empty.
    void Drain(std::unique_lock<std::mutex>& lock);
    // Writer only, without the mutex.
    void WriteBatch(const Batch& batch);
    // Opens path, or keeps the open file while it is still the path's file.
    void EnsureOpen(const std::string& path);
    void CloseFile();

    Clock& m_clock;
    mutable std::mutex m_mutex; // guards the queue, never held across write()
    std::string m_path;
    std::deque<Batch> m_queue; // oldest first
    size_t m_queuedBytes = 0;
    size_t m_queuedLines = 0;
    std::string m_spare; // a written batch's storage, for the next one
    bool m_writing = false; // a thread is writing the queue
    std::atomic<uint64_t> m_writes{0};
    WriteFunction m_write;
    // The writer's own: only the thread that set m_writing touches them.
    int m_fd = -1;
    std::string m_openPath;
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
// "DD/MM/YYYY,hh:mm:ss," without allocating: the file line's stamp; its last
// kAuditTimeStampSize characters are the traffic list's.
constexpr size_t kAuditStampSize = 20;
constexpr size_t kAuditTimeStampSize = 9;
void FormatAuditStamp(const SystemTime& t, char (&out)[kAuditStampSize]);

// The stamp of the clock's current second, broken down into local time and
// formatted only when the second changes: a record costs a clock reading.
// A change of local time (DST, TZ) shows with the next second. One thread's.
class AuditStampCache {
public:
    // kAuditStampSize characters, valid until the next call.
    const char* Stamp(const Clock& clock);

private:
    std::time_t m_second = 0;
    bool m_valid = false;
    char m_stamp[kAuditStampSize] = {};
};

// The six fields of one record, before they are joined.
struct AuditFields {
    std::string_view kind;
    std::string_view computer;
    int port = -1; // none below 0
    std::string_view protocol;
    std::string_view url;
    std::string_view text;
};
// Appends the record: the fields joined by commas, an empty field as one
// space, and in every field each byte outside 0x20-0x7E and each comma as
// \DDD, so a record is one line of printable text whose fields stay apart.
void AppendAuditRecord(std::string& out, const AuditFields& fields);
// The same for a record its producer joined: its fields are the texts
// between its first five commas and the rest.
void AppendAuditRecord(std::string& out, std::string_view record);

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
// credentials behind it). A view into data.
std::optional<std::string_view> AuditCommandText(std::string_view data);
} // namespace vs
