#include "platform/Reactor.h"
#include "proxy/OutputQueue.h"
#include "proxy/VectorPool.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vs {
namespace {

struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~Pair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
};

std::string ReadSome(int fd)
{
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// A pipe only while bytes wait in it: drained, it goes back to the pool and
// the next connection's splice takes it; one dropped with bytes in it is
// closed, so no connection ever gets another's bytes; trimmed twice, an
// unused pool is empty.
TEST(SplicePipe, HoldsAPipeOnlyWhileBytesWaitAndPoolsOnlyEmptyOnes)
{
    PipePool::Trim();
    PipePool::Trim();
    ASSERT_EQ(PipePool::Count(), 0u);
    Reactor reactor;
    Pair in, out;
    AsyncSocket from(reactor), to(reactor);
    ASSERT_TRUE(from.Attach(dup(in.fd[1]), AsyncSocket::FD_READ));
    ASSERT_TRUE(to.Attach(dup(out.fd[0]), AsyncSocket::FD_READ));

    SplicePipe first;
    ASSERT_EQ(write(in.fd[0], "hello", 5), 5);
    EXPECT_EQ(first.FillFrom(from, 65536), 5);
    EXPECT_EQ(first.Bytes(), 5u);
    EXPECT_EQ(first.DrainTo(to), OutputQueue::Flush::Drained);
    EXPECT_EQ(ReadSome(out.fd[1]), "hello");
    EXPECT_EQ(PipePool::Count(), 1u) << "drained: back in the pool";

    // Nothing waiting: the pipe taken for the attempt goes straight back.
    SplicePipe second;
    EXPECT_EQ(second.FillFrom(from, 65536), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(PipePool::Count(), 1u);

    // Bytes left when the connection ends: that pipe is closed, not kept.
    ASSERT_EQ(write(in.fd[0], "secret", 6), 6);
    EXPECT_EQ(second.FillFrom(from, 65536), 6);
    EXPECT_EQ(PipePool::Count(), 0u) << "the kept pipe was taken";
    second.Close();
    EXPECT_EQ(PipePool::Count(), 0u);

    // The next user starts empty and moves only its own bytes.
    SplicePipe third;
    ASSERT_EQ(write(in.fd[0], "mine", 4), 4);
    EXPECT_EQ(third.FillFrom(from, 65536), 4);
    EXPECT_EQ(third.DrainTo(to), OutputQueue::Flush::Drained);
    EXPECT_EQ(ReadSome(out.fd[1]), "mine");

    EXPECT_EQ(PipePool::Count(), 1u);
    PipePool::Trim(); // kept across one trim
    EXPECT_EQ(PipePool::Count(), 1u);
    PipePool::Trim(); // unused for a whole period: closed
    EXPECT_EQ(PipePool::Count(), 0u);
}

// A recycled list comes back empty, whatever its last user left in it, and
// a large one is never kept (the pool stays a few kilobytes).
// Short answers are copied into small recycled blocks, bulk reads into
// large ones: each kind comes back to its own pool, a small copy never takes
// a bulk block, and a block of another size is not kept.
TEST(BlockPool, SmallAndBulkBlocksComeBackToTheirOwnPools)
{
    std::string bulk = BlockPool::Take(BlockPool::kKeepCapacity);
    const char* bulkData = bulk.data();
    BlockPool::Give(std::move(bulk));

    std::string small = BlockPool::TakeCopy("HTTP/1.1 200 OK\r\n", 17);
    EXPECT_EQ(small, "HTTP/1.1 200 OK\r\n");
    EXPECT_NE(small.data(), bulkData) << "a short copy spent the bulk block";
    const char* smallData = small.data();
    BlockPool::Give(std::move(small));

    std::string again = BlockPool::TakeCopy("abc", 3);
    EXPECT_EQ(again, "abc") << "nothing of the last user's bytes";
    EXPECT_EQ(again.data(), smallData) << "the small block was not reused";
    // Larger than a small block: made to measure, neither a grown small
    // block nor a 64 KiB one held for a few kilobytes.
    const std::string mid(BlockPool::kSmallCapacity + 1, 'm');
    std::string middle = BlockPool::TakeCopy(mid.data(), mid.size());
    EXPECT_EQ(middle, mid);
    EXPECT_NE(middle.data(), bulkData) << "a copy took the bulk block";
    EXPECT_LT(middle.capacity(), 2 * mid.size());

    std::string read = BlockPool::Take(BlockPool::kKeepCapacity);
    EXPECT_EQ(read.data(), bulkData) << "the bulk block was not reused";
    EXPECT_EQ(read.size(), BlockPool::kKeepCapacity);

    std::string odd(3 * BlockPool::kSmallCapacity, 'o');
    const char* oddData = odd.data();
    BlockPool::Give(std::move(odd));
    BlockPool::Give(std::move(again));
    std::string next = BlockPool::TakeCopy("x", 1);
    EXPECT_NE(next.data(), oddData) << "a block of neither size was kept";
    BlockPool::Give(std::move(next));
    BlockPool::Give(std::move(read));
}

TEST(VectorPool, GivesBackEmptyListsAndKeepsOnlySmallOnes)
{
    while (VectorPool<std::string>::KeptCount() > 0)
        VectorPool<std::string>::Take();
    {
        PooledVector<std::string> first;
        (*first).push_back("left behind");
        (*first).push_back("by the last request");
    }
    ASSERT_EQ(VectorPool<std::string>::KeptCount(), 1u);
    {
        PooledVector<std::string> second;
        EXPECT_TRUE((*second).empty());
        EXPECT_GE((*second).capacity(), 2u) << "the kept storage is reused";
        EXPECT_EQ(VectorPool<std::string>::KeptCount(), 0u);
        (*second).resize(VectorPool<std::string>::kMaxCapacity + 1);
    }
    EXPECT_EQ(VectorPool<std::string>::KeptCount(), 0u) << "too large to keep";

    // An output queue drained to the end holds no storage and gives its list back.
    OutputQueue q;
    q.Push("x");
    q.Clear();
    EXPECT_TRUE(q.Empty());
    EXPECT_EQ(VectorPool<std::string>::KeptCount(), 1u);
}

} // namespace
} // namespace vs
