#include "platform/sync/event.h"

#include <new>

#include "platform/com/taskmem.h"
#include "platform/sync/wait.h"

namespace {

class EventObject : public CSyncObject {
 public:
  explicit EventObject(bool manualReset) : m_ManualReset(manualReset) {}

  void Set() {
    ChangeState([this] {
      m_Signalled = true;
      return true;
    });
  }

  void Reset() {
    std::lock_guard lock(m_Mutex);
    m_Signalled = false;
  }

  void Pulse() {
    ChangeState([this] {
      m_Signalled = false;
      if (!HasWaiters()) return false;
      // Waits that began before this pulse hold a ticket below the new serial.
      ++m_PulseSerial;
      if (m_ManualReset) {
        m_ManualPulse = m_PulseSerial;
      } else {
        m_AutoPulse = m_PulseSerial;
      }
      return true;
    });
  }

 protected:
  bool IsSignalled(std::thread::id, uint64_t ticket) override {
    return m_Signalled || ticket < m_ManualPulse || ticket < m_AutoPulse;
  }

  DWORD Acquire(std::thread::id, uint64_t ticket) override {
    if (m_ManualReset) return WAIT_OBJECT_0;
    if (ticket < m_AutoPulse) {
      m_AutoPulse = 0;  // an auto-reset pulse releases one wait
    } else {
      m_Signalled = false;
    }
    return WAIT_OBJECT_0;
  }

  uint64_t Ticket() const override { return m_PulseSerial; }

 private:
  const bool m_ManualReset;
  // Guarded by m_Mutex.
  bool m_Signalled = false;
  uint64_t m_PulseSerial = 0;  // number of pulses that found waits
  uint64_t m_ManualPulse = 0;  // serial of the last manual-reset pulse: releases older tickets
  uint64_t m_AutoPulse = 0;    // serial of an auto-reset pulse not yet taken by a wait, or 0
};

EventObject* Object(SyncHandle handle) { return static_cast<EventObject*>(handle); }

}  // namespace

BOOL CEvent::Create(BOOL manualReset) {
  if (!CanCreate() || AllocationShouldFail()) return FALSE;
  return Attach(new (std::nothrow) EventObject(manualReset != FALSE));
}

BOOL CEvent::Set() {
  if (!HasHandle()) return FALSE;
  Object(m_Handle)->Set();
  return TRUE;
}

BOOL CEvent::Reset() {
  if (!HasHandle()) return FALSE;
  Object(m_Handle)->Reset();
  return TRUE;
}

BOOL CEvent::Pulse() {
  if (!HasHandle()) return FALSE;
  Object(m_Handle)->Pulse();
  return TRUE;
}
