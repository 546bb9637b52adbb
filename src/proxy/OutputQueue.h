#pragma once
// A connection's output queue: whole blocks in order, the first one possibly
// sent in part (the unsent rest stays in place, no copy).
#include "platform/net/AsyncSocket.h"
#include "proxy/VectorPool.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>
#include <string>

namespace vs {

// Blocks are recycled on the engine thread: server data is read straight
// into a block that then travels to the client queue, with no copy and no
// fresh allocation per read. Small blocks (a short answer copied out of the
// shared read buffer) have a pool of their own, so that a recycled bulk
// block is not spent on a few hundred bytes.
class BlockPool {
public:
    static constexpr size_t kKeepCapacity = 64 * 1024;
    static constexpr size_t kMaxBlocks = 16;
    static constexpr size_t kSmallCapacity = 4 * 1024;
    static constexpr size_t kMaxSmallBlocks = 32;
    // A block of that size; its contents are unspecified.
    static std::string Take(size_t size)
    {
        std::string s = TakeFrom(size <= kSmallCapacity ? Pools().small : Pools().bulk);
        s.resize(size);
        return s;
    }
    // A block holding a copy of those bytes. Above the small size it is made
    // to measure: a queue of such copies must not hold a bulk block each.
    static std::string TakeCopy(const char* data, size_t size)
    {
        if (size > kSmallCapacity)
            return std::string(data, size);
        std::string s = TakeFrom(Pools().small);
        s.assign(data, size);
        return s;
    }
    static void Give(std::string&& s)
    {
        const size_t cap = s.capacity();
        std::vector<std::string>& bulk = Pools().bulk;
        std::vector<std::string>& small = Pools().small;
        if (cap >= kKeepCapacity && bulk.size() < kMaxBlocks)
            bulk.push_back(std::move(s));
        else if (cap >= kSmallCapacity && cap < 2 * kSmallCapacity && small.size() < kMaxSmallBlocks)
            small.push_back(std::move(s));
        else
            std::string().swap(s);
    }

private:
    struct Kept {
        std::vector<std::string> bulk;
        std::vector<std::string> small;
    };
    static std::string TakeFrom(std::vector<std::string>& pool)
    {
        std::string s;
        if (!pool.empty()) {
            s = std::move(pool.back());
            pool.pop_back();
        } else if (&pool == &Pools().small) {
            s.reserve(kSmallCapacity); // so that it can come back to the pool
        }
        return s;
    }
    static Kept& Pools()
    {
        thread_local Kept kept;
        return kept;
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
        if (m_blocks.capacity() == 0)
            m_blocks = VectorPool<std::string>::Take();
        m_blocks.push_back(std::move(block));
    }
    bool Empty() const { return m_head == m_blocks.size(); }
    size_t Bytes() const { return m_bytes; }
    void Clear()
    {
        VectorPool<std::string>::Give(m_blocks);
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
                m_offset += uint32_t(n);
                socket.SetWriteInterest(true);
                return Flush::WouldBlock;
            }
            BlockPool::Give(std::move(m_blocks[m_head]));
            ++m_head;
            m_offset = 0;
        }
        // An idle connection keeps no block storage: the list goes back to the pool.
        VectorPool<std::string>::Give(m_blocks);
        m_head = 0;
        m_offset = 0;
        socket.SetWriteInterest(false);
        return Flush::Drained;
    }

private:
    // A vector with a head index: an empty queue holds no storage.
    std::vector<std::string> m_blocks;
    // 32 bits each: blocks are far smaller, and an idle connection pays for every byte here.
    uint32_t m_head = 0;
    uint32_t m_offset = 0; // bytes of the first block already sent
    size_t m_bytes = 0;
};

// Empty pipes kept for the next splice on the engine thread, so that a
// connection holds a pipe only while bytes wait in it and a bulk transfer
// does not make one per block. TrimPool (from the one-second sweep) closes
// those unused for a whole period: an idle process keeps none.
class PipePool {
public:
    static constexpr size_t kMaxPipes = 8;
    // An empty pipe (made now when none is kept); false when none could be made.
    static bool Take(int fd[2])
    {
        std::vector<Kept>& pool = Pool().kept;
        if (!pool.empty()) {
            fd[0] = pool.back().fd[0];
            fd[1] = pool.back().fd[1];
            pool.pop_back();
            return true;
        }
        if (pipe2(fd, O_NONBLOCK | O_CLOEXEC) != 0)
            return false;
        fcntl(fd[1], F_SETPIPE_SZ, kPipeSize);
        return true;
    }
    // Keeps an empty pipe, closes one that is not empty or not wanted.
    static void Give(const int fd[2])
    {
        std::vector<Kept>& pool = Pool().kept;
        int waiting = -1;
        // Checked, not trusted: bytes of one connection must never reach another.
        if (pool.size() < kMaxPipes && ioctl(fd[0], FIONREAD, &waiting) == 0 && waiting == 0) {
            pool.push_back(Kept{{fd[0], fd[1]}, false});
            return;
        }
        ::close(fd[0]);
        ::close(fd[1]);
    }
    static void Trim()
    {
        std::vector<Kept>& pool = Pool().kept;
        size_t keep = 0;
        for (Kept& k : pool) {
            if (k.old) {
                ::close(k.fd[0]);
                ::close(k.fd[1]);
            } else {
                k.old = true;
                pool[keep++] = k;
            }
        }
        pool.resize(keep);
    }
    static size_t Count() { return Pool().kept.size(); }
    static constexpr int kPipeSize = 1024 * 1024;

private:
    struct Kept {
        int fd[2];
        bool old; // already kept at the last trim
    };
    struct Owner {
        std::vector<Kept> kept;
        ~Owner()
        {
            for (Kept& k : kept) {
                ::close(k.fd[0]);
                ::close(k.fd[1]);
            }
        }
    };
    static Owner& Pool()
    {
        thread_local Owner owner;
        return owner;
    }
};

// One direction's bytes moved from socket to socket through a pipe, never
// copied through the process (splice). The pipe is held only while bytes
// wait in it (PipePool); what it holds goes out before anything queued after it.
class SplicePipe {
public:
    static constexpr int kSize = PipePool::kPipeSize;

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
        if (m_fd[0] < 0 && (m_broken || !PipePool::Take(m_fd))) {
            m_broken = true;
            errno = EINVAL;
            return -1;
        }
        long n = from.ReceiveToPipe(m_fd[1], max);
        if (n < 0) {
            int err = errno;
            if (err != EAGAIN)
                m_broken = true;
            if (m_bytes == 0)
                Close();
            errno = err;
            return -1;
        }
        m_bytes += uint32_t(n);
        if (m_bytes == 0)
            Close();
        return n;
    }

    // Sends what the pipe holds; write interest goes on while bytes are left.
    // A failed send empties the pipe.
    OutputQueue::Flush DrainTo(AsyncSocket& to)
    {
        while (m_bytes > 0) {
            ssize_t n = splice(m_fd[0], nullptr, to.Fd(), nullptr, m_bytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                m_bytes -= uint32_t(n);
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
        Close(); // drained: the pipe goes back to the pool
        return OutputQueue::Flush::Drained;
    }

    // Drops what the pipe holds; an empty pipe goes back to the pool.
    void Close()
    {
        if (m_fd[0] >= 0) {
            if (m_bytes == 0 && !m_broken) {
                PipePool::Give(m_fd);
            } else {
                ::close(m_fd[0]);
                ::close(m_fd[1]);
            }
        }
        m_fd[0] = m_fd[1] = -1;
        m_bytes = 0;
    }

private:
    int m_fd[2] = {-1, -1};
    uint32_t m_bytes = 0; // a pipe holds at most kSize
    bool m_broken = false;
};

} // namespace vs
