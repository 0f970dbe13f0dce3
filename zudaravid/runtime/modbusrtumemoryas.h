// The Modbus driver's nodes of the memory address space and the address space that makes Modbus
// tags for its data items.
//
//   CZudaraVidPort                  a serial port (IOPCTKSerialPort, IZudaraVidPort); its devices
//                                   hang below it
//   CZudaraVidDevice                a slave device (IZudaraVidDevice,
//                                   IModbusOPCParameterizedFolder); its port is its parent
//   CModbusOPCFolder                a folder below a device (IModbusOPCParameterizedFolder)
//   CZudaraVidDataItem              a data item (IZudaraVidDataItem)
//   CModbusOPCClassBranch2DataItem  a data item of a Template2 tree
//                                   (IModbusOPCClassBranch2DataItem)
//
// Each node's settings are set through the settings templates of modbusrtusettings.h (SetSettings,
// SetParameters and ResolveProfile, SetArray, SetAddressing and SetDataType).
#pragma once

#include "runtimelib/opcmemoryas.h"
#include "zudaravid/runtime/modbusrtusettings.h"

class CZudaraVidPort : public CZudaraVidPortT<COPCMemoryFolder> {};

class CZudaraVidDevice : public CZudaraVidDeviceT<COPCMemoryFolder> {};

class CModbusOPCFolder : public CModbusOPCFolderT<COPCMemoryFolder> {};

class CZudaraVidDataItem : public CZudaraVidDataItemT<COPCMemoryDataItem> {};

class CModbusOPCClassBranch2DataItem
    : public CModbusOPCClassBranch2DataItemT<COPCMemoryDataItem> {};

// The memory address space of the Modbus driver: the tags of its data items are Modbus tags
// (CZudaraVidTag); other leaves get the memory address space's own.
class CZudaraVidMemoryAS : public COPCMemoryAS {
 protected:
  HRESULT CreateTagObject(const COPCPosition::Path& path, ComPtr<IOPCTKTag>* tag) override;
};
