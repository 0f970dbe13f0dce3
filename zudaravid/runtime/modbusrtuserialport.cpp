/*
 * Opens a serial channel for a Modbus port and puts the port's line settings and read interval
 * timeout on it. OpenModbusSerialPort creates a CSerialIO on the given platform, reads the device
 * name and transmission mode, opens the device, and then passes the port's IOPCTKSerialPort and
 * the channel to ConfigureChannel. The caller receives the channel only after every step has
 * succeeded.
 */
#include "zudaravid/runtime/modbusrtuserialport.h"

#include "zudaravid/runtime/modbusrtutiming.h"

namespace {

// Line settings and read interval timeout of an open channel.
HRESULT ConfigureChannel(IOPCTKSerialPort* port, DWORD transmissionMode, ISerialIO* channel) {
  DWORD baudRate = 0;
  BYTE byteSize = 0, parity = 0, rtsControl = 0, stopBits = 0;
  BOOL outxCtsFlow = FALSE, parityChecking = FALSE;
  // All seven getters run before the channel is changed, so a port that cannot report a setting
  // leaves the open device's state as it was.
  if (FAILED(port->GetBaudRate(&baudRate)) || FAILED(port->GetDataBits(&byteSize)) ||
      FAILED(port->GetCtsFlowControl(&outxCtsFlow)) ||
      FAILED(port->GetParityCheck(&parityChecking)) || FAILED(port->GetParity(&parity)) ||
      FAILED(port->GetRtsControl(&rtsControl)) || FAILED(port->GetStopBits(&stopBits))) {
    return E_FAIL;
  }

  if (FAILED(channel->BeginCommState())) return E_FAIL;
  // A failure of any setter or of EndCommState becomes E_FAIL, and the channel's own HRESULT is
  // not passed on.
  if (FAILED(channel->SetBaudRate(baudRate)) || FAILED(channel->SetfBinary(1)) ||
      FAILED(channel->SetByteSize(byteSize)) || FAILED(channel->SetfNull(0)) ||
      FAILED(channel->SetfOutxCtsFlow(static_cast<DWORD>(outxCtsFlow))) ||
      FAILED(channel->SetfParity(static_cast<DWORD>(parityChecking))) ||
      FAILED(channel->SetParity(parity)) || FAILED(channel->SetfRtsControl(rtsControl)) ||
      FAILED(channel->SetStopBits(stopBits)) || FAILED(channel->EndCommState())) {
    return E_FAIL;
  }

  // Bits counted per character: data, one start bit, the parity bit and the stop bit code.
  const DWORD bits = DWORD{byteSize} + 1 + (parity != NOPARITY ? 1 : 0) + stopBits;
  DWORD interval = 0;
  // For 8 data bits, no parity and stop bit code 0, bits is 8 + 1 + 0 + 0 = 9; CharacterTime
  // combines that with the baud rate, and the mode selects the interval.
  if (FAILED(InterCharacterTimeout(transmissionMode, CharacterTime(baudRate, bits), &interval))) {
    return E_FAIL;
  }
  if (FAILED(channel->BeginCommTimeouts())) return E_FAIL;
  if (FAILED(channel->SetReadIntervalTimeout(interval)) || FAILED(channel->EndCommTimeouts())) {
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace

HRESULT OpenModbusSerialPort(IZudaraVidPort* port, ISerialIO** channel, SerialPlatform& platform) {
  if (channel == nullptr) return E_POINTER;
  *channel = nullptr;
  // A null port gives E_POINTER here, not E_INVALIDARG, and the out pointer has already been
  // cleared.
  if (port == nullptr) return E_POINTER;
  ComPtr<IOPCTKSerialPort> serialPort;
  HRESULT hr = port->QueryInterface(IidOf<IOPCTKSerialPort>(),
                                    serialPort.ReleaseAndGetVoidAddressOf());
  if (FAILED(hr)) return hr;

  ComPtr<CSerialIO> created;
  hr = CreateComObject(&created, platform);
  if (FAILED(hr)) return hr;
  WString fileName;
  hr = serialPort->GetPortName(&fileName);
  if (FAILED(hr)) return hr;
  DWORD transmissionMode = 0;
  hr = port->GetTransmissionMode(&transmissionMode);
  if (FAILED(hr)) return hr;
  hr = created->Open(fileName.c_str());
  if (FAILED(hr)) return hr;

  if (FAILED(ConfigureChannel(serialPort.Get(), transmissionMode, created.Get()))) {
    return E_FAIL;  // `created` goes, and closes the device with it
  }
  *channel = created.Detach();
  return S_OK;
}
