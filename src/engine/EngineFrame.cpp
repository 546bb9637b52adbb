/*
 * Runs the engine's periodic work from two reactor timers and passes shell commands and posted
 * events on to the document, the lists and the mail hooks. Create attaches the frame to the
 * document and may start the timers. The ticks count up to slower jobs for the mail, proxy and
 * cache hooks, which are skipped while a hook is null. Destroy undoes both and has to run while
 * the document still exists.
 */
#include "engine/EngineFrame.h"

#include "engine/EngineDoc.h"

namespace vs {

EngineFrame::EngineFrame(EngineDoc& doc)
    : m_doc(doc)
{
}

EngineFrame::~EngineFrame()
{
    Destroy();
}

void EngineFrame::Create(bool startTimers)
{
    m_destroyed = false;
    minuteTicks = 0;
    m_doc.SetFrame(this);
    if (!startTimers)
        return;
    Reactor& r = m_doc.GetReactor();
    m_second = r.AddTimer(Millis(1000), Millis(1000), [this] { OnSecondTick(); });
    m_tenSeconds = r.AddTimer(Millis(10000), Millis(10000), [this] { OnTenSecondTick(); });
}

void EngineFrame::Destroy()
{
    // Makes a second call, such as the destructor's after an explicit Destroy, return before it
    // touches m_doc, which may be gone by then.
    if (m_destroyed)
        return;
    m_destroyed = true;
    Reactor& r = m_doc.GetReactor();
    if (m_second)
        r.CancelTimer(m_second);
    if (m_tenSeconds)
        r.CancelTimer(m_tenSeconds);
    m_second = m_tenSeconds = 0;
    // Another frame may have attached since, and its pointer must not be cleared.
    if (m_doc.Frame() == this)
        m_doc.SetFrame(nullptr);
}

void EngineFrame::OnSecondTick()
{
    m_doc.UpdateIdleTimer();
    if (++minuteTicks >= 60) {
        if (MailHooks* mail = m_doc.Mail())
            mail->ScheduleStep(mailMinutesConnected, mailMinutesDisconnected);
        if (onMinute)
            onMinute();
        minuteTicks = 0;
    }
    if (++threeSecondTicks >= 3) {
        if (ProxyHooks* proxy = m_doc.Proxy())
            proxy->AgeServerConnections();
        threeSecondTicks = 0;
    }
}

void EngineFrame::OnTenSecondTick()
{
    if (!(m_doc.Config().cacheFlags & kCacheUse))
        return;
    // Thirty ticks of ten seconds make five minutes between saves; while the cache is off the
    // count stands still.
    if (++cacheTicks >= 30) {
        if (CacheHooks* cache = m_doc.Cache())
            cache->SaveIndex(false);
        cacheTicks = 0;
    }
}

bool EngineFrame::OnCommand(int id)
{
    switch (id) {
    case kCmdStartConnection:
        m_doc.ConnectProvider(true, false);
        return true;
    case kCmdStopConnection:
        m_doc.DisconnectProvider(true);
        return true;
    case kCmdOpen:
        if (onShowWindow)
            onShowWindow();
        return true;
    default:
        return false;
    }
}

void EngineFrame::OnAuditEntry(std::unique_ptr<AuditListEntry> entry)
{
    m_traffic.Insert(std::move(entry));
}

void EngineFrame::OnAuditEntries(std::string* texts, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        m_traffic.InsertSwap(texts[i]);
}

void EngineFrame::OnStatusText(int pane, const std::string& text)
{
    m_panes.SetText(pane, text);
}

void EngineFrame::OnConnectionMade()
{
    if (MailHooks* mail = m_doc.Mail())
        mail->ConnectionMade();
}

} // namespace vs
