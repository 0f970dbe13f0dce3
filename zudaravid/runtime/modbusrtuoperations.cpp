#include "zudaravid/runtime/modbusrtuoperations.h"

#include <array>
#include <initializer_list>
#include <new>
#include <string>

#include "platform/com/taskmem.h"
#include "platform/sync/wait.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcquality.h"
#include "zudaravid/runtime/modbusrtutiming.h"

namespace {

// The two 256-byte tables of the byte-wise Modbus CRC. For an index i, the reflected CRC of the
// single byte i over 0x0000 is T(i) = tableLo[i] × 256 + tableHi[i]: tableHi holds what is
// XORed into the CRC's low-order byte, tableLo its new high-order byte.
struct CrcTables {
  std::array<BYTE, 256> hi{};
  std::array<BYTE, 256> lo{};
};

constexpr CrcTables MakeCrcTables() {
  CrcTables tables;
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    tables.hi[i] = static_cast<BYTE>(crc);
    tables.lo[i] = static_cast<BYTE>(crc >> 8);
  }
  return tables;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr BYTE kColon = 0x3A;
constexpr BYTE kLineFeed = 0x0A;
constexpr WORD kCrLf = 0x0D0A;
// The longest Modbus ASCII frame. A line that keeps sending without ":" or without LF ends the
// reception here instead of holding the port forever.
constexpr size_t kMaxAsciiFrameCharacters = 513;
// The longest remainder of an RTU reply whose length the function code does not give.
constexpr DWORD kMaxRtuRemainder = 512;
// Enough for the largest RTU reply (256 bytes) and then some; ASCII frames grow past it.
constexpr size_t kReceiveFrameCapacity = 258;

constexpr BYTE kExceptionBit = 0x80;
constexpr WORD kCoilOn = 0xFF00;
constexpr BYTE kCoilPlaceholder = 0xAA;
constexpr WORD kRegisterPlaceholder = 0xEFAB;

// The value of an uppercase hexadecimal character, or -1.
int HexValue(BYTE c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Modbus function codes of the requests this driver sends.
BYTE ReadFunction(DWORD dataKind) {
  switch (dataKind) {
    case kCoils: return 1;
    case kDiscreteInputs: return 2;
    case kHoldingRegisters: return 3;
    case kInputRegisters: return 4;
    default: return 0;
  }
}

// Bytes that follow the first three of an RTU reply with function code `function`.
DWORD RtuRemainder(BYTE function, BYTE third) {
  if (function & kExceptionBit) return 2;  // the CRC
  switch (function) {
    case 1: case 2: case 3: case 4: case 12: case 17: case 20: case 21:
      return DWORD{third} + 2;  // a byte count, its data and the CRC
    case 5: case 6: case 8: case 9: case 11: case 15: case 16:
      return 5;  // fixed 8-byte replies
    case 7:
      return 2;
    case 22:
      return 7;
    default:
      return kMaxRtuRemainder;  // ended by the timeouts
  }
}

// Bytes of coil data for `count` coils. Computed in int so that a count of 0 gives 1, not a
// wrapped value.
int CoilByteCount(int count) { return (count - 1) / 8 + 1; }

std::string PortName(ISerialIO* channel) {
  WString name;
  if (FAILED(channel->GetName(&name))) return {};
  return WideToUtf8(name);
}

// Writes each item in order; stops at the first failure.
HRESULT WriteBytes(CByteMessage& message, std::initializer_list<BYTE> bytes) {
  for (BYTE b : bytes) {
    const HRESULT hr = message.WriteByte(b);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

// ---- Free functions -------------------------------------------------------------------------

WORD ComputeCrc16(DWORD length, const BYTE* bytes) {
  BYTE hi = 0xFF;
  BYTE lo = 0xFF;
  for (DWORD k = 0; k < length; ++k) {
    const BYTE i = hi ^ bytes[k];
    hi = lo ^ kCrcTables.hi[i];
    lo = kCrcTables.lo[i];
  }
  return static_cast<WORD>(hi << 8 | lo);
}

BYTE ComputeLrc(DWORD length, const BYTE* bytes) {
  BYTE sum = 0;
  for (DWORD k = 0; k < length; ++k) sum = static_cast<BYTE>(sum + bytes[k]);
  return static_cast<BYTE>(0x100 - sum);
}

DWORD FrameSize(DWORD messageSize, DWORD mode) {
  switch (mode) {
    case kTransmissionAscii: return 2 * messageSize + 5;
    case kTransmissionRtu: return messageSize + 1;
    default: return 0;
  }
}

DWORD MessageSize(DWORD frameSize, DWORD mode) {
  switch (mode) {
    case kTransmissionAscii: return frameSize < 5 ? 0 : (frameSize - 3) / 2 - 1;
    case kTransmissionRtu: return frameSize < 1 ? 0 : frameSize - 1;
    default: return 0;
  }
}

HRESULT EncodeFrame(CByteMessage& message, DWORD mode, CByteMessage& frame) {
  message.ResetPosition();
  frame.Clear();
  const auto size = static_cast<DWORD>(message.GetSize());
  const BYTE* bytes = message.GetData();
  HRESULT hr = S_OK;
  switch (mode) {
    case kTransmissionRtu:
      hr = frame.CopyFrom(message, size);
      if (SUCCEEDED(hr)) hr = frame.WriteWord(ComputeCrc16(size, bytes));
      return hr;
    case kTransmissionAscii: {
      hr = frame.WriteByte(kColon);
      const BYTE lrc = ComputeLrc(size, bytes);
      for (DWORD k = 0; k <= size && SUCCEEDED(hr); ++k) {
        const BYTE b = k < size ? bytes[k] : lrc;
        hr = WriteBytes(frame, {static_cast<BYTE>(kHexDigits[b >> 4]),
                                static_cast<BYTE>(kHexDigits[b & 0x0F])});
      }
      if (SUCCEEDED(hr)) hr = frame.WriteWord(kCrLf);
      return hr;
    }
    default:
      return E_FAIL;
  }
}

HRESULT DecodeFrame(const CByteMessage& frame, DWORD mode, CByteMessage& message,
                    DWORD* frameError) {
  if (frameError == nullptr) return E_POINTER;
  *frameError = 0;
  message.Clear();
  const size_t size = frame.GetSize();
  const BYTE* bytes = frame.GetData();
  const auto fail = [&](DWORD code) {
    *frameError = code;
    return S_FALSE;
  };
  switch (mode) {
    case kTransmissionRtu: {
      if (size < 3) return fail(kFrameTooShort);
      for (size_t k = 0; k + 2 < size; ++k) {
        const HRESULT hr = message.WriteByte(bytes[k]);
        if (FAILED(hr)) return hr;
      }
      if (ComputeCrc16(static_cast<DWORD>(size), bytes) != 0) return fail(kFrameBadCrc);
      return S_OK;
    }
    case kTransmissionAscii: {
      if (size < 7) return fail(kFrameTooShort);
      if (bytes[0] != kColon) return fail(kFrameNoColon);
      // n data pairs, then the LRC pair, then CR LF: 1 + 2n + 2 + 2 <= size.
      const size_t n = (size - 3) / 2 - 1;
      size_t at = 1;
      BYTE lrc = 0;
      for (size_t k = 0; k <= n; ++k, at += 2) {
        const int high = HexValue(bytes[at]);
        const int low = HexValue(bytes[at + 1]);
        if (high < 0 || low < 0) return fail(kFrameBadHexDigit);
        const auto value = static_cast<BYTE>(high << 4 | low);
        if (k == n) {
          lrc = value;
        } else {
          const HRESULT hr = message.WriteByte(value);
          if (FAILED(hr)) return hr;
        }
      }
      if (lrc != ComputeLrc(static_cast<DWORD>(n), message.GetData())) return fail(kFrameBadLrc);
      if ((bytes[at] << 8 | bytes[at + 1]) != kCrLf) return fail(kFrameNoCrLf);
      return S_OK;
    }
    default:
      return E_FAIL;
  }
}

HRESULT ValidateReply(const CByteMessage& request, const CByteMessage& reply, DWORD* code) {
  if (code == nullptr) return E_POINTER;
  *code = 0;
  const auto reject = [&](DWORD c) {
    *code = c;
    return S_FALSE;
  };
  BYTE station, function;
  if (FAILED(request.ReadByteAt(0, &station)) || FAILED(request.ReadByteAt(1, &function))) {
    return E_FAIL;
  }
  const size_t size = reply.GetSize();
  const BYTE* bytes = reply.GetData();
  if (size < 1) return reject(kReplyLengthWrong);
  if (bytes[0] != station) return reject(kReplyOtherStation);
  if (size < 2) return reject(kReplyLengthWrong);
  if ((bytes[1] & ~kExceptionBit) != function) return reject(kReplyOtherFunction);
  if (bytes[1] & kExceptionBit) return size == 3 ? S_OK : reject(kReplyLengthWrong);

  const auto checkByteCount = [&](BYTE byteCount) {
    if (size < 3) return reject(kReplyLengthWrong);
    if (bytes[2] != byteCount) return reject(kReplyByteCountDiffers);
    if (size != size_t{byteCount} + 3) return reject(kReplyLengthWrong);
    return S_OK;
  };
  WORD requested = 0;
  switch (function) {
    case 1:
    case 2:
      if (FAILED(request.ReadWordAt(4, &requested))) return E_FAIL;
      return checkByteCount(static_cast<BYTE>(CoilByteCount(requested)));
    case 3:
    case 4:
      if (FAILED(request.ReadWordAt(4, &requested))) return E_FAIL;
      return checkByteCount(static_cast<BYTE>(requested * 2));
    case 5:
    case 6:
    case 15:
    case 16:
      if (size != 6) return reject(kReplyLengthWrong);
      for (size_t k = 2; k < 6; ++k) {
        BYTE sent;
        if (FAILED(request.ReadByteAt(k, &sent)) || sent != bytes[k]) {
          return reject(kReplyEchoDiffers);
        }
      }
      return S_OK;
    default:
      return S_OK;
  }
}

// ---- CZudaraVidRangeData --------------------------------------------------------------------

CZudaraVidRangeData::CZudaraVidRangeData(DWORD requestType, DWORD dataKind, WORD startAddress,
                                         WORD count)
    : m_RequestType(requestType),
      m_DataKind(dataKind),
      m_StartAddress(startAddress),
      m_Count(count) {}

HRESULT CZudaraVidRangeData::Transaction(IZudaraVidDevice* device, ISerialIO* channel, DWORD mode,
                                         const CByteMessage& transmitFrame,
                                         CByteMessage& receiveFrame, DWORD* ioError) {
  *ioError = 0;
  if (mode != kTransmissionAscii && mode != kTransmissionRtu) return E_FAIL;

  // The read total bounds each read of the reply whatever its count (multiplier 0); the
  // channel's interval timeout, set when the port was opened, ends a reply that stops early.
  DWORD responseTimeout, writeTimeout;
  if (FAILED(device->GetResponseTimeout(&responseTimeout)) ||
      FAILED(device->GetWriteTimeout(&writeTimeout)) || FAILED(channel->BeginCommTimeouts())) {
    return E_FAIL;
  }
  // A total of 0 would be no deadline at all (the channel's timeouts leave a total of 0 unused):
  // a silent device would hold its device lock and the line for ever, and every close of the
  // port with them. 0 therefore reads as the default.
  if (responseTimeout == 0) responseTimeout = kDefaultDeviceTimeoutMs;
  if (writeTimeout == 0) writeTimeout = kDefaultDeviceTimeoutMs;
  const bool set = SUCCEEDED(channel->SetReadTotalTimeoutMultiplier(0)) &&
                   SUCCEEDED(channel->SetReadTotalTimeoutConstant(responseTimeout)) &&
                   SUCCEEDED(channel->SetWriteTotalTimeoutMultiplier(0)) &&
                   SUCCEEDED(channel->SetWriteTotalTimeoutConstant(writeTimeout));
  // The change is ended also after a failed setter, so that the channel's nesting stays even.
  const bool ended = SUCCEEDED(channel->EndCommTimeouts());
  if (!set || !ended) return E_FAIL;

  HRESULT hr = IOTransmit(channel, transmitFrame, ioError);
  ZV_TRACE(5, "Transmit \"%s\" %s", PortName(channel).c_str(), transmitFrame.FormatText().c_str());
  if (*ioError == 0) {
    hr = IOReceive(channel, mode, receiveFrame, ioError);
    ZV_TRACE(5, "Receive \"%s\" %s", PortName(channel).c_str(), receiveFrame.FormatText().c_str());
  }
  return hr;
}

HRESULT CZudaraVidRangeData::IOTransmit(ISerialIO* channel, const CByteMessage& frame,
                                        DWORD* ioError) {
  ZV_TRACE(3, "CZudaraVidRangeData::IOTransmit");
  // Whatever waits in the input now is no answer to this request: a reply that came after its
  // exchange had timed out, or noise. Without this the stale reply would be taken as this one's.
  (void)channel->Purge(PURGE_RXCLEAR);  // a failure leaves at worst a bad or mismatched reply
  DWORD written = 0;
  *ioError = 0;
  if (FAILED(channel->Write(static_cast<DWORD>(frame.GetSize()), frame.GetData(), &written))) {
    (void)channel->GetLastError(ioError);  // fails only for a null pointer
  }
  const HRESULT hr = written == 0 ? S_FALSE : S_OK;
  ZV_TRACE(4, "CZudaraVidRangeData::IOTransmit");
  return hr;
}

HRESULT CZudaraVidRangeData::IOReceive(ISerialIO* channel, DWORD mode, CByteMessage& frame,
                                       DWORD* ioError) {
  ZV_TRACE(3, "CZudaraVidRangeData::IOReceive");
  HRESULT hr = S_OK;
  BYTE byte = 0;
  DWORD read = 0;
  // One character or byte; false when the read failed or nothing came in time.
  const auto readOne = [&] { return SUCCEEDED(channel->Read(&byte, 1, &read)) && read == 1; };

  if (mode == kTransmissionAscii) {
    size_t dropped = 0;
    bool started = false;
    while (!started && dropped++ < kMaxAsciiFrameCharacters && readOne()) started = byte == kColon;
    if (started) {
      hr = frame.WriteByte(kColon);
      while (SUCCEEDED(hr) && frame.GetSize() < kMaxAsciiFrameCharacters && readOne()) {
        hr = frame.WriteByte(byte);
        if (byte == kLineFeed) break;
      }
    }
  } else {
    // Station, function code and the third byte one at a time, then the rest in one read
    // whose length the function code gives: the end of the reply is known without waiting
    // for a silence on the line.
    while (SUCCEEDED(hr) && frame.GetSize() < 3 && readOne()) hr = frame.WriteByte(byte);
    if (SUCCEEDED(hr) && frame.GetSize() == 3) {
      std::array<BYTE, kMaxRtuRemainder> rest;
      const DWORD wanted = RtuRemainder(frame.GetData()[1], frame.GetData()[2]);
      read = 0;
      (void)channel->Read(rest.data(), wanted, &read);  // a failure shows in the I/O error
      for (DWORD k = 0; k < read && k < wanted && SUCCEEDED(hr); ++k) hr = frame.WriteByte(rest[k]);
    }
    // The line must stay silent for the inter-frame time before the next request, whether or
    // not a reply came.
    DWORD baudRate = 0;
    (void)channel->GetBaudRate(&baudRate);  // a stored setting; it does not fail on an open channel
    Sleep(RtuInterFrameWait(baudRate));
  }

  (void)channel->GetLastError(ioError);  // fails only for a null pointer
  if (SUCCEEDED(hr)) hr = frame.GetSize() == 0 ? S_FALSE : S_OK;
  ZV_TRACE(4, "CZudaraVidRangeData::IOReceive");
  return hr;
}

// ---- CZudaraVidRangeResponse ----------------------------------------------------------------

CZudaraVidRangeResponse::CZudaraVidRangeResponse(DWORD requestType, DWORD dataKind,
                                                 WORD startAddress, WORD count)
    : CZudaraVidRangeData(requestType, dataKind, startAddress, count) {}

void CZudaraVidRangeResponse::SetIoError(DWORD ioError) {
  m_State = ResponseIoError;
  m_IoError = ioError;
}

void CZudaraVidRangeResponse::SetFrameError(DWORD frameError) {
  m_State = ResponseFrameError;
  m_FrameError = frameError;
}

void CZudaraVidRangeResponse::SetMismatch(DWORD validationCode) {
  m_State = ResponseMismatch;
  m_ValidationCode = validationCode;
}

HRESULT CZudaraVidRangeResponse::DecodeReceivedFrame(IZudaraVidPort* port) {
  if (port == nullptr) return E_POINTER;
  if (!m_Frame) return E_FAIL;
  if (m_Frame->GetSize() == 0) {
    SetFrameError(kFrameTooShort);
    return S_FALSE;
  }
  DWORD mode;
  HRESULT hr = port->GetTransmissionMode(&mode);
  if (FAILED(hr)) return hr;
  std::unique_ptr<CByteMessage> message;
  hr = CByteMessage::Create(MessageSize(static_cast<DWORD>(m_Frame->GetSize()), mode), true,
                            &message);
  if (FAILED(hr)) return hr;
  DWORD frameError = 0;
  hr = DecodeFrame(*m_Frame, mode, *message, &frameError);
  if (FAILED(hr)) return hr;
  if (hr == S_FALSE) SetFrameError(frameError);
  SetMessage(std::move(message));
  return S_OK;
}

HRESULT CZudaraVidRangeResponse::Validate(const CByteMessage& request) {
  if (!m_Message) return E_FAIL;
  DWORD code = 0;
  const HRESULT hr = ValidateReply(request, *m_Message, &code);
  if (FAILED(hr)) return hr;
  if (hr == S_FALSE) SetMismatch(code);
  return S_OK;
}

WORD CZudaraVidRangeResponse::GetQuality() const {
  switch (m_State) {
    case ResponseOk: return OPC_QUALITY_GOOD;
    case ResponseDeviceSuspended:
    case ResponseIoError: return OPC_QUALITY_COMM_FAILURE;
    default: return OPC_QUALITY_BAD;
  }
}

HRESULT CZudaraVidRangeResponse::CheckHeader(FILETIME* timestamp, WORD* quality) {
  *timestamp = m_Timestamp;
  *quality = GetQuality();
  if (m_State != ResponseOk) return S_FALSE;
  BYTE station = 0, function = 0;
  if (m_Message) m_Message->ResetPosition();
  if (!m_Message || FAILED(m_Message->ReadByte(&station)) ||
      FAILED(m_Message->ReadByte(&function)) || station != m_ExpectedStationAddress ||
      function >= kExceptionBit) {
    // An exception reply (or a reply for someone else) gives every tag of the range BAD.
    *quality = OPC_QUALITY_BAD;
    return S_FALSE;
  }
  return S_OK;
}

HRESULT CZudaraVidRangeResponse::LocateValues(WORD address, DWORD minimumByteCount,
                                              DWORD* byteCount, DWORD* offset) {
  BYTE count = 0;
  if (FAILED(m_Message->ReadByte(&count)) || count < minimumByteCount) return E_FAIL;
  const int first = int{address} - int{m_StartAddress};
  if (first < 0 || first >= int{m_Count}) return E_FAIL;
  *byteCount = count;
  *offset = static_cast<DWORD>(first);
  return S_OK;
}

HRESULT CZudaraVidRangeResponse::GetRegisterValues(WORD address, WORD number, BOOL swapBytes,
                                                   FILETIME* timestamp, WORD* quality,
                                                   WORD* words) {
  if (timestamp == nullptr || quality == nullptr || (number > 0 && words == nullptr)) {
    return E_POINTER;
  }
  HRESULT hr = CheckHeader(timestamp, quality);
  if (hr != S_OK || number == 0) return hr;
  DWORD byteCount, offset;
  hr = LocateValues(address, 2 * DWORD{m_Count}, &byteCount, &offset);
  if (FAILED(hr)) return hr;
  const size_t first = 3 + 2 * size_t{offset};
  if (2 * offset >= byteCount || first + 2 * size_t{number} > m_Message->GetSize()) return E_FAIL;
  for (size_t k = 0; k < number; ++k) {
    WORD word = 0;
    if (FAILED(m_Message->ReadWordAt(first + 2 * k, &word))) return E_FAIL;
    words[k] = swapBytes ? static_cast<WORD>(word << 8 | word >> 8) : word;
  }
  return S_OK;
}

HRESULT CZudaraVidRangeResponse::GetCoilValues(WORD address, WORD number, FILETIME* timestamp,
                                               WORD* quality, BOOL* values) {
  if (timestamp == nullptr || quality == nullptr || (number > 0 && values == nullptr)) {
    return E_POINTER;
  }
  HRESULT hr = CheckHeader(timestamp, quality);
  if (hr != S_OK || number == 0) return hr;
  DWORD byteCount, offset;
  hr = LocateValues(address, static_cast<DWORD>(CoilByteCount(m_Count)), &byteCount, &offset);
  if (FAILED(hr)) return hr;
  const size_t first = 3 + offset / 8;
  const size_t last = 3 + (size_t{offset} + number - 1) / 8;
  if (offset / 8 >= byteCount || last >= m_Message->GetSize()) return E_FAIL;
  const BYTE* data = m_Message->GetData();
  size_t index = first;
  unsigned mask = 1u << (offset % 8);
  for (size_t k = 0; k < number; ++k) {
    values[k] = (data[index] & mask) ? TRUE : FALSE;
    mask <<= 1;
    if (mask > 0x80) {
      mask = 1;
      ++index;
    }
  }
  return S_OK;
}

// ---- CZudaraVidRangeQuery -------------------------------------------------------------------

CZudaraVidRangeQuery::CZudaraVidRangeQuery(DWORD requestType, DWORD dataKind, WORD startAddress,
                                           WORD count)
    : CZudaraVidRangeData(requestType, dataKind, startAddress, count) {}

HRESULT CZudaraVidRangeQuery::Initialize(IZudaraVidDevice* device, IZudaraVidPort* port) {
  std::unique_ptr<CByteMessage> message;
  HRESULT hr;
  switch (m_RequestType) {
    case Read:
      hr = BuildReadRequest(device, &message);
      if (FAILED(hr)) return hr;
      SetMessage(std::move(message));
      return EncodeTransmitFrame(port);
    case Write: {
      DWORD dataPosition = 0;
      hr = BuildWriteRequest(device, &message, &dataPosition);
      if (FAILED(hr)) return hr;
      SetMessage(std::move(message));
      m_DataPosition = dataPosition;
      return S_OK;
    }
    default:
      return E_INVALIDARG;
  }
}

HRESULT CZudaraVidRangeQuery::BuildReadRequest(IZudaraVidDevice* device,
                                               std::unique_ptr<CByteMessage>* message) {
  if (device == nullptr || message == nullptr) return E_POINTER;
  const BYTE function = ReadFunction(m_DataKind);
  if (function == 0) return E_FAIL;
  BYTE station;
  HRESULT hr = device->GetStationAddress(&station);
  if (FAILED(hr)) return hr;
  std::unique_ptr<CByteMessage> request;
  hr = CByteMessage::Create(6, true, &request);
  if (SUCCEEDED(hr)) hr = WriteBytes(*request, {station, function});
  if (SUCCEEDED(hr)) hr = request->WriteWord(static_cast<WORD>(m_StartAddress - 1));
  if (SUCCEEDED(hr)) hr = request->WriteWord(m_Count);
  if (FAILED(hr)) return hr;
  *message = std::move(request);
  return S_OK;
}

HRESULT CZudaraVidRangeQuery::BuildWriteRequest(IZudaraVidDevice* device,
                                                std::unique_ptr<CByteMessage>* message,
                                                DWORD* dataPosition) {
  if (device == nullptr || message == nullptr || dataPosition == nullptr) return E_POINTER;
  if (m_DataKind != kCoils && m_DataKind != kHoldingRegisters) return E_INVALIDARG;
  BYTE station;
  HRESULT hr = device->GetStationAddress(&station);
  if (FAILED(hr)) return hr;

  const bool coils = m_DataKind == kCoils;
  const bool single = m_Count == 1;
  const int byteCount = coils ? CoilByteCount(m_Count) : (2 * m_Count) & 0xFF;
  const BYTE function = coils ? (single ? 5 : 15) : (single ? 6 : 16);
  std::unique_ptr<CByteMessage> request;
  hr = CByteMessage::Create(single ? 6 : static_cast<size_t>(byteCount) + 7, true, &request);
  if (SUCCEEDED(hr)) hr = WriteBytes(*request, {station, function});
  if (SUCCEEDED(hr)) hr = request->WriteWord(static_cast<WORD>(m_StartAddress - 1));
  if (SUCCEEDED(hr) && !single) {
    hr = request->WriteWord(m_Count);
    if (SUCCEEDED(hr)) hr = request->WriteByte(static_cast<BYTE>(byteCount));
  }
  const auto position = static_cast<DWORD>(request ? request->GetPosition() : 0);
  // Placeholders until the tags fill in their values: one byte per coil byte, one word per
  // register.
  const int placeholders = coils ? byteCount : (single ? 1 : m_Count);
  for (int k = 0; k < placeholders && SUCCEEDED(hr); ++k) {
    hr = coils ? request->WriteByte(kCoilPlaceholder) : request->WriteWord(kRegisterPlaceholder);
  }
  if (FAILED(hr)) return hr;
  *message = std::move(request);
  *dataPosition = position;
  return S_OK;
}

CByteMessage* CZudaraVidRangeQuery::WriteMessage(DWORD dataKind) const {
  if (m_RequestType != Write || m_DataKind != dataKind) return nullptr;
  return m_Message.get();
}

HRESULT CZudaraVidRangeQuery::SetRegisterValues(WORD address, WORD number, const WORD* words) {
  CByteMessage* message = WriteMessage(kHoldingRegisters);
  if (message == nullptr) return E_FAIL;
  if (number == 0) return S_OK;
  if (words == nullptr) return E_POINTER;
  size_t index = m_DataPosition;
  size_t wordCount = 1;  // a single-register request takes the first word
  if (m_Count != 1) {
    const int offset = int{address} - int{m_StartAddress};
    if (offset < 0 || offset >= int{m_Count}) return E_FAIL;
    index += 2 * static_cast<size_t>(offset);
    wordCount = number;
  }
  // All of them inside the request: a word written at its end would lengthen it.
  if (index + 2 * wordCount > message->GetSize()) return E_FAIL;
  HRESULT hr = message->SetPosition(index);
  for (size_t k = 0; k < wordCount && SUCCEEDED(hr); ++k) hr = message->WriteWord(words[k]);
  return hr;
}

HRESULT CZudaraVidRangeQuery::SetCoilValues(WORD address, WORD number, const BOOL* values) {
  CByteMessage* message = WriteMessage(kCoils);
  if (message == nullptr) return E_FAIL;
  if (number == 0) return S_OK;
  if (values == nullptr) return E_POINTER;
  if (m_Count == 1) {
    HRESULT hr = message->SetPosition(m_DataPosition);
    if (SUCCEEDED(hr)) hr = message->WriteWord(values[0] ? kCoilOn : 0x0000);
    return hr;
  }
  const int offset = int{address} - int{m_StartAddress};
  if (offset < 0 || offset >= int{m_Count}) return E_FAIL;
  size_t index = m_DataPosition + static_cast<size_t>(offset) / 8;
  const size_t last = m_DataPosition + (static_cast<size_t>(offset) + number - 1) / 8;
  if (last >= message->GetSize()) return E_FAIL;
  BYTE current = 0;
  HRESULT hr = message->ReadByteAt(index, &current);
  unsigned mask = 1u << (offset % 8);
  for (size_t k = 0; k < number && SUCCEEDED(hr); ++k) {
    current = values[k] ? static_cast<BYTE>(current | mask) : static_cast<BYTE>(current & ~mask);
    mask <<= 1;
    if (mask > 0x80 && k + 1 < number) {
      hr = message->SetPosition(index);
      if (SUCCEEDED(hr)) hr = message->WriteByte(current);
      if (SUCCEEDED(hr)) hr = message->ReadByteAt(++index, &current);
      mask = 1;
    }
  }
  if (SUCCEEDED(hr)) hr = message->SetPosition(index);
  if (SUCCEEDED(hr)) hr = message->WriteByte(current);
  return hr;
}

HRESULT CZudaraVidRangeQuery::EncodeTransmitFrame(IZudaraVidPort* port) {
  if (port == nullptr) return E_POINTER;
  if (!m_Message) return E_FAIL;
  DWORD mode;
  HRESULT hr = port->GetTransmissionMode(&mode);
  if (FAILED(hr)) return hr;
  std::unique_ptr<CByteMessage> frame;
  hr = CByteMessage::Create(FrameSize(static_cast<DWORD>(m_Message->GetSize()), mode), true,
                            &frame);
  if (SUCCEEDED(hr)) hr = EncodeFrame(*m_Message, mode, *frame);
  if (FAILED(hr)) return hr;
  SetFrame(std::move(frame));
  return S_OK;
}

HRESULT CZudaraVidRangeQuery::Exchange(IZudaraVidPort* port, IZudaraVidDevice* device,
                                       ISerialIO* channel, IZudaraVidScanner* scanner,
                                       std::unique_ptr<CZudaraVidRangeResponse>* response) {
  if (port == nullptr || device == nullptr || channel == nullptr || scanner == nullptr ||
      response == nullptr) {
    return E_POINTER;
  }
  response->reset();
  if (!m_Message) return E_FAIL;
  HRESULT hr;
  if (m_RequestType == Write) {
    hr = EncodeTransmitFrame(port);
    if (FAILED(hr)) return hr;
  }
  if (!m_Frame) return E_FAIL;
  BYTE station;
  hr = device->GetStationAddress(&station);
  if (FAILED(hr)) return hr;

  if (AllocationShouldFail()) return E_OUTOFMEMORY;
  std::unique_ptr<CZudaraVidRangeResponse> created(new (std::nothrow) CZudaraVidRangeResponse(
      m_RequestType, m_DataKind, m_StartAddress, m_Count));
  if (!created) return E_OUTOFMEMORY;
  created->SetExpectedStationAddress(station);
  std::unique_ptr<CByteMessage> receiveFrame;
  hr = CByteMessage::Create(kReceiveFrameCapacity, true, &receiveFrame);
  if (FAILED(hr)) return hr;  // `created` goes with it
  created->SetFrame(std::move(receiveFrame));
  *response = std::move(created);
  CZudaraVidRangeResponse& reply = **response;

  FILETIME now;
  hr = CoFileTimeNow(&now);
  if (FAILED(hr)) return hr;
  reply.SetTimestamp(now);

  ComPtr<IZudaraVidDeviceState> state;
  hr = scanner->GetDeviceState(device, state.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  hr = state->Lock();
  if (FAILED(hr)) return hr;
  if (state->IsSuspended() == S_OK) {
    (void)state->Unlock();  // only fails when not held, and it is held here
    reply.SetSuspended();
    return S_OK;
  }
  DWORD mode;
  hr = port->GetTransmissionMode(&mode);
  if (FAILED(hr)) {
    (void)state->Unlock();
    return hr;
  }

  DWORD ioError = 0;
  hr = channel->Lock();
  if (SUCCEEDED(hr)) {
    hr = Transaction(device, channel, mode, *m_Frame, *reply.GetFrame(), &ioError);
    (void)channel->Unlock();  // held since the Lock above
  }
  if (FAILED(hr)) {
    (void)state->Unlock();
    return hr;
  }
  const HRESULT transaction = hr;
  (void)state->ReportTimeout(transaction == S_FALSE ? TRUE : FALSE);  // always S_OK
  (void)state->Unlock();

  if (ioError != 0) reply.SetIoError(ioError);
  if (reply.GetState() == CZudaraVidRangeResponse::ResponseOk) {
    hr = reply.DecodeReceivedFrame(port);
    if (FAILED(hr)) return hr;
  }
  if (reply.GetState() == CZudaraVidRangeResponse::ResponseOk) {
    hr = reply.Validate(*m_Message);
    if (FAILED(hr)) return hr;
  }
  return transaction;
}
