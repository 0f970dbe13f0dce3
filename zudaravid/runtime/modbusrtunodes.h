// The Modbus driver's nodes of the memory address space: one class per kind of configuration
// row, each carrying the settings the wire side reads (modbusrtusettings.h), and how a row is
// applied to its node.
//
//   class                           rows of                         interfaces
//   CZudaraVidPort                  Ports                           IOPCTKSerialPort, IZudaraVidPort
//   CZudaraVidDevice                Devices                         IZudaraVidDevice,
//                                                                   IModbusOPCParameterizedFolder
//   CModbusOPCFolder                Folders                         IModbusOPCParameterizedFolder
//   CZudaraVidDataItem              DataItems, DataItemsRoot,       IZudaraVidDataItem
//                                   Template1DataItems(Root)
//   CModbusOPCClassBranch2DataItem  Template2DataItems(Root)        IModbusOPCClassBranch2DataItem
//   CModbusOPCClassBranchRoot       Template1FoldersRoot, Template2FoldersRoot
//   CModbusOPCClassBranchFolder     Template1Folders, Template2Folders
//
// Applying a row (ApplyRow) sets every column the node uses, in column order as listed at each
// class; a row read again in an online update is applied to the same node again. Texts are the
// row's UTF-8, numbers keep the bits the setting holds (the low byte or the low 16 bits where a
// setting is narrower), yes/no columns are taken as true when not 0. A reference column (a
// parameter set, a conversion, a signal, an alarm definition) that is NULL or 0 or names no
// loaded row leaves the reference empty. ApplyRow answers the failure of a step that cannot be
// done (a name the parent already holds, an allocation); the steps before it stay applied.
//
// Templates: a device or folder row names up to two template trees ("use" −1 and a root ID not
// 0), registered as classes under ("Template1FoldersRoot", ID) and ("Template2FoldersRoot", ID).
// Applying the row attaches an instance of each named class and detaches instances of template
// classes it no longer names. Every port attaches the port class (opcserialport.h).
//
// The scanner: a port or device taken out of the live tree closes its port (ClosePort) or
// releases its device state (ReleaseDeviceState) in the Modbus scanner, which it reaches through
// its address space, the configuration and the component. A channel polls with a read operation
// planned before, until its tags are found deleted and it plans again: while out of the tree,
// a port refuses its name and a device its suspension rule, which the scanner needs to open the
// line or make a state, so that such a late operation takes nothing back. A port row applied again with other
// line settings or framing closes its port too, so that the next operation opens it with the new
// ones; a device row applied again with another suspension rule releases its state, which the
// scanner creates again, with the new rule, on the next exchange.
#pragma once

#include <atomic>

#include "runtimelib/opcconfiguration.h"
#include "runtimelib/opcmemoryas.h"
#include "zudaravid/commonfiles/dataitems.h"
#include "zudaravid/commonfiles/devices.h"
#include "zudaravid/commonfiles/folders1.h"
#include "zudaravid/commonfiles/ports.h"
#include "zudaravid/commonfiles/templatefolders.h"
#include "zudaravid/runtime/modbusrtusettings.h"

// What applying a row needs besides the row. Either may be null (a node built by hand): class
// instances are then attached through the node's own address space, and lookups find nothing.
struct CModbusRowContext {
  IOPCTKMemoryAS* addressSpace = nullptr;
  IOPCTKConfiguration* configuration = nullptr;
};

// The row a driver node was made from: its table's `ID`, set when the row is applied. Read and
// written by the thread that applies rows.
class CModbusRowNode {
 public:
  LONG GetRowID() const { return m_RowID; }

 protected:
  void SetRowID(LONG id) { m_RowID = id; }

 private:
  LONG m_RowID = 0;
};

// The Modbus scanner of the component whose configuration made `addressSpace` (null, with
// S_FALSE, when the component has no scanner or it is no Modbus scanner). E_UNEXPECTED when the
// address space has no configuration or the configuration no component.
HRESULT GetModbusScanner(IOPCTKMemoryAS* addressSpace, ComPtr<IZudaraVidScanner>* scanner);

// Ports: name ← 3, branch flag ← 5, "FileName" ← 7, "BaudRate" ← 8, "ByteSize" ← 9,
// "OutxCtsFlow" ← 10, "ParityChecking" ← 11, "ParityScheme", "RtsControl", "StopBits" ← 12, 13,
// 14, transmission mode ← 6; the port class instance is attached; sequence ← 4.
class CZudaraVidPort : public CZudaraVidPortT<COPCMemoryFolder>, public CModbusRowNode {
 public:
  HRESULT ApplyRow(const CPortsRecord& row, const CModbusRowContext& context);
  // Closes the port in the scanner when it leaves the tree, then the base notification.
  HRESULT OnAttach(BOOL removal) override;
  // E_FAIL while the port is out of the tree, so that no operation planned before it left
  // opens its line again; its name otherwise.
  HRESULT GetPortName(WString* fileName) override;

 private:
  bool m_Applied = false;        // a row was applied before (exchange thread only)
  std::atomic<bool> m_Left{false};  // taken out of the live tree (and not back)
};

// Devices: name ← 3, branch flag ← 5, station ← 6, device type ← 7, parameter set ← 8,
// response and write timeouts, timeouts to suspend, suspend period ← 9 to 12, bit and register
// gaps ← 13, 14, templates ← 15 to 18, template base address ← 19; then the profile is resolved;
// sequence ← 4.
class CZudaraVidDevice : public CZudaraVidDeviceT<COPCMemoryFolder>, public CModbusRowNode {
 public:
  HRESULT ApplyRow(const CDevicesRecord& row, const CModbusRowContext& context);
  // Releases the device's state in the scanner when it leaves the tree, then the base
  // notification.
  HRESULT OnAttach(BOOL removal) override;
  // E_FAIL while the device is out of the tree: the scanner makes a device state from them,
  // and none is made again for a device that left by an operation planned before.
  HRESULT GetTimeoutsToSuspend(DWORD* count) override;
  HRESULT GetSuspendPeriod(DWORD* ms) override;

 private:
  bool m_Applied = false;        // a row was applied before (exchange thread only)
  std::atomic<bool> m_Left{false};  // taken out of the live tree (and not back)
};

// Folders: name ← 4, branch flag ← 6, templates ← 7 to 10, template base address ← 11;
// sequence ← 5. (The owner and parent folder, columns 2 and 3, place the node: DBExchange.)
class CModbusOPCFolder : public CModbusOPCFolderT<COPCMemoryFolder>, public CModbusRowNode {
 public:
  HRESULT ApplyRow(const CFoldersRecord& row, const CModbusRowContext& context);
};

// Template roots: name ← 3, sequence ← 4. The root is registered as a class (DBExchange).
class CModbusOPCClassBranchRoot : public COPCMemoryFolder, public CModbusRowNode {
 public:
  HRESULT ApplyRow(const CTemplateRootsRecord& row, const CModbusRowContext& context);
};

// Template folders: name ← 4, branch flag ← 6, sequence ← 5.
class CModbusOPCClassBranchFolder : public COPCMemoryFolder, public CModbusRowNode {
 public:
  HRESULT ApplyRow(const CTemplateFoldersRecord& row, const CModbusRowContext& context);
};

// A data item of any of the six data item tables, answering ItemInterface.
//
// Data items: name ← 3; access rights from the data kind (27) and the bit-field flag (29)
// (GetDataItemAccessRights); array flag and dimensions ← 8, 9, 10; conversion flag ← 13 and the
// conversion ← 14; simulation flag ← 6 and the signal ← 7; data kind, address, bit-field flag,
// bit offset, bit count, data length ← 27, 28, 29, 30, 31, 33; the data type ← 32 (a code the
// kind cannot hold is traced and the item kept with what was set before it); initial value flag
// ← 11 and the initial value ← 12, converted to the canonical type (an empty text leaves the
// value empty; one that does not convert is traced and leaves it empty); columns 34 and 35 are
// kept; the digital and limit alarm definitions ← 36, 37; sequence ← 4. Column 34, the item's
// stored flag, is its item property "BackgroundPoll" (5006): background polling keeps the item's
// tag polled while it is set (there is no "BackgroundPollRate", so the setting's rate applies).
template <class ItemInterface>
class CModbusDataItemNodeT : public CModbusDataItemT<COPCMemoryDataItem, ItemInterface>,
                             public CModbusRowNode {
 public:
  HRESULT ApplyRow(const CDataItemsRecord& row, const CModbusRowContext& context);

  // Columns 34 and 35 of the row (34 is also property 5006).
  BOOL GetItemFlag() const;
  WString GetItemText() const;

  // The leaf's properties and "BackgroundPoll" (5006, VT_BOOL).
  HRESULT HasProperty(DWORD propertyId) override;
  HRESULT GetPropertyValue(DWORD count, IUnknown* const* path, DWORD propertyId,
                           VARIANT* value) override;

 protected:
  // With the conversion flag set and a conversion, the converted values' type (VT_ARRAY kept).
  HRESULT AdjustCanonicalType(VARTYPE* type) override;

 private:
  // Guarded by the tree lock, like the leaf's fields.
  BOOL m_ItemFlag = FALSE;
  WString m_ItemText;
};

class CZudaraVidDataItem : public CModbusDataItemNodeT<IZudaraVidDataItem> {};
class CModbusOPCClassBranch2DataItem : public CModbusDataItemNodeT<IModbusOPCClassBranch2DataItem> {
};

extern template class CModbusDataItemNodeT<IZudaraVidDataItem>;
extern template class CModbusDataItemNodeT<IModbusOPCClassBranch2DataItem>;
