#include "mail/common/Sync.h"

#include <cerrno>

SyncMutex::SyncMutex(std::string name) : m_name(std::move(name)) {}

SyncMutex::~SyncMutex() { Close(); }

std::shared_ptr<vs::SyncMutexObject> SyncMutex::Handle() const
{
    std::lock_guard<std::mutex> lock(m_guard);
    return m_handle;
}

bool SyncMutex::Create(const std::string& name)
{
    {
        std::lock_guard<std::mutex> lock(m_guard);
        if (m_handle)
            return false;
        m_name = name;
    }
    return Create();
}

bool SyncMutex::Create()
{
    std::lock_guard<std::mutex> lock(m_guard);
    if (m_handle)
        return false;
    int err = 0;
    m_handle = vs::SyncMutexObject::Create(m_name, &err);
    m_lastError = m_handle ? 0 : err;
    return m_handle != nullptr;
}

bool SyncMutex::Wait(uint32_t timeoutMs)
{
    auto h = Handle();
    return h && h->Wait(timeoutMs);
}

bool SyncMutex::Release()
{
    auto h = Handle();
    return h && h->Release();
}

bool SyncMutex::HeldByCaller() const
{
    auto h = Handle();
    return h && h->HeldByCaller();
}

bool SyncMutex::Close()
{
    std::shared_ptr<vs::SyncMutexObject> h;
    {
        std::lock_guard<std::mutex> lock(m_guard);
        h = std::move(m_handle);
    }
    if (!h)
        return false;
    h->Close();
    return true;
}

bool SyncMutex::Created() const { return Handle() != nullptr; }

int SyncMutex::LastError() const
{
    std::lock_guard<std::mutex> lock(m_guard);
    return m_lastError;
}

SyncEvent::SyncEvent(std::string name) : m_name(std::move(name)) {}

SyncEvent::~SyncEvent() { Close(); }

std::shared_ptr<vs::SyncEventObject> SyncEvent::Handle() const
{
    std::lock_guard<std::mutex> lock(m_guard);
    return m_handle;
}

bool SyncEvent::Create(const std::string& name)
{
    {
        std::lock_guard<std::mutex> lock(m_guard);
        if (m_handle)
            return false;
        m_name = name;
    }
    return Create();
}

bool SyncEvent::Create()
{
    std::lock_guard<std::mutex> lock(m_guard);
    if (m_handle)
        return false;
    int err = 0;
    m_handle = vs::SyncEventObject::Create(m_name, &err);
    m_lastError = m_handle ? 0 : err;
    return m_handle != nullptr;
}

bool SyncEvent::Set()
{
    auto h = Handle();
    if (!h)
        return false;
    h->Set();
    return true;
}

bool SyncEvent::Reset()
{
    auto h = Handle();
    if (!h)
        return false;
    h->Reset();
    return true;
}

bool SyncEvent::Wait(uint32_t timeoutMs)
{
    auto h = Handle();
    return h && h->Wait(timeoutMs, false);
}

bool SyncEvent::WaitReset(uint32_t timeoutMs)
{
    auto h = Handle();
    return h && h->Wait(timeoutMs, true);
}

bool SyncEvent::Close()
{
    std::shared_ptr<vs::SyncEventObject> h;
    {
        std::lock_guard<std::mutex> lock(m_guard);
        h = std::move(m_handle);
    }
    if (!h)
        return false;
    h->Close();
    return true;
}

bool SyncEvent::Created() const { return Handle() != nullptr; }

int SyncEvent::LastError() const
{
    std::lock_guard<std::mutex> lock(m_guard);
    return m_lastError;
}
