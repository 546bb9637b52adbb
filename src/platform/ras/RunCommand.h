#pragma once
// Runs an external program from an argv list, never through a shell. Used by
// the dial-up backend for its dial, hang-up and status commands and to open
// the phone book in an editor.
//
// Secrets go to the child only through its environment or standard input,
// never its argv (which every user can read in /proc). Any thread; the call
// blocks until the child has exited or its time-out has killed it.
#include <chrono>
#include <string>
#include <vector>

namespace vs {

struct CommandSpec {
    std::vector<std::string> argv; // argv[0] is looked up in PATH
    std::vector<std::string> env; // "NAME=value" added to (or replacing in) the inherited environment
    std::string stdinText; // fed to the child's standard input; empty: /dev/null
    std::chrono::milliseconds timeout{30000};
    // When readable, the child is stopped as on a time-out (shut-down); -1: none.
    int cancelFd = -1;
};

struct CommandResult {
    bool started = false; // false: the program could not be executed (startErrno)
    int startErrno = 0;
    bool timedOut = false; // killed after the time-out
    bool cancelled = false; // killed because cancelFd became readable (or was so before the start)
    int exitStatus = -1; // 0..255 when it exited
    int termSignal = 0; // the signal that ended it otherwise
    std::string stderrText; // at most the first 4 KiB
    bool Succeeded() const { return started && !timedOut && !cancelled && exitStatus == 0; }
};

CommandResult RunCommand(const CommandSpec& spec);

// Starts the program without waiting for it (an editor); it is not the
// caller's child, so nothing has to reap it. 0, or the errno of the failed exec.
int SpawnDetached(const std::vector<std::string>& argv);

} // namespace vs
