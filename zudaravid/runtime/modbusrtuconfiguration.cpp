/*
 * Turns DeviceParameters rows into parameter set objects and keeps them in a map keyed by row ID,
 * which devices query through GetDeviceParameters. DBExchange loads the engine's tables first,
 * then this table through ExchangeTable, which it hands both CreateDeviceParametersFromRow and
 * ApplyDeviceParametersRow. Lookups hold m_Lock for reading, while loads also hold m_LoadLock.
 */
#include "zudaravid/runtime/modbusrtuconfiguration.h"

#include "platform/trace/trace.h"
#include "zudaravid/runtime/modbusrtumemoryas.h"
#include "zudaravid/runtime/modbusrtusettings.h"

HRESULT ApplyDeviceParametersRow(IZudaraVidDeviceParameters* parameters,
                                 const CDeviceParametersRecord& row) {
  if (parameters == nullptr) return E_POINTER;
  // Limits 0 and 13 are never assigned and keep the zero from this initializer.
  DWORD limits[kDeviceLimitCount] = {};
  limits[1] = static_cast<DWORD>(row.m_MaxReadCoils);
  limits[2] = static_cast<DWORD>(row.m_MaxReadInputs);
  limits[3] = static_cast<DWORD>(row.m_MaxReadHoldingRegisters);
  limits[4] = static_cast<DWORD>(row.m_MaxReadInputRegisters);
  // The four option flags go to limits 5 through 8 by index: flag 0 goes to limit 5 and flag 3 to
  // limit 8.
  for (size_t i = 0; i < 4; ++i) limits[5 + i] = static_cast<DWORD>(row.m_OptionFlags[i]);
  limits[9] = static_cast<DWORD>(row.m_MaxWriteCoils);
  limits[10] = static_cast<DWORD>(row.m_MaxWriteHoldingRegisters);
  limits[11] = static_cast<DWORD>(row.m_OptionValues[0]);
  limits[12] = static_cast<DWORD>(row.m_OptionValues[1]);
  DWORD flags[kFunctionFlagCount] = {};
  // Flags 1 to 21 take the 21 function flags, so the highest index written is 21, the last of
  // kFunctionFlagCount. Flag 0 keeps its zero.
  for (size_t i = 0; i < 21; ++i) flags[1 + i] = static_cast<DWORD>(row.m_FunctionFlags[i]);

  // Each setter runs only if every earlier one succeeded, so after a failure the later parts are
  // left unset.
  HRESULT hr = parameters->SetLimits(limits);
  if (SUCCEEDED(hr)) hr = parameters->SetFunctionFlags(flags);
  if (SUCCEEDED(hr)) hr = parameters->SetFlag1(row.m_WordOrder);
  if (SUCCEEDED(hr)) hr = parameters->SetFlag2(row.m_ByteSwap);
  return hr;
}

HRESULT CreateDeviceParametersFromRow(const CDeviceParametersRecord& row,
                                      IZudaraVidDeviceParameters** parameters) {
  if (parameters == nullptr) return E_POINTER;
  *parameters = nullptr;
  ComPtr<CZudaraVidDeviceParameters> created;
  HRESULT hr = CreateComObject(&created);
  if (FAILED(hr)) return hr;
  hr = ApplyDeviceParametersRow(created.Get(), row);
  if (FAILED(hr)) return hr;
  *parameters = created.Detach();
  return S_OK;
}

HRESULT CZudaraVidConfiguration::GetDeviceParameters(LONG id,
                                                     IZudaraVidDeviceParameters** parameters) {
  if (parameters == nullptr) return E_POINTER;
  *parameters = nullptr;
  CReadLock lock(m_Lock);
  const auto found = m_DeviceParameters.find(id);
  if (found == m_DeviceParameters.end()) return E_FAIL;
  // CopyTo adds a reference for the caller, so the set stays usable even if a later load replaces
  // this entry.
  return found->second.CopyTo(parameters);
}

HRESULT CZudaraVidConfiguration::DBExchange(const CDataSource& source, DWORD direction,
                                            LONG configurationSequence, BOOL changesOnly) {
  // As a write lock, m_LoadLock keeps two exchanges from overlapping, and it is held across both
  // the engine's tables and DeviceParameters.
  CWriteLock load(m_LoadLock);
  HRESULT hr = COPCConfiguration::DBExchange(source, direction, configurationSequence,
                                             changesOnly);
  if (FAILED(hr)) return hr;
  CSession session;
  hr = session.Open(source);
  // If the session cannot be opened, the engine's tables loaded above remain loaded, since nothing
  // here undoes them.
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "Failed opening session in CZudaraVidConfiguration::DBExchange.");
    return hr;
  }
  // direction and configurationSequence reach only the base exchange. The name string is used for
  // trace messages.
  return ExchangeTable<CDeviceParametersRecord>(
      session, kDeviceParametersTable, changesOnly, &m_DeviceParameters,
      CreateDeviceParametersFromRow, ApplyDeviceParametersRow,
      "CZudaraVidConfiguration::DBExchange");
}

HRESULT CZudaraVidConfiguration::CreateAddressSpaceObject(ComPtr<IOPCTKMemoryAS>* addressSpace) {
  ComPtr<CZudaraVidMemoryAS> created;
  const HRESULT hr = CreateComObject(&created);
  if (FAILED(hr)) return hr;
  *addressSpace = created.Get();
  return S_OK;
}
