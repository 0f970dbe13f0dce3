// Serial ports in the memory address space: the serial-port view of a port node (the line
// settings a serial channel is configured from), the folder that carries them, and the port
// class that shows a port's eight line settings as read-only items below it.
//
// The port class is registered under the empty class name with ID kSerialPortClassID; every
// port attaches an instance of it, so that "Line1.BaudRate" names the baud rate of port Line1.
// Its leaves are shared by every port: each finds its port in the path it is read through (the
// branch that holds the class instance) and answers that port's setting, GOOD, stamped now.
//
//   leaf              canonical type   value
//   "FileName"        VT_BSTR          serial device to open
//   "BaudRate"        VT_I4            bits per second
//   "ByteSize"        VT_I2            data bits per character
//   "OutxCtsFlow"     VT_BOOL          CTS output flow control
//   "ParityChecking"  VT_BOOL          parity checking
//   "ParityScheme"    VT_I2            0 none, 1 odd, 2 even, 3 mark, 4 space
//   "RtsControl"      VT_I2            0 disable, 1 enable, 2 handshake, 3 toggle
//   "StopBits"        VT_I2            0 one, 1 one and a half, 2 two
#pragma once

#include <new>

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "runtimelib/opcguardedsettings.h"
#include "runtimelib/opcmemorynode.h"

struct IOPCTKSerialPort : IUnknown {
  static constexpr IID kIID{0xce2fd479, 0x6271, 0x45d2, {0x91, 0xe5, 0xa3, 0xc4, 0x16, 0x16, 0xb7, 0xdf}};

  virtual HRESULT GetPortName(WString* fileName) = 0;        // "FileName"
  virtual HRESULT GetBaudRate(DWORD* baudRate) = 0;          // "BaudRate"
  virtual HRESULT GetDataBits(BYTE* byteSize) = 0;           // "ByteSize"
  virtual HRESULT GetCtsFlowControl(BOOL* outxCtsFlow) = 0;  // "OutxCtsFlow"
  virtual HRESULT GetParityCheck(BOOL* parityChecking) = 0;  // "ParityChecking"
  virtual HRESULT GetParity(BYTE* parityScheme) = 0;         // "ParityScheme": 0 none … 4 space
  virtual HRESULT GetRtsControl(BYTE* rtsControl) = 0;       // 0 disable, 1 enable, 2 handshake, 3 toggle
  virtual HRESULT GetStopBits(BYTE* stopBits) = 0;           // 0 one, 1 one and a half, 2 two
};

// The port class's key.
inline constexpr char16_t kSerialPortClassName[] = u"";
constexpr DWORD kSerialPortClassID = 0x7FFFFFFE;

// A port's line settings, fixed once its row is applied.
struct COPCSerialPortSettings {
  WString m_FileName{};           // "FileName"
  DWORD m_BaudRate = 0;           // "BaudRate"
  BYTE m_ByteSize = 0;            // "ByteSize"
  BOOL m_OutxCtsFlow = FALSE;     // "OutxCtsFlow"
  BOOL m_ParityChecking = FALSE;  // "ParityChecking"
  BYTE m_ParityScheme = 0;        // "ParityScheme"
  BYTE m_RtsControl = 0;          // "RtsControl"
  BYTE m_StopBits = 0;            // "StopBits"

  // The same line: a channel opened with one serves the other (flags compare as true or false).
  bool SameLine(const COPCSerialPortSettings& other) const;
};

// A node that is a serial port, over any node base (a memory folder in the tree, a plain object
// in the wire side's tests). Settings is COPCSerialPortSettings or a record derived from it
// that a driver extends.
template <class NodeBase, class Settings = COPCSerialPortSettings>
class COPCSerialPortT : public ComExtends<NodeBase, IOPCTKSerialPort>,
                        public CGuardedSettings<Settings> {
  using Line = COPCSerialPortSettings;

 public:
  HRESULT GetPortName(WString* fileName) override {
    if (fileName == nullptr) return E_POINTER;
    if (AllocationShouldFail()) return E_OUTOFMEMORY;
    CReadLock lock(this->m_SettingsLock);
    try {
      *fileName = this->m_Settings.m_FileName;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  HRESULT GetBaudRate(DWORD* baudRate) override {
    return this->GetSetting(&Line::m_BaudRate, baudRate);
  }
  HRESULT GetDataBits(BYTE* byteSize) override {
    return this->GetSetting(&Line::m_ByteSize, byteSize);
  }
  HRESULT GetCtsFlowControl(BOOL* outxCtsFlow) override {
    return this->GetSetting(&Line::m_OutxCtsFlow, outxCtsFlow);
  }
  HRESULT GetParityCheck(BOOL* parityChecking) override {
    return this->GetSetting(&Line::m_ParityChecking, parityChecking);
  }
  HRESULT GetParity(BYTE* parityScheme) override {
    return this->GetSetting(&Line::m_ParityScheme, parityScheme);
  }
  HRESULT GetRtsControl(BYTE* rtsControl) override {
    return this->GetSetting(&Line::m_RtsControl, rtsControl);
  }
  HRESULT GetStopBits(BYTE* stopBits) override {
    return this->GetSetting(&Line::m_StopBits, stopBits);
  }
};

// The port folder of the tree.
class COPCSerialPort : public COPCSerialPortT<COPCMemoryFolder> {};

// One leaf of the port class (see the header comment). Readable only; writes are refused with
// OPC_E_BADRIGHTS. Read alone (without the path of a port) it has no value: E_FAIL.
class COPCSerialPortLeaf : public COPCMemoryLightLeaf {
 public:
  enum Setting {
    kFileName,
    kBaudRate,
    kByteSize,
    kOutxCtsFlow,
    kParityChecking,
    kParityScheme,
    kRtsControl,
    kStopBits,
    kSettingCount
  };
  explicit COPCSerialPortLeaf(Setting setting) : m_Setting(setting) {}

  // The leaf's name ("FileName" ...).
  static const char16_t* SettingName(Setting setting);

  HRESULT GetCanonicalType(VARTYPE* type) override;
  HRESULT ReadValue(DWORD count, IUnknown* const* path, FILETIME* timeStamp, WORD* quality,
                    VARIANT* value) override;
  HRESULT WriteValue(DWORD count, IUnknown* const* path, const VARIANT* value) override;

 private:
  const Setting m_Setting;
};

// Registers the port class with its eight leaves (again: a class registered before under the
// key is replaced). E_OUTOFMEMORY, or the failure of the registration.
HRESULT RegisterSerialPortClass(IOPCTKMemoryAS* addressSpace);
