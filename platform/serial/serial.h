// Serial lines: the platform's communications calls on Linux serial devices.
//
// CreateFile opens a device O_RDWR | O_NOCTTY and takes exclusive use (TIOCEXCL and a
// non-blocking flock, so a second opener fails with EBUSY even as root). The DCB record maps onto
// termios; COMMTIMEOUTS keep their meaning, implemented with poll(2) and monotonic deadlines:
// a read returns when its count is reached, when no further byte arrives within
// ReadIntervalTimeout after the first, or when ReadTotalTimeoutMultiplier × count +
// ReadTotalTimeoutConstant expires. Every call returns FALSE on failure and leaves errno as the
// platform error, readable with GetPlatformError(); what a line cannot do fails with its real
// errno, never silently.
#pragma once

#include <cstddef>

#include "platform/com/olestr.h"
#include "platform/com/types.h"

using HANDLE = intptr_t;
constexpr HANDLE INVALID_HANDLE_VALUE = -1;

// CreateFile arguments the serial channel uses.
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// DCB codes.
constexpr BYTE NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4;
constexpr BYTE ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2;
constexpr DWORD DTR_CONTROL_DISABLE = 0, DTR_CONTROL_ENABLE = 1, DTR_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_DISABLE = 0, RTS_CONTROL_ENABLE = 1, RTS_CONTROL_HANDSHAKE = 2,
                RTS_CONTROL_TOGGLE = 3;

// ReadIntervalTimeout value that, with both read totals 0, makes a read return at once.
constexpr DWORD MAXDWORD = 0xFFFFFFFF;

// PurgeComm flags.
constexpr DWORD PURGE_TXABORT = 0x0001;
constexpr DWORD PURGE_RXABORT = 0x0002;
constexpr DWORD PURGE_TXCLEAR = 0x0004;
constexpr DWORD PURGE_RXCLEAR = 0x0008;

// The line settings record, 28 bytes laid out as the platform's DCB. The flag bits live in one
// 32-bit word: fBinary bit 0, fParity 1, fOutxCtsFlow 2, fOutxDsrFlow 3, fDtrControl 4-5,
// fDsrSensitivity 6, fTXContinueOnXoff 7, fOutX 8, fInX 9, fErrorChar 10, fNull 11,
// fRtsControl 12-13, fAbortOnError 14.
struct DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD fBinary : 1;
  DWORD fParity : 1;
  DWORD fOutxCtsFlow : 1;
  DWORD fOutxDsrFlow : 1;
  DWORD fDtrControl : 2;
  DWORD fDsrSensitivity : 1;
  DWORD fTXContinueOnXoff : 1;
  DWORD fOutX : 1;
  DWORD fInX : 1;
  DWORD fErrorChar : 1;
  DWORD fNull : 1;
  DWORD fRtsControl : 2;
  DWORD fAbortOnError : 1;
  DWORD fDummy2 : 17;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};
static_assert(sizeof(DCB) == 28, "DCB must keep the platform's 28-byte layout");

struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};

// The platform's communications properties record.
struct COMMPROP {
  WORD wPacketLength;
  WORD wPacketVersion;
  DWORD dwServiceMask;
  DWORD dwReserved1;
  DWORD dwMaxTxQueue;
  DWORD dwMaxRxQueue;
  DWORD dwMaxBaud;
  DWORD dwProvSubType;
  DWORD dwProvCapabilities;
  DWORD dwSettableParams;
  DWORD dwSettableBaud;
  WORD wSettableData;
  WORD wSettableStopParity;
  DWORD dwCurrentTxQueue;
  DWORD dwCurrentRxQueue;
  DWORD dwProvSpec1;
  DWORD dwProvSpec2;
  OLECHAR wcProvChar[1];
};

// COMMPROP codes.
constexpr DWORD SP_SERIALCOMM = 0x00000001;
constexpr DWORD PST_UNSPECIFIED = 0x00000000, PST_RS232 = 0x00000001;
constexpr DWORD PCF_DTRDSR = 0x0001, PCF_RTSCTS = 0x0002, PCF_RLSD = 0x0004,
                PCF_PARITY_CHECK = 0x0008, PCF_XONXOFF = 0x0010, PCF_SETXCHAR = 0x0020,
                PCF_TOTALTIMEOUTS = 0x0040, PCF_INTTIMEOUTS = 0x0080,
                PCF_SPECIALCHARS = 0x0100, PCF_16BITMODE = 0x0200;
constexpr DWORD SP_PARITY = 0x0001, SP_BAUD = 0x0002, SP_DATABITS = 0x0004, SP_STOPBITS = 0x0008,
                SP_HANDSHAKING = 0x0010, SP_PARITY_CHECK = 0x0020, SP_RLSD = 0x0040;
constexpr DWORD BAUD_075 = 0x00000001, BAUD_110 = 0x00000002, BAUD_134_5 = 0x00000004,
                BAUD_150 = 0x00000008, BAUD_300 = 0x00000010, BAUD_600 = 0x00000020,
                BAUD_1200 = 0x00000040, BAUD_1800 = 0x00000080, BAUD_2400 = 0x00000100,
                BAUD_4800 = 0x00000200, BAUD_7200 = 0x00000400, BAUD_9600 = 0x00000800,
                BAUD_14400 = 0x00001000, BAUD_19200 = 0x00002000, BAUD_38400 = 0x00004000,
                BAUD_56K = 0x00008000, BAUD_128K = 0x00010000, BAUD_115200 = 0x00020000,
                BAUD_57600 = 0x00040000, BAUD_USER = 0x10000000;
constexpr WORD DATABITS_5 = 0x0001, DATABITS_6 = 0x0002, DATABITS_7 = 0x0004, DATABITS_8 = 0x0008;
constexpr WORD STOPBITS_10 = 0x0001, STOPBITS_15 = 0x0002, STOPBITS_20 = 0x0004,
               PARITY_NONE = 0x0100, PARITY_ODD = 0x0200, PARITY_EVEN = 0x0400,
               PARITY_MARK = 0x0800, PARITY_SPACE = 0x1000;

// Each call sets the calling thread's platform error: 0 on success, the errno on failure.
//
// CreateFile opens an existing terminal device for exclusive use: `disposition` must be
// OPEN_EXISTING, `shareMode` 0, `flags` 0 or FILE_ATTRIBUTE_NORMAL (no overlapped I/O), `security`
// and `templateFile` null/0 (else EINVAL). A file that is not a terminal fails with ENOTTY, a
// device open elsewhere with EBUSY. The line is put in raw mode at once (no echo, no character
// translation) and keeps its speed and framing until SetCommState.
//
// SetCommState applies a DCB as a whole or not at all. EINVAL for what the record cannot ask
// of a Linux line: BaudRate 0, ByteSize outside 5..8, Parity above 4, StopBits other than 0 and
// 2 (one and a half stop bits), fDtrControl handshake, DSR flow or sensitivity, fNull,
// fErrorChar, fAbortOnError, fBinary 0; and EINVAL for a speed or framing the driver does not
// keep (read back after writing: a rate it cannot make, mark/space parity without CMSPAR, and on
// a pseudo-terminal anything but 8 data bits without parity). Rates without a Bxxx code go
// through BOTHER. fOutxCtsFlow or RTS
// handshake set CRTSCTS. RTS and DTR enable/disable drive the modem lines and RTS toggle turns on
// the kernel's RS-485 mode (RTS on send); these lines are touched only when their setting
// differs from the handle's current one, and a line that has no such control (a pseudo-terminal)
// fails with the driver's errno (ENOTTY). After open the handle counts RTS and DTR as enabled
// (the kernel raises both on open) unless the device reports otherwise.
//
// GetCommState reads speed, framing, parity checking, XON/XOFF flow and characters and CRTSCTS
// from the device, RTS and DTR from the modem lines where the device has them, and returns the
// fields a terminal does not hold (limits, EofChar, ErrorChar, EvtChar, fTXContinueOnXoff) as
// last set on the handle.
//
// ReadFile and WriteFile follow COMMTIMEOUTS: a read returns when `count` bytes arrived, when
// ReadIntervalTimeout passes after a byte without another one, or when the total
// (ReadTotalTimeoutMultiplier × count + ReadTotalTimeoutConstant) expires; a zero interval or
// zero total is not used, all zero waits for `count`. ReadIntervalTimeout MAXDWORD with both
// totals 0 returns at once with what is buffered; with multiplier MAXDWORD and a constant
// between 0 and MAXDWORD it returns as soon as anything is buffered, or empty after the
// constant. A write ends when everything is queued or the write total expires. A timeout is a
// success with fewer bytes. PURGE_TXABORT/PURGE_RXABORT concern overlapped operations, which
// this layer does not have; the CLEAR flags discard the queues.
HANDLE CreateFile(LPCWSTR name, DWORD access, DWORD shareMode, void* security, DWORD disposition,
                  DWORD flags, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);
BOOL GetCommState(HANDLE handle, DCB* dcb);
BOOL SetCommState(HANDLE handle, const DCB* dcb);
BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts);
BOOL SetCommTimeouts(HANDLE handle, const COMMTIMEOUTS* timeouts);
BOOL GetCommProperties(HANDLE handle, COMMPROP* properties);
BOOL PurgeComm(HANDLE handle, DWORD flags);
// Synchronous; `overlapped` must be null.
BOOL ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* read, void* overlapped);
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD count, DWORD* written, void* overlapped);

// The platform error (errno) left by the calling thread's last failing call.
DWORD GetPlatformError();
