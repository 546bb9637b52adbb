#pragma once
// The program's home folder: everything the system keeps in its program
// directory lives here. Chosen by --home, else $VELMAR_SHARE_HOME, else
// $XDG_DATA_HOME/velmar-share (~/.local/share/velmar-share).
#include <string>

namespace vs {

std::string DefaultHome();
// Makes the folder (and run/) when missing, mode 0700; an existing folder
// keeps its mode. False when it cannot be made.
bool PrepareHome(const std::string& home);

} // namespace vs
