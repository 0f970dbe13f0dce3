/*
 * Translates a DCB record to and from the kernel's termios2 settings, RS-485 flags and modem lines
 * of a serial descriptor, with most functions returning 0 or an errno value. ReadInitialState
 * seeds a default record and hands it to ReadState, which overwrites it with what the device
 * reports. Validate rejects requests a Linux line has no counterpart for. WriteState then applies
 * a validated request against the current record, reads the settings back to confirm them, and
 * restores the old termios2 when any step fails.
 */
#include "platform/serial/terminal.h"

// The kernel's own terminal record (termios2 with exact speeds); the C library's <termios.h>
// must not be included here.
#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace serial_terminal {
namespace {

// Maps a speed in bits per second to its fixed Bxxx code, so WriteState can keep the classic code
// for a listed speed and fall back to BOTHER for any other.
struct StandardRate {
  DWORD rate;
  tcflag_t code;
};
constexpr StandardRate kStandardRates[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},
    {150, B150},       {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},     {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},     {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// The bits of c_cflag that carry what WriteState asks for; compared after writing because
// drivers silently drop what they cannot do: some USB adapters CMSPAR or 5 and 6 data bits, a
// pseudo-terminal every size but 8 and all parity.
constexpr tcflag_t kFramingBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;

// Both helpers return 0 on success and the ioctl's errno otherwise, which lets callers write `if
// (int error = ...)`.
int GetTermios(int fd, termios2* t) { return ioctl(fd, TCGETS2, t) == 0 ? 0 : errno; }
int SetTermios(int fd, const termios2& t) { return ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno; }

// Clears input translation, output processing and line-discipline features, and enables the
// receiver and CLOCAL; VMIN = VTIME = 0 makes a read return at once with whatever is queued.
// INPCK, IXON and IXOFF are left alone: MakeRaw clears them and WriteState sets them from the
// record.
void SetRawFlags(termios2* t) {
  t->c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXANY | IUCLC |
                  IMAXBEL | IUTF8 | IGNPAR);
  t->c_oflag &= ~OPOST;
  t->c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE | ICANON | ISIG | IEXTEN |
                  NOFLSH | TOSTOP);
  t->c_cflag |= CREAD | CLOCAL;
  t->c_cc[VMIN] = 0;
  t->c_cc[VTIME] = 0;
}

// Sets (TIOCMBIS) or clears (TIOCMBIC) one modem-control bit such as TIOCM_RTS, which the kernel
// takes by pointer.
int ModemBit(int fd, int bit, bool on) {
  return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0 ? 0 : errno;
}

// Moves RTS from one control mode to another.
int SetRtsControl(int fd, DWORD to, DWORD from) {
  // Leaving toggle mode switches RS-485 off first, so the RS-485 flag does not stay set after the
  // new mode is applied.
  serial_rs485 rs{};
  if (from == RTS_CONTROL_TOGGLE && to != RTS_CONTROL_TOGGLE) {
    if (ioctl(fd, TIOCGRS485, &rs) != 0) return errno;
    rs.flags &= ~SER_RS485_ENABLED;
    if (ioctl(fd, TIOCSRS485, &rs) != 0) return errno;
  }
  switch (to) {
    case RTS_CONTROL_ENABLE:
      return ModemBit(fd, TIOCM_RTS, true);
    case RTS_CONTROL_DISABLE:
      return ModemBit(fd, TIOCM_RTS, false);
    case RTS_CONTROL_HANDSHAKE:
      return 0;  // CRTSCTS in the terminal settings lets the driver drive RTS
    default:       // RTS_CONTROL_TOGGLE
      // The RS-485 settings are read, modified and written back, so the driver's other RS-485
      // fields are kept; RTS is asserted while sending and dropped after.
      if (ioctl(fd, TIOCGRS485, &rs) != 0) return errno;
      rs.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
      rs.flags &= ~SER_RS485_RTS_AFTER_SEND;
      if (ioctl(fd, TIOCSRS485, &rs) != 0) return errno;
      // The driver answers with what it actually set.
      if (!(rs.flags & SER_RS485_ENABLED) || !(rs.flags & SER_RS485_RTS_ON_SEND)) return EINVAL;
      return 0;
  }
}

// Every mode except DTR_CONTROL_ENABLE drops DTR. DTR_CONTROL_HANDSHAKE is rejected by Validate
// before a request gets here.
int SetDtrControl(int fd, DWORD to) { return ModemBit(fd, TIOCM_DTR, to == DTR_CONTROL_ENABLE); }

}  // namespace

// Unlike WriteState, this also turns off parity checking and software flow control, so a freshly
// opened line has no input processing at all.
int MakeRaw(int fd) {
  termios2 t{};
  if (int error = GetTermios(fd, &t)) return error;
  SetRawFlags(&t);
  t.c_iflag &= ~(INPCK | IXON | IXOFF);
  return SetTermios(fd, t);
}

// Starts from a blank record with binary mode and RTS/DTR enabled, so a device without RS-485 or
// modem lines reports these defaults through ReadState.
int ReadInitialState(int fd, DCB* dcb) {
  *dcb = DCB{};
  dcb->DCBlength = sizeof(DCB);
  dcb->fBinary = 1;
  dcb->fRtsControl = RTS_CONTROL_ENABLE;
  dcb->fDtrControl = DTR_CONTROL_ENABLE;
  return ReadState(fd, dcb);
}

int ReadState(int fd, DCB* dcb) {
  termios2 t{};
  if (int error = GetTermios(fd, &t)) return error;
  dcb->DCBlength = sizeof(DCB);
  // c_ospeed carries the exact rate even when c_cflag holds a Bxxx code; the input speed is not
  // read.
  dcb->BaudRate = t.c_ospeed;
  // CS8 and any unrecognised size both map to 8.
  switch (t.c_cflag & CSIZE) {
    case CS5: dcb->ByteSize = 5; break;
    case CS6: dcb->ByteSize = 6; break;
    case CS7: dcb->ByteSize = 7; break;
    default: dcb->ByteSize = 8; break;
  }
  // With CMSPAR the parity bit is constant: PARODD set means mark parity and PARODD clear means
  // space parity, matching WriteState.
  if (!(t.c_cflag & PARENB)) {
    dcb->Parity = NOPARITY;
  } else if (t.c_cflag & CMSPAR) {
    dcb->Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
  } else {
    dcb->Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
  }
  dcb->StopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
  dcb->fParity = (t.c_iflag & INPCK) ? 1 : 0;
  dcb->fOutX = (t.c_iflag & IXON) ? 1 : 0;
  dcb->fInX = (t.c_iflag & IXOFF) ? 1 : 0;
  dcb->XonChar = static_cast<char>(t.c_cc[VSTART]);
  dcb->XoffChar = static_cast<char>(t.c_cc[VSTOP]);

  // CRTSCTS stands for CTS output flow and RTS handshake together; the record tells which of
  // the two was asked for as long as the device agrees with it.
  const bool crtscts = (t.c_cflag & CRTSCTS) != 0;
  // Example: a record with RTS_CONTROL_HANDSHAKE on a line with CRTSCTS set is kept as is. If
  // CRTSCTS is clear, fOutxCtsFlow becomes 0 and RTS falls back to ENABLE. A record asking for
  // neither on a line with CRTSCTS set gets fOutxCtsFlow = 1.
  const bool recordFlow = dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE;
  if (crtscts != recordFlow) {
    dcb->fOutxCtsFlow = crtscts ? 1 : 0;
    if (!crtscts) dcb->fRtsControl = RTS_CONTROL_ENABLE;
  }

  // Where the device has RS-485 mode or modem lines, they say what RTS and DTR do; where it has
  // none (a pseudo-terminal), the record stands.
  serial_rs485 rs{};
  // When TIOCGRS485 fails, the record's RTS mode stays. When it succeeds, enabled RS-485 means
  // toggle mode, and disabled RS-485 turns a stale toggle mode into enable.
  if (ioctl(fd, TIOCGRS485, &rs) == 0) {
    if (rs.flags & SER_RS485_ENABLED) {
      dcb->fRtsControl = RTS_CONTROL_TOGGLE;
    } else if (dcb->fRtsControl == RTS_CONTROL_TOGGLE) {
      dcb->fRtsControl = RTS_CONTROL_ENABLE;
    }
  }
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) == 0) {
    // Only the static modes are read back from the line level; HANDSHAKE and TOGGLE stay, because
    // the driver moves RTS in those modes.
    if (dcb->fRtsControl == RTS_CONTROL_ENABLE || dcb->fRtsControl == RTS_CONTROL_DISABLE) {
      dcb->fRtsControl = (lines & TIOCM_RTS) ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    }
    dcb->fDtrControl = (lines & TIOCM_DTR) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  }
  return 0;
}

// Rejects a zero speed, sizes outside 5..8, parity codes above SPACEPARITY, any StopBits other
// than ONESTOPBIT or TWOSTOPBITS, DTR handshake, DSR flow or sensitivity, null stripping,
// error-character replacement, abort on error and non-binary mode.
int Validate(const DCB& dcb) {
  const bool bad = dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 ||
                   dcb.Parity > SPACEPARITY ||
                   (dcb.StopBits != ONESTOPBIT && dcb.StopBits != TWOSTOPBITS) ||
                   dcb.fDtrControl == DTR_CONTROL_HANDSHAKE || dcb.fOutxDsrFlow ||
                   dcb.fDsrSensitivity || dcb.fNull || dcb.fErrorChar || dcb.fAbortOnError ||
                   !dcb.fBinary;
  return bad ? EINVAL : 0;
}

int WriteState(int fd, const DCB& requested, const DCB& current) {
  termios2 old{};
  if (int error = GetTermios(fd, &old)) return error;
  // Starts from the current settings so fields not set below keep their values; `old` is kept for
  // rollback.
  termios2 t = old;
  SetRawFlags(&t);

  // Clears both the output speed code and its copy shifted by IBSHIFT. Example: 115200 finds
  // B115200; 250000 is not in the table, so BOTHER stays and the exact rate travels in c_ospeed
  // and c_ispeed.
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  tcflag_t code = BOTHER;
  for (const StandardRate& r : kStandardRates) {
    if (r.rate == requested.BaudRate) code = r.code;
  }
  t.c_cflag |= code;
  t.c_ospeed = t.c_ispeed = requested.BaudRate;

  t.c_cflag &= ~kFramingBits;
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  // Validate guarantees ByteSize 5..8, so the index is 0..3; for example, 7 selects kSizes[2],
  // which is CS7.
  t.c_cflag |= kSizes[requested.ByteSize - 5];
  switch (requested.Parity) {
    case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: t.c_cflag |= PARENB; break;
    case MARKPARITY: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (requested.StopBits == TWOSTOPBITS) t.c_cflag |= CSTOPB;
  // Either CTS output flow or RTS handshake turns on the single CRTSCTS bit; ReadState uses the
  // record to tell the two apart again.
  if (requested.fOutxCtsFlow || requested.fRtsControl == RTS_CONTROL_HANDSHAKE) {
    t.c_cflag |= CRTSCTS;
  }
  t.c_iflag &= ~(INPCK | IXON | IXOFF);
  if (requested.fParity) t.c_iflag |= INPCK;
  if (requested.fOutX) t.c_iflag |= IXON;
  if (requested.fInX) t.c_iflag |= IXOFF;
  t.c_cc[VSTART] = static_cast<cc_t>(requested.XonChar);
  t.c_cc[VSTOP] = static_cast<cc_t>(requested.XoffChar);

  // The settings are read back because a driver may drop bits without failing TCSETS2; any
  // difference in speed or framing bits becomes EINVAL.
  if (int error = SetTermios(fd, t)) return error;
  termios2 actual{};
  int error = GetTermios(fd, &actual);
  if (error == 0 && (actual.c_ospeed != requested.BaudRate ||
                     (actual.c_cflag & kFramingBits) != (t.c_cflag & kFramingBits))) {
    error = EINVAL;  // the driver does not take this speed or framing
  }
  // Modem lines change only when the record's mode differs and the termios write has been
  // confirmed. A failed DTR change puts RTS back to its old mode.
  if (error == 0 && requested.fRtsControl != current.fRtsControl) {
    error = SetRtsControl(fd, requested.fRtsControl, current.fRtsControl);
  }
  if (error == 0 && requested.fDtrControl != current.fDtrControl) {
    error = SetDtrControl(fd, requested.fDtrControl);
    if (error != 0 && requested.fRtsControl != current.fRtsControl) {
      (void)SetRtsControl(fd, current.fRtsControl, requested.fRtsControl);  // best effort
    }
  }
  // Rollback restores only the termios2 settings, and its own error is ignored so the caller sees
  // the first failure.
  if (error != 0) (void)SetTermios(fd, old);  // best effort: the first error is the answer
  return error;
}

// Asking for neither queue returns 0 without a call; otherwise the flush selects TCIOFLUSH,
// TCIFLUSH or TCOFLUSH.
int Flush(int fd, bool input, bool output) {
  if (!input && !output) return 0;
  const int queue = input && output ? TCIOFLUSH : (input ? TCIFLUSH : TCOFLUSH);
  return ioctl(fd, TCFLSH, queue) == 0 ? 0 : errno;
}

// Each capability is the success of a read-only ioctl: TIOCMGET for the modem lines and TIOCGRS485
// for RS-485.
Capabilities Probe(int fd) {
  Capabilities caps;
  int lines = 0;
  caps.modemLines = ioctl(fd, TIOCMGET, &lines) == 0;
  serial_rs485 rs{};
  caps.rs485 = ioctl(fd, TIOCGRS485, &rs) == 0;
  return caps;
}

// Sets or clears the kernel's exclusive-open flag; neither ioctl takes an argument.
int SetExclusive(int fd, bool exclusive) {
  return ioctl(fd, exclusive ? TIOCEXCL : TIOCNXCL) == 0 ? 0 : errno;
}

}  // namespace serial_terminal
