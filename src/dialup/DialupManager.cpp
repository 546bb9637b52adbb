#include "dialup/DialupManager.h"

#include "engine/EngineDoc.h"
#include "platform/StringTable.h"
#include "platform/Thread.h"
#include "platform/net/Resolver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vs {

namespace {

constexpr size_t kMaxConnections = 10;
constexpr int kPaneConnection = 2;
constexpr int kPaneTimeLeft = 3;
constexpr int kStrTimeLeft = 1160;
constexpr int kStrNoTimer = 1161;
constexpr int kStrOffLine = 1130;
constexpr int kStrStart = 1162;
constexpr int kStrStop = 1163;
constexpr int kStrRasError = 1164;
// A "Timeout" set by hand to billions of minutes must not overflow the deadline.
constexpr uint32_t kMaxTimeoutMinutes = 1000000;

} // namespace

DialupManager::DialupManager(EngineDoc& doc, std::unique_ptr<RasBackend> ras)
    : m_doc(doc)
    , m_clock(doc.GetClock())
    , m_ras(ras ? std::move(ras) : std::make_unique<NoRasBackend>())
{
}

DialupManager::~DialupManager()
{
    AbortDials();
    FinishCheck();
    // The document hangs up before it terminates the mail modules; a mail
    // thread's dial that finished after that must not leave the line up.
    DisconnectProvider(false);
}

void DialupManager::FinishCheck()
{
    std::lock_guard lock(m_checkMutex);
    if (m_checker.joinable())
        m_checker.join();
}

std::unique_ptr<DialupManager> CreateDialupManager(EngineDoc& doc)
{
    return std::make_unique<DialupManager>(doc, CreateRasBackend(doc.Home()));
}

int DialupManager::Attempts() const
{
    // A hand-stored 0 still dials once.
    uint8_t n = m_doc.ConfigSnapshot()->dialAttempts;
    return n ? n : 1;
}

bool DialupManager::ConnectProvider(bool interactive, bool quiet)
{
    // The engine thread never waits for a dial: everything else it serves
    // must carry on. Its callers learn whether a connection is on its way.
    if (m_doc.GetReactor().InLoopThread())
        return ConnectProviderAsync(interactive, quiet) != kDialFailed;
    const auto snapshot = m_doc.ConfigSnapshot(); // mail threads call in too
    const Configuration& cfg = *snapshot;
    if (cfg.flags & kFlagViaLan)
        return true;
    // The hot path: sessions call this for every block of server data.
    if (m_handle.load()) {
        RestartIdleTimer();
        return true;
    }
    uint64_t attempt = 0;
    if (!BeginAttempt(attempt)) {
        // A mail thread does not wait for another caller's dial.
        RestartIdleTimer();
        return false;
    }
    bool result = Attempt(attempt, interactive, quiet);
    EndAttempt(attempt, result);
    return result;
}

uint64_t DialupManager::ConnectProviderAsync(bool interactive, bool quiet)
{
    const Configuration& cfg = std::as_const(m_doc).Config(); // engine thread
    if (cfg.flags & kFlagViaLan)
        return kDialConnected;
    if (m_handle.load()) {
        RestartIdleTimer();
        return kDialConnected;
    }
    uint64_t attempt = 0;
    if (!BeginAttempt(attempt))
        return attempt; // joins the attempt under way, whoever started it
    if (m_aborting.load() || (!(cfg.flags & kFlagAutoConnect) && RecentlyFoundNothing())) {
        EndAttempt(attempt, false);
        return kDialFailed;
    }
    bool started;
    {
        std::lock_guard lock(m_workerMutex);
        if (m_worker.joinable())
            m_worker.join(); // ended: it cleared the in-progress mark as its last step
        started = StartThread(m_worker, "dial worker", [this, attempt, interactive, quiet] {
            EndAttempt(attempt, Attempt(attempt, interactive, quiet));
        });
    }
    if (!started) {
        // No dial without its thread: the attempt fails now, as a refused dial would.
        EndAttempt(attempt, false);
        return kDialFailed;
    }
    return attempt;
}

bool DialupManager::BeginAttempt(uint64_t& attempt)
{
    std::lock_guard lock(m_attemptMutex);
    if (m_dialing.load()) {
        attempt = m_attempt;
        return false;
    }
    m_dialing.store(true);
    attempt = ++m_attempt;
    m_ras->ResumeDials(); // a stop of the attempt before holds no more
    return true;
}

void DialupManager::EndAttempt(uint64_t attempt, bool result)
{
    {
        std::lock_guard lock(m_attemptMutex);
        m_dialing.store(false);
    }
    RestartIdleTimer();
    m_doc.DialFinished(attempt, result);
}

bool DialupManager::RecentlyFoundNothing() const
{
    return m_clock.Now() - SteadyTime(SteadyTime::duration(m_lastEmptyEnum.load())) < std::chrono::seconds(1);
}

bool DialupManager::Stopped(uint64_t attempt) const
{
    return m_aborting.load() || m_cancelledAttempt.load() == attempt;
}

bool DialupManager::Attempt(uint64_t attempt, bool interactive, bool quiet)
{
    const auto snapshot = m_doc.ConfigSnapshot(); // a worker or a mail thread
    const Configuration& cfg = *snapshot;
    if (m_handle.load())
        return true; // another caller's dial finished between the two reads
    if (Stopped(attempt))
        return false;
    if (!(cfg.flags & kFlagAutoConnect) && RecentlyFoundNothing()) {
        // Off line without automatic connection every request would run
        // the status commands again: look at most once a second.
        return false;
    }
    switch (Adopt(attempt)) {
    case Found::kHeld:
        ShowConnectionPane();
        return true;
    case Found::kRefused:
        return false;
    case Found::kNothing:
        break;
    }
    if (!(cfg.flags & kFlagAutoConnect) || Stopped(attempt))
        return false;
    m_doc.WriteAuditRecord(true, LoadString(kStrStart));
    bool dialled = false;
    RasHandle dialledHandle = 0;
    if (interactive)
        DialInteractive(attempt, dialled, dialledHandle);
    else
        DialSilent(attempt, dialled, dialledHandle);
    if (dialled) {
        // A connection the backend does not list is held anyway, or it
        // would stay up with nobody to hang it up.
        RasHandle adopted = 0;
        Found found = Adopt(attempt, &adopted);
        if (found == Found::kNothing && dialledHandle)
            HoldFor(attempt, dialledHandle,
                    std::string(cfg.providerName, strnlen(cfg.providerName, sizeof cfg.providerName)));
        else if (found == Found::kRefused && dialledHandle && dialledHandle != adopted)
            HangUpLine(dialledHandle); // the stopped dial's own line as well
        if (m_handle.load() && !quiet)
            m_doc.PostConnectionMade();
    } else if (interactive) {
        m_doc.WriteAuditRecord(true, LoadString(kStrStop));
    }
    if (!m_handle.load())
        return false;
    ShowConnectionPane();
    return true;
}

void DialupManager::AbortDials()
{
    m_aborting.store(true);
    m_ras->AbortDials();
    std::lock_guard lock(m_workerMutex);
    if (m_worker.joinable())
        m_worker.join();
}

void DialupManager::StopConnection(bool showStatus)
{
    {
        std::lock_guard lock(m_attemptMutex);
        if (m_dialing.load()) {
            m_cancelledAttempt.store(m_attempt);
            m_ras->CancelDials();
        }
    }
    DisconnectProvider(showStatus);
}

DialupManager::Found DialupManager::Adopt(uint64_t attempt, RasHandle* found)
{
    std::vector<RasConnection> open;
    if (m_ras->EnumConnections(open, kMaxConnections) != kRasOk || open.empty()) {
        // Status checks that were stopped found nothing by being stopped.
        if (!Stopped(attempt))
            m_lastEmptyEnum.store(m_clock.Now().time_since_epoch().count());
        return Found::kNothing;
    }
    if (found)
        *found = open.front().handle;
    return HoldFor(attempt, open.front().handle, open.front().entryName) ? Found::kHeld : Found::kRefused;
}

bool DialupManager::HoldFor(uint64_t attempt, RasHandle handle, const std::string& entry)
{
    {
        // Either the stop marks the attempt first, or it finds the line held and hangs it up.
        std::lock_guard lock(m_attemptMutex);
        if (m_cancelledAttempt.load() != attempt) {
            Hold(handle, entry);
            return true;
        }
    }
    HangUpLine(handle); // the user ended it while it came up
    m_doc.WriteAuditRecord(true, LoadString(kStrStop));
    m_doc.PostStatusText(kPaneConnection, LoadString(kStrOffLine));
    return false;
}

int DialupManager::HangUpLine(RasHandle handle)
{
    int rc = m_ras->HangUp(handle);
    // At exit the backend kills a hang-up that does not end promptly; the
    // line may then still be up, and nobody else would say so.
    if (rc == kRasErrorTimeout && m_aborting.load())
        std::fprintf(stderr,
                     "velmar-share: %s; it was stopped so that the program can end, and the line may still be up\n",
                     m_ras->ErrorString(rc).c_str());
    return rc;
}

void DialupManager::Hold(RasHandle handle, const std::string& entry)
{
    std::lock_guard lock(m_stateMutex);
    m_entryName = entry;
    ++m_generation;
    m_lastCheck.store(m_clock.Now().time_since_epoch().count());
    m_handle.store(handle);
}

void DialupManager::DialSilent(uint64_t attempt, bool& dialled, RasHandle& dialledHandle)
{
    const auto snapshot = m_doc.ConfigSnapshot(); // mail threads call in too
    const Configuration& cfg = *snapshot;
    RasDialParams params;
    params.entryName = std::string(cfg.providerName, strnlen(cfg.providerName, sizeof cfg.providerName));
    params.callbackNumber = "*";
    params.domain = "*";
    bool hasPassword = false;
    // A failure here (no such entry) is the dial's own error below.
    m_ras->GetEntryDialParams(params, hasPassword);
    if (params.domain == "*")
        params.domain.clear();
    for (int i = 0, n = Attempts(); i < n && (i == 0 || !Stopped(attempt)); ++i) {
        RasHandle line = 0;
        int rc = m_ras->Dial(params, &line);
        if (rc == kRasOk) {
            dialled = true;
            dialledHandle = line;
            break;
        }
        ReportAttemptError(rc, line);
    }
    std::fill(params.password.begin(), params.password.end(), '\0');
}

void DialupManager::DialInteractive(uint64_t attempt, bool& dialled, RasHandle& dialledHandle)
{
    // The user's own command: the same dial with the stored parameters (there
    // is no dial dialog); its retries are silent and only the last error is reported.
    const auto snapshot = m_doc.ConfigSnapshot(); // mail threads call in too
    const Configuration& cfg = *snapshot;
    RasDialParams params;
    params.entryName = std::string(cfg.providerName, strnlen(cfg.providerName, sizeof cfg.providerName));
    bool hasPassword = false;
    m_ras->GetEntryDialParams(params, hasPassword);
    int rc = kRasOk;
    for (int i = 0, n = Attempts(); i < n && (i == 0 || !Stopped(attempt)); ++i) {
        RasHandle line = 0;
        rc = m_ras->Dial(params, &line);
        if (rc == kRasOk) {
            dialled = true;
            dialledHandle = line;
            break;
        }
        if (line)
            HangUpLine(line);
    }
    std::fill(params.password.begin(), params.password.end(), '\0');
    if (!dialled)
        ReportAttemptError(rc, 0);
}

void DialupManager::ReportDialError(int code)
{
    ReportAttemptError(code, 0);
}

void DialupManager::ReportAttemptError(int code, RasHandle attempt)
{
    if (code == 0)
        return;
    std::string text = m_ras->ErrorString(code);
    if (text.size() > 199)
        text.resize(199);
    m_doc.WriteAuditRecord(true, FormatString(kStrRasError, code, text.c_str()));
    // The failed attempt's connection is hung up like a held one. It is never
    // stored as the connection handle, so no other caller takes it for a
    // connection while it lasts.
    if (attempt) {
        HangUpLine(attempt);
        m_doc.WriteAuditRecord(true, LoadString(kStrStop));
        m_doc.PostStatusText(kPaneConnection, LoadString(kStrOffLine));
    }
    DisconnectProvider(true);
}

void DialupManager::ShowConnectionPane()
{
    // Once per connection, never per call.
    std::string entry;
    {
        std::lock_guard lock(m_stateMutex);
        entry = m_entryName;
    }
    uint32_t addr = kNoAddress;
    if (Resolver::ResolveBlocking(LocalHostName(), &addr) != 0 || addr == kNoAddress)
        addr = LocalFirstAddress();
    m_doc.PostStatusText(kPaneConnection, "Provider: '" + entry + "' " + FormatAddress(addr));
}

void DialupManager::DisconnectProvider(bool showStatus)
{
    RasHandle h = m_handle.exchange(0);
    if (!h)
        return;
    HangUpLine(h);
    m_doc.WriteAuditRecord(true, LoadString(kStrStop));
    ShowOffLine(showStatus);
}

void DialupManager::ShowOffLine(bool showStatus)
{
    // A hang-up command can take seconds; a connection that another thread
    // made or adopted meanwhile keeps its pane and its idle timer.
    if (m_handle.load())
        return;
    if (showStatus)
        m_doc.PostStatusText(kPaneConnection, LoadString(kStrOffLine));
    m_armed.store(false);
}

bool DialupManager::IsConnected()
{
    if (m_handle.load() != 0)
        return true;
    // The engine thread asks per DNS query: it reads its own record, no copy.
    if (m_doc.GetReactor().InLoopThread())
        return (std::as_const(m_doc).Config().flags & kFlagViaLan) != 0;
    return (m_doc.ConfigSnapshot()->flags & kFlagViaLan) != 0;
}

void DialupManager::RestartIdleTimer()
{
    // Called for every block relayed: nothing to do off line.
    if (!m_handle.load(std::memory_order_relaxed))
        return;
    uint32_t minutes = m_doc.GetReactor().InLoopThread() ? std::as_const(m_doc).Config().idleTimeout
                                                          : m_doc.ConfigSnapshot()->idleTimeout;
    if (minutes == 0)
        return;
    minutes = std::min(minutes, kMaxTimeoutMinutes);
    m_deadline.store((m_clock.Now() + std::chrono::minutes(minutes)).time_since_epoch().count());
    m_armed.store(true);
    // Hung up by another thread since the first read: no countdown off line.
    if (!m_handle.load())
        m_armed.store(false);
}

void DialupManager::CheckConnection(RasHandle handle, uint64_t generation)
{
    // Only a connection the backend reports gone is dropped: a phone book that
    // cannot be read now says nothing about the line, and its hang-up could
    // not run either, so the line would stay up with nobody holding it.
    if (m_ras->GetConnectStatus(handle) != kRasErrorInvalidHandle)
        return;
    {
        std::lock_guard lock(m_stateMutex);
        if (m_generation != generation || !m_handle.compare_exchange_strong(handle, 0))
            return; // hung up or replaced meanwhile
    }
    HangUpLine(handle); // clears what the dial command left behind
    m_doc.WriteAuditRecord(true, LoadString(kStrStop));
    ShowOffLine(true);
}

std::string DialupManager::TimeLeftText(long long secondsLeft)
{
    if (secondsLeft < 0)
        secondsLeft = 0;
    char mm[8], ss[8];
    std::snprintf(mm, sizeof mm, "%02lld", (secondsLeft / 60) % 60);
    std::snprintf(ss, sizeof ss, "%02lld", secondsLeft % 60);
    std::string text = LoadString(kStrTimeLeft);
    for (auto [tag, value] : {std::pair<const char*, const char*>{"%M", mm}, {"%S", ss}})
        if (size_t at = text.find(tag); at != std::string::npos)
            text.replace(at, 2, value);
    return text;
}

void DialupManager::UpdateIdleTimer()
{
    SteadyTime now = m_clock.Now();
    auto left = [&] { return SteadyTime(SteadyTime::duration(m_deadline.load())) - now; };
    if (m_armed.load() && left() <= SteadyTime::duration::zero()) {
        m_armed.store(false);
        DisconnectProvider(true);
    } else if (RasHandle h = m_handle.load(); h && !m_dialing.load() && !m_checking.load() &&
               now - SteadyTime(SteadyTime::duration(m_lastCheck.load())) >= std::chrono::seconds(1)) {
        // The line can drop by itself: check it once a second, here only.
        m_lastCheck.store(now.time_since_epoch().count());
        uint64_t generation;
        {
            std::lock_guard lock(m_stateMutex);
            generation = m_generation;
        }
        std::lock_guard lock(m_checkMutex);
        if (m_checker.joinable())
            m_checker.join(); // finished: m_checking was clear
        m_checking.store(true);
        // Refused: no check this time; the next tick tries again.
        if (!StartThread(m_checker, "connection check", [this, h, generation] {
                CheckConnection(h, generation);
                m_checking.store(false);
            }))
            m_checking.store(false);
    }
    if (m_armed.load()) {
        long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left()).count();
        m_doc.PostStatusText(kPaneTimeLeft, TimeLeftText((ns + 999999999) / 1000000000));
    } else {
        m_doc.PostStatusText(kPaneTimeLeft, LoadString(kStrNoTimer));
    }
}

} // namespace vs
