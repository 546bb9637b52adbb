// Usage: MailCommonSyncHelper <run dir> <mutex|event> <name> [hold]
// Exit 0: the name was created; 3: refused as held elsewhere; 2: other error.
// With "hold", prints "ready" once created and keeps the name until stdin closes.
#include "mail/common/Sync.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    vs::SetSyncRunDir(argv[1]);
    const bool hold = argc > 4 && std::strcmp(argv[4], "hold") == 0;
    SyncMutex mutex(argv[3]);
    SyncEvent event(argv[3]);
    const bool isMutex = std::strcmp(argv[2], "mutex") == 0;
    const bool ok = isMutex ? mutex.Create() : event.Create();
    if (!ok)
        return (isMutex ? mutex.LastError() : event.LastError()) == EEXIST ? 3 : 2;
    if (hold) {
        std::printf("ready\n");
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
    }
    return 0;
}
