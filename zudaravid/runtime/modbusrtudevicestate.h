// The state of one Modbus slave device while the driver talks to it: the device lock held
// across each request and its reply, and the suspension rule. After m_TimeoutsToSuspend
// timeouts in a row the device is left alone for m_SuspendPeriod milliseconds: its ranges
// report COMM_FAILURE without any traffic, and the first exchange at or after the resume time
// polls it again with the count at 0. A period of 0 turns suspension off, and so does a limit
// of 0 timeouts ("never suspend").
#pragma once

#include <functional>

#include "platform/com/filetime.h"
#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/semaphore.h"
#include "zudaravid/runtime/modbusrtuinterfaces.h"

class CZudaraVidDeviceState : public ComObject<IZudaraVidDeviceState> {
 public:
  // The current time; tests give a clock of their own.
  using Clock = std::function<FILETIME()>;

  explicit CZudaraVidDeviceState(Clock now = FileTimeNow);

  // Creates the device lock; E_OUTOFMEMORY when it cannot.
  HRESULT FinalConstruct();

  // S_OK while suspended; S_FALSE when not, which includes the first call at or after the
  // resume time: that call ends the suspension and sets the count to 0.
  HRESULT IsSuspended() override;
  // Counts one exchange's outcome: a reply (timedOut FALSE) sets the count to 0; a timeout
  // raises it and suspends the device when it reaches m_TimeoutsToSuspend, unless the period
  // or the limit is 0. Always S_OK. Never called while suspended (the exchange asks
  // IsSuspended first).
  HRESULT ReportTimeout(BOOL timedOut) override;
  // Keeps the device and reads its timeouts to suspend and suspend period; a failure to read
  // either is returned. A null device breaks an invariant and is E_INVALIDARG.
  HRESULT Initialize(IZudaraVidDevice* Device) override;
  // E_FAIL when the lock is not held.
  HRESULT Unlock() override;
  // Waits without limit.
  HRESULT Lock() override;

 private:
  const Clock m_Now;

  // Guarded by m_Lock, which is held only briefly: never while waiting for the device lock or
  // the line.
  CCriticalSection m_Lock;
  ComPtr<IZudaraVidDevice> m_Device;
  DWORD m_TimeoutsToSuspend = 0;
  DWORD m_SuspendPeriod = 0;  // ms
  BOOL m_Suspended = FALSE;
  DWORD m_TimeoutsInRow = 0;
  FILETIME m_SuspendedAt{};
  FILETIME m_ResumeAt{};

  // The device lock: a counting semaphore with initial and maximum count 1, held across a
  // whole exchange with the device. Taken before the serial channel's lock.
  CSemaphore m_DeviceLock;
};
