#include "platform/Home.h"

#include "platform/Fs.h"

#include <cstdlib>

namespace vs {

std::string DefaultHome()
{
    if (const char* h = std::getenv("VELMAR_SHARE_HOME"); h && *h)
        return h;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
        return JoinPath(x, "velmar-share");
    const char* home = std::getenv("HOME");
    return JoinPath(JoinPath(home && *home ? home : ".", ".local/share"), "velmar-share");
}

bool PrepareHome(const std::string& home)
{
    return MakeDirs(home, 0755) && MakeDirs(JoinPath(home, "run"), 0700);
}

} // namespace vs
