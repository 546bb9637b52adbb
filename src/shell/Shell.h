#pragma once
// The Qt administration shell. RunShell creates the QApplication, the main
// window bound to the engine frame's models and the notification-area icon,
// drives the reactor from the Qt event loop, and returns the process status
// when Exit ends the program.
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
    // Optional: set while the window runs to a runner that holds engine work
    // back while a dialog is open (see ReactorDriver::RunWhenNoDialog), and
    // reset to running at once before RunShell returns.
    std::function<void(std::function<void()>)>* whenNoDialog = nullptr;
};

// True when a display is there to show a window on.
bool ShellAvailable();
int RunShell(ShellContext& ctx);

} // namespace vs
