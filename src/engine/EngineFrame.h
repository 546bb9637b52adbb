#pragma once
// The engine frame without widgets: the engine's clock (the one-second and
// ten-second timers and their counters), the status panes, the traffic list,
// and the receiver of the commands other threads post (1124 audit entry,
// 1125 status text, 1126 connection made). The Qt main window binds to it;
// the headless program runs it as it is. Engine thread only.
#include "audit/TrafficList.h"
#include "engine/StatusPanes.h"
#include "platform/Reactor.h"

#include <functional>
#include <memory>
#include <string>

namespace vs {

class EngineDoc;

enum EngineCommand : int {
    kCmdStartConnection = 1103,
    kCmdStopConnection = 1104,
    kCmdAuditEntry = 1124,
    kCmdStatusText = 1125,
    kCmdConnectionMade = 1126,
    kCmdOpen = 32772,
    kCmdAbout = 57664,
    kCmdExit = 57665,
};

class EngineFrame {
public:
    explicit EngineFrame(EngineDoc& doc);
    virtual ~EngineFrame();

    // Creation: timers start (unless tests drive the ticks themselves), the
    // document learns its frame.
    void Create(bool startTimers = true);
    // Kills both timers and detaches from the document. After it the frame
    // no longer touches the document, which may then go before the frame.
    void Destroy();

    // Timer bodies, public so tests drive them with an injectable clock.
    void OnSecondTick();
    void OnTenSecondTick();

    // Menu and toolbar commands: Start connection 1103, Stop connection 1104,
    // Open 32772. False for an id the frame does not handle.
    bool OnCommand(int id);

    // Posted commands (engine thread).
    void OnAuditEntry(std::unique_ptr<AuditListEntry> entry);
    // The engine thread's entries of one loop iteration, in order; each text
    // comes back with storage to reuse.
    void OnAuditEntries(std::string* texts, size_t n);
    void OnStatusText(int pane, const std::string& text);
    void OnConnectionMade();

    StatusPanes& Panes() { return m_panes; }
    TrafficList& Traffic() { return m_traffic; }
    EngineDoc& Doc() { return m_doc; }

    int cacheTicks = 0;
    int minuteTicks = 0;
    int threeSecondTicks = 0;
    int mailMinutesConnected = 0;
    int mailMinutesDisconnected = 0;

    // Shell hooks: show the main window (Open, a second start), re-add the tray icon.
    std::function<void()> onShowWindow;
    std::function<void()> onMinute;

private:
    EngineDoc& m_doc;
    StatusPanes m_panes;
    TrafficList m_traffic;
    Reactor::TimerId m_second = 0;
    Reactor::TimerId m_tenSeconds = 0;
    bool m_destroyed = false;
};

} // namespace vs
