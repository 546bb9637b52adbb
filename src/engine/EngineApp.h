#pragma once
// The application object's engine part: the exiting flag and the Exit path.
// Exit sets the flag, closes the main window (which, with the flag set, closes
// the document: listeners stop, then everything else in its order) and ends
// the main loop.
#include <functional>

namespace vs {

class EngineDoc;
class EngineFrame;

class EngineApp {
public:
    // 0: closing the main window only hides the program; 1: it ends it.
    int exiting = 0;

    // Main-window close: true when the program must end now (flag set),
    // false when the window is only hidden.
    bool OnMainWindowClose() const { return exiting != 0; }
    // Sets the flag and runs the shutdown: frame destroyed, document closed
    // and shut down, then endLoop. Runs once.
    void Exit(EngineDoc& doc, EngineFrame& frame, const std::function<void()>& endLoop);

private:
    bool m_exited = false;
};

} // namespace vs
