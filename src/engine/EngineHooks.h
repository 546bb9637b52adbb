#pragma once
// The engine document reaches the layers above it (proxy, cache, dial-up,
// mail) only through these interfaces; the program's assembly installs them.
// Every operation runs on the engine thread unless it says otherwise.
#include <cstdint>

#include "engine/Configuration.h"

namespace vs {

// Listeners, client sessions and server connections.
class ProxyHooks {
public:
    virtual ~ProxyHooks() = default;
    virtual bool StartListener(int index) = 0;
    virtual void StopListener(int index) = 0;
    virtual void AgeServerConnections() = 0;
    // Shut-down: deletes every server connection still held, with its partner.
    virtual void DeleteServerConnections() = 0;
    // The live protocol table was reloaded; before is the table as it was.
    virtual void ProtocolTableChanged(const ProtocolRecord* before) { (void)before; }
    // Writes today's usage counts now (the window's Usage table reads the files).
    virtual void FlushUsage() {}
};

// The page cache.
class CacheHooks {
public:
    virtual ~CacheHooks() = default;
    virtual void SaveIndex(bool final) = 0;
};

// What ConnectProviderAsync found: connected now, no connection to be had
// now, or else the number of the attempt under way (kDialFirstAttempt and
// up), whose outcome the manager reports through EngineDoc::DialFinished.
constexpr uint64_t kDialConnected = 0;
constexpr uint64_t kDialFailed = ~uint64_t(0);
constexpr uint64_t kDialFirstAttempt = 1;

// The dial-up connection manager. ConnectProvider, IsConnected and
// RestartIdleTimer may be called from mail threads too; there
// ConnectProvider blocks for the length of a dial.
class DialupHooks {
public:
    virtual ~DialupHooks() = default;
    virtual bool ConnectProvider(bool interactive, bool quiet) = 0;
    // Engine thread; never blocks: starts the dial (or joins the one under
    // way) in the background. Hooks that cannot dial in the background
    // answer at once.
    virtual uint64_t ConnectProviderAsync(bool interactive, bool quiet)
    {
        return ConnectProvider(interactive, quiet) ? kDialConnected : kDialFailed;
    }
    // Shut-down: ends a dial under way (its caller sees it fail) and refuses
    // every later one.
    virtual void AbortDials() {}
    virtual void DisconnectProvider(bool showStatus) = 0;
    // The user's "Stop connection": also cancels a dial under way (its
    // callers see it fail); later dials run as usual.
    virtual void StopConnection(bool showStatus) { DisconnectProvider(showStatus); }
    virtual bool IsConnected() = 0;
    virtual void RestartIdleTimer() = 0;
    virtual void UpdateIdleTimer() = 0;
};

// The mail services: servers, store and requesters in their start and stop order.
class MailHooks {
public:
    virtual ~MailHooks() = default;
    // MBXSServerInit, SMTPServerInit, POP3ServerInit, SMTPRequesterInit, POP3RequesterInit.
    virtual void Init() = 0;
    // POP3RequesterTerminate, SMTPRequesterTerminate, MBXSServerTerminate,
    // SMTPServerTerminate, POP3ServerTerminate.
    virtual void Terminate() = 0;
    // The mail schedule step at each minute tick, with the frame's two counters.
    virtual void ScheduleStep(int& minutesConnected, int& minutesDisconnected) = 0;
    // Command 1126: a dial-up connection was made (StartMailDaemon mode 1).
    virtual void ConnectionMade() = 0;
};

} // namespace vs
