// The serial channel: the driver's only access to one serial line. It opens the device, keeps a
// copy of the line settings and timeouts and applies them in batches (nested begin/end; only the
// outermost end writes, and only when something changed), reads and writes synchronously,
// discards pending input, and carries the exchange lock that keeps whole request/reply exchanges
// of different devices on one line from interleaving.
#pragma once

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/serial/serial.h"

// Every operation returns an HRESULT; E_FAIL means the platform call failed, and the platform
// error is then available through GetLastError. Operations are in slot order.
struct ISerialIO : IUnknown {
  static constexpr IID kIID{0x3c5b7f10, 0x8e2d, 0x4a61, {0x9f, 0x3e, 0x51, 0x0b, 0x7c, 0x21, 0xa4, 0x01}};

  virtual HRESULT Close() = 0;
  virtual HRESULT Open(LPCWSTR name) = 0;
  virtual HRESULT GetLastError(DWORD* error) = 0;
  virtual HRESULT BeginCommState() = 0;
  virtual HRESULT BeginCommTimeouts() = 0;
  // One synchronous read: ends when `count` bytes arrived or the timeouts expired; reading 0
  // bytes is success.
  virtual HRESULT Read(BYTE* buffer, DWORD count, DWORD* read) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT Lock() = 0;
  virtual HRESULT SetfAbortOnError(DWORD value) = 0;
  virtual HRESULT SetBaudRate(DWORD value) = 0;
  virtual HRESULT SetfBinary(DWORD value) = 0;
  virtual HRESULT SetByteSize(BYTE value) = 0;
  virtual HRESULT SetfDsrSensitivity(DWORD value) = 0;
  virtual HRESULT SetfDtrControl(DWORD value) = 0;
  virtual HRESULT SetEofChar(char value) = 0;
  virtual HRESULT SetfErrorChar(DWORD value) = 0;
  virtual HRESULT SetErrorChar(char value) = 0;
  virtual HRESULT SetEvtChar(char value) = 0;
  virtual HRESULT SetfInX(DWORD value) = 0;
  virtual HRESULT SetfNull(DWORD value) = 0;
  virtual HRESULT SetfOutX(DWORD value) = 0;
  virtual HRESULT SetfOutxCtsFlow(DWORD value) = 0;
  virtual HRESULT SetfOutxDsrFlow(DWORD value) = 0;
  virtual HRESULT SetfParity(DWORD value) = 0;
  virtual HRESULT SetParity(BYTE value) = 0;
  virtual HRESULT SetReadIntervalTimeout(DWORD value) = 0;
  virtual HRESULT SetReadTotalTimeoutConstant(DWORD value) = 0;
  virtual HRESULT SetReadTotalTimeoutMultiplier(DWORD value) = 0;
  virtual HRESULT SetfRtsControl(DWORD value) = 0;
  virtual HRESULT SetStopBits(BYTE value) = 0;
  virtual HRESULT SetfTXContinueOnXoff(DWORD value) = 0;
  virtual HRESULT SetWriteTotalTimeoutConstant(DWORD value) = 0;
  virtual HRESULT SetWriteTotalTimeoutMultiplier(DWORD value) = 0;
  virtual HRESULT SetXoffChar(char value) = 0;
  virtual HRESULT SetXoffLim(WORD value) = 0;
  virtual HRESULT SetXonChar(char value) = 0;
  virtual HRESULT SetXonLim(WORD value) = 0;
  virtual HRESULT EndCommState() = 0;
  virtual HRESULT EndCommTimeouts() = 0;
  virtual HRESULT Write(DWORD count, const BYTE* buffer, DWORD* written) = 0;
  virtual HRESULT GetName(WString* name) = 0;
  virtual HRESULT Purge(DWORD flags) = 0;
  virtual HRESULT GetParity(BYTE* value) = 0;
  virtual HRESULT GetByteSize(BYTE* value) = 0;
  virtual HRESULT GetStopBits(BYTE* value) = 0;
  virtual HRESULT GetBaudRate(DWORD* value) = 0;
  // The platform's communications properties record, field by field, and the port name.
  virtual HRESULT GetCommProperties(WORD* packetLength, WORD* packetVersion, DWORD* serviceMask,
                                    DWORD* reserved1, DWORD* maxTxQueue, DWORD* maxRxQueue,
                                    DWORD* maxBaud, DWORD* provSubType, DWORD* provCapabilities,
                                    DWORD* settableParams, DWORD* settableBaud,
                                    WORD* settableData, WORD* settableStopParity,
                                    DWORD* currentTxQueue, DWORD* currentRxQueue,
                                    DWORD* provSpec1, DWORD* provSpec2, WString* name) = 0;
};
