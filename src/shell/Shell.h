#pragma once
// The Qt administration shell. RunShell creates the QApplication, the main
// window bound to the engine frame's models and the notification-area icon,
// drives the reactor from the Qt event loop, and returns the process status
// when Exit ends the program.
#include "shell/ShellHooks.h"

#include <functional>

namespace vs {

class EngineDoc;
class EngineFrame;
class Reactor;

struct ShellContext {
    int argc;
    char** argv;
    Reactor* reactor;
    EngineDoc* doc;
    EngineFrame* frame;
    // Runs the Exit path of the engine (listeners stopped, everything shut
    // down) before the shell's window closes for good.
    std::function<void()> exitEngine;
    // Optional: filled while the window runs, emptied before RunShell returns.
    ShellHooks* hooks = nullptr;
};

// True when a display is there to show a window on.
bool ShellAvailable();
int RunShell(ShellContext& ctx);

} // namespace vs
