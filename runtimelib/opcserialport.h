// The serial-port view of a port node: the line settings a serial channel is configured from.
#pragma once

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"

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
