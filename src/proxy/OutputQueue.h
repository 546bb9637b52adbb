#pragma once
// A connection's output queue: whole blocks in order, the first one possibly
// sent in part (the unsent rest stays in place, no copy).
#include "platform/net/AsyncSocket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>
#include <string>

namespace vs {

// Bulk blocks are recycled on the engine thread: server data is read straight
// into a block that then travels to the client queue, with no copy and no
// fresh allocation per read.
class BlockPool {
public:
    static constexpr size_t kKeepCapacity = 64 * 1024;
    static constexpr size_t kMaxBlocks = 16;
    // A block of that size; its contents are unspecified.
    static std::string Take(size_t size)
    {
        std::vector<std::string>& pool = Pool();
        std::string s;
        if (!pool.empty()) {
            s = std::move(pool.back());
            pool.pop_back();
        }
        s.resize(size);
        return s;
    }
    static void Give(std::string&& s)
    {
        std::vector<std::string>& pool = Pool();
        if (s.capacity() >= kKeepCapacity && pool.size() < kMaxBlocks)
            pool.push_back(std::move(s));
        else
            std::string().swap(s);
    }

private:
    static std::vector<std::string>& Pool()
    {
        thread_local std::vector<std::string> pool;
        return pool;
    }
};

class OutputQueue {
public:
    enum class Flush { Drained, WouldBlock, Failed };

    // Empty data is ignored.
    void Push(std::string block)
    {
        if (block.empty())
            return;
        m_bytes += block.size();
        if (m_head >= 16 && m_head * 2 >= m_blocks.size()) {
            // A queue that never drains completely must not grow without end.
            m_blocks.erase(m_blocks.begin(), m_blocks.begin() + long(m_head));
            m_head = 0;
        }
        m_blocks.push_back(std::move(block));
    }
    bool Empty() const { return m_head == m_blocks.size(); }
    size_t Bytes() const { return m_bytes; }
    void Clear()
    {
        std::vector<std::string>().swap(m_blocks);
        m_head = 0;
        m_offset = 0;
        m_bytes = 0;
    }

    // Sends blocks until the queue is empty, the socket would block or a send
    // fails. The queue owns the socket's write interest: on while bytes are
    // left after a short or refused send, off once drained.
    Flush FlushTo(AsyncSocket& socket)
    {
        while (m_head < m_blocks.size()) {
            const std::string& b = m_blocks[m_head];
            int want = int(b.size() - m_offset);
            int n = socket.Send(b.data() + m_offset, want);
            if (n < 0) {
                if (socket.GetLastError() != kSockWouldBlock)
                    return Flush::Failed;
                socket.SetWriteInterest(true);
                return Flush::WouldBlock;
            }
            m_bytes -= size_t(n);
            if (n < want) {
                m_offset += size_t(n);
                socket.SetWriteInterest(true);
                return Flush::WouldBlock;
            }
            BlockPool::Give(std::move(m_blocks[m_head]));
            ++m_head;
            m_offset = 0;
        }
        // An idle connection keeps no block storage.
        std::vector<std::string>().swap(m_blocks);
        m_head = 0;
        m_offset = 0;
        socket.SetWriteInterest(false);
        return Flush::Drained;
    }

private:
    // A vector with a head index: an empty queue costs no allocation.
    std::vector<std::string> m_blocks;
    size_t m_head = 0;
    size_t m_offset = 0; // bytes of the first block already sent
    size_t m_bytes = 0;
};

// One direction's bytes moved from socket to socket through a pipe, never
// copied through the process (splice). The pipe is made at its first use;
// what it holds goes out before anything queued after it.
class SplicePipe {
public:
    static constexpr int kSize = 1024 * 1024;

    SplicePipe() = default;
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;
    ~SplicePipe() { Close(); }

    size_t Bytes() const { return m_bytes; }
    // False once the pipe could not be made or splice failed: copy instead.
    bool Usable() const { return !m_broken; }

    // Bytes moved in from the socket, 0 at the end of its data, -1 when
    // nothing waits (errno EAGAIN) or on failure.
    long FillFrom(AsyncSocket& from, size_t max)
    {
        if (m_fd[0] < 0) {
            if (m_broken || pipe2(m_fd, O_NONBLOCK | O_CLOEXEC) != 0) {
                m_broken = true;
                errno = EINVAL;
                return -1;
            }
            fcntl(m_fd[1], F_SETPIPE_SZ, kSize);
        }
        long n = from.ReceiveToPipe(m_fd[1], max);
        if (n < 0) {
            if (errno != EAGAIN)
                m_broken = true;
            return -1;
        }
        m_bytes += size_t(n);
        return n;
    }

    // Sends what the pipe holds; write interest goes on while bytes are left.
    // A failed send empties the pipe.
    OutputQueue::Flush DrainTo(AsyncSocket& to)
    {
        while (m_bytes > 0) {
            ssize_t n = splice(m_fd[0], nullptr, to.Fd(), nullptr, m_bytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                m_bytes -= size_t(n);
                to.CountSent(uint64_t(n));
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                to.SetWriteInterest(true);
                return OutputQueue::Flush::WouldBlock;
            }
            Close();
            m_broken = true;
            return OutputQueue::Flush::Failed;
        }
        return OutputQueue::Flush::Drained;
    }

    void Close()
    {
        for (int& fd : m_fd) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
        m_bytes = 0;
    }

private:
    int m_fd[2] = {-1, -1};
    size_t m_bytes = 0;
    bool m_broken = false;
};

} // namespace vs
