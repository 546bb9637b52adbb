#pragma once
// A file opened with exclusive sharing for one short operation (a trace line):
// open, seek to the end, write, close. While another holder has it open, the
// open retries every retry interval until the time-out has passed.
// Exclusivity is an advisory whole-file lock (flock), so it holds between
// threads, trace managers and processes that open the file through this class.
// Thread: one object is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t kLockedFileTimeoutMs = 15000;
constexpr uint32_t kLockedFileRetryMs = 50;

class LockedFile {
public:
    explicit LockedFile(std::string name, uint32_t timeoutMs = kLockedFileTimeoutMs,
                        uint32_t retryMs = kLockedFileRetryMs);
    ~LockedFile();
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    // Create set: a missing file is made (mode 0600). Otherwise a missing file fails.
    bool Open(bool create);
    bool SeekEnd();
    // The whole buffer or failure.
    bool Write(const void* data, size_t length);
    bool Close();

    bool IsOpen() const { return m_fd >= 0; }
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
    int m_fd = -1;
    uint32_t m_timeoutMs;
    uint32_t m_retryMs;
};
