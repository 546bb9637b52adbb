/*
 * Opens a file and holds an exclusive flock on it until Close or destruction, trying at intervals
 * until a timeout. The descriptor is stored only once the lock is held, so a non-negative m_fd
 * means both, and SeekEnd and Write fail without it. The lock is advisory: it holds off only those
 * who also use flock.
 */
#include "mail/common/LockedFile.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

LockedFile::LockedFile(std::string name, uint32_t timeoutMs, uint32_t retryMs)
    : m_name(std::move(name)), m_timeoutMs(timeoutMs), m_retryMs(retryMs) {}

LockedFile::~LockedFile() { Close(); }

bool LockedFile::Open(bool create)
{
    if (m_fd >= 0)
        return false;
    // A new file is made exclusively so two creators cannot both truncate it;
    // the loser takes the path for an existing file below.
    if (create) {
        int fd = ::open(m_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Another opener can lock the new file first; the loop below then waits for it.
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                m_fd = fd;
                return true;
            }
            ::close(fd);
        } else if (errno != EEXIST) {
            return false;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Nothing is truncated and the position starts at 0, so appending needs SeekEnd first.
        int fd = ::open(m_name.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 && errno != EINTR && !(create && errno == ENOENT))
            return false;
        if (fd >= 0) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                m_fd = fd;
                return true;
            }
            ::close(fd);
        } else if (create && errno == ENOENT) {
            // Removed between our two opens: make it again.
            fd = ::open(m_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                m_fd = fd;
                return true;
            }
            if (fd >= 0)
                ::close(fd);
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        // Tested after an attempt, so a timeout of 0 still tries once.
        if (waited >= std::chrono::milliseconds(m_timeoutMs))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(m_retryMs));
    }
}

bool LockedFile::SeekEnd()
{
    return m_fd >= 0 && ::lseek(m_fd, 0, SEEK_END) >= 0;
}

bool LockedFile::Write(const void* data, size_t length)
{
    if (m_fd < 0)
        return false;
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // write may take fewer bytes than asked, so the rest is sent again. On failure, part of
        // the data may already be in the file.
        ssize_t n = ::write(m_fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool LockedFile::Close()
{
    if (m_fd < 0)
        return false;
    ::close(m_fd); // drops the lock
    m_fd = -1;
    return true;
}
