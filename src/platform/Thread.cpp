/*
 * Starts threads and turns a refused start into a false result; a shared atomic counter lets tests
 * send the next starts down the same failure path.
 */
#include "platform/Thread.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace vs {
namespace {

std::atomic<int> g_failStarts{0};

bool TakeInjectedFailure()
{
    int n = g_failStarts.load();
    // A lost exchange reloads n, so concurrent starts use up one failure each and this loop never
    // takes the count below zero.
    while (n > 0)
        if (g_failStarts.compare_exchange_weak(n, n - 1))
            return true;
    return false;
}

} // namespace

bool StartThread(std::thread& t, const char* what, std::function<void()> body)
{
    try {
        if (TakeInjectedFailure())
            throw std::system_error(EAGAIN, std::generic_category(), "thread start refused for a test");
        t = std::thread(std::move(body));
        return true;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "velmar-share: cannot start the %s thread: %s\n", what,
                     std::strerror(e.code().value()));
        return false;
    }
}

void FailThreadStartsForTest(int n)
{
    g_failStarts.store(n);
}

} // namespace vs
