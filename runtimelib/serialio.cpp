/*
 * Wraps one serial port behind the ISerialIO calls. Every device operation goes through a
 * SerialPlatform object, whose default forwards straight to the platform's serial functions, and
 * most results pass through Result, which records the platform error and maps the outcome to S_OK
 * or E_FAIL. Line settings and timeouts are cached in m_CommState and m_CommTimeouts: an outermost
 * Begin loads the cache from the device, the setters edit only the cache and mark it changed, and
 * the matching outermost End writes it back once. Read and Write are single synchronous calls on
 * the handle that Open stores and Close or the destructor gives up. A separate one-unit semaphore
 * is the exchange lock that callers take around a request and its reply.
 */
#include "runtimelib/serialio.h"

#include <cstring>

#include "platform/trace/assert.h"

// ---- SerialPlatform: the real calls -------------------------------------------------------

HANDLE SerialPlatform::CreateFile(LPCWSTR name, DWORD access, DWORD shareMode, void* security,
                                  DWORD disposition, DWORD flags, HANDLE templateFile) {
  return ::CreateFile(name, access, shareMode, security, disposition, flags, templateFile);
}
BOOL SerialPlatform::CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }
BOOL SerialPlatform::GetCommState(HANDLE handle, DCB* dcb) { return ::GetCommState(handle, dcb); }
BOOL SerialPlatform::SetCommState(HANDLE handle, const DCB* dcb) {
  return ::SetCommState(handle, dcb);
}
BOOL SerialPlatform::GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
  return ::GetCommTimeouts(handle, timeouts);
}
BOOL SerialPlatform::SetCommTimeouts(HANDLE handle, const COMMTIMEOUTS* timeouts) {
  return ::SetCommTimeouts(handle, timeouts);
}
BOOL SerialPlatform::GetCommProperties(HANDLE handle, COMMPROP* properties) {
  return ::GetCommProperties(handle, properties);
}
BOOL SerialPlatform::PurgeComm(HANDLE handle, DWORD flags) { return ::PurgeComm(handle, flags); }
// No overlapped structure is passed, so the call returns only when the transfer ends or the port's
// timeouts expire.
BOOL SerialPlatform::ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* read) {
  return ::ReadFile(handle, buffer, count, read, nullptr);
}
BOOL SerialPlatform::WriteFile(HANDLE handle, const void* buffer, DWORD count, DWORD* written) {
  return ::WriteFile(handle, buffer, count, written, nullptr);
}
DWORD SerialPlatform::GetLastError() { return ::GetPlatformError(); }

// A function-local static built on first use, so every channel made with the default argument
// shares this one forwarding object, which has no data members.
SerialPlatform& SerialPlatform::Default() {
  static SerialPlatform platform;
  return platform;
}

// ---- The exchange lock ----------------------------------------------------------------------

void CSerialIO::ExchangeSemaphore::Acquire() {
  std::unique_lock lock(m_Mutex);
  // The predicate is checked again on every wakeup, so a spurious wakeup, or a waiter that loses
  // the race to another Acquire, goes back to waiting instead of driving the count below zero.
  m_Released.wait(lock, [this] { return m_Count > 0; });
  --m_Count;
}

bool CSerialIO::ExchangeSemaphore::Release() {
  {
    std::lock_guard lock(m_Mutex);
    // The count never goes above 1: a Release without a matching Acquire, or a second Release, is
    // refused and reported as false, which Unlock turns into E_FAIL.
    if (m_Count >= 1) return false;
    ++m_Count;
  }
  // The notify comes after the mutex is released, so the woken waiter does not block on it at
  // once; one waiter is enough because only one unit was added.
  m_Released.notify_one();
  return true;
}

// ---- CSerialIO ------------------------------------------------------------------------------

namespace {

// The flags word follows DCBlength and BaudRate; bit positions as documented with DCB.
constexpr size_t kFlagsOffset = 2 * sizeof(DWORD);
// Bit numbers within the flags word. SetFlag builds its mask from these and the field width, e.g.
// kDtrControl 4 with width 2 covers bits 4 and 5, mask 0x30.
constexpr unsigned kAbortOnError = 14, kBinary = 0, kDsrSensitivity = 6, kDtrControl = 4,
                   kErrorChar = 10, kInX = 9, kNull = 11, kOutX = 8, kOutxCtsFlow = 2,
                   kOutxDsrFlow = 3, kParity = 1, kRtsControl = 12, kTXContinueOnXoff = 7;

}  // namespace

CSerialIO::CSerialIO(SerialPlatform& platform) : m_Platform(platform) {}

CSerialIO::~CSerialIO() {
  // A dropped channel must not keep the device locked against the next attempt to open it.
  if (m_Handle != INVALID_HANDLE_VALUE) (void)m_Platform.CloseHandle(m_Handle);
}

// Called right after the platform call, on success as well, so m_LastError describes the most
// recent call routed through here.
HRESULT CSerialIO::Result(BOOL succeeded) {
  m_LastError = m_Platform.GetLastError();
  return succeeded ? S_OK : E_FAIL;
}

HRESULT CSerialIO::Close() {
  const HRESULT hr = Result(m_Platform.CloseHandle(m_Handle));
  // Invalid whatever the result: after a failed close(2) the descriptor is released all the same
  // on Linux, and its number may already belong to another port; closing it again later would
  // close that port's line.
  m_Handle = INVALID_HANDLE_VALUE;
  return hr;
}

HRESULT CSerialIO::Open(LPCWSTR name) {
  if (name == nullptr) return E_POINTER;
  // A second Open must not leak the first handle and leave its device locked. The handle is
  // given up whatever the close answers, as in Close.
  if (m_Handle != INVALID_HANDLE_VALUE) {
    (void)Result(m_Platform.CloseHandle(m_Handle));  // the open below sets the error again
    m_Handle = INVALID_HANDLE_VALUE;
  }
  // Share mode 0 asks for exclusive access, and OPEN_EXISTING fails instead of creating a file
  // when the device name does not exist.
  const HANDLE handle =
      m_Platform.CreateFile(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, 0);
  const HRESULT hr = Result(handle != INVALID_HANDLE_VALUE);
  // On failure the channel stays closed and m_Name keeps the earlier name; only a successful open
  // replaces both.
  if (SUCCEEDED(hr)) {
    m_Handle = handle;
    m_Name = name;
  }
  return hr;
}

HRESULT CSerialIO::GetLastError(DWORD* error) {
  if (error == nullptr) return E_POINTER;
  *error = m_LastError;
  return S_OK;
}

HRESULT CSerialIO::BeginCommState() {
  // Only the outermost Begin loads the cache and clears the changed mark; nested Begins just
  // count. Example: Begin, Begin, SetBaudRate, End leaves the count at 1 and writes nothing, and
  // the second End writes once.
  if (m_CommStateLock == 0) {
    DCB current{};
    const HRESULT hr = Result(m_Platform.GetCommState(m_Handle, &current));
    if (FAILED(hr)) return hr;  // the change is not begun
    // This replaces the whole cache, so any setter called while no batch was open is lost here.
    m_CommState = current;
    m_CommStateChanged = false;
  }
  ++m_CommStateLock;
  return S_OK;
}

HRESULT CSerialIO::BeginCommTimeouts() {
  if (m_CommTimeoutsLock == 0) {
    COMMTIMEOUTS current{};
    const HRESULT hr = Result(m_Platform.GetCommTimeouts(m_Handle, &current));
    if (FAILED(hr)) return hr;
    m_CommTimeouts = current;
    m_CommTimeoutsChanged = false;
  }
  ++m_CommTimeoutsLock;
  return S_OK;
}

HRESULT CSerialIO::EndCommState() {
  ZV_ASSERT(m_CommStateLock != 0);
  if (m_CommStateLock == 0) return E_UNEXPECTED;
  // Inner Ends only decrement; the outermost End skips the device write when no setter actually
  // changed a value.
  if (--m_CommStateLock != 0 || !m_CommStateChanged) return S_OK;
  // The platform's DCB calls expect the structure's own size in DCBlength, so it is filled in
  // before each write.
  m_CommState.DCBlength = sizeof(DCB);
  return Result(m_Platform.SetCommState(m_Handle, &m_CommState));
}

HRESULT CSerialIO::EndCommTimeouts() {
  ZV_ASSERT(m_CommTimeoutsLock != 0);
  if (m_CommTimeoutsLock == 0) return E_UNEXPECTED;
  if (--m_CommTimeoutsLock != 0 || !m_CommTimeoutsChanged) return S_OK;
  return Result(m_Platform.SetCommTimeouts(m_Handle, &m_CommTimeouts));
}

HRESULT CSerialIO::Read(BYTE* buffer, DWORD count, DWORD* read) {
  // A null buffer is accepted only with a zero count; *read is cleared first, so a failed call
  // reports no bytes.
  if (read == nullptr || (buffer == nullptr && count > 0)) return E_POINTER;
  *read = 0;
  return Result(m_Platform.ReadFile(m_Handle, buffer, count, read));
}

// Same argument rule as Read, though here the count comes before the buffer.
HRESULT CSerialIO::Write(DWORD count, const BYTE* buffer, DWORD* written) {
  if (written == nullptr || (buffer == nullptr && count > 0)) return E_POINTER;
  *written = 0;
  return Result(m_Platform.WriteFile(m_Handle, buffer, count, written));
}

HRESULT CSerialIO::Purge(DWORD flags) { return Result(m_Platform.PurgeComm(m_Handle, flags)); }

// Blocks with no timeout until the holder calls Unlock; the semaphore records no owner, so the
// Unlock may come from another thread.
HRESULT CSerialIO::Lock() {
  m_ExchangeLock.Acquire();
  return S_OK;
}

HRESULT CSerialIO::Unlock() { return m_ExchangeLock.Release() ? S_OK : E_FAIL; }

HRESULT CSerialIO::SetFlag(unsigned shift, unsigned width, DWORD value) {
  // One-bit flags take any non-zero value as 1. Wider fields reject values with bits beyond the
  // width: width 2 takes 0 to 3, and since 4 >> 2 is non-zero, 4 is E_INVALIDARG.
  if (width == 1) {
    value = value != 0 ? 1 : 0;
  } else if (value >> width) {
    return E_INVALIDARG;
  }
  const DWORD mask = ((DWORD{1} << width) - 1) << shift;
  // The flags word is reached by byte offset and copied with memcpy instead of through the
  // bit-field members, so bit positions come only from the constants above.
  auto* word = reinterpret_cast<BYTE*>(&m_CommState) + kFlagsOffset;
  DWORD flags;
  std::memcpy(&flags, word, sizeof flags);
  const DWORD next = (flags & ~mask) | (value << shift);
  // The changed mark is set only on a real change, so setting the current value again leaves
  // EndCommState with nothing to write.
  if (next != flags) {
    std::memcpy(word, &next, sizeof next);
    m_CommStateChanged = true;
  }
  return S_OK;
}

// Used by the setters for DCB fields other than flags. Like SetFlag, it marks the batch changed
// only when the value differs, and it never fails.
template <class T>
HRESULT CSerialIO::SetStateField(T& field, T value) {
  if (field != value) {
    field = value;
    m_CommStateChanged = true;
  }
  return S_OK;
}

// The timeouts counterpart: it marks only m_CommTimeoutsChanged, so the two batches are written
// independently.
HRESULT CSerialIO::SetTimeoutField(DWORD& field, DWORD value) {
  if (field != value) {
    field = value;
    m_CommTimeoutsChanged = true;
  }
  return S_OK;
}

HRESULT CSerialIO::SetfAbortOnError(DWORD value) { return SetFlag(kAbortOnError, 1, value); }
// Edits the cache only; the value reaches the device at the outermost EndCommState.
HRESULT CSerialIO::SetBaudRate(DWORD value) { return SetStateField(m_CommState.BaudRate, value); }
HRESULT CSerialIO::SetfBinary(DWORD value) { return SetFlag(kBinary, 1, value); }
HRESULT CSerialIO::SetByteSize(BYTE value) { return SetStateField(m_CommState.ByteSize, value); }
HRESULT CSerialIO::SetfDsrSensitivity(DWORD value) { return SetFlag(kDsrSensitivity, 1, value); }
HRESULT CSerialIO::SetfDtrControl(DWORD value) { return SetFlag(kDtrControl, 2, value); }
HRESULT CSerialIO::SetEofChar(char value) { return SetStateField(m_CommState.EofChar, value); }
HRESULT CSerialIO::SetfErrorChar(DWORD value) { return SetFlag(kErrorChar, 1, value); }
HRESULT CSerialIO::SetErrorChar(char value) { return SetStateField(m_CommState.ErrorChar, value); }
HRESULT CSerialIO::SetEvtChar(char value) { return SetStateField(m_CommState.EvtChar, value); }
HRESULT CSerialIO::SetfInX(DWORD value) { return SetFlag(kInX, 1, value); }
HRESULT CSerialIO::SetfNull(DWORD value) { return SetFlag(kNull, 1, value); }
HRESULT CSerialIO::SetfOutX(DWORD value) { return SetFlag(kOutX, 1, value); }
HRESULT CSerialIO::SetfOutxCtsFlow(DWORD value) { return SetFlag(kOutxCtsFlow, 1, value); }
HRESULT CSerialIO::SetfOutxDsrFlow(DWORD value) { return SetFlag(kOutxDsrFlow, 1, value); }
HRESULT CSerialIO::SetfParity(DWORD value) { return SetFlag(kParity, 1, value); }
HRESULT CSerialIO::SetParity(BYTE value) { return SetStateField(m_CommState.Parity, value); }
HRESULT CSerialIO::SetReadIntervalTimeout(DWORD value) {
  return SetTimeoutField(m_CommTimeouts.ReadIntervalTimeout, value);
}
HRESULT CSerialIO::SetReadTotalTimeoutConstant(DWORD value) {
  return SetTimeoutField(m_CommTimeouts.ReadTotalTimeoutConstant, value);
}
HRESULT CSerialIO::SetReadTotalTimeoutMultiplier(DWORD value) {
  return SetTimeoutField(m_CommTimeouts.ReadTotalTimeoutMultiplier, value);
}
HRESULT CSerialIO::SetfRtsControl(DWORD value) { return SetFlag(kRtsControl, 2, value); }
HRESULT CSerialIO::SetStopBits(BYTE value) { return SetStateField(m_CommState.StopBits, value); }
HRESULT CSerialIO::SetfTXContinueOnXoff(DWORD value) {
  return SetFlag(kTXContinueOnXoff, 1, value);
}
HRESULT CSerialIO::SetWriteTotalTimeoutConstant(DWORD value) {
  return SetTimeoutField(m_CommTimeouts.WriteTotalTimeoutConstant, value);
}
HRESULT CSerialIO::SetWriteTotalTimeoutMultiplier(DWORD value) {
  return SetTimeoutField(m_CommTimeouts.WriteTotalTimeoutMultiplier, value);
}
HRESULT CSerialIO::SetXoffChar(char value) { return SetStateField(m_CommState.XoffChar, value); }
HRESULT CSerialIO::SetXoffLim(WORD value) { return SetStateField(m_CommState.XoffLim, value); }
HRESULT CSerialIO::SetXonChar(char value) { return SetStateField(m_CommState.XonChar, value); }
HRESULT CSerialIO::SetXonLim(WORD value) { return SetStateField(m_CommState.XonLim, value); }

// Returns the name stored by the last successful Open.
HRESULT CSerialIO::GetName(WString* name) {
  if (name == nullptr) return E_POINTER;
  *name = m_Name;
  return S_OK;
}

// The getters answer from the cache, not the device. Before the first BeginCommState they report
// the zero-filled initial DCB, and between a setter and its End they report the pending value.
HRESULT CSerialIO::GetParity(BYTE* value) {
  if (value == nullptr) return E_POINTER;
  *value = m_CommState.Parity;
  return S_OK;
}

HRESULT CSerialIO::GetByteSize(BYTE* value) {
  if (value == nullptr) return E_POINTER;
  *value = m_CommState.ByteSize;
  return S_OK;
}

HRESULT CSerialIO::GetStopBits(BYTE* value) {
  if (value == nullptr) return E_POINTER;
  *value = m_CommState.StopBits;
  return S_OK;
}

HRESULT CSerialIO::GetBaudRate(DWORD* value) {
  if (value == nullptr) return E_POINTER;
  *value = m_CommState.BaudRate;
  return S_OK;
}

HRESULT CSerialIO::GetCommProperties(WORD* packetLength, WORD* packetVersion, DWORD* serviceMask,
                                     DWORD* reserved1, DWORD* maxTxQueue, DWORD* maxRxQueue,
                                     DWORD* maxBaud, DWORD* provSubType, DWORD* provCapabilities,
                                     DWORD* settableParams, DWORD* settableBaud,
                                     WORD* settableData, WORD* settableStopParity,
                                     DWORD* currentTxQueue, DWORD* currentRxQueue,
                                     DWORD* provSpec1, DWORD* provSpec2, WString* name) {
  // Every out pointer is required; a single null answers E_POINTER before the device is queried.
  if (!packetLength || !packetVersion || !serviceMask || !reserved1 || !maxTxQueue ||
      !maxRxQueue || !maxBaud || !provSubType || !provCapabilities || !settableParams ||
      !settableBaud || !settableData || !settableStopParity || !currentTxQueue ||
      !currentRxQueue || !provSpec1 || !provSpec2 || !name) {
    return E_POINTER;
  }
  COMMPROP p{};
  const HRESULT hr = Result(m_Platform.GetCommProperties(m_Handle, &p));
  // On failure none of the outputs is written.
  if (FAILED(hr)) return hr;
  *packetLength = p.wPacketLength;
  *packetVersion = p.wPacketVersion;
  *serviceMask = p.dwServiceMask;
  *reserved1 = p.dwReserved1;
  *maxTxQueue = p.dwMaxTxQueue;
  *maxRxQueue = p.dwMaxRxQueue;
  *maxBaud = p.dwMaxBaud;
  *provSubType = p.dwProvSubType;
  *provCapabilities = p.dwProvCapabilities;
  *settableParams = p.dwSettableParams;
  *settableBaud = p.dwSettableBaud;
  *settableData = p.wSettableData;
  *settableStopParity = p.wSettableStopParity;
  *currentTxQueue = p.dwCurrentTxQueue;
  *currentRxQueue = p.dwCurrentRxQueue;
  *provSpec1 = p.dwProvSpec1;
  *provSpec2 = p.dwProvSpec2;
  *name = m_Name;
  return S_OK;
}
