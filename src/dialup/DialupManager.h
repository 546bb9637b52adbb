#pragma once
// The dial-up connection manager: connects to the provider on demand, adopts
// a connection that is already open, hangs up after "Timeout" idle minutes
// and at exit, and reports every opening, closing and failure in the audit
// log and the status panes (2 connection, 3 time left).
//
// Threads: ConnectProvider, IsConnected and RestartIdleTimer run on any
// thread (engine thread, mail threads). Only one attempt (adoption or dial)
// runs at a time. On the engine thread an attempt runs on a worker thread of
// its own and the engine goes on; those who need the connection learn the
// outcome through EngineDoc::DialFinished. A mail thread's call dials in that
// thread; it gets false at once when it finds an attempt under way.
// UpdateIdleTimer and DisconnectProvider from the menu or the idle timer run
// on the engine thread. Status texts and "connection made" reach the frame
// only as posted commands. AbortDials (shut-down) ends a dial under way
// within moments: its command is stopped, and no retry follows; hang-ups
// from then on are killed after a short wait, with a line on stderr.
// StopConnection (the user's hang-up) ends the attempt under way the same
// way, but only that one: an attempt it stopped holds nothing, even a line
// that came up just then, which is hung up again.
//
// While a connection is held ConnectProvider costs a few atomic reads and a
// clock read. The connection is checked against the backend at most once a
// second: UpdateIdleTimer starts the check on a worker thread, which hangs up
// and records STOP when the line has dropped. Host name and address for the
// connection pane are looked up once per connection.
#include "engine/EngineHooks.h"
#include "platform/Clock.h"
#include "platform/ras/Ras.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vs {

class EngineDoc;

class DialupManager final : public DialupHooks {
public:
    DialupManager(EngineDoc& doc, std::unique_ptr<RasBackend> ras);
    ~DialupManager() override;

    bool ConnectProvider(bool interactive, bool quiet) override;
    uint64_t ConnectProviderAsync(bool interactive, bool quiet) override;
    void AbortDials() override;
    void DisconnectProvider(bool showStatus) override;
    void StopConnection(bool showStatus) override;
    bool IsConnected() override;
    void RestartIdleTimer() override;
    void UpdateIdleTimer() override;
    // Records a failed dial (code 0: nothing) and hangs up what is held.
    void ReportDialError(int code);

    RasBackend& Ras() { return *m_ras; }
    RasHandle ConnectionHandle() const { return m_handle.load(); }
    bool DialInProgress() const { return m_dialing.load(); }
    bool IdleTimerArmed() const { return m_armed.load(); }
    // Waits for a running check of the held connection (tests, shut-down).
    void FinishCheck();

    // "Time left %M:%S" for the remaining seconds (hours are not shown).
    static std::string TimeLeftText(long long secondsLeft);

private:
    // The in-progress mark with its attempt number: true when this caller
    // runs the attempt, false with the number of the one under way.
    bool BeginAttempt(uint64_t& attempt);
    void EndAttempt(uint64_t attempt, bool result);
    // Adoption or dial, on the caller's thread; whether a connection is held.
    bool Attempt(uint64_t attempt, bool interactive, bool quiet);
    // Shut-down, or the user stopped this attempt.
    bool Stopped(uint64_t attempt) const;
    bool RecentlyFoundNothing() const;
    enum class Found { kNothing, kHeld, kRefused };
    // Holds the first open connection (its handle in *found) unless attempt was stopped.
    Found Adopt(uint64_t attempt, RasHandle* found = nullptr);
    // Holds handle unless attempt was stopped; then it is hung up again.
    bool HoldFor(uint64_t attempt, RasHandle handle, const std::string& entry);
    void Hold(RasHandle handle, const std::string& entry);
    int HangUpLine(RasHandle handle);
    void CheckConnection(RasHandle handle, uint64_t generation);
    void DialSilent(uint64_t attempt, bool& dialled, RasHandle& dialledHandle);
    void DialInteractive(uint64_t attempt, bool& dialled, RasHandle& dialledHandle);
    void ReportAttemptError(int code, RasHandle attempt);
    void ShowConnectionPane();
    void ShowOffLine(bool showStatus);
    int Attempts() const;

    EngineDoc& m_doc;
    Clock& m_clock;
    std::unique_ptr<RasBackend> m_ras;
    // The single truth of "connected" for dial-up; one word, read and written whole.
    std::atomic<RasHandle> m_handle{0};
    std::atomic<bool> m_dialing{false};
    std::atomic<bool> m_armed{false};
    std::atomic<SteadyTime::rep> m_deadline{0};
    // Taken where the handle is set or cleared by a check, never on the hot path.
    std::mutex m_stateMutex;
    std::string m_entryName; // of the held connection, for the pane
    uint64_t m_generation = 0; // counts the connections held, so a late check cannot drop a newer one
    std::atomic<SteadyTime::rep> m_lastCheck{0}; // last check against the backend
    std::atomic<SteadyTime::rep> m_lastEmptyEnum{0}; // last enumeration that found nothing
    // The once-a-second check runs here, off the engine thread: a status
    // command may take a while, and the engine loop must not wait for it.
    std::mutex m_checkMutex;
    std::thread m_checker;
    std::atomic<bool> m_checking{false};
    std::mutex m_attemptMutex; // the in-progress mark and the attempt count change together
    uint64_t m_attempt = kDialFirstAttempt - 1;
    std::atomic<uint64_t> m_cancelledAttempt{0}; // the last one StopConnection ended; set under m_attemptMutex
    std::mutex m_workerMutex;
    std::thread m_worker; // the engine thread's attempt
    std::atomic<bool> m_aborting{false};
};

// The manager on the backend that the setting chooses for the document's home
// (platform/ras/Ras.h); install it with doc.SetDialup().
std::unique_ptr<DialupManager> CreateDialupManager(EngineDoc& doc);

} // namespace vs
