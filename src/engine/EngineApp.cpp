/*
 * Ends the program in order: window, document, main loop.
 */
#include "engine/EngineApp.h"

#include "engine/EngineDoc.h"
#include "engine/EngineFrame.h"

namespace vs {

void EngineApp::Exit(EngineDoc& doc, EngineFrame& frame, const std::function<void()>& endLoop)
{
    exiting = 1;
    if (m_exited)
        return;
    // Set before the teardown, so a nested call returns at once.
    m_exited = true;
    frame.Destroy();
    doc.OnCloseDocument();
    doc.Shutdown();
    if (endLoop)
        endLoop();
}

} // namespace vs
