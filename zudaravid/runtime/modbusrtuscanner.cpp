#include "zudaravid/runtime/modbusrtuscanner.h"

#include <new>

#include "platform/sync/lock_guards.h"
#include "platform/trace/trace.h"
#include "zudaravid/runtime/modbusrtudevicestate.h"
#include "zudaravid/runtime/modbusrtuplanning.h"
#include "zudaravid/runtime/modbusrtuserialport.h"

CZudaraVidScanner::~CZudaraVidScanner() = default;

HRESULT CZudaraVidScanner::GetDeviceState(IZudaraVidDevice* device, IZudaraVidDeviceState** state) {
  if (state == nullptr) return E_POINTER;
  *state = nullptr;
  if (device == nullptr) return E_INVALIDARG;
  CWriteLock lock(m_DeviceLock);
  auto found = m_Devices.find(device);
  if (found == m_Devices.end()) {
    ComPtr<IZudaraVidDeviceState> created;
    if (SUCCEEDED(CreateDeviceState(device, created.ReleaseAndGetAddressOf())) && created) {
      try {
        found = m_Devices.emplace(device, DeviceEntry{ComPtr<IZudaraVidDevice>(device), created})
                    .first;
      } catch (const std::bad_alloc&) {
        found = m_Devices.end();
      }
    }
    if (found == m_Devices.end()) return E_FAIL;
  }
  return found->second.state.CopyTo(state);
}

HRESULT CZudaraVidScanner::ReleaseDeviceState(IZudaraVidDevice* device) {
  DeviceEntry released;  // goes after the lock: its objects may call back
  {
    CWriteLock lock(m_DeviceLock);
    auto found = m_Devices.find(device);
    if (found == m_Devices.end()) return E_INVALIDARG;
    released = std::move(found->second);
    m_Devices.erase(found);
  }
  return S_OK;
}

HRESULT CZudaraVidScanner::GetSerialIO(IZudaraVidPort* port, ISerialIO** channel) {
  if (channel == nullptr) return E_POINTER;
  *channel = nullptr;
  if (port == nullptr) return E_INVALIDARG;
  // Held while the port opens: the ports of one operation open one after another.
  CWriteLock lock(m_PortLock);
  auto found = m_Ports.find(port);
  if (found == m_Ports.end()) {
    ComPtr<ISerialIO> opened;
    if (SUCCEEDED(OpenPort(port, opened.ReleaseAndGetAddressOf())) && opened) {
      try {
        found = m_Ports.emplace(port, PortEntry{ComPtr<IZudaraVidPort>(port), opened}).first;
      } catch (const std::bad_alloc&) {
        found = m_Ports.end();
      }
    }
    // No entry for a port that did not open: the next operation tries again.
    if (found == m_Ports.end()) return E_FAIL;
  }
  return found->second.channel.CopyTo(channel);
}

HRESULT CZudaraVidScanner::ClosePort(IZudaraVidPort* port) {
  PortEntry closed;
  {
    CWriteLock lock(m_PortLock);
    auto found = m_Ports.find(port);
    if (found == m_Ports.end()) return E_INVALIDARG;
    closed = std::move(found->second);
    m_Ports.erase(found);
  }
  // Outside the port map's section: the close waits for the exchange on this line, and the
  // other ports must not wait with it.
  return CloseChannel(closed.channel.Get());
}

HRESULT CZudaraVidScanner::CloseChannel(ISerialIO* channel) {
  HRESULT hr = channel->Lock();
  if (FAILED(hr)) return hr;
  hr = channel->Close();
  (void)channel->Unlock();  // held since the Lock above
  return hr;
}

HRESULT CZudaraVidScanner::GetModbusAddressSpace(IOPCTKMemoryAS** addressSpace) {
  if (addressSpace == nullptr) return E_POINTER;
  *addressSpace = nullptr;
  ComPtr<IOPCTKAddressSpace> current;
  if (FAILED(GetAddressSpace(current.ReleaseAndGetAddressOf())) || !current) return S_OK;
  (void)current->QueryInterface(IOPCTKMemoryAS::kIID, reinterpret_cast<void**>(addressSpace));
  return S_OK;
}

HRESULT CZudaraVidScanner::CreateDeviceState(IZudaraVidDevice* device,
                                             IZudaraVidDeviceState** state) {
  if (state == nullptr) return E_POINTER;
  *state = nullptr;
  ComPtr<CZudaraVidDeviceState> created;
  HRESULT hr = CreateComObject(&created);
  if (FAILED(hr)) return hr;
  hr = created->Initialize(device);
  if (FAILED(hr)) return hr;
  *state = created.Detach();
  return S_OK;
}

HRESULT CZudaraVidScanner::OpenPort(IZudaraVidPort* port, ISerialIO** channel) {
  return OpenModbusSerialPort(port, channel);
}

HRESULT CZudaraVidScanner::CreateReadOperation(IOPCTKReadOperation** operation) {
  if (operation == nullptr) return E_POINTER;
  ComPtr<CZudaraVidReadOperation> created;
  const HRESULT hr = CreateComObject(&created);
  if (FAILED(hr)) return hr;
  *operation = created.Detach();
  return S_OK;
}

HRESULT CZudaraVidScanner::CreateWriteOperation(IOPCTKWriteOperation** operation) {
  if (operation == nullptr) return E_POINTER;
  ComPtr<CZudaraVidWriteOperation> created;
  const HRESULT hr = CreateComObject(&created);
  if (FAILED(hr)) return hr;
  *operation = created.Detach();
  return S_OK;
}

HRESULT CZudaraVidScanner::Stop() {
  const HRESULT hr = COPCScanner::Stop();
  // The engine's stop closes the lines only when the engine ran; a line opened by a read
  // outside any activation would otherwise stay open (and the device busy) after the run.
  const HRESULT closed = CloseAllPorts();
  std::map<IZudaraVidDevice*, DeviceEntry> released;  // goes after the lock: may call back
  {
    CWriteLock lock(m_DeviceLock);
    released.swap(m_Devices);
  }
  return FAILED(hr) ? hr : (closed != S_OK ? closed : hr);
}

HRESULT CZudaraVidScanner::OnStop() { return CloseAllPorts(); }

HRESULT CZudaraVidScanner::CloseAllPorts() {
  std::map<IZudaraVidPort*, PortEntry> closed;
  {
    CWriteLock lock(m_PortLock);
    closed.swap(m_Ports);  // a port whose close fails leaves the map too
  }
  // Each close waits for the exchange on its line; the port map is free meanwhile.
  HRESULT result = S_OK;
  for (auto& [port, entry] : closed) {
    (void)port;
    const HRESULT hr = CloseChannel(entry.channel.Get());
    if (FAILED(hr)) {
      ZV_TRACE_HR(0, hr, "failure in CZudaraVidScanner::Stop");
      result = S_FALSE;
    }
  }
  return result;
}
