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
};

// The page cache.
class CacheHooks {
public:
    virtual ~CacheHooks() = default;
    virtual void SaveIndex(bool final) = 0;
};

// The dial-up connection manager. ConnectProvider, IsConnected and
// RestartIdleTimer may be called from mail threads too.
class DialupHooks {
public:
    virtual ~DialupHooks() = default;
    virtual bool ConnectProvider(bool interactive, bool quiet) = 0;
    virtual void DisconnectProvider(bool showStatus) = 0;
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
