// The wire side of the driver for one contiguous address range of one slave device: the Modbus
// request (read or write), its framing for the line (RTU or ASCII), the exchange over the port's
// serial channel under the device's lock, and the checked reply with its values and quality.
//
// Messages (unframed, every one big-endian):
//
//   read request           station  function  address-1 (2)  count (2)
//   read reply 1,2,3,4     station  function  byte count  data (byte count)
//   write one   5,6        station  function  address-1 (2)  value (2)         reply: echo
//   write many  15,16      station  function  address-1 (2)  count (2)  byte count  data
//                                                                              reply: 6 bytes
//   exception reply        station  function|0x80  exception code
//
//   kind  table               read  write one/many
//   0     coils               1     5 / 15
//   1     discrete inputs     2     -
//   3     input registers     4     -
//   4     holding registers   3     6 / 16
//
// Coil data: bit 0 of the first data byte is the first coil of the request. A single coil is
// written as FF 00 (on) or 00 00 (off). Register words travel high byte first.
//
// Frames:
//   RTU    message, then the CRC-16 (ComputeCrc16) as a big-endian word: the CRC's low-order
//          byte first on the wire. 01 03 00 00 00 01 is sent as 01 03 00 00 00 01 84 0A.
//   ASCII  ":", each message byte as two uppercase hexadecimal characters, the LRC
//          (ComputeLrc) as two more, then CR LF: ":010300000001FB\r\n".
//
// The request planner creates one CZudaraVidRangeQuery per range, initializes it (a read range
// is framed once and reused on every poll) and exchanges it; each exchange creates a
// CZudaraVidRangeResponse that the caller owns. Neither class is shared between threads: the
// planner's port worker uses them one at a time.
#pragma once

#include <memory>

#include "platform/com/filetime.h"
#include "runtimelib/bytemessage.h"
#include "runtimelib/serialio.h"
#include "zudaravid/runtime/modbusrtuinterfaces.h"

// Frame error codes (response state 3).
enum ModbusFrameError : DWORD {
  kFrameTooShort = 1,     // also: nothing received
  kFrameNoColon = 2,      // ASCII frame does not begin with ":"
  kFrameBadHexDigit = 3,  // a character outside "0123456789ABCDEF"
  kFrameNoCrLf = 4,       // ASCII frame does not end with CR LF
  kFrameBadLrc = 5,
  kFrameBadCrc = 6,
};

// Validation codes (response state 4).
enum ModbusValidationCode : DWORD {
  kReplyOtherStation = 1,
  kReplyOtherFunction = 2,
  kReplyEchoDiffers = 3,
  kReplyByteCountDiffers = 4,
  kReplyLengthWrong = 5,
};

// The response and write timeouts of an exchange where the device's are 0 (not set): every read
// and write of an exchange has a deadline, so a silent device or a stalled line ends the
// exchange instead of holding the device and its line for good.
constexpr DWORD kDefaultDeviceTimeoutMs = 1000;

// The Modbus CRC-16 (reflected polynomial 0xA001, initial 0xFFFF), table-driven. The result's
// high byte is the CRC's low-order byte, so appending it as a big-endian word puts the bytes on
// the wire in the order Modbus requires; over a whole frame, CRC included, it is 0.
WORD ComputeCrc16(DWORD length, const BYTE* bytes);
// The Modbus LRC: the two's complement of the sum of the bytes modulo 256.
BYTE ComputeLrc(DWORD length, const BYTE* bytes);

// Capacity hints. FrameSize: ASCII 2n + 5, RTU n + 1 (an RTU frame grows to n + 2).
// MessageSize: ASCII (m - 3) / 2 - 1, RTU m - 1, and 0 for frames too short to hold a byte.
// Unknown mode: 0.
DWORD FrameSize(DWORD messageSize, DWORD mode);
DWORD MessageSize(DWORD frameSize, DWORD mode);

// Frames `message` for `mode` into `frame` (cleared first; the message's position is reset).
// E_FAIL for an unknown mode, E_OUTOFMEMORY when the frame cannot grow.
[[nodiscard]] HRESULT EncodeFrame(CByteMessage& message, DWORD mode, CByteMessage& frame);
// Unframes `frame` into `message` (cleared first). S_OK; S_FALSE when the frame fails its
// checks, with the ModbusFrameError in *frameError and what was decoded before the failure left
// in the message; E_FAIL for an unknown mode; E_OUTOFMEMORY.
[[nodiscard]] HRESULT DecodeFrame(const CByteMessage& frame, DWORD mode, CByteMessage& message,
                                  DWORD* frameError);
// Checks that `reply` answers `request`: S_OK accepted, S_FALSE rejected with the
// ModbusValidationCode in *code. An exception reply of the right station and function is
// accepted; its exception code is not interpreted. A reply too short for a check fails it with
// code 5 (an echo too short, with code 3). E_FAIL when the request lacks its station and
// function, or a read request its count.
[[nodiscard]] HRESULT ValidateReply(const CByteMessage& request, const CByteMessage& reply,
                                    DWORD* code);

// What a request and its reply have in common: the range and its frame and message.
class CZudaraVidRangeData {
 public:
  enum RequestType : DWORD { Read = 0, Write = 1 };

  CZudaraVidRangeData(DWORD requestType, DWORD dataKind, WORD startAddress, WORD count);
  virtual ~CZudaraVidRangeData() = default;
  CZudaraVidRangeData(const CZudaraVidRangeData&) = delete;
  CZudaraVidRangeData& operator=(const CZudaraVidRangeData&) = delete;

  DWORD GetRequestType() const { return m_RequestType; }
  DWORD GetDataKind() const { return m_DataKind; }
  WORD GetStartAddress() const { return m_StartAddress; }  // 1-based
  WORD GetCount() const { return m_Count; }

  // The bytes as sent or received on the wire; replacing deletes the previous frame.
  CByteMessage* GetFrame() const { return m_Frame.get(); }
  void SetFrame(std::unique_ptr<CByteMessage> frame) { m_Frame = std::move(frame); }
  // The message without framing: the request of a query, the decoded reply of a response.
  CByteMessage* GetMessage() const { return m_Message.get(); }
  void SetMessage(std::unique_ptr<CByteMessage> message) { m_Message = std::move(message); }

 protected:
  // One request and its reply on the line; the caller holds the device lock and the channel's
  // lock. Sets the channel's total timeouts from the device, a timeout of 0 read as
  // kDefaultDeviceTimeoutMs (E_FAIL when that fails or the mode is unknown; nothing is sent
  // then), sends `transmitFrame` and, when the write did not fail,
  // receives into `receiveFrame`. S_FALSE when nothing was written or nothing was received.
  // *ioError is the platform error of a failing write or read, else 0.
  [[nodiscard]] static HRESULT Transaction(IZudaraVidDevice* device, ISerialIO* channel,
                                           DWORD mode, const CByteMessage& transmitFrame,
                                           CByteMessage& receiveFrame, DWORD* ioError);
  // Discards pending input and writes the frame.
  [[nodiscard]] static HRESULT IOTransmit(ISerialIO* channel, const CByteMessage& frame,
                                          DWORD* ioError);
  // Reads one reply: RTU by the length its function code implies, ASCII from ":" to LF.
  [[nodiscard]] static HRESULT IOReceive(ISerialIO* channel, DWORD mode, CByteMessage& frame,
                                         DWORD* ioError);

  DWORD m_RequestType;
  DWORD m_DataKind;
  WORD m_StartAddress;
  WORD m_Count;
  std::unique_ptr<CByteMessage> m_Frame;
  std::unique_ptr<CByteMessage> m_Message;
};

// The reply to one exchange.
class CZudaraVidRangeResponse : public CZudaraVidRangeData {
 public:
  enum ResponseState : DWORD {
    ResponseOk = 0,               // exchanged, frame and reply checks passed  GOOD
    ResponseDeviceSuspended = 1,  // nothing was sent                          COMM_FAILURE
    ResponseIoError = 2,          // a serial call failed (GetIoError)         COMM_FAILURE
    ResponseFrameError = 3,       // nothing or a bad frame (GetFrameError)    BAD
    ResponseMismatch = 4,         // not an answer (GetValidationCode)         BAD
  };

  CZudaraVidRangeResponse(DWORD requestType, DWORD dataKind, WORD startAddress, WORD count);

  void SetTimestamp(const FILETIME& timestamp) { m_Timestamp = timestamp; }
  void SetExpectedStationAddress(BYTE station) { m_ExpectedStationAddress = station; }
  void SetSuspended() { m_State = ResponseDeviceSuspended; }
  void SetIoError(DWORD ioError);
  void SetFrameError(DWORD frameError);
  void SetMismatch(DWORD validationCode);

  DWORD GetState() const { return m_State; }
  DWORD GetValidationCode() const { return m_ValidationCode; }
  DWORD GetFrameError() const { return m_FrameError; }
  DWORD GetIoError() const { return m_IoError; }
  FILETIME GetTimestamp() const { return m_Timestamp; }
  BYTE GetExpectedStationAddress() const { return m_ExpectedStationAddress; }

  // Unframes the received frame with the port's mode into the message. An empty frame is state
  // 3, code 1, and S_FALSE; a frame that fails its checks is state 3 with its code (the partial
  // message is kept) and S_OK. E_FAIL without a frame; a failure of the port is returned.
  [[nodiscard]] HRESULT DecodeReceivedFrame(IZudaraVidPort* port);
  // Checks the decoded reply against the request message; a mismatch is state 4 with its code.
  // S_OK in both cases; a negative result only for an internal error.
  [[nodiscard]] HRESULT Validate(const CByteMessage& request);
  // The OPC quality of the state: GOOD, COMM_FAILURE (1, 2) or BAD (3, 4).
  virtual WORD GetQuality() const;

  // `number` register words from `address` (1-based) on; with `swapBytes` the two bytes of each
  // word are exchanged. The timestamp and quality are always given. S_FALSE, with no values,
  // when the exchange failed or the reply is an exception or not for the expected station (the
  // quality is then BAD). E_FAIL for values outside the range or the reply data.
  [[nodiscard]] HRESULT GetRegisterValues(WORD address, WORD number, BOOL swapBytes,
                                          FILETIME* timestamp, WORD* quality, WORD* words);
  // The same for coils and discrete inputs: each value TRUE when its bit is set.
  [[nodiscard]] HRESULT GetCoilValues(WORD address, WORD number, FILETIME* timestamp,
                                      WORD* quality, BOOL* values);

 private:
  // Gives the timestamp and quality, then checks the reply's station and function from the
  // start of the message. S_OK leaves the message positioned at the byte count.
  HRESULT CheckHeader(FILETIME* timestamp, WORD* quality);
  // Reads the byte count and checks the first item asked: its offset in the range.
  HRESULT LocateValues(WORD address, DWORD minimumByteCount, DWORD* byteCount, DWORD* offset);

  DWORD m_ValidationCode = 0;
  FILETIME m_Timestamp{};  // when the exchange began
  DWORD m_State = ResponseOk;
  DWORD m_FrameError = 0;
  DWORD m_IoError = 0;  // the platform's error number
  BYTE m_ExpectedStationAddress = 0;
};

// The request for one range.
class CZudaraVidRangeQuery : public CZudaraVidRangeData {
 public:
  CZudaraVidRangeQuery(DWORD requestType, DWORD dataKind, WORD startAddress, WORD count);

  // Read: builds the request and frames it once for the port. Write: builds the request with
  // placeholder values; they are filled in by SetRegisterValues or SetCoilValues and the frame
  // is built at each exchange. Another request type: E_INVALIDARG.
  [[nodiscard]] HRESULT Initialize(IZudaraVidDevice* device, IZudaraVidPort* port);

  // The 6-byte read request. Kind 2 or unknown: E_FAIL.
  [[nodiscard]] virtual HRESULT BuildReadRequest(IZudaraVidDevice* device,
                                                 std::unique_ptr<CByteMessage>* message);
  // The write request and the index of its first value byte. Kinds other than coils and
  // holding registers: E_INVALIDARG.
  [[nodiscard]] virtual HRESULT BuildWriteRequest(IZudaraVidDevice* device,
                                                  std::unique_ptr<CByteMessage>* message,
                                                  DWORD* dataPosition);

  // Fill `number` values from `address` (1-based) into a write request of registers or coils.
  // A number of 0 does nothing. E_FAIL for values outside the request, or when this is not an
  // initialized write of that table.
  [[nodiscard]] HRESULT SetRegisterValues(WORD address, WORD number, const WORD* words);
  [[nodiscard]] HRESULT SetCoilValues(WORD address, WORD number, const BOOL* values);

  // Frames the message for the port's transmission mode into a new frame.
  [[nodiscard]] HRESULT EncodeTransmitFrame(IZudaraVidPort* port);

  // One request and one reply. The new response goes to *response as soon as it exists (also
  // when a later step fails) and belongs to the caller. The device's state object comes from
  // `scanner`. S_OK; S_FALSE after a timeout (nothing written or received); a failure of the
  // device, port, state object or of setting the timeouts is returned.
  //
  // Locks: the device's lock (its state object), then the channel's lock; the channel's lock
  // is released first. The device lock keeps a read and a write of one device from
  // interleaving; the channel lock keeps two devices of one port from sharing the line.
  [[nodiscard]] HRESULT Exchange(IZudaraVidPort* port, IZudaraVidDevice* device,
                                 ISerialIO* channel, IZudaraVidScanner* scanner,
                                 std::unique_ptr<CZudaraVidRangeResponse>* response);

  DWORD GetDataPosition() const { return m_DataPosition; }

 private:
  // The message of an initialized write request of `dataKind`, or null.
  CByteMessage* WriteMessage(DWORD dataKind) const;

  DWORD m_DataPosition = 0;
};
