#pragma once
// For tests whose clients may ask for any host (a browser asks for its update
// and account servers through the proxy): the test runs again, alone, in a
// network namespace of its own where only loopback is up, so nothing it does
// leaves this machine. Needs root (unshare --net); skipped otherwise.
//
//     bool inner = false;
//     RerunWithLoopbackOnly(inner);
//     if (!inner)
//         return; // the outer run: the inner run's result is reported
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vs::test {

// Names of the interfaces that are up in this process's network namespace
// (asked of the kernel: /sys shows the namespace it was mounted in).
inline std::vector<std::string> UpInterfaces()
{
    std::vector<std::string> up;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return up;
    if (struct if_nameindex* list = if_nameindex()) {
        for (struct if_nameindex* i = list; i->if_name; ++i) {
            ifreq req{};
            std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", i->if_name);
            if (ioctl(s, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP))
                up.push_back(i->if_name);
        }
        if_freenameindex(list);
    }
    close(s);
    std::sort(up.begin(), up.end());
    return up;
}

inline void RerunWithLoopbackOnly(bool& inner)
{
    inner = false;
    if (const char* e = std::getenv("VS_LOOPBACK_ONLY"); e && std::string(e) == "1") {
        ASSERT_EQ(UpInterfaces(), std::vector<std::string>{"lo"}) << "the namespace must have loopback only";
        inner = true;
        return;
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace with only loopback (unshare --net)";
    if (std::system("unshare --net true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot make a network namespace (unshare --net)";
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    std::string cmd = std::string("VS_LOOPBACK_ONLY=1 timeout 500 unshare --net -- sh -c 'ip link set lo up && exec \"$@\"' sh ") +
                      exe + " --gtest_filter=" + t->test_suite_name() + "." + t->name() + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, got);
    int status = pclose(p);
    std::string report = text.size() > 6000 ? text.substr(text.size() - 6000) : text;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "in the loopback-only namespace:\n" << report;
    if (text.find("[  SKIPPED ]") != std::string::npos)
        GTEST_SKIP() << "skipped in the loopback-only namespace:\n" << report;
}

} // namespace vs::test
