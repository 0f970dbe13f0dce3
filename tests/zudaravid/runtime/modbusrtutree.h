// Real Modbus address-space trees for the driver's tests and benchmarks: ports, devices (with a
// parameter set carrying their limits and flags) and data items of the driver's node classes in
// a CZudaraVidMemoryAS, and an engine around them (the engine's test component, a configuration
// and the Modbus scanner). Free of the test framework; a setter that fails makes the builder
// answer null (a port or device) or false.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/com/unknown.h"
#include "platform/serial/serial.h"
#include "tests/runtimelib/engine_test_support.h"
#include "zudaravid/runtime/modbusrtumemoryas.h"
#include "zudaravid/runtime/modbusrtuscanner.h"

namespace zvtest {

// A device's settings and the limits of its parameter set (device type 0).
struct DeviceSetup {
  BYTE station = 1;
  DWORD responseTimeout = 1000;  // ms
  DWORD writeTimeout = 1000;     // ms
  DWORD timeoutsToSuspend = 3;
  DWORD suspendPeriod = 0;  // ms; 0: never suspended
  WORD maxReadCoils = 2000;
  WORD maxReadInputs = 2000;
  WORD maxReadHoldingRegisters = 125;
  WORD maxReadInputRegisters = 125;
  WORD maxWriteCoils = 800;
  WORD maxWriteHoldingRegisters = 100;
  WORD bitGap = 0;
  WORD registerGap = 0;
  WORD blockSize = 0;
  BOOL wordOrder = FALSE;  // parameter flag 1
  BOOL byteSwap = FALSE;   // parameter flag 2
  WORD templateParameter = 0;
};

// A data item: kind, address, type code; arrays, strings and bit fields as needed.
struct ItemSetup {
  DWORD kind = kHoldingRegisters;
  WORD address = 1;
  DWORD code = 3;
  WORD length = 0;        // strings
  WORD elements = 0;      // an array of this many elements when not 0
  BOOL bitField = FALSE;
  BYTE bitOffset = 0;
  BYTE bitCount = 0;
};

inline ComPtr<CZudaraVidPort> AddPort(IOPCTKMemoryAS* as, const WString& name,
                                      const WString& fileName, DWORD mode = kTransmissionRtu,
                                      DWORD baudRate = 9600) {
  ComPtr<CZudaraVidPort> port;
  ComPtr<IOPCTKMemoryBranch> root;
  if (FAILED(CreateComObject(&port)) || FAILED(port->SetName(name)) ||
      FAILED(port->SetAddressSpace(as)) || FAILED(as->GetRoot(root.ReleaseAndGetAddressOf())) ||
      FAILED(root->AddChild(port.Get()))) {
    return nullptr;
  }
  CZudaraVidPortSettings settings;
  settings.m_FileName = fileName;
  settings.m_BaudRate = baudRate;
  settings.m_ByteSize = 8;  // what a pseudo-terminal accepts: 8N1, RTS enabled
  settings.m_ParityScheme = NOPARITY;
  settings.m_RtsControl = static_cast<BYTE>(RTS_CONTROL_ENABLE);
  settings.m_StopBits = ONESTOPBIT;
  settings.m_TransmissionMode = mode;
  port->SetSettings(settings);
  return port;
}

inline ComPtr<CZudaraVidDevice> AddDevice(IOPCTKMemoryAS* as, IOPCTKMemoryBranch* port,
                                          const WString& name, const DeviceSetup& setup = {}) {
  ComPtr<CZudaraVidDevice> device;
  ComPtr<CZudaraVidDeviceParameters> parameters;
  if (FAILED(CreateComObject(&device)) || FAILED(device->SetName(name)) ||
      FAILED(device->SetAddressSpace(as)) || FAILED(port->AddChild(device.Get())) ||
      FAILED(CreateComObject(&parameters))) {
    return nullptr;
  }
  DWORD limits[kDeviceLimitCount] = {};
  limits[kLimitMaxReadCoils] = setup.maxReadCoils;
  limits[kLimitMaxReadInputs] = setup.maxReadInputs;
  limits[kLimitMaxReadHoldingRegisters] = setup.maxReadHoldingRegisters;
  limits[kLimitMaxReadInputRegisters] = setup.maxReadInputRegisters;
  limits[kLimitMaxWriteCoils] = setup.maxWriteCoils;
  limits[kLimitMaxWriteHoldingRegisters] = setup.maxWriteHoldingRegisters;
  limits[kLimitBlockSize] = setup.blockSize;
  DWORD flags[kFunctionFlagCount] = {};
  if (FAILED(parameters->SetLimits(limits)) || FAILED(parameters->SetFunctionFlags(flags)) ||
      FAILED(parameters->SetFlag1(setup.wordOrder)) || FAILED(parameters->SetFlag2(setup.byteSwap))) {
    return nullptr;
  }
  CZudaraVidDeviceSettings settings;
  settings.m_StationAddress = setup.station;
  settings.m_DeviceType = 0;  // the parameter set applies
  settings.m_ResponseTimeout = setup.responseTimeout;
  settings.m_WriteTimeout = setup.writeTimeout;
  settings.m_TimeoutsToSuspend = setup.timeoutsToSuspend;
  settings.m_SuspendPeriod = setup.suspendPeriod;
  settings.m_MaxBitGap = setup.bitGap;
  settings.m_MaxRegisterGap = setup.registerGap;
  settings.m_TemplateParameter = setup.templateParameter;
  device->SetSettings(settings);
  device->SetParameters(parameters.Get());
  if (device->ResolveProfile() != S_OK) return nullptr;
  return device;
}

// Builds a data item of one of the driver's item classes below `parent` (null: none yet).
template <class Item = CZudaraVidDataItem>
ComPtr<Item> MakeItem(IOPCTKMemoryAS* as, IOPCTKMemoryBranch* parent, const WString& name,
                      const ItemSetup& setup) {
  ComPtr<Item> item;
  if (FAILED(CreateComObject(&item)) || FAILED(item->SetName(name)) ||
      FAILED(item->SetAddressSpace(as)) ||
      FAILED(item->SetAccessRights(GetDataItemAccessRights(setup.kind, setup.bitField)))) {
    return nullptr;
  }
  item->SetArray(setup.elements != 0 ? TRUE : FALSE, setup.elements, setup.elements);
  item->SetAddressing(setup.kind, setup.address, setup.bitField, setup.bitOffset, setup.bitCount,
                      setup.length);
  // A code the kind cannot hold is kept, as a configuration row would leave it.
  (void)item->SetDataType(setup.code);
  if (parent != nullptr && FAILED(parent->AddChild(item.Get()))) return nullptr;
  return item;
}

// A value as text: its type, then the value ("VT_I4 131073", "VT_ARRAY|VT_I2 [0] 1,-1,3").
inline std::string DescribeVariant(const VARIANT& v) {
  auto scalar = [](const VARIANT& s) -> std::string {
    char buffer[64];
    switch (s.vt) {
      case VT_EMPTY: return "";
      case VT_I2: return std::to_string(s.iVal);
      case VT_UI2: return std::to_string(s.uiVal);
      case VT_I4: return std::to_string(s.lVal);
      case VT_UI4: return std::to_string(s.ulVal);
      case VT_BOOL: return s.boolVal == VARIANT_TRUE ? "true" : s.boolVal == 0 ? "false" : "?";
      case VT_R4: std::snprintf(buffer, sizeof buffer, "%.9g", s.fltVal); return buffer;
      case VT_R8: std::snprintf(buffer, sizeof buffer, "%.17g", s.dblVal); return buffer;
      case VT_BSTR: return WideToUtf8(WideView(s.bstrVal));
      default: return "?";
    }
  };
  static const std::map<VARTYPE, std::string> kNames = {
      {VT_EMPTY, "VT_EMPTY"}, {VT_I2, "VT_I2"},   {VT_UI2, "VT_UI2"}, {VT_I4, "VT_I4"},
      {VT_UI4, "VT_UI4"},     {VT_BOOL, "VT_BOOL"}, {VT_R4, "VT_R4"},  {VT_R8, "VT_R8"},
      {VT_BSTR, "VT_BSTR"}};
  const VARTYPE element = v.vt & ~VT_ARRAY;
  const std::string name = kNames.count(element) ? kNames.at(element) : "?";
  if ((v.vt & VT_ARRAY) == 0) {
    const std::string value = scalar(v);
    return value.empty() ? name : name + " " + value;
  }
  LONG lower = 0, upper = -1;
  (void)SafeArrayGetLBound(v.parray, 1, &lower);
  (void)SafeArrayGetUBound(v.parray, 1, &upper);
  std::string text = "VT_ARRAY|" + name + " [" + std::to_string(lower) + "] ";
  for (LONG i = lower; i <= upper; ++i) {
    if (i > lower) text += ",";
    text += scalar(BorrowArrayElement(v.parray, static_cast<ULONG>(i - lower)));
  }
  return text;
}

// The Modbus scanner over the engine's test component and a configuration of a memory tree.
struct ModbusEngine {
  ComPtr<enginetest::TestComponent> component;
  ComPtr<CZudaraVidMemoryAS> as;
  ComPtr<enginetest::TestConfiguration> configuration;
  ComPtr<CZudaraVidScanner> scanner;

  explicit ModbusEngine(const enginetest::Settings& settings = {}) {
    (void)CreateComObject(&component);
    component->settings = settings;
    (void)CreateComObject(&as);
    (void)CreateComObject(&configuration, static_cast<IOPCTKAddressSpace*>(as.Get()));
    (void)CreateComObject(&scanner);
    (void)scanner->Initialize(component.Get());
    (void)scanner->SetConfiguration(configuration.Get());
    (void)scanner->Start();
  }
  ~ModbusEngine() { (void)scanner->Stop(); }
  ModbusEngine(const ModbusEngine&) = delete;
  ModbusEngine& operator=(const ModbusEngine&) = delete;

  IOPCTKMemoryAS* Tree() const { return as.Get(); }

  // The tag of an item ID, one usage more (null when the request fails).
  ComPtr<IOPCTKTag> Request(const WString& itemID) {
    ComPtr<IOPCTKTag> tag;
    if (FAILED(scanner->RequestTag(itemID, u"", tag.ReleaseAndGetAddressOf()))) return nullptr;
    return tag;
  }
};

}  // namespace zvtest
