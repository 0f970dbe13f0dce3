// The Modbus driver's settings objects: ports, devices, folders, data items and device parameter
// sets, with the interfaces through which the wire side reads them.
//
// Ports, devices, folders and data items are nodes of the address space. Their settings logic is
// written here as class templates over the node base class, so that the same code serves the
// address space's node classes and, in tests, a plain reference-counted base:
//
//   CZudaraVidPortT<NodeBase>        IOPCTKSerialPort, IZudaraVidPort
//   CZudaraVidDeviceT<NodeBase>      IZudaraVidDevice, IModbusOPCParameterizedFolder
//   CModbusOPCFolderT<NodeBase>      IModbusOPCParameterizedFolder
//   CZudaraVidDataItemT<NodeBase>    IZudaraVidDataItem
//   CModbusOPCClassBranch2DataItemT<NodeBase>  IModbusOPCClassBranch2DataItem
//
// NodeBase is a reference-counted class with QueryInterface (ComObject<...> or a class derived
// from one). The data item templates also need the leaf's type fields from it:
//   HRESULT SetCanonicalDataType(VARTYPE type);
//   HRESULT SetRequestedDataType(VARTYPE type);
//
// The values are set when a configuration row is applied (on the database exchange thread) and
// read by the wire side on scan threads, so each object guards its settings with its own
// critical section (CGuardedSettings, a leaf lock: it sits below the device lock and the serial
// channel lock in any order).
//
// The table logic (built-in profiles, limits, data types, address counts, access rights) lives
// in plain functions and records below, implemented in modbusrtusettings.cpp.
#pragma once

#include <array>
#include <new>

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/com/vartype.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/lock_guards.h"
#include "runtimelib/opcguardedsettings.h"
#include "runtimelib/opcmemoryas.h"
#include "runtimelib/opcserialport.h"
#include "zudaravid/runtime/modbusrtuinterfaces.h"

// Records of a device's limits and function flags.
using DeviceLimitsRecord = std::array<DWORD, kDeviceLimitCount>;
using FunctionFlagsRecord = std::array<DWORD, kFunctionFlagCount>;

// Positions in the device limits record. 5 to 8 are option flags and 11, 12 option values: they
// are carried along unchanged.
enum DeviceLimitIndex : size_t {
  kLimitProfileKey = 0,
  kLimitMaxReadCoils = 1,
  kLimitMaxReadInputs = 2,
  kLimitMaxReadHoldingRegisters = 3,
  kLimitMaxReadInputRegisters = 4,
  kLimitMaxWriteCoils = 9,
  kLimitMaxWriteHoldingRegisters = 10,
  kLimitBlockSize = 13,  // ranges never cross a block of this many addresses; 0 = no blocks
};

// Data type codes of a data item (column 32 of the data item tables).
enum ModbusDataTypeCode : DWORD {
  kDataTypeBoolean = 1,
  kDataTypeInt16 = 3,
  kDataTypeInt32 = 4,
  kDataTypeUInt16 = 7,
  kDataTypeUInt32 = 8,
  kDataTypeFloat32 = 10,
  kDataTypeString = 16,
};

// ---------------------------------------------------------------------------------------------
// Plain records and table logic.

// A template tree to instantiate below a device or folder: the row's "use template" flag and the
// ID of the template's root row.
struct CModbusTemplateReference {
  SHORT m_Use = 0;    // the database's true is -1
  LONG m_RootID = 0;  // 0 = none
  // Only the database's true counts: a flag of 1 is not "yes".
  bool IsInstantiated() const { return m_Use == -1 && m_RootID != 0; }
};

// Port properties, fixed once the port's row is applied: the line settings (which are also the
// values of the port class items of the same names) and the framing.
struct CZudaraVidPortSettings : COPCSerialPortSettings {
  DWORD m_TransmissionMode = kTransmissionAscii;
};

// Device properties taken from the device's row.
struct CZudaraVidDeviceSettings {
  BYTE m_StationAddress = 0;
  DWORD m_DeviceType = 0;       // built-in profile key; 0 = the parameter set applies
  DWORD m_ResponseTimeout = 0;  // ms
  DWORD m_WriteTimeout = 0;     // ms
  DWORD m_TimeoutsToSuspend = 0;
  DWORD m_SuspendPeriod = 0;  // ms
  WORD m_MaxBitGap = 0;       // unused coils or inputs one read may bridge
  WORD m_MaxRegisterGap = 0;  // unused registers one read may bridge
  CModbusTemplateReference m_Template1{};
  CModbusTemplateReference m_Template2{};
  WORD m_TemplateParameter = 0;  // base address of the template items below the device
};

// What profile resolution gives a device: its limits, function flags and the two parameter
// flags (word order, byte swap).
struct CZudaraVidDeviceProfile {
  DeviceLimitsRecord m_Limits{};
  FunctionFlagsRecord m_FunctionFlags{};
  BOOL m_ParameterFlag1 = FALSE;  // word order: exchange the two registers of a 32-bit value
  BOOL m_ParameterFlag2 = FALSE;  // byte swap: swap the two bytes of each register
};

// Resolves a device's profile. The built-in limits table is walked row by row, each row copied
// into the profile, until the copied key equals the device type or the all-zero end row is met
// (which is not copied); the function flags table the same way. A type without a row of its own
// therefore keeps the last row copied. The parameter flags 1 and 2 become 0. A type other than 0
// ends there (S_OK). Type 0 takes the parameter set's records and flags: S_FALSE without a set (the
// walked values stay), else the first failure of the set's getters (what was read before it
// stays).
[[nodiscard]] HRESULT ResolveDeviceProfile(DWORD deviceType, IZudaraVidDeviceParameters* parameters,
                                           CZudaraVidDeviceProfile* profile);

// The read limits of a data kind, each truncated to 16 bits: kind 0 (MaxReadCoils, MaxBitGap),
// 1 (MaxReadInputs, MaxBitGap), 3 (MaxReadInputRegisters, MaxRegisterGap),
// 4 (MaxReadHoldingRegisters, MaxRegisterGap); BlockSize for every kind. Another kind:
// E_INVALIDARG.
[[nodiscard]] HRESULT GetDeviceReadLimits(const CZudaraVidDeviceSettings& settings,
                                          const CZudaraVidDeviceProfile& profile, DWORD dataKind,
                                          WORD* maxCount, WORD* maxGap, WORD* blockSize);
// The write limits: kind 0 MaxWriteCoils, kind 4 MaxWriteHoldingRegisters, and BlockSize;
// another kind: E_INVALIDARG (only coils and holding registers are written).
[[nodiscard]] HRESULT GetDeviceWriteLimits(const CZudaraVidDeviceProfile& profile, DWORD dataKind,
                                           WORD* maxCount, WORD* blockSize);

// The canonical type of a data type code (without VT_ARRAY); E_FAIL for an unlisted code.
[[nodiscard]] HRESULT GetCanonicalDataType(DWORD dataTypeCode, VARTYPE* type);

// OPC access rights of a data item from its data kind and bit-field flag: coils are readable
// and writeable, discrete inputs and input registers readable, holding registers readable and,
// unless the item is a bit field, writeable; kind 2 and unknown kinds give no access.
DWORD GetDataItemAccessRights(DWORD dataKind, BOOL bitField);

// The Modbus side of a data item.
struct CZudaraVidDataItemSettings {
  DWORD m_DataKind = kCoils;
  WORD m_Address = 0;  // 1-based
  BOOL m_BitField = FALSE;
  BYTE m_EncodingOption1 = 0;  // bit offset of a bit field
  BYTE m_EncodingOption2 = 0;  // bit count of a bit field
  DWORD m_DataTypeCode = 0;
  WORD m_DataLength = 0;  // string length in bytes (strings only)
  BOOL m_Array = FALSE;
  LONG m_ArrayDimension1 = 0;  // stored as configured
  WORD m_ElementCount = 0;     // elements of an array
  // Computed from the values above by ComputeAddressCounts.
  WORD m_ElementAddressCount = 0;  // Modbus addresses per element
  WORD m_AddressCount = 0;         // Modbus addresses of the whole item

  // Computes m_ElementAddressCount and m_AddressCount from the kind, the type code, the length
  // and the array. Bit kinds take only Booleans (1 address); registers take 1 per 16-bit value,
  // 2 per 32-bit value and (m_DataLength - 1) / 2 + 1 per string. E_FAIL for another
  // combination, kind 2 or an unknown kind, and for an address count beyond 16 bits; the counts
  // are then unchanged. The checks of m_DataLength, of at most 256 addresses per element and of
  // a non-zero count are diagnostics only: the computed values are kept.
  [[nodiscard]] HRESULT ComputeAddressCounts();
};

// ---------------------------------------------------------------------------------------------
// Parameter sets.

// One row of DeviceParameters: a limits record, a function flags record and two flags. The
// configuration creates one per row, fills it with SetLimits, SetFunctionFlags, SetFlag1 and
// SetFlag2, and keeps it by the row's ID; devices of type 0 copy it when their profile resolves.
class CZudaraVidDeviceParameters : public ComObject<IZudaraVidDeviceParameters> {
 public:
  HRESULT SetLimits(const DWORD limits[kDeviceLimitCount]) override;
  HRESULT SetFunctionFlags(const DWORD flags[kFunctionFlagCount]) override;
  HRESULT GetLimits(DWORD limits[kDeviceLimitCount]) override;
  HRESULT GetFunctionFlags(DWORD flags[kFunctionFlagCount]) override;
  HRESULT SetFlag1(BOOL wordOrder) override;
  HRESULT GetFlag1(BOOL* wordOrder) override;
  HRESULT GetFlag2(BOOL* byteSwap) override;
  HRESULT SetFlag2(BOOL byteSwap) override;

 private:
  CCriticalSection m_Lock;
  // Guarded by m_Lock.
  DeviceLimitsRecord m_Limits{};
  FunctionFlagsRecord m_FunctionFlags{};
  BOOL m_Flag1 = FALSE;
  BOOL m_Flag2 = FALSE;
};

// ---------------------------------------------------------------------------------------------
// Node templates.

// A serial port: its line settings (IOPCTKSerialPort) and its framing (IZudaraVidPort).
template <class NodeBase>
class CZudaraVidPortT
    : public ComExtends<COPCSerialPortT<NodeBase, CZudaraVidPortSettings>, IZudaraVidPort> {
 public:
  // IZudaraVidPort
  HRESULT GetTransmissionMode(DWORD* mode) override {
    return this->GetSetting(&CZudaraVidPortSettings::m_TransmissionMode, mode);
  }
};

// A slave device: station, timeouts, gaps and the limits of its resolved profile
// (IZudaraVidDevice), and the base address of the template items below it
// (IModbusOPCParameterizedFolder).
//
// Applying the device's row: SetSettings, SetParameters (the set looked up by the row's
// parameter set ID, or none), then ResolveProfile.
template <class NodeBase>
class CZudaraVidDeviceT
    : public ComExtends<NodeBase, IZudaraVidDevice, IModbusOPCParameterizedFolder>,
      public CGuardedSettings<CZudaraVidDeviceSettings> {
  using Settings = CZudaraVidDeviceSettings;

 public:
  void SetParameters(IZudaraVidDeviceParameters* parameters) {
    ComPtr<IZudaraVidDeviceParameters> held(parameters);
    CWriteLock lock(m_SettingsLock);
    m_Parameters.Swap(held);  // the previous set is released outside the section
  }
  // Resolves the profile from the device type and the parameter set (ResolveDeviceProfile) and
  // keeps it, also when the result is S_FALSE or a failure of the set.
  [[nodiscard]] HRESULT ResolveProfile() {
    DWORD deviceType;
    ComPtr<IZudaraVidDeviceParameters> parameters;
    {
      CReadLock lock(m_SettingsLock);
      deviceType = m_Settings.m_DeviceType;
      parameters = m_Parameters;
    }
    CZudaraVidDeviceProfile profile;
    HRESULT hr = ResolveDeviceProfile(deviceType, parameters.Get(), &profile);
    CWriteLock lock(m_SettingsLock);
    m_Profile = profile;
    return hr;
  }
  CZudaraVidDeviceProfile GetProfile() const {
    CReadLock lock(m_SettingsLock);
    return m_Profile;
  }

  // IZudaraVidDevice
  // The node's parent queried for IZudaraVidPort: a device hangs below its port. E_FAIL for a
  // node that has no parent (or no node interface); the parent's QueryInterface result
  // otherwise. The parent is asked each time, so the device keeps no reference to its port.
  HRESULT GetPort(IZudaraVidPort** port) override {
    if (port == nullptr) return E_POINTER;
    *port = nullptr;
    ComPtr<IOPCTKMemoryNode> node;
    if (FAILED(this->QueryInterface(IOPCTKMemoryNode::kIID, node.ReleaseAndGetVoidAddressOf()))) {
      return E_FAIL;
    }
    ComPtr<IOPCTKMemoryBranch> parent;
    if (node->GetParent(parent.ReleaseAndGetAddressOf()) != S_OK || !parent) return E_FAIL;
    return parent->QueryInterface(IZudaraVidPort::kIID, reinterpret_cast<void**>(port));
  }
  HRESULT GetReadLimits(DWORD dataKind, WORD* maxCount, WORD* maxGap, WORD* blockSize) override {
    CReadLock lock(m_SettingsLock);
    return GetDeviceReadLimits(m_Settings, m_Profile, dataKind, maxCount, maxGap, blockSize);
  }
  HRESULT GetWriteLimits(DWORD dataKind, WORD* maxCount, WORD* blockSize) override {
    CReadLock lock(m_SettingsLock);
    return GetDeviceWriteLimits(m_Profile, dataKind, maxCount, blockSize);
  }
  HRESULT GetStationAddress(BYTE* station) override {
    return GetSetting(&Settings::m_StationAddress, station);
  }
  HRESULT GetResponseTimeout(DWORD* ms) override {
    return GetSetting(&Settings::m_ResponseTimeout, ms);
  }
  HRESULT GetWriteTimeout(DWORD* ms) override { return GetSetting(&Settings::m_WriteTimeout, ms); }
  HRESULT GetParameterFlag1(BOOL* wordOrder) override {
    if (wordOrder == nullptr) return E_POINTER;
    CReadLock lock(m_SettingsLock);
    *wordOrder = m_Profile.m_ParameterFlag1;
    return S_OK;
  }
  HRESULT GetParameterFlag2(BOOL* byteSwap) override {
    if (byteSwap == nullptr) return E_POINTER;
    CReadLock lock(m_SettingsLock);
    *byteSwap = m_Profile.m_ParameterFlag2;
    return S_OK;
  }
  HRESULT GetTimeoutsToSuspend(DWORD* count) override {
    return GetSetting(&Settings::m_TimeoutsToSuspend, count);
  }
  HRESULT GetSuspendPeriod(DWORD* ms) override {
    return GetSetting(&Settings::m_SuspendPeriod, ms);
  }

  // IModbusOPCParameterizedFolder
  HRESULT GetTemplateParameter(WORD* baseAddress) override {
    return GetSetting(&Settings::m_TemplateParameter, baseAddress);
  }

 private:
  // Guarded by m_SettingsLock, like the row's settings.
  ComPtr<IZudaraVidDeviceParameters> m_Parameters;
  CZudaraVidDeviceProfile m_Profile;
};

// Settings of a folder below a device: its template instances and their base address.
struct CModbusOPCFolderSettings {
  CModbusTemplateReference m_Template1{};
  CModbusTemplateReference m_Template2{};
  WORD m_TemplateParameter = 0;  // the low 16 bits of the row's base address
};

// A folder below a device, which can hold template instances.
template <class NodeBase>
class CModbusOPCFolderT : public ComExtends<NodeBase, IModbusOPCParameterizedFolder>,
                          public CGuardedSettings<CModbusOPCFolderSettings> {
 public:
  // IModbusOPCParameterizedFolder
  HRESULT GetTemplateParameter(WORD* baseAddress) override {
    return GetSetting(&CModbusOPCFolderSettings::m_TemplateParameter, baseAddress);
  }
};

// A data item: where its value lives on the device and how many addresses it takes.
// ItemInterface is IZudaraVidDataItem, or IModbusOPCClassBranch2DataItem for the items of
// Template2 trees; both have the same operations. Its settings are not replaced as a whole:
// applying the item's row calls SetArray, SetAddressing, then SetDataType, which computes the
// address counts.
template <class NodeBase, class ItemInterface>
class CModbusDataItemT : public ComExtends<NodeBase, ItemInterface>,
                         protected CGuardedSettings<CZudaraVidDataItemSettings> {
  using Settings = CZudaraVidDataItemSettings;

 public:
  using CGuardedSettings<Settings>::GetSettings;

  void SetArray(BOOL isArray, LONG dimension1, WORD elementCount) {
    CWriteLock lock(m_SettingsLock);
    m_Settings.m_Array = isArray;
    m_Settings.m_ArrayDimension1 = dimension1;
    m_Settings.m_ElementCount = elementCount;
  }
  void SetAddressing(DWORD dataKind, WORD address, BOOL bitField, BYTE encodingOption1,
                     BYTE encodingOption2, WORD dataLength) {
    CWriteLock lock(m_SettingsLock);
    m_Settings.m_DataKind = dataKind;
    m_Settings.m_Address = address;
    m_Settings.m_BitField = bitField;
    m_Settings.m_EncodingOption1 = encodingOption1;
    m_Settings.m_EncodingOption2 = encodingOption2;
    m_Settings.m_DataLength = dataLength;
  }
  // Stores the type code, derives the canonical type (VT_ARRAY added for an array, then adjusted
  // by AdjustCanonicalType), gives it to the leaf as canonical and requested type, and computes
  // the address counts. E_FAIL for an unknown code or a code the data kind cannot hold; a
  // failure of the adjustment or of the leaf is returned.
  [[nodiscard]] HRESULT SetDataType(DWORD dataTypeCode) {
    BOOL isArray;
    {
      CWriteLock lock(m_SettingsLock);
      m_Settings.m_DataTypeCode = dataTypeCode;
      isArray = m_Settings.m_Array;
    }
    VARTYPE type;
    HRESULT hr = GetCanonicalDataType(dataTypeCode, &type);
    if (FAILED(hr)) return hr;
    if (isArray) type |= VT_ARRAY;
    hr = AdjustCanonicalType(&type);
    if (FAILED(hr)) return hr;
    hr = this->SetCanonicalDataType(type);
    if (FAILED(hr)) return hr;
    hr = this->SetRequestedDataType(type);
    if (FAILED(hr)) return hr;
    CWriteLock lock(m_SettingsLock);
    return m_Settings.ComputeAddressCounts();
  }

  // ItemInterface
  HRESULT GetDataKind(DWORD* dataKind) override {
    return GetSetting(&Settings::m_DataKind, dataKind);
  }
  HRESULT GetAddress(WORD* address) override { return GetSetting(&Settings::m_Address, address); }
  HRESULT GetAddressCount(WORD* count) override {
    return GetSetting(&Settings::m_AddressCount, count);
  }
  HRESULT GetDataTypeCode(DWORD* code) override {
    return GetSetting(&Settings::m_DataTypeCode, code);
  }
  HRESULT GetDataLength(WORD* length) override {
    return GetSetting(&Settings::m_DataLength, length);
  }
  HRESULT GetBitField(BOOL* bitField) override {
    return GetSetting(&Settings::m_BitField, bitField);
  }
  HRESULT GetEncodingOption1(BYTE* bitOffset) override {
    return GetSetting(&Settings::m_EncodingOption1, bitOffset);
  }
  HRESULT GetEncodingOption2(BYTE* bitCount) override {
    return GetSetting(&Settings::m_EncodingOption2, bitCount);
  }
  HRESULT GetElementAddressCount(WORD* count) override {
    return GetSetting(&Settings::m_ElementAddressCount, count);
  }

 protected:
  // Lets the item's conversion adjust the canonical type. Items have no conversion until the
  // conversion objects exist; the conversion step overrides this to apply the item's conversion
  // when its conversion flag is set, and a failure it returns fails SetDataType.
  virtual HRESULT AdjustCanonicalType(VARTYPE* type) {
    (void)type;
    return S_OK;
  }
};

template <class NodeBase>
using CZudaraVidDataItemT = CModbusDataItemT<NodeBase, IZudaraVidDataItem>;
template <class NodeBase>
using CModbusOPCClassBranch2DataItemT = CModbusDataItemT<NodeBase, IModbusOPCClassBranch2DataItem>;
