// The serial channel: the driver's only access to one serial line. It opens the device, keeps a
// copy of the line settings and timeouts and applies them in batches (nested begin/end; only the
// outermost end writes, and only when something changed), reads and writes synchronously,
// discards pending input, and carries the exchange lock that keeps whole request/reply exchanges
// of different devices on one line from interleaving.
#pragma once

#include <condition_variable>
#include <mutex>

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

// The platform's serial calls as a channel makes them. The default object makes the real calls
// of platform/serial; tests derive from it to count calls or make them fail. An object handed to
// a channel must outlive it.
class SerialPlatform {
 public:
  virtual ~SerialPlatform() = default;

  virtual HANDLE CreateFile(LPCWSTR name, DWORD access, DWORD shareMode, void* security,
                            DWORD disposition, DWORD flags, HANDLE templateFile);
  virtual BOOL CloseHandle(HANDLE handle);
  virtual BOOL GetCommState(HANDLE handle, DCB* dcb);
  virtual BOOL SetCommState(HANDLE handle, const DCB* dcb);
  virtual BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts);
  virtual BOOL SetCommTimeouts(HANDLE handle, const COMMTIMEOUTS* timeouts);
  virtual BOOL GetCommProperties(HANDLE handle, COMMPROP* properties);
  virtual BOOL PurgeComm(HANDLE handle, DWORD flags);
  virtual BOOL ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* read);
  virtual BOOL WriteFile(HANDLE handle, const void* buffer, DWORD count, DWORD* written);
  // The error the calling thread's last call left (0 after a success).
  virtual DWORD GetLastError();

  static SerialPlatform& Default();
};

// The channel of one port. A null out pointer is E_POINTER; every platform call stores the
// platform error (0 after a success) and a failing one answers E_FAIL. Ending a change that was
// not begun breaks an invariant and answers E_UNEXPECTED without touching the count.
//
// Concurrency: the exchange lock is the only synchronisation. Whoever exchanges a request and its
// reply holds it (Lock ... Unlock) around Purge, the timeouts change, Write and Read; the line
// settings are changed only while the port is opened, before the channel is shared. Lock order:
// a device's lock before its port's channel lock.
// Lock order of the engine: docs/engineering.md, "Lock order of the engine".
class CSerialIO : public ComObject<ISerialIO> {
 public:
  explicit CSerialIO(SerialPlatform& platform = SerialPlatform::Default());
  ~CSerialIO() override;  // closes the device if it is still open

  HRESULT Close() override;
  HRESULT Open(LPCWSTR name) override;
  HRESULT GetLastError(DWORD* error) override;
  HRESULT BeginCommState() override;
  HRESULT BeginCommTimeouts() override;
  HRESULT Read(BYTE* buffer, DWORD count, DWORD* read) override;
  HRESULT Unlock() override;
  HRESULT Lock() override;
  HRESULT SetfAbortOnError(DWORD value) override;
  HRESULT SetBaudRate(DWORD value) override;
  HRESULT SetfBinary(DWORD value) override;
  HRESULT SetByteSize(BYTE value) override;
  HRESULT SetfDsrSensitivity(DWORD value) override;
  HRESULT SetfDtrControl(DWORD value) override;
  HRESULT SetEofChar(char value) override;
  HRESULT SetfErrorChar(DWORD value) override;
  HRESULT SetErrorChar(char value) override;
  HRESULT SetEvtChar(char value) override;
  HRESULT SetfInX(DWORD value) override;
  HRESULT SetfNull(DWORD value) override;
  HRESULT SetfOutX(DWORD value) override;
  HRESULT SetfOutxCtsFlow(DWORD value) override;
  HRESULT SetfOutxDsrFlow(DWORD value) override;
  HRESULT SetfParity(DWORD value) override;
  HRESULT SetParity(BYTE value) override;
  HRESULT SetReadIntervalTimeout(DWORD value) override;
  HRESULT SetReadTotalTimeoutConstant(DWORD value) override;
  HRESULT SetReadTotalTimeoutMultiplier(DWORD value) override;
  HRESULT SetfRtsControl(DWORD value) override;
  HRESULT SetStopBits(BYTE value) override;
  HRESULT SetfTXContinueOnXoff(DWORD value) override;
  HRESULT SetWriteTotalTimeoutConstant(DWORD value) override;
  HRESULT SetWriteTotalTimeoutMultiplier(DWORD value) override;
  HRESULT SetXoffChar(char value) override;
  HRESULT SetXoffLim(WORD value) override;
  HRESULT SetXonChar(char value) override;
  HRESULT SetXonLim(WORD value) override;
  HRESULT EndCommState() override;
  HRESULT EndCommTimeouts() override;
  HRESULT Write(DWORD count, const BYTE* buffer, DWORD* written) override;
  HRESULT GetName(WString* name) override;
  HRESULT Purge(DWORD flags) override;
  HRESULT GetParity(BYTE* value) override;
  HRESULT GetByteSize(BYTE* value) override;
  HRESULT GetStopBits(BYTE* value) override;
  HRESULT GetBaudRate(DWORD* value) override;
  HRESULT GetCommProperties(WORD* packetLength, WORD* packetVersion, DWORD* serviceMask,
                            DWORD* reserved1, DWORD* maxTxQueue, DWORD* maxRxQueue,
                            DWORD* maxBaud, DWORD* provSubType, DWORD* provCapabilities,
                            DWORD* settableParams, DWORD* settableBaud, WORD* settableData,
                            WORD* settableStopParity, DWORD* currentTxQueue,
                            DWORD* currentRxQueue, DWORD* provSpec1, DWORD* provSpec2,
                            WString* name) override;

 private:
  // A counting semaphore with initial and maximum count 1.
  class ExchangeSemaphore {
   public:
    void Acquire();
    bool Release();  // false when the count is already at its maximum

   private:
    std::mutex m_Mutex;
    std::condition_variable m_Released;
    LONG m_Count = 1;  // guarded by m_Mutex
  };

  // Stores the platform error of the call just made and turns its result into an HRESULT.
  HRESULT Result(BOOL succeeded);
  // One field of the flags word (bit `shift`, `width` bits): 1-bit flags take any non-zero
  // value as 1; a value too wide for its field is E_INVALIDARG.
  HRESULT SetFlag(unsigned shift, unsigned width, DWORD value);
  template <class T>
  HRESULT SetStateField(T& field, T value);
  HRESULT SetTimeoutField(DWORD& field, DWORD value);

  SerialPlatform& m_Platform;

  WString m_Name;
  HANDLE m_Handle = INVALID_HANDLE_VALUE;
  DCB m_CommState{};
  DWORD m_CommStateLock = 0;
  bool m_CommStateChanged = false;
  COMMTIMEOUTS m_CommTimeouts{};
  DWORD m_CommTimeoutsLock = 0;
  bool m_CommTimeoutsChanged = false;
  ExchangeSemaphore m_ExchangeLock;
  DWORD m_LastError = 0;
};
