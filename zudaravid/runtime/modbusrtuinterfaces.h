// The Modbus driver's interfaces: what the wire side (messages, planning, encoding) reads from
// the configured ports, devices and data items, and the scanner services it uses.
//
// Data kinds: 0 coils, 1 discrete inputs, 3 input registers, 4 holding registers (2 is invalid).
// Transmission modes: 0 ASCII, 1 RTU. Modbus addresses are 1-based.
#pragma once

#include "platform/com/filetime.h"
#include "platform/com/unknown.h"
#include "runtimelib/opcserialport.h"
#include "runtimelib/serialio.h"

enum ModbusDataKind : DWORD {
  kCoils = 0,
  kDiscreteInputs = 1,
  kInputRegisters = 3,
  kHoldingRegisters = 4,
};

enum ModbusTransmissionMode : DWORD {
  kTransmissionAscii = 0,
  kTransmissionRtu = 1,
};

struct IZudaraVidPort : IUnknown {
  static constexpr IID kIID{0x48b8fa97, 0x4bbc, 0x4676, {0x9f, 0x50, 0xc9, 0xa3, 0x0e, 0x8e, 0x09, 0x0c}};
  virtual HRESULT GetTransmissionMode(DWORD* mode) = 0;
};

struct IZudaraVidDevice : IUnknown {
  static constexpr IID kIID{0xd3c03cc1, 0x4ab9, 0x4ef1, {0xa5, 0xe4, 0x09, 0xd6, 0x06, 0x4d, 0x0b, 0x9d}};
  // The parent node queried for IZudaraVidPort (a new reference).
  virtual HRESULT GetPort(IZudaraVidPort** port) = 0;
  // Kind 0: (MaxReadCoils, MaxBitGap), 1: (MaxReadInputs, MaxBitGap), 3: (MaxReadInputRegisters,
  // MaxRegisterGap), 4: (MaxReadHoldingRegisters, MaxRegisterGap); BlockSize for every kind;
  // another kind: E_INVALIDARG.
  virtual HRESULT GetReadLimits(DWORD dataKind, WORD* maxCount, WORD* maxGap, WORD* blockSize) = 0;
  // Kind 0: MaxWriteCoils, 4: MaxWriteHoldingRegisters; BlockSize; another kind: E_INVALIDARG.
  virtual HRESULT GetWriteLimits(DWORD dataKind, WORD* maxCount, WORD* blockSize) = 0;
  virtual HRESULT GetStationAddress(BYTE* station) = 0;
  virtual HRESULT GetResponseTimeout(DWORD* ms) = 0;
  virtual HRESULT GetWriteTimeout(DWORD* ms) = 0;
  virtual HRESULT GetParameterFlag1(BOOL* wordOrder) = 0;
  virtual HRESULT GetParameterFlag2(BOOL* byteSwap) = 0;
  virtual HRESULT GetTimeoutsToSuspend(DWORD* count) = 0;
  virtual HRESULT GetSuspendPeriod(DWORD* ms) = 0;
};

// A device or folder that holds template instances: the base address added to the addresses of
// the template's data items below it.
struct IModbusOPCParameterizedFolder : IUnknown {
  static constexpr IID kIID{0xf49013fa, 0x8e87, 0x4fac, {0xbb, 0x9e, 0x7a, 0xfe, 0x67, 0xda, 0xe1, 0x6d}};
  virtual HRESULT GetTemplateParameter(WORD* baseAddress) = 0;
};

struct IZudaraVidDataItem : IUnknown {
  static constexpr IID kIID{0x06c4161c, 0xb465, 0x477b, {0x96, 0x06, 0xac, 0xe9, 0xc9, 0x13, 0x9d, 0xe9}};
  virtual HRESULT GetDataKind(DWORD* dataKind) = 0;
  virtual HRESULT GetAddress(WORD* address) = 0;
  virtual HRESULT GetAddressCount(WORD* count) = 0;
  virtual HRESULT GetDataTypeCode(DWORD* code) = 0;
  virtual HRESULT GetDataLength(WORD* length) = 0;
  virtual HRESULT GetBitField(BOOL* bitField) = 0;
  virtual HRESULT GetEncodingOption1(BYTE* bitOffset) = 0;
  virtual HRESULT GetEncodingOption2(BYTE* bitCount) = 0;
  virtual HRESULT GetElementAddressCount(WORD* count) = 0;
};

// The same operations for the data items of Template2 trees.
struct IModbusOPCClassBranch2DataItem : IUnknown {
  static constexpr IID kIID{0x6674bee1, 0x3333, 0x409b, {0x9b, 0xab, 0x80, 0x26, 0xc9, 0x48, 0x95, 0xd4}};
  virtual HRESULT GetDataKind(DWORD* dataKind) = 0;
  virtual HRESULT GetAddress(WORD* address) = 0;
  virtual HRESULT GetAddressCount(WORD* count) = 0;
  virtual HRESULT GetDataTypeCode(DWORD* code) = 0;
  virtual HRESULT GetDataLength(WORD* length) = 0;
  virtual HRESULT GetBitField(BOOL* bitField) = 0;
  virtual HRESULT GetEncodingOption1(BYTE* bitOffset) = 0;
  virtual HRESULT GetEncodingOption2(BYTE* bitCount) = 0;
  virtual HRESULT GetElementAddressCount(WORD* count) = 0;
};

constexpr size_t kDeviceLimitCount = 14;
constexpr size_t kFunctionFlagCount = 22;

// A device parameter set: one limits record, one function flags record and two flags.
struct IZudaraVidDeviceParameters : IUnknown {
  static constexpr IID kIID{0xf2896b10, 0x9587, 0x42dd, {0x93, 0x37, 0x2c, 0x8b, 0x00, 0x2f, 0x9a, 0xee}};
  virtual HRESULT SetLimits(const DWORD limits[kDeviceLimitCount]) = 0;
  virtual HRESULT SetFunctionFlags(const DWORD flags[kFunctionFlagCount]) = 0;
  virtual HRESULT GetLimits(DWORD limits[kDeviceLimitCount]) = 0;
  virtual HRESULT GetFunctionFlags(DWORD flags[kFunctionFlagCount]) = 0;
  virtual HRESULT SetFlag1(BOOL wordOrder) = 0;
  virtual HRESULT GetFlag1(BOOL* wordOrder) = 0;
  virtual HRESULT GetFlag2(BOOL* byteSwap) = 0;
  virtual HRESULT SetFlag2(BOOL byteSwap) = 0;
};

// Per-device exchange lock and suspension state.
struct IZudaraVidDeviceState : IUnknown {
  static constexpr IID kIID{0x0c47c38c, 0x6c40, 0x4289, {0x8f, 0xa8, 0x8c, 0xf6, 0x15, 0x9e, 0x67, 0xfe}};
  // S_OK when the device is suspended now, S_FALSE when not.
  virtual HRESULT IsSuspended() = 0;
  // Counts one transaction's outcome (timed out: nothing written or nothing received).
  virtual HRESULT ReportTimeout(BOOL timedOut) = 0;
  virtual HRESULT Initialize(IZudaraVidDevice* device) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT Lock() = 0;
};

// The Modbus scanner's services to the wire side: a device's state object and a port's channel,
// both created on first use.
struct IZudaraVidScanner : IUnknown {
  static constexpr IID kIID{0x6c7d1dfe, 0xb50e, 0x4392, {0xaf, 0xd1, 0x51, 0x2f, 0xa1, 0xa5, 0xc6, 0x96}};
  virtual HRESULT GetDeviceState(IZudaraVidDevice* device, IZudaraVidDeviceState** state) = 0;
  virtual HRESULT ReleaseDeviceState(IZudaraVidDevice* device) = 0;
  virtual HRESULT GetSerialIO(IZudaraVidPort* port, ISerialIO** channel) = 0;
  virtual HRESULT ClosePort(IZudaraVidPort* port) = 0;
};

// A read operation as the tags see it. While the operation prepares, each tag registers the
// addresses it needs (the Add operations put every address from `address` to address + count - 1
// into the device's set of that kind; they always succeed); while it executes, each tag takes its
// values. The getters give the worst quality and the latest timestamp of the ranges the values
// came from; S_FALSE, with no values, when a range brought none (its exchange failed, or the
// device answered with an exception); E_FAIL when no range of the last run holds an address.
struct IZudaraVidReadOperation : IUnknown {
  static constexpr IID kIID{0xb7136b0b, 0x2341, 0x4b4a, {0xbf, 0xdb, 0x90, 0x5d, 0x50, 0x64, 0x54, 0x85}};
  virtual HRESULT AddDiscreteInputAddresses(IZudaraVidDevice* device, WORD address, WORD count) = 0;
  virtual HRESULT AddInputRegisterAddresses(IZudaraVidDevice* device, WORD address, WORD count) = 0;
  // `count` words from `address` on, each byte-swapped when the device asks for it.
  virtual HRESULT GetRegisterValues(IZudaraVidDevice* device, DWORD dataKind, WORD address,
                                    WORD count, FILETIME* timestamp, WORD* quality,
                                    WORD* words) = 0;
  virtual HRESULT GetCoilValues(IZudaraVidDevice* device, DWORD dataKind, WORD address,
                                WORD count, FILETIME* timestamp, WORD* quality,
                                BOOL* values) = 0;
  virtual HRESULT AddCoilAddresses(IZudaraVidDevice* device, WORD address, WORD count) = 0;
  virtual HRESULT AddHoldingRegisterAddresses(IZudaraVidDevice* device, WORD address,
                                              WORD count) = 0;
};

// A write operation as the tags see it: addresses registered while it prepares, values put
// while it executes (E_FAIL for an address no planned range holds).
struct IZudaraVidWriteOperation : IUnknown {
  static constexpr IID kIID{0x418f68cc, 0x3364, 0x49de, {0xa3, 0x4b, 0x8d, 0x86, 0x52, 0xe2, 0xdb, 0x61}};
  virtual HRESULT AddCoilAddresses(IZudaraVidDevice* device, WORD address, WORD count) = 0;
  virtual HRESULT AddHoldingRegisterAddresses(IZudaraVidDevice* device, WORD address,
                                              WORD count) = 0;
  virtual HRESULT SetRegisterValues(IZudaraVidDevice* device, DWORD dataKind, WORD address,
                                    WORD count, const WORD* words) = 0;
  virtual HRESULT SetCoilValues(IZudaraVidDevice* device, DWORD dataKind, WORD address,
                                WORD count, const BOOL* values) = 0;
};

// Where a Modbus tag's value lives: its device, data kind, first address and number of
// addresses. A write operation asks it after its exchanges, to tell each written item whether
// the device took the request that carried its value.
struct IZudaraVidTag : IUnknown {
  static constexpr IID kIID{0x82ebfcfb, 0xcc12, 0x43d3, {0xbb, 0xaf, 0x53, 0x87, 0x84, 0xb6, 0xe6, 0x06}};
  virtual HRESULT GetDeviceAddress(IZudaraVidDevice** device, DWORD* dataKind, WORD* address,
                                   WORD* count) = 0;
};
