/*
 * Forwards the calls of both wrappers to a shared platform object, which is created and dropped
 * under a guard mutex. Each operation first takes its own reference through Handle() and then
 * works on the object without the guard. A long wait therefore blocks neither Set, Release nor
 * Close on the same wrapper. With no object present, operations return false and waiter counts are
 * 0.
 */
#include "mail/common/Sync.h"

#include <cerrno>

namespace sync_detail {

template <class Object>
std::shared_ptr<Object> SyncHandle<Object>::Handle() const
{
    std::lock_guard<std::mutex> lock(m_guard);
    return m_handle;
}

template <class Object>
bool SyncHandle<Object>::Create(const std::string& name)
{
    {
        std::lock_guard<std::mutex> lock(m_guard);
        if (m_handle)
            return false;
        m_name = name;
    }
    // The guard is released before this call because Create() locks it again and std::mutex is not
    // recursive.
    return Create();
}

template <class Object>
bool SyncHandle<Object>::Create()
{
    std::lock_guard<std::mutex> lock(m_guard);
    if (m_handle)
        return false;
    int err = 0;
    m_handle = Object::Create(m_name, &err);
    m_lastError = m_handle ? 0 : err;
    return m_handle != nullptr;
}

// The handle is moved out under the guard, so of two concurrent calls only one gets the object and
// the other returns false. Operations that already hold a reference keep the object's memory alive
// until they return.
template <class Object>
bool SyncHandle<Object>::Close()
{
    std::shared_ptr<Object> h;
    {
        std::lock_guard<std::mutex> lock(m_guard);
        h = std::move(m_handle);
    }
    if (!h)
        return false;
    h->Close();
    return true;
}

template <class Object>
bool SyncHandle<Object>::Created() const
{
    return Handle() != nullptr;
}

template <class Object>
int SyncHandle<Object>::LastError() const
{
    std::lock_guard<std::mutex> lock(m_guard);
    return m_lastError;
}

// The member bodies are visible only here, so both instantiations that the header declares extern
// must be made here.
template class SyncHandle<vs::SyncMutexObject>;
template class SyncHandle<vs::SyncEventObject>;

} // namespace sync_detail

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

unsigned SyncMutex::Waiters() const
{
    auto h = Handle();
    return h ? h->Waiters() : 0;
}

unsigned SyncEvent::Waiters() const
{
    auto h = Handle();
    return h ? h->Waiters() : 0;
}

bool SyncMutex::HeldByCaller() const
{
    auto h = Handle();
    return h && h->HeldByCaller();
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
