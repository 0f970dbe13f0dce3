// CZudaraVidScanner: the engine's scanner specialised for Modbus. It creates the driver's read and
// write operations, and owns two maps that fill on first use: port → serial channel (the port is
// opened and configured the first time an operation needs it) and device → device state object
// (created the first time a range of the device is exchanged). Stopping the engine closes every
// port. The end of a run (Stop) closes every port and forgets every device state as well: reads
// made outside any activation (a client's item properties) open lines without starting the
// engine, and the next run, with a new tree and so new port objects, must find its lines free.
//
// Locks: the port map's critical section is held for each port map operation, also while a port
// opens (so the port tasks of an operation that first touch their ports open them one after
// another), but never while waiting for a line: closing takes the channel's exchange lock, so a
// close waits for the exchange on its line to end, and ClosePort and the stop hook take the
// channel out of the map first and close it after leaving the section. Until that close is done
// the device stays in use, and an operation that needs the port meanwhile fails to open it
// (its tags read COMM_FAILURE) and tries again next time. The device map's critical section is
// held while a state object is created. Neither is held while an exchange takes the device
// lock, and neither is taken inside the other.
#pragma once

#include <map>

#include "platform/sync/critical_section.h"
#include "runtimelib/opcmemoryas.h"
#include "runtimelib/opcscanner.h"
#include "zudaravid/runtime/modbusrtuinterfaces.h"

class CZudaraVidScanner : public ComExtends<COPCScanner, IZudaraVidScanner> {
 public:
  ~CZudaraVidScanner() override;

  // IZudaraVidScanner
  // The device's state object (a new reference), created and initialised on first use. E_POINTER
  // for a null out pointer, E_FAIL when none can be made.
  HRESULT GetDeviceState(IZudaraVidDevice* device, IZudaraVidDeviceState** state) override;
  // Forgets the device's state object; E_INVALIDARG for a device without one.
  HRESULT ReleaseDeviceState(IZudaraVidDevice* device) override;
  // The port's serial channel (a new reference), opened and configured on first use. A port that
  // fails to open leaves no entry, so the next call tries again: E_FAIL then.
  HRESULT GetSerialIO(IZudaraVidPort* port, ISerialIO** channel) override;
  // Forgets the port's channel and closes it, answering the close's result; E_INVALIDARG for a
  // port without a channel. The close waits for the exchange on the line, outside the map's
  // section.
  HRESULT ClosePort(IZudaraVidPort* port) override;

  // IOPCTKScanner
  // The engine's stop, then the lines and device states of the run go (see above). A failing
  // close is traced as by OnStop and makes the result S_FALSE when the engine's stop succeeded.
  HRESULT Stop() override;

  // The memory address space the scanner uses now (null before SetConfiguration, after Stop, or
  // when the configuration's address space is not a memory one). A full reload replaces it.
  HRESULT GetModbusAddressSpace(IOPCTKMemoryAS** addressSpace);

 protected:
  // A CZudaraVidDeviceState initialised with the device.
  virtual HRESULT CreateDeviceState(IZudaraVidDevice* device, IZudaraVidDeviceState** state);
  // Opens and configures the port's channel (OpenModbusSerialPort).
  virtual HRESULT OpenPort(IZudaraVidPort* port, ISerialIO** channel);

  // COPCScanner
  HRESULT CreateReadOperation(IOPCTKReadOperation** operation) override;
  HRESULT CreateWriteOperation(IOPCTKWriteOperation** operation) override;
  // Empties the port map and closes every channel it held, each after the exchange on its line
  // (outside the map's section); a failing close is traced ("failure in
  // CZudaraVidScanner::Stop") and makes the result S_FALSE.
  HRESULT OnStop() override;

 private:
  struct PortEntry {
    ComPtr<IZudaraVidPort> port;  // keeps the key's object alive
    ComPtr<ISerialIO> channel;
  };
  struct DeviceEntry {
    ComPtr<IZudaraVidDevice> device;
    ComPtr<IZudaraVidDeviceState> state;
  };

  // Close under the channel's exchange lock: an exchange in progress ends first.
  static HRESULT CloseChannel(ISerialIO* channel);
  // Empties the port map and closes the channels it held (OnStop's work).
  HRESULT CloseAllPorts();

  CCriticalSection m_PortLock;
  std::map<IZudaraVidPort*, PortEntry> m_Ports;  // guarded by m_PortLock

  CCriticalSection m_DeviceLock;
  std::map<IZudaraVidDevice*, DeviceEntry> m_Devices;  // guarded by m_DeviceLock
};
