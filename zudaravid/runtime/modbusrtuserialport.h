// Opening and configuring the serial channel of a port, as the Modbus scanner does the first
// time an operation needs the port.
#pragma once

#include "runtimelib/serialio.h"
#include "zudaravid/runtime/modbusrtuinterfaces.h"

// Reads the port's device name and transmission mode and opens a new channel on the device; a
// failure to do so is returned as it is. Then reads the line settings from the port's
// IOPCTKSerialPort (baud rate, data bits, CTS flow, parity checking, parity, RTS control, stop
// bits, in that order), sets them in one change (with fBinary 1 and fNull 0; every other field
// keeps the device's value) and sets the read interval timeout from the character time
// (InterCharacterTimeout). Any failure after the open is E_FAIL, and the channel is dropped,
// which closes the device. On success `channel` receives the configured channel.
// `platform` is the serial calls' seam for tests.
[[nodiscard]] HRESULT OpenModbusSerialPort(IZudaraVidPort* port, ISerialIO** channel,
                                           SerialPlatform& platform = SerialPlatform::Default());
