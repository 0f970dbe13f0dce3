// The kernel terminal side of the serial calls: DCB fields to and from termios2, the modem
// lines and RS-485 mode. Kept apart from serial.cpp because the kernel's termios2 header cannot
// share a translation unit with the C library's <termios.h>. Every function returns 0 or an
// errno value.
#pragma once

#include "platform/serial/serial.h"

namespace serial_terminal {

// Raw mode: no echo, no signals, no character translation, reads never wait in the driver
// (VMIN = VTIME = 0; waiting is done with poll), receiver on, modem status lines ignored.
int MakeRaw(int fd);

// The record a freshly opened line has: what the device reports, and RTS/DTR counted as
// enabled where the device has no modem lines to ask.
int ReadInitialState(int fd, DCB* dcb);

// Overwrites the fields of `dcb` that the device holds; `dcb` comes in as the handle's record.
int ReadState(int fd, DCB* dcb);

// EINVAL when the record asks for something a Linux line cannot do.
int Validate(const DCB& dcb);

// Applies `requested` (already validated) to a line whose record is `current`. On failure the
// terminal settings are restored, so the line keeps `current`.
int WriteState(int fd, const DCB& requested, const DCB& current);

// Discards the input and/or output queue.
int Flush(int fd, bool input, bool output);

// What the device can do, for GetCommProperties.
struct Capabilities {
  bool modemLines = false;  // RTS/CTS and DTR/DSR can be read and driven
  bool rs485 = false;       // the kernel's RS-485 mode is available
};
Capabilities Probe(int fd);

// Exclusive-use flag of the terminal (TIOCEXCL / TIOCNXCL).
int SetExclusive(int fd, bool exclusive);

}  // namespace serial_terminal
