/*
 * Holds one process-wide home folder and maps the mail code's paths onto it, every access going
 * through one mutex.
 */
#include "mail/common/MailHome.h"

#include "platform/Fs.h"
#include "platform/Home.h"
#include "platform/sync/SyncObjects.h"

#include <cctype>
#include <mutex>

namespace {
std::mutex g_homeMutex;
std::string g_home;
}

void MailSetHome(const std::string& home)
{
    std::lock_guard<std::mutex> lock(g_homeMutex);
    g_home = home;
    vs::SetSyncRunDir(vs::JoinPath(home, "run"));
}

std::string MailHome()
{
    std::lock_guard<std::mutex> lock(g_homeMutex);
    if (g_home.empty()) {
        g_home = vs::DefaultHome();
        // A run folder that is already set stays as it is; only an empty one is derived from the
        // default home.
        if (vs::SyncRunDir().empty())
            vs::SetSyncRunDir(vs::JoinPath(g_home, "run"));
    }
    return g_home;
}

std::string MailPath(const std::string& path)
{
    std::string p = path;
    for (char& c : p)
        if (c == '\\')
            c = '/';
    // "C:\KORVEL\X" is "C:/KORVEL/X" here and becomes "/KORVEL/X"; "C:X" becomes "/X". The next
    // branch tests the unconverted path, so a leading backslash still lands under the home.
    if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':')
        p = p.size() > 2 && p[2] == '/' ? p.substr(2) : "/" + p.substr(2);
    else if (!path.empty() && path[0] == '/')
        return p;
    if (p.empty())
        return p;
    std::string rest = p[0] == '/' ? p.substr(1) : p;
    return vs::JoinPath(MailHome(), rest);
}
