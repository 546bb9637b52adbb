#include "platform/Reactor.h"
#include "platform/SingleInstance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace vs;

TEST(SingleInstance, SecondHolderIsRefusedAndActivatesTheFirst)
{
    char tmpl[] = "/tmp/vs-si-XXXXXX";
    std::string home = mkdtemp(tmpl);
    Reactor r;
    SingleInstance first(home);
    ASSERT_TRUE(first.Acquire());
    int activations = 0;
    std::string word;
    ASSERT_TRUE(first.Listen(r, [&](const std::string& w) {
        ++activations;
        word = w;
    }));

    SingleInstance second(home);
    EXPECT_FALSE(second.Acquire());
    bool told = false;
    std::thread t([&] { told = second.ActivateRunning(2000); });
    for (int i = 0; i < 200 && activations == 0; ++i)
        r.RunOnce(10);
    t.join();
    EXPECT_TRUE(told);
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(word, "show");
    std::system(("rm -rf " + home).c_str());
}
