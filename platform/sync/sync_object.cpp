#include "platform/sync/sync_object.h"

#include "platform/sync/wait.h"
#include "platform/trace/assert.h"

void CSyncObject::WakeRegisteredWaiters() {
  // A waiter unregisters under m_Mutex before it goes away, and m_Mutex is held here, so the
  // notification after its own mutex is released still reaches a live waiter.
  for (SyncWaiter* waiter : m_Waiters) {
    {
      std::lock_guard lock(waiter->m_Mutex);
      waiter->m_Woken = true;
    }
    waiter->m_Cond.notify_one();
  }
}

size_t CSyncObject::WaitCount() {
  std::lock_guard lock(m_Mutex);
  return m_SingleWaits + m_Waiters.size();
}

CSyncHandle::~CSyncHandle() {
  if (m_Handle != nullptr) m_Handle->Release();
}

bool CSyncHandle::CanCreate() const {
  ZV_ASSERT(m_Handle == NULL);
  return m_Handle == nullptr;
}

bool CSyncHandle::HasHandle() const {
  ZV_ASSERT(m_Handle != NULL);
  return m_Handle != nullptr;
}

BOOL CSyncHandle::Attach(CSyncObject* object) {
  if (object == nullptr) return FALSE;
  m_Handle = object;
  return TRUE;
}

DWORD CSyncHandle::Wait(DWORD timeoutMs) {
  if (!HasHandle()) return WAIT_FAILED;
  return WaitForSingleObject(m_Handle, timeoutMs);
}
