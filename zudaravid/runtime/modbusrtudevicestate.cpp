/*
 * Tracks one device's run of timeouts and its suspension under m_Lock, and provides the exchange
 * lock as a semaphore with a count of 1. Initialize reads the device's limit and period once.
 * After that, an exchange asks IsSuspended before it reports an outcome through ReportTimeout, and
 * holds Lock until Unlock around the request.
 */
#include "zudaravid/runtime/modbusrtudevicestate.h"

#include <cstddef>

#include "platform/sync/lock_guards.h"
#include "platform/sync/wait.h"
#include "platform/trace/assert.h"

CZudaraVidDeviceState::CZudaraVidDeviceState(Clock now) : m_Now(std::move(now)) {}

HRESULT CZudaraVidDeviceState::FinalConstruct() {
  return m_DeviceLock.Create(1, 1) ? S_OK : E_OUTOFMEMORY;
}

HRESULT CZudaraVidDeviceState::IsSuspended() {
  // A write lock is needed even for this query, because a call past the resume time clears the
  // suspension.
  CWriteLock lock(m_Lock);
  if (!m_Suspended) return S_FALSE;
  // Example: suspended at t with a period of 5000 ms, a call at t+4999 ms gives S_OK, and one at
  // t+5000 ms gives S_FALSE and resets the count.
  if (m_Now() >= m_ResumeAt) {
    m_Suspended = FALSE;
    m_TimeoutsInRow = 0;
    return S_FALSE;
  }
  return S_OK;
}

HRESULT CZudaraVidDeviceState::ReportTimeout(BOOL timedOut) {
  CWriteLock lock(m_Lock);
  ZV_ASSERT(!m_Suspended);
  // A limit of 0 means "never suspend", as a period of 0 does: counting up to 0 would suspend
  // the device at its first timeout, which is not what anyone setting 0 asks for.
  if (!timedOut) {
    m_TimeoutsInRow = 0;
  } else if (m_SuspendPeriod != 0 && m_TimeoutsToSuspend != 0 &&
             ++m_TimeoutsInRow >= m_TimeoutsToSuspend) {
    m_SuspendedAt = m_Now();
    m_ResumeAt = AddMilliseconds(m_SuspendedAt, m_SuspendPeriod);
    m_Suspended = TRUE;
  }
  return S_OK;
}

HRESULT CZudaraVidDeviceState::Initialize(IZudaraVidDevice* Device) {
  ZV_ASSERT(Device != NULL);
  if (Device == nullptr) return E_INVALIDARG;
  DWORD timeoutsToSuspend, suspendPeriod;
  HRESULT hr = Device->GetTimeoutsToSuspend(&timeoutsToSuspend);
  if (SUCCEEDED(hr)) hr = Device->GetSuspendPeriod(&suspendPeriod);
  if (FAILED(hr)) return hr;
  // Both values were read before this lock is taken, so m_Lock is never held during calls into the
  // device.
  CWriteLock lock(m_Lock);
  m_Device = Device;
  m_TimeoutsToSuspend = timeoutsToSuspend;
  m_SuspendPeriod = suspendPeriod;
  return S_OK;
}

HRESULT CZudaraVidDeviceState::Unlock() { return m_DeviceLock.Release() ? S_OK : E_FAIL; }

HRESULT CZudaraVidDeviceState::Lock() {
  // Any wait result other than WAIT_OBJECT_0 becomes E_FAIL.
  return m_DeviceLock.Wait(INFINITE) == WAIT_OBJECT_0 ? S_OK : E_FAIL;
}
