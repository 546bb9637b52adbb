#pragma once
// The administration command line of headless servers ("velmar-share admin ...").
// It edits the access database through the same checks, result codes and
// messages as the edit dialogs, and saves the database file after each change.
// Passwords are read from in (one line, optionally a second line to confirm),
// never from the arguments, and never printed.
#include <iosfwd>
#include <string>
#include <vector>

namespace vs {

// args are the words after "admin". Returns the exit status: 0 done, 1 refused
// (the system's message is on err), 2 usage error.
int RunAdminCommand(const std::string& home, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                    std::ostream& err);

} // namespace vs
