/*
 * Keeps a home's files in the hands of their owner and reports the ones this process cannot use.
 * RunAsHomeOwner takes the target identity from stat on the home and gives up root for the rest of
 * the process, so it has to run before anything is created or written there. UnusableHomeFiles
 * changes nothing: it probes a fixed list of paths plus the audit log and returns text for the
 * caller to print.
 */
#include "app/HomeAccess.h"

#include "access/DatabaseFile.h"
#include "platform/Fs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vs {

namespace {

std::string UserName(uid_t uid)
{
    // A uid without a passwd entry comes out as its number, so the message still names an owner.
    const passwd* pw = getpwuid(uid);
    return pw && pw->pw_name ? pw->pw_name : std::to_string(uid);
}

std::string Refusal(const std::string& home, const std::string& owner, const char* step, int error)
{
    return "the home " + home + " belongs to " + owner + ", and this command cannot run as that user (" + step +
           ": " + std::strerror(error) + "); nothing was changed. Run it as the owner: sudo -u " + owner +
           " velmar-share --home " + home + " admin ...";
}

} // namespace

std::string RunAsHomeOwner(const std::string& home)
{
    if (geteuid() != 0)
        return "";
    struct stat st {};
    // A home that does not exist yet becomes root's own.
    if (::stat(home.c_str(), &st) != 0 || st.st_uid == 0)
        return "";
    const uid_t uid = st.st_uid;
    // The home's group serves only when the owner has no passwd entry; otherwise the login group
    // replaces it below.
    gid_t gid = st.st_gid;
    const passwd* pw = getpwuid(uid);
    const std::string owner = pw && pw->pw_name ? pw->pw_name : std::to_string(uid);
    // The owner's own groups, as a login of that user would have them.
    std::vector<gid_t> groups;
    if (pw) {
        gid = pw->pw_gid;
        int n = 32;
        groups.resize(size_t(n));
        // When 32 slots are too few, the call fails and leaves the needed count in n, so the
        // second try has the right size. If that fails too, n = 0 empties the list.
        if (getgrouplist(pw->pw_name, gid, groups.data(), &n) < 0) {
            groups.resize(size_t(n));
            if (getgrouplist(pw->pw_name, gid, groups.data(), &n) < 0)
                n = 0;
        }
        groups.resize(size_t(n));
    }
    if (groups.empty())
        groups.push_back(gid);
    // Groups and gid go before the uid, because after setuid the process no longer has the
    // privilege to change them.
    if (setgroups(groups.size(), groups.data()) != 0)
        return Refusal(home, owner, "setgroups", errno);
    if (setgid(gid) != 0)
        return Refusal(home, owner, "setgid", errno);
    if (setuid(uid) != 0)
        return Refusal(home, owner, "setuid", errno);
    // Root must be gone for good, or the files would still come out root's.
    if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid || setuid(0) == 0)
        return Refusal(home, owner, "checking the new identity", EPERM);
    return "";
}

std::vector<std::string> UnusableHomeFiles(const std::string& home, const std::string& logPath)
{
    const std::string db = DatabasePath(home);
    std::vector<std::string> paths = {home,
                                      JoinPath(home, "run"),
                                      JoinPath(home, "registry.reg"),
                                      JoinPath(home, "registry.reg.lock"),
                                      db,
                                      db + ".lock",
                                      JoinPath(home, "MailBox"),
                                      JoinPath(home, "cache")};
    if (!logPath.empty())
        paths.push_back(logPath);
    std::vector<std::string> lines;
    for (const std::string& p : paths) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0)
            continue; // made when first needed
        // A folder also needs the execute bit, without which the files inside cannot be reached.
        const int want = S_ISDIR(st.st_mode) ? R_OK | W_OK | X_OK : R_OK | W_OK;
        if (::access(p.c_str(), want) == 0)
            continue;
        // Saved at once, since the name lookups below may overwrite errno.
        const int error = errno;
        char mode[8];
        // The mask drops the file type bits: 0100640 prints as 0640.
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        lines.push_back("cannot read and write " + p + ": " + std::strerror(error) + " (owned by " +
                        UserName(st.st_uid) + ", mode " + mode + "; this program runs as " + UserName(geteuid()) +
                        ")");
    }
    return lines;
}

} // namespace vs
