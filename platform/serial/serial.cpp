/*
 * Implements the serial communications calls on Linux terminal descriptors, keeping each open
 * port's record in a mutex-guarded map that CreateFile fills and CloseHandle empties. Every other
 * call first looks its handle up there, copying the record out under the lock so that termios
 * work, poll, read and write run without holding it. Each public call leaves its outcome in a
 * thread-local error through Fail or Succeed, which GetPlatformError hands back. Timeouts exist
 * only in the map; ReadFile and WriteFile turn them into monotonic deadlines and wait in poll,
 * because the descriptor stays non-blocking.
 */
#include "platform/serial/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/serial/terminal.h"

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

// Per thread, so concurrent calls on other threads never overwrite the error a caller is about to
// read; 0 after a success.
thread_local DWORD t_PlatformError = 0;

// Returns FALSE so that a call can fail with the single statement "return Fail(e)".
BOOL Fail(int error) {
  t_PlatformError = static_cast<DWORD>(error);
  return FALSE;
}
BOOL Succeed() {
  t_PlatformError = 0;
  return TRUE;
}

// What the handle keeps beside the device: the record as last set (for the fields a terminal
// does not hold) and the timeouts, which Linux has no place for.
struct OpenPort {
  DCB state;
  // Zeroed at open (OpenPort port{}), so until SetCommTimeouts a read waits for its full count and
  // a write has no deadline.
  COMMTIMEOUTS timeouts;
};

std::mutex g_PortsMutex;
std::unordered_map<int, OpenPort> g_Ports;  // guarded by g_PortsMutex; key: the descriptor

// Copies the handle's record out; false (EBADF) for a handle this layer did not open.
bool FindPort(HANDLE handle, OpenPort* port) {
  // HANDLE is intptr_t; values outside int range are rejected before the narrowing cast, so that a
  // large handle cannot truncate onto a real descriptor.
  if (handle < 0 || handle > INT_MAX) return false;
  std::lock_guard lock(g_PortsMutex);
  auto it = g_Ports.find(static_cast<int>(handle));
  if (it == g_Ports.end()) return false;
  // A null `port` only tests that the handle exists. The copy is a snapshot: a later
  // SetCommTimeouts does not reach a read already under way.
  if (port != nullptr) *port = it->second;
  return true;
}

// Milliseconds to wait for poll until `deadline`, rounded up so the wait never ends early.
int MillisecondsUntil(Clock::time_point deadline, Clock::time_point now) {
  // Example: 1.5 ms left is 1,500,000 ns, and (1,500,000 + 999,999) / 1,000,000 gives 2 ms. Long
  // waits are clamped to INT_MAX, which poll accepts.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  if (ns <= 0) return 0;
  return static_cast<int>(std::min<long long>((ns + 999999) / 1000000, INT_MAX));
}

// A deadline `ms` from now, or none for 0.
std::optional<Clock::time_point> DeadlineAfter(uint64_t ms, Clock::time_point now) {
  // The value is 64-bit because multiplier × count + constant can exceed 32 bits.
  if (ms == 0) return std::nullopt;
  return now + std::chrono::milliseconds(ms);
}

}  // namespace

DWORD GetPlatformError() { return t_PlatformError; }

HANDLE CreateFile(LPCWSTR name, DWORD access, DWORD shareMode, void* security, DWORD disposition,
                  DWORD flags, HANDLE templateFile) {
  // Anything beyond a plain, synchronous, exclusive open of an existing device is EINVAL.
  if (name == nullptr || security != nullptr || templateFile != 0 || shareMode != 0 ||
      disposition != OPEN_EXISTING || (flags != 0 && flags != FILE_ATTRIBUTE_NORMAL)) {
    Fail(EINVAL);
    return INVALID_HANDLE_VALUE;
  }
  int mode;
  // Other access bits are ignored; a mask with neither GENERIC_READ nor GENERIC_WRITE is EINVAL.
  switch (access & (GENERIC_READ | GENERIC_WRITE)) {
    case GENERIC_READ | GENERIC_WRITE: mode = O_RDWR; break;
    case GENERIC_READ: mode = O_RDONLY; break;
    case GENERIC_WRITE: mode = O_WRONLY; break;
    default:
      Fail(EINVAL);
      return INVALID_HANDLE_VALUE;
  }
  const std::string path = WideToUtf8(WideView(name));
  // O_NONBLOCK stays on: the open must not wait for carrier, and reads and writes wait in poll
  // so that their deadlines hold.
  const int fd = ::open(path.c_str(), mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Fail(errno);
    return INVALID_HANDLE_VALUE;
  }
  // Every failure after a successful open goes through this lambda, so the descriptor is closed
  // before INVALID_HANDLE_VALUE is returned.
  auto reject = [fd](int error) {
    ::close(fd);
    Fail(error);
    return INVALID_HANDLE_VALUE;
  };
  if (!::isatty(fd)) return reject(ENOTTY);
  // TIOCEXCL keeps other users out but not root; the lock keeps out every opener that asks.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return reject(errno == EWOULDBLOCK ? EBUSY : errno);
  if (int error = serial_terminal::SetExclusive(fd, true)) return reject(error);
  OpenPort port{};
  int error = serial_terminal::MakeRaw(fd);
  // The initial state is read only after raw mode is set, so the stored record describes the line
  // as the caller will find it.
  if (error == 0) error = serial_terminal::ReadInitialState(fd, &port.state);
  // TIOCEXCL is cleared before the descriptor is closed, as in CloseHandle, so a failed open does
  // not leave the device exclusive.
  if (error != 0) {
    (void)serial_terminal::SetExclusive(fd, false);
    return reject(error);
  }
  {
    std::lock_guard lock(g_PortsMutex);
    // The port is registered only once all setup has succeeded; until then no other call can find
    // the descriptor.
    g_Ports[fd] = port;
  }
  Succeed();
  return fd;
}

BOOL CloseHandle(HANDLE handle) {
  {
    std::lock_guard lock(g_PortsMutex);
    // Erasing under the lock before closing stops other calls from finding the handle while it
    // closes; a second close finds nothing and gets EBADF.
    if (handle < 0 || handle > INT_MAX || g_Ports.erase(static_cast<int>(handle)) == 0) {
      return Fail(EBADF);
    }
  }
  const int fd = static_cast<int>(handle);
  (void)serial_terminal::SetExclusive(fd, false);  // the next opener may be another user
  return ::close(fd) == 0 ? Succeed() : Fail(errno);
}

BOOL GetCommState(HANDLE handle, DCB* dcb) {
  if (dcb == nullptr) return Fail(EINVAL);
  OpenPort port;
  if (!FindPort(handle, &port)) return Fail(EBADF);
  // ReadState overlays the device's fields onto the copied record; the record stored in the map is
  // left unchanged.
  if (int error = serial_terminal::ReadState(static_cast<int>(handle), &port.state)) {
    return Fail(error);
  }
  *dcb = port.state;
  return Succeed();
}

BOOL SetCommState(HANDLE handle, const DCB* dcb) {
  if (dcb == nullptr) return Fail(EINVAL);
  OpenPort port;
  if (!FindPort(handle, &port)) return Fail(EBADF);
  // Validation comes before any write, so a rejected record touches nothing. WriteState also gets
  // the previous record, to compare the modem-line settings.
  if (int error = serial_terminal::Validate(*dcb)) return Fail(error);
  if (int error = serial_terminal::WriteState(static_cast<int>(handle), *dcb, port.state)) {
    return Fail(error);
  }
  std::lock_guard lock(g_PortsMutex);
  auto it = g_Ports.find(static_cast<int>(handle));
  if (it == g_Ports.end()) return Fail(EBADF);  // closed meanwhile by another thread
  it->second.state = *dcb;
  // DCBlength is stored as sizeof(DCB), whatever the caller passed.
  it->second.state.DCBlength = sizeof(DCB);
  return Succeed();
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
  if (timeouts == nullptr) return Fail(EINVAL);
  OpenPort port;
  if (!FindPort(handle, &port)) return Fail(EBADF);
  *timeouts = port.timeouts;
  return Succeed();
}

BOOL SetCommTimeouts(HANDLE handle, const COMMTIMEOUTS* timeouts) {
  if (timeouts == nullptr) return Fail(EINVAL);
  std::lock_guard lock(g_PortsMutex);
  // The lookup is repeated here, rather than going through FindPort, because the entry must be
  // changed under the same lock. The values are stored without any check.
  auto it = handle < 0 || handle > INT_MAX ? g_Ports.end() : g_Ports.find(static_cast<int>(handle));
  if (it == g_Ports.end()) return Fail(EBADF);
  it->second.timeouts = *timeouts;
  return Succeed();
}

BOOL GetCommProperties(HANDLE handle, COMMPROP* properties) {
  if (properties == nullptr) return Fail(EINVAL);
  if (!FindPort(handle, nullptr)) return Fail(EBADF);
  // Whether the device has modem lines decides the RS-232 subtype and whether RTS/CTS handshaking
  // is offered.
  const serial_terminal::Capabilities caps = serial_terminal::Probe(static_cast<int>(handle));
  COMMPROP p{};
  p.wPacketLength = sizeof(COMMPROP);
  p.wPacketVersion = 2;
  p.dwServiceMask = SP_SERIALCOMM;
  // The kernel's queues have no fixed maximum the caller could set; 0 says "no limit".
  p.dwMaxTxQueue = 0;
  p.dwMaxRxQueue = 0;
  p.dwMaxBaud = BAUD_USER;  // any rate the driver takes through BOTHER
  p.dwProvSubType = caps.modemLines ? PST_RS232 : PST_UNSPECIFIED;
  p.dwProvCapabilities = PCF_PARITY_CHECK | PCF_XONXOFF | PCF_SETXCHAR | PCF_TOTALTIMEOUTS |
                         PCF_INTTIMEOUTS | (caps.modemLines ? PCF_RTSCTS : 0);
  p.dwSettableParams = SP_PARITY | SP_BAUD | SP_DATABITS | SP_STOPBITS | SP_PARITY_CHECK |
                       (caps.modemLines ? SP_HANDSHAKING : 0);
  p.dwSettableBaud = BAUD_075 | BAUD_110 | BAUD_134_5 | BAUD_150 | BAUD_300 | BAUD_600 |
                     BAUD_1200 | BAUD_1800 | BAUD_2400 | BAUD_4800 | BAUD_9600 | BAUD_19200 |
                     BAUD_38400 | BAUD_57600 | BAUD_115200 | BAUD_USER;
  p.wSettableData = DATABITS_5 | DATABITS_6 | DATABITS_7 | DATABITS_8;
  // STOPBITS_15 is left out because SetCommState rejects one and a half stop bits.
  p.wSettableStopParity = STOPBITS_10 | STOPBITS_20 | PARITY_NONE | PARITY_ODD | PARITY_EVEN |
                          PARITY_MARK | PARITY_SPACE;
  p.dwCurrentTxQueue = 0;
  p.dwCurrentRxQueue = 4096;  // the line discipline's receive buffer
  *properties = p;
  return Succeed();
}

BOOL PurgeComm(HANDLE handle, DWORD flags) {
  // Unknown bits are EINVAL. The ABORT flags are accepted but cause nothing beyond what the CLEAR
  // flags do.
  if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
    return Fail(EINVAL);
  }
  if (!FindPort(handle, nullptr)) return Fail(EBADF);
  const int error = serial_terminal::Flush(static_cast<int>(handle), flags & PURGE_RXCLEAR,
                                           flags & PURGE_TXCLEAR);
  return error == 0 ? Succeed() : Fail(error);
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* read, void* overlapped) {
  // *read is zeroed first, so a caller sees 0 on any failure that happens before data arrives.
  if (read != nullptr) *read = 0;
  if (read == nullptr || overlapped != nullptr || (buffer == nullptr && count > 0)) {
    return Fail(EINVAL);
  }
  OpenPort port;
  if (!FindPort(handle, &port)) return Fail(EBADF);
  // A zero count succeeds once the handle is known to be valid, without touching the device.
  if (count == 0) return Succeed();
  const COMMTIMEOUTS& t = port.timeouts;
  const int fd = static_cast<int>(handle);
  auto* bytes = static_cast<BYTE*>(buffer);

  const bool returnAtOnce = t.ReadIntervalTimeout == MAXDWORD &&
                            t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
  const bool returnOnFirst = t.ReadIntervalTimeout == MAXDWORD &&
                             t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                             t.ReadTotalTimeoutConstant != 0 &&
                             t.ReadTotalTimeoutConstant != MAXDWORD;
  // Example: multiplier 10, count 100 and constant 50 give 1050 ms. The return-on-first mode uses
  // the constant alone, since its multiplier is MAXDWORD.
  const uint64_t totalMs =
      returnOnFirst ? t.ReadTotalTimeoutConstant
                    : uint64_t{t.ReadTotalTimeoutMultiplier} * count + t.ReadTotalTimeoutConstant;
  const std::optional<Clock::time_point> total = DeadlineAfter(totalMs, Clock::now());
  const DWORD intervalMs = returnAtOnce || returnOnFirst ? 0 : t.ReadIntervalTimeout;

  DWORD got = 0;
  Clock::time_point lastByte;
  bool hungUp = false;
  for (;;) {
    // The non-blocking read returns at once; -1 with EAGAIN, or 0, falls through to the checks and
    // the wait below.
    const ssize_t n = ::read(fd, bytes + got, count - got);
    if (n > 0) {
      got += static_cast<DWORD>(n);
      lastByte = Clock::now();
      // In return-on-first mode the first chunk of bytes ends the read, however short it is.
      if (got == count || returnOnFirst) break;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      *read = got;
      return Fail(errno);
    }
    // hungUp was set by the previous poll, so reaching this point means the read after the hang-up
    // returned nothing.
    if (hungUp) {  // nothing more will come: the other end or the device is gone
      *read = got;
      return Fail(EIO);
    }
    // Returns what was buffered, possibly nothing, as a success.
    if (returnAtOnce) break;

    const Clock::time_point now = Clock::now();
    // -1 makes poll wait without limit when neither deadline applies.
    int waitMs = -1;
    if (total) {
      if (now >= *total) break;
      waitMs = MillisecondsUntil(*total, now);
    }
    // The interval starts only after the first byte. Example: interval 20 ms, last byte 15 ms ago:
    // end is 5 ms away, and the wait is that or less.
    if (intervalMs != 0 && got > 0) {
      const Clock::time_point end = lastByte + std::chrono::milliseconds(intervalMs);
      if (now >= end) break;
      const int untilEnd = MillisecondsUntil(end, now);
      waitMs = waitMs < 0 ? untilEnd : std::min(waitMs, untilEnd);
    }
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, waitMs);
    if (ready < 0 && errno != EINTR) {
      *read = got;
      return Fail(errno);
    }
    if (ready > 0 && (pfd.revents & POLLNVAL)) {
      *read = got;
      return Fail(EBADF);
    }
    // After a hang-up the next read takes what is left; an empty one ends the read above.
    if (ready > 0 && (pfd.revents & (POLLHUP | POLLERR))) hungUp = true;
  }
  *read = got;
  return Succeed();
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD count, DWORD* written, void* overlapped) {
  if (written != nullptr) *written = 0;
  if (written == nullptr || overlapped != nullptr || (buffer == nullptr && count > 0)) {
    return Fail(EINVAL);
  }
  OpenPort port;
  if (!FindPort(handle, &port)) return Fail(EBADF);
  const int fd = static_cast<int>(handle);
  const auto* bytes = static_cast<const BYTE*>(buffer);
  // A total of 0 means no deadline: the write waits until every byte is queued.
  const std::optional<Clock::time_point> total = DeadlineAfter(
      uint64_t{port.timeouts.WriteTotalTimeoutMultiplier} * count +
          port.timeouts.WriteTotalTimeoutConstant,
      Clock::now());

  DWORD done = 0;
  while (done < count) {
    // The kernel may take only part of the buffer; the loop writes the rest after poll reports
    // room.
    const ssize_t n = ::write(fd, bytes + done, count - done);
    if (n > 0) {
      done += static_cast<DWORD>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      *written = done;
      return Fail(errno);
    }
    int waitMs = -1;
    if (total) {
      const Clock::time_point now = Clock::now();
      // An expired deadline ends the loop, so the call succeeds with *written below count.
      if (now >= *total) break;
      waitMs = MillisecondsUntil(*total, now);
    }
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, waitMs);
    if (ready < 0 && errno != EINTR) {
      *written = done;
      return Fail(errno);
    }
    if (ready > 0 && !(pfd.revents & POLLOUT)) {  // hung up or broken: writing cannot go on
      *written = done;
      return Fail((pfd.revents & POLLNVAL) ? EBADF : EIO);
    }
  }
  *written = done;
  return Succeed();
}
