/*
 * Keeps each object's waiters for several objects in a doubly linked list with a count, and wakes
 * them when the state changes. It also gives the wrappers their handle checks and their wait on
 * one object. The wait itself owns the list entries; Register and Unregister only link and unlink
 * them, with m_Mutex held. WaitCount adds the single waits and the registered waits under the
 * lock, so the result is one consistent snapshot.
 */
#include "platform/sync/sync_object.h"

#include "platform/sync/wait.h"
#include "platform/trace/assert.h"

void CSyncObject::WakeRegisteredWaiters() {
  // A waiter unregisters under m_Mutex before it goes away, and m_Mutex is held here, so the
  // notification after its own mutex is released still reaches a live waiter.
  for (SyncWaiterLink* link = m_Waiters; link != nullptr; link = link->m_Next) {
    SyncWaiter* waiter = link->m_Waiter;
    {
      // Setting m_Woken under the waiter's own mutex means a waiter that has just cleared the flag
      // cannot miss this wake. Its predicate check and its sleep happen under that same mutex.
      std::lock_guard lock(waiter->m_Mutex);
      waiter->m_Woken = true;
    }
    waiter->m_Cond.notify_one();
  }
}

void CSyncObject::Register(SyncWaiterLink* link) {
  link->m_Prev = nullptr;
  link->m_Next = m_Waiters;
  if (m_Waiters != nullptr) m_Waiters->m_Prev = link;
  m_Waiters = link;
  ++m_WaiterCount;
}

// Each entry keeps both neighbours, so unlinking at the head, the middle or the tail takes
// constant time. Removing the head moves m_Waiters on to the next entry.
void CSyncObject::Unregister(SyncWaiterLink* link) {
  if (link->m_Prev != nullptr) {
    link->m_Prev->m_Next = link->m_Next;
  } else {
    m_Waiters = link->m_Next;
  }
  if (link->m_Next != nullptr) link->m_Next->m_Prev = link->m_Prev;
  // The pointers are cleared so that a finished wait's entry holds no pointers into the list.
  link->m_Prev = link->m_Next = nullptr;
  --m_WaiterCount;
}

size_t CSyncObject::WaitCount() {
  std::lock_guard lock(m_Mutex);
  return m_SingleWaits + m_WaiterCount;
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
