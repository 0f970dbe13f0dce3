// Ports, devices and a scanner for the tests of the wire side. Ports and devices are the
// driver's own settings objects over a plain reference-counted base; the scanner hands out one
// device state object per device, as the Modbus scanner does, and offers nothing else.
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "platform/com/unknown.h"
#include "platform/serial/serial.h"
#include "zudaravid/runtime/modbusrtudevicestate.h"
#include "zudaravid/runtime/modbusrtusettings.h"

namespace zvtest {

class CPlainNode : public ComObject<IUnknown> {};
using CTestPort = CZudaraVidPortT<CPlainNode>;
using CTestDevice = CZudaraVidDeviceT<CPlainNode>;

// A port as tests configure pseudo-terminals: 8N1, RTS enabled.
inline ComPtr<CTestPort> MakePort(DWORD mode, WString fileName = {}, DWORD baudRate = 9600) {
  ComPtr<CTestPort> port;
  if (FAILED(CreateComObject(&port))) return nullptr;
  CZudaraVidPortSettings settings;
  settings.m_FileName = std::move(fileName);
  settings.m_BaudRate = baudRate;
  settings.m_ByteSize = 8;
  settings.m_ParityScheme = NOPARITY;
  settings.m_RtsControl = static_cast<BYTE>(RTS_CONTROL_ENABLE);
  settings.m_StopBits = ONESTOPBIT;
  settings.m_TransmissionMode = mode;
  port->SetSettings(settings);
  return port;
}

struct DeviceOptions {
  BYTE station = 1;
  DWORD responseTimeout = 1000;  // ms
  DWORD writeTimeout = 1000;     // ms
  DWORD timeoutsToSuspend = 3;
  DWORD suspendPeriod = 0;  // ms; 0: never suspended
};

inline ComPtr<CTestDevice> MakeDevice(const DeviceOptions& options = {}) {
  ComPtr<CTestDevice> device;
  if (FAILED(CreateComObject(&device))) return nullptr;
  CZudaraVidDeviceSettings settings;
  settings.m_StationAddress = options.station;
  settings.m_ResponseTimeout = options.responseTimeout;
  settings.m_WriteTimeout = options.writeTimeout;
  settings.m_TimeoutsToSuspend = options.timeoutsToSuspend;
  settings.m_SuspendPeriod = options.suspendPeriod;
  device->SetSettings(settings);
  return device;
}

// Hands out one state object per device, created on first use by `create` (by default a
// CZudaraVidDeviceState initialized with the device). Only GetDeviceState works.
class CTestScanner : public ComObject<IZudaraVidScanner> {
 public:
  using Factory = std::function<HRESULT(IZudaraVidDevice*, ComPtr<IZudaraVidDeviceState>*)>;

  explicit CTestScanner(Factory create = {}) : m_Create(std::move(create)) {
    if (!m_Create) m_Create = CreateDefault;
  }

  static HRESULT CreateDefault(IZudaraVidDevice* device, ComPtr<IZudaraVidDeviceState>* out) {
    ComPtr<CZudaraVidDeviceState> state;
    HRESULT hr = CreateComObject(&state);
    if (SUCCEEDED(hr)) hr = state->Initialize(device);
    if (SUCCEEDED(hr)) *out = state;
    return hr;
  }

  HRESULT GetDeviceState(IZudaraVidDevice* device, IZudaraVidDeviceState** state) override {
    if (state == nullptr) return E_POINTER;
    *state = nullptr;
    std::lock_guard lock(m_Mutex);
    ComPtr<IZudaraVidDeviceState>& entry = m_States[device];
    if (!entry) {
      const HRESULT hr = m_Create(device, &entry);
      if (FAILED(hr)) {
        m_States.erase(device);
        return hr;
      }
    }
    return entry.CopyTo(state);
  }
  HRESULT ReleaseDeviceState(IZudaraVidDevice*) override { return E_NOTIMPL; }
  HRESULT GetSerialIO(IZudaraVidPort*, ISerialIO**) override { return E_NOTIMPL; }
  HRESULT ClosePort(IZudaraVidPort*) override { return E_NOTIMPL; }

 private:
  Factory m_Create;
  std::mutex m_Mutex;
  std::map<IZudaraVidDevice*, ComPtr<IZudaraVidDeviceState>> m_States;  // guarded by m_Mutex
};

}  // namespace zvtest
