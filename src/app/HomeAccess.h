#pragma once
// Who may touch a home: an admin command run by root on a home another user
// owns (the service's) runs as that user, so every file it writes stays the
// owner's; and the start says which home files this process cannot use.
#include <string>
#include <vector>

namespace vs {

// For root on an existing home owned by another user: drops to the owner's
// groups, gid and uid (in that order, each checked). "" when the process may
// go on (as itself or as the owner); otherwise the line to print before
// refusing, naming `sudo -u <owner>`.
std::string RunAsHomeOwner(const std::string& home);

// One line for each existing home file (or folder) this process cannot both
// read and write: the file, why, its owner and mode. logPath is the audit
// file as configured ("" for none).
std::vector<std::string> UnusableHomeFiles(const std::string& home, const std::string& logPath);

} // namespace vs
