// The Modbus configuration: the engine's configuration (runtimelib/opcconfiguration.h) with the
// driver's own configuration-wide table, DeviceParameters, loaded after the engine's tables.
// Devices of type 0 look their parameter set up here by the row ID in their column 8.
//
// DeviceParameters row → parameter set (CZudaraVidDeviceParameters), filled with SetLimits,
// SetFunctionFlags, SetFlag1 and SetFlag2 in that order:
//   limits 1-4   columns 5-8 (maximum coils, inputs, holding and input registers per read)
//   limits 5-8   the yes/no columns 9-12, a true value widened to −1 (0xFFFFFFFF)
//   limits 9-12  columns 13-16 (maximum coils and holding registers per write, two options)
//   limits 0, 13 0 (no built-in profile, no block size)
//   flags 1-21   the yes/no columns 17-37 (flag 0 is 0)
//   flag 1       column 38 (word order), flag 2 column 39 (byte swap)
#pragma once

#include "runtimelib/opcconfiguration.h"
#include "zudaravid/commonfiles/deviceparameters.h"
#include "zudaravid/runtime/modbusrtuinterfaces.h"

struct IZudaraVidConfiguration : IUnknown {
  static constexpr IID kIID{0x823af1b3, 0x94ff, 0x46a9, {0x95, 0x0d, 0xe0, 0x17, 0x5a, 0x6b, 0x12, 0xa0}};
  // The parameter set of a DeviceParameters row; E_FAIL (and null) for an ID that is not loaded.
  virtual HRESULT GetDeviceParameters(LONG id, IZudaraVidDeviceParameters** parameters) = 0;
};

// The parameter set's values from a row, in the order the set takes them; applies them to
// `parameters` and returns the first failure.
HRESULT ApplyDeviceParametersRow(IZudaraVidDeviceParameters* parameters,
                                 const CDeviceParametersRecord& row);
// A new parameter set filled from a row. E_OUTOFMEMORY.
HRESULT CreateDeviceParametersFromRow(const CDeviceParametersRecord& row,
                                      IZudaraVidDeviceParameters** parameters);

class CZudaraVidConfiguration : public ComExtends<COPCConfiguration, IZudaraVidConfiguration> {
 public:
  // IZudaraVidConfiguration
  HRESULT GetDeviceParameters(LONG id, IZudaraVidDeviceParameters** parameters) override;

  // The engine's tables (Conversions, SimulationSignals, DigitalAlarmDefinitions,
  // LimitAlarmDefinitions), then DeviceParameters; the first failing table ends the exchange.
  HRESULT DBExchange(const CDataSource& source, DWORD direction, LONG configurationSequence,
                     BOOL changesOnly) override;

 protected:
  // The Modbus address space (CZudaraVidMemoryAS).
  HRESULT CreateAddressSpaceObject(ComPtr<IOPCTKMemoryAS>* addressSpace) override;

 private:
  // Read under m_Lock; changed by loads only, under m_LoadLock and m_Lock.
  std::map<LONG, ComPtr<IZudaraVidDeviceParameters>> m_DeviceParameters;
};
