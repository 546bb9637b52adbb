/*
 * Chooses the remote-access backend and supplies what both share, the fixed texts of the layer's
 * own error codes. CreateRasBackend looks at the environment setting first and at the phone-book
 * file second, and returns either the command backend or NoRasBackend. The latter answers requests
 * without running anything: its lists are empty and its dials fail.
 */
#include "platform/ras/Ras.h"

#include "platform/ras/CommandRas.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace vs {

const char* RasErrorText(int code)
{
    switch (code) {
    case kRasErrorNotAvailable:
        return "Dial-up is not configured on this machine (no phone book)";
    case kRasErrorBufferTooSmall:
        return "Too many open connections";
    case kRasErrorEntryNotFound:
        return "The phone-book entry does not exist";
    case kRasErrorPhonebookUnsafe:
        return "The phone book may be read or changed by other users; make it mode 0600";
    case kRasErrorPhonebookUnreadable:
        return "The phone book cannot be read";
    case kRasErrorCannotRun:
        return "The command cannot be started";
    case kRasErrorTimeout:
        return "The command did not finish in time";
    case kRasErrorNoCommand:
        return "The phone-book entry has no such command";
    case kRasErrorNotUp:
        return "The connection did not come up";
    case kRasErrorInvalidHandle:
        return "The connection does not exist";
    case kRasErrorNoEditor:
        return "No editor could be started";
    case kRasErrorAborted:
        return "The dial was stopped: the program is ending";
    case kRasErrorCancelled:
        return "The dial was cancelled by the user";
    // Zero and the exit statuses of commands end here. The result is an empty string and not null,
    // so callers can test its first character directly.
    default:
        return "";
    }
}

int NoRasBackend::EnumConnections(std::vector<RasConnection>& out, size_t)
{
    // An empty list is a success, so callers need no special case for a machine without dial-up.
    out.clear();
    return kRasOk;
}

int NoRasBackend::EnumEntries(std::vector<std::string>& out)
{
    out.clear();
    return kRasOk;
}

int NoRasBackend::GetEntryDialParams(RasDialParams&, bool& hasPassword)
{
    hasPassword = false;
    return kRasErrorEntryNotFound;
}

int NoRasBackend::Dial(const RasDialParams&, RasHandle* handle)
{
    // The handle is zeroed because no attempt was made, so there is nothing to hang up.
    if (handle)
        *handle = 0;
    return kRasErrorNotAvailable;
}

std::string NoRasBackend::ErrorString(int code)
{
    const char* t = RasErrorText(code);
    return *t ? t : "Unknown error " + std::to_string(code);
}

std::string PhonebookPath(const std::string& home)
{
    return home + "/phonebook.ini";
}

std::unique_ptr<RasBackend> CreateRasBackend(const std::string& home)
{
    std::string path = PhonebookPath(home);
    const char* setting = std::getenv(kRasBackendVariable);
    std::string choice = setting ? setting : "";
    // An empty variable counts as unset. The stat call asks only whether the path exists: a phone
    // book with the wrong mode still selects "commands", and its load then reports the reason
    // instead of dial-up seeming not to be set up.
    if (choice.empty()) {
        struct stat st {};
        choice = ::stat(path.c_str(), &st) == 0 ? "commands" : "none";
    }
    // An explicit "commands" works without a file as well, since a missing phone book loads as one
    // with no entries.
    if (choice == "commands")
        return std::make_unique<CommandRasBackend>(path);
    // "none" and anything unknown: no remote access.
    return std::make_unique<NoRasBackend>();
}

} // namespace vs
