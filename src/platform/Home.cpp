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
    // The home holds the audit log, the database and the mailboxes: a new one is the owner's alone.
    return MakeDirs(home, 0700) && MakeDirs(JoinPath(home, "run"), 0700);
}

} // namespace vs
