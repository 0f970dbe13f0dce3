// Modbus messages without a line: CRC and LRC, frame vectors, request building, value filling,
// reply validation, the header check and the value getters.
#include "zudaravid/runtime/modbusrtuoperations.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/com/taskmem.h"
#include "runtimelib/opcquality.h"
#include "tests/support/pty.h"
#include "tests/zudaravid/runtime/modbusrtutestobjects.h"

namespace {

using zvtest::MakeDevice;
using zvtest::MakePort;
using Bytes = std::vector<BYTE>;

// Copies a message's bytes into a vector, so whole messages and frames compare with one EXPECT_EQ.
Bytes Of(const CByteMessage& message) {
  return {message.GetData(), message.GetData() + message.GetSize()};
}

// One byte per character, used to write ASCII frames as readable text.
Bytes Of(const std::string& text) { return {text.begin(), text.end()}; }

// Builds a message one WriteByte at a time and expects each write to succeed.
CByteMessage Message(const Bytes& bytes) {
  CByteMessage message;
  for (BYTE b : bytes) EXPECT_EQ(message.WriteByte(b), S_OK);
  return message;
}

// ---- Checksums and sizes --------------------------------------------------------------------

TEST(ModbusChecksums, Crc16AgreesWithABitwiseCrcAndEndsAtZeroOverAFrame) {
  const Bytes request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  // For this request the CRC word is 0x840A. The RTU frame below ends in 0x84 then 0x0A, so the
  // word's high byte goes first on the wire.
  EXPECT_EQ(ComputeCrc16(6, request.data()), 0x840A);
  // An empty buffer returns the starting value 0xFFFF unchanged.
  EXPECT_EQ(ComputeCrc16(0, nullptr), 0xFFFF);

  // A fixed seed makes the 200 rounds the same on every run. Lengths 0 to 299 include the empty
  // buffer.
  std::mt19937 random(1234);
  for (int round = 0; round < 200; ++round) {
    Bytes bytes(random() % 300);
    for (BYTE& b : bytes) b = static_cast<BYTE>(random());
    const WORD crc = ComputeCrc16(static_cast<DWORD>(bytes.size()), bytes.data());
    // The reference CRC, low byte first on the wire, is our word read big-endian.
    const uint16_t reference = zvtest::ModbusCrc16(bytes.data(), bytes.size());
    // The reference gives 0x0A84 for the request above. Swapping its bytes gives 0x840A, the value
    // ComputeCrc16 returns.
    ASSERT_EQ(crc, static_cast<WORD>((reference & 0xFF) << 8 | reference >> 8));
    const Bytes framed = zvtest::WithCrc(bytes);
    // Running the CRC over the data plus its own appended CRC gives 0. The receiver can check a
    // whole frame that way.
    ASSERT_EQ(ComputeCrc16(static_cast<DWORD>(framed.size()), framed.data()), 0);
  }
}

// The LRC is the byte sum negated modulo 256. 0x01+0x03+0x01 = 0x05 gives 0x100-0x05 = 0xFB, and
// 0x4C gives 0xB4. An empty buffer gives 0. 0xFF gives 0x01.
TEST(ModbusChecksums, Lrc) {
  struct Case {
    Bytes bytes;
    BYTE lrc;
  };
  const Case cases[] = {
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0xFB},
      {{0x01, 0x03, 0x02, 0x12, 0x34}, 0xB4},
      {{}, 0x00},
      {{0x80, 0x80}, 0x00},  // the sum wraps to 0
      {{0xFF}, 0x01},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeLrc(static_cast<DWORD>(c.bytes.size()), c.bytes.data()), c.lrc);
  }
}

// For ASCII, FrameSize is 2×size+5 in every row: 6 gives 17 and 17 gives 39. MessageSize is
// (size−5)/2 rounded down, clamped at 0: 17 gives 6, 7 gives 1, 6 gives 0, and sizes below 5 give
// 0. Mode 2 gives 0 for both.
TEST(ModbusChecksums, FrameAndMessageSizes) {
  struct Case {
    DWORD mode, size, frameSize, messageSize;
  };
  const Case cases[] = {
      {kTransmissionRtu, 6, 7, 5},       {kTransmissionAscii, 6, 17, 0},
      {kTransmissionAscii, 17, 39, 6},   {kTransmissionAscii, 7, 19, 1},
      {kTransmissionRtu, 0, 1, 0},       {kTransmissionAscii, 4, 13, 0},
      // fuzz oom-4ca77e89: a frame too short to hold a byte gives 0, not a wrapped hint.
      {kTransmissionAscii, 3, 11, 0},    {kTransmissionAscii, 0, 5, 0},
      {2, 6, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << ", size " << c.size);
    EXPECT_EQ(FrameSize(c.size, c.mode), c.frameSize);
    EXPECT_EQ(MessageSize(c.size, c.mode), c.messageSize);
  }
}

// ---- Framing --------------------------------------------------------------------------------

TEST(ModbusFrames, Encode) {
  struct Case {
    DWORD mode;
    Bytes message;
    Bytes frame;
  };
  const Case cases[] = {
      {kTransmissionRtu, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01},
       {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
      {kTransmissionAscii, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, Of(":010300000001FB\r\n")},
      {kTransmissionAscii, {0xAB, 0xCD}, Of(":ABCD88\r\n")},
  };
  for (const Case& c : cases) {
    CByteMessage message = Message(c.message);
    // The frame starts with two bytes, so a frame that were appended to rather than replaced would
    // be too long.
    CByteMessage frame = Message({0x55, 0x55});  // whatever it held goes
    ASSERT_EQ(EncodeFrame(message, c.mode, frame), S_OK);
    EXPECT_EQ(Of(frame), c.frame);
    // RTU adds two CRC bytes. ASCII matches FrameSize, for example 17 for the six-byte request.
    EXPECT_EQ(frame.GetSize(), c.mode == kTransmissionRtu ? c.message.size() + 2
                                                          : FrameSize(c.message.size(), c.mode));
  }
  CByteMessage message = Message({1, 3});
  CByteMessage frame;
  // A mode that is neither RTU nor ASCII is refused.
  EXPECT_EQ(EncodeFrame(message, 2, frame), E_FAIL);
}

// Besides the result and error code, each case fixes what the message holds when decoding stops.
struct DecodeCase {
  const char* name;
  DWORD mode;
  Bytes frame;
  HRESULT hr;
  DWORD code;
  Bytes message;  // what the message holds afterwards, also after a failure
};

// RTU needs at least three bytes: station plus CRC is the shortest frame. A bad CRC still leaves
// the data bytes in the message. ASCII decodes pairs until the first bad one, so ":01G3…" keeps
// only 0x01. Lowercase hex counts as bad. Seven characters, ":01FF\r\n", is the shortest frame,
// since the LRC of 0x01 is 0xFF. Six characters are too short.
const DecodeCase kDecodeCases[] = {
    {"RTU reply", kTransmissionRtu, {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33}, S_OK, 0,
     {0x01, 0x03, 0x02, 0x12, 0x34}},
    {"RTU exception reply", kTransmissionRtu, {0x01, 0x83, 0x02, 0xC0, 0xF1}, S_OK, 0,
     {0x01, 0x83, 0x02}},
    {"RTU CRC bytes swapped", kTransmissionRtu, {0x01, 0x03, 0x02, 0x12, 0x34, 0x33, 0xB5},
     S_FALSE, kFrameBadCrc, {0x01, 0x03, 0x02, 0x12, 0x34}},
    {"RTU one bit flipped", kTransmissionRtu, {0x01, 0x03, 0x02, 0x12, 0x35, 0xB5, 0x33}, S_FALSE,
     kFrameBadCrc, {0x01, 0x03, 0x02, 0x12, 0x35}},
    {"RTU nothing received", kTransmissionRtu, {}, S_FALSE, kFrameTooShort, {}},
    {"RTU one byte", kTransmissionRtu, {0x01}, S_FALSE, kFrameTooShort, {}},
    {"RTU two bytes", kTransmissionRtu, {0x84, 0x0A}, S_FALSE, kFrameTooShort, {}},
    {"RTU station and its CRC", kTransmissionRtu, {0x01, 0x7E, 0x80}, S_OK, 0, {0x01}},
    {"ASCII reply", kTransmissionAscii, Of(":0103021234B4\r\n"), S_OK, 0,
     {0x01, 0x03, 0x02, 0x12, 0x34}},
    {"ASCII lowercase LRC", kTransmissionAscii, Of(":0103021234b4\r\n"), S_FALSE,
     kFrameBadHexDigit, {0x01, 0x03, 0x02, 0x12, 0x34}},
    {"ASCII lowercase data", kTransmissionAscii, Of(":01030212ab4B\r\n"), S_FALSE,
     kFrameBadHexDigit, {0x01, 0x03, 0x02, 0x12}},
    {"ASCII not hexadecimal", kTransmissionAscii, Of(":01G3021234B4\r\n"), S_FALSE,
     kFrameBadHexDigit, {0x01}},
    {"ASCII without colon", kTransmissionAscii, Of("X0103021234B4\r\n"), S_FALSE,
     kFrameNoColon, {}},
    {"ASCII LF CR instead of CR LF", kTransmissionAscii, Of(":0103021234B4\n\r"), S_FALSE,
     kFrameNoCrLf, {0x01, 0x03, 0x02, 0x12, 0x34}},
    {"ASCII two other characters at the end", kTransmissionAscii, Of(":0103021234B4  "), S_FALSE,
     kFrameNoCrLf, {0x01, 0x03, 0x02, 0x12, 0x34}},
    // Cut short before CR LF, the last data pair is read as the LRC.
    {"ASCII without CR LF", kTransmissionAscii, Of(":0103021234B4"), S_FALSE, kFrameBadLrc,
     {0x01, 0x03, 0x02, 0x12}},
    {"ASCII wrong LRC", kTransmissionAscii, Of(":0103021234B5\r\n"), S_FALSE, kFrameBadLrc,
     {0x01, 0x03, 0x02, 0x12, 0x34}},
    {"ASCII nothing received", kTransmissionAscii, {}, S_FALSE, kFrameTooShort, {}},
    {"ASCII six characters", kTransmissionAscii, Of(":01FF\r"), S_FALSE, kFrameTooShort, {}},
    {"ASCII shortest frame", kTransmissionAscii, Of(":01FF\r\n"), S_OK, 0, {0x01}},
};

// The message starts with 0x77 and the code with 99. Every case checks that the message is cleared
// first and that a success sets the code to 0.
TEST(ModbusFrames, Decode) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    CByteMessage frame = Message(c.frame);
    CByteMessage message = Message({0x77});  // cleared first
    DWORD code = 99;
    EXPECT_EQ(DecodeFrame(frame, c.mode, message, &code), c.hr);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(Of(message), c.message);
  }
  CByteMessage frame = Message({1, 2, 3});
  CByteMessage message;
  DWORD code = 0;
  EXPECT_EQ(DecodeFrame(frame, 2, message, &code), E_FAIL);
}

// Random messages of 1 to 255 bytes, in both modes, come back byte for byte after EncodeFrame and
// DecodeFrame.
TEST(ModbusFrames, EncodedRequestsDecodeToThemselves) {
  std::mt19937 random(99);
  for (DWORD mode : {kTransmissionRtu, kTransmissionAscii}) {
    for (int round = 0; round < 100; ++round) {
      Bytes bytes(1 + random() % 255);
      for (BYTE& b : bytes) b = static_cast<BYTE>(random());
      CByteMessage message = Message(bytes);
      CByteMessage frame, decoded;
      ASSERT_EQ(EncodeFrame(message, mode, frame), S_OK);
      DWORD code = 0;
      ASSERT_EQ(DecodeFrame(frame, mode, decoded, &code), S_OK);
      ASSERT_EQ(Of(decoded), bytes);
    }
  }
}

// ---- Requests -------------------------------------------------------------------------------

struct RequestCase {
  const char* name;
  DWORD type, kind;
  WORD start, count;
  HRESULT hr;
  Bytes message;
  DWORD dataPosition;
};

// Station 0x11 comes first. The wire address is the start minus one: 20 gives 0x0013 and 300 gives
// 0x012B. Reads use function codes 1, 2, 4 and 3. Writes use 5 or 0x0F for coils and 6 or 0x10 for
// registers. Unfilled value bytes are 0xAA for coils and 0xEF 0xAB per register. The byte count is
// 2 for 10 coils, 1 for 8 coils and 6 for 3 registers.
const RequestCase kRequestCases[] = {
    {"read coils", CZudaraVidRangeData::Read, kCoils, 20, 16, S_OK,
     {0x11, 0x01, 0x00, 0x13, 0x00, 0x10}, 0},
    {"read discrete inputs", CZudaraVidRangeData::Read, kDiscreteInputs, 1, 8, S_OK,
     {0x11, 0x02, 0x00, 0x00, 0x00, 0x08}, 0},
    {"read input registers", CZudaraVidRangeData::Read, kInputRegisters, 300, 2, S_OK,
     {0x11, 0x04, 0x01, 0x2B, 0x00, 0x02}, 0},
    {"read holding registers", CZudaraVidRangeData::Read, kHoldingRegisters, 1, 125, S_OK,
     {0x11, 0x03, 0x00, 0x00, 0x00, 0x7D}, 0},
    {"read kind 2", CZudaraVidRangeData::Read, 2, 1, 1, E_FAIL, {}, 0},
    {"read kind 5", CZudaraVidRangeData::Read, 5, 1, 1, E_FAIL, {}, 0},
    {"write one coil", CZudaraVidRangeData::Write, kCoils, 10, 1, S_OK,
     {0x11, 0x05, 0x00, 0x09, 0xAA}, 4},
    {"write 10 coils", CZudaraVidRangeData::Write, kCoils, 10, 10, S_OK,
     {0x11, 0x0F, 0x00, 0x09, 0x00, 0x0A, 0x02, 0xAA, 0xAA}, 7},
    {"write 8 coils", CZudaraVidRangeData::Write, kCoils, 1, 8, S_OK,
     {0x11, 0x0F, 0x00, 0x00, 0x00, 0x08, 0x01, 0xAA}, 7},
    {"write one register", CZudaraVidRangeData::Write, kHoldingRegisters, 2, 1, S_OK,
     {0x11, 0x06, 0x00, 0x01, 0xEF, 0xAB}, 4},
    {"write 3 registers", CZudaraVidRangeData::Write, kHoldingRegisters, 2, 3, S_OK,
     {0x11, 0x10, 0x00, 0x01, 0x00, 0x03, 0x06, 0xEF, 0xAB, 0xEF, 0xAB, 0xEF, 0xAB}, 7},
    {"write an input register", CZudaraVidRangeData::Write, kInputRegisters, 1, 1, E_INVALIDARG,
     {}, 0},
    {"write a discrete input", CZudaraVidRangeData::Write, kDiscreteInputs, 1, 1, E_INVALIDARG,
     {}, 0},
    {"write kind 2", CZudaraVidRangeData::Write, 2, 1, 1, E_INVALIDARG, {}, 0},
    {"request type 2", 2, kHoldingRegisters, 1, 1, E_INVALIDARG, {}, 0},
};

TEST(ModbusRequests, BuildEveryKind) {
  auto device = MakeDevice({.station = 0x11});
  auto port = MakePort(kTransmissionRtu);
  for (const RequestCase& c : kRequestCases) {
    SCOPED_TRACE(c.name);
    CZudaraVidRangeQuery query(c.type, c.kind, c.start, c.count);
    EXPECT_EQ(query.Initialize(device.Get(), port.Get()), c.hr);
    // A failed Initialize leaves neither a message nor a frame behind.
    if (FAILED(c.hr)) {
      EXPECT_EQ(query.GetMessage(), nullptr);
      EXPECT_EQ(query.GetFrame(), nullptr);
      continue;
    }
    ASSERT_NE(query.GetMessage(), nullptr);
    EXPECT_EQ(Of(*query.GetMessage()), c.message);
    EXPECT_EQ(query.GetDataPosition(), c.dataPosition);
    // Reads are complete at Initialize and framed then. Writes stay unframed because their values
    // are filled in later.
    if (c.type == CZudaraVidRangeData::Read) {
      // A read is framed once, here.
      ASSERT_NE(query.GetFrame(), nullptr);
      EXPECT_EQ(Of(*query.GetFrame()), zvtest::WithCrc(c.message));
    } else {
      EXPECT_EQ(query.GetFrame(), nullptr);
    }
  }
}

TEST(ModbusRequests, ReadsAreFramedForThePortsMode) {
  auto device = MakeDevice({.station = 1});
  struct Case {
    DWORD mode;
    HRESULT hr;
    Bytes frame;
  };
  const Case cases[] = {
      {kTransmissionRtu, S_OK, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
      {kTransmissionAscii, S_OK, Of(":010300000001FB\r\n")},
      {2, E_FAIL, {}},
  };
  for (const Case& c : cases) {
    CZudaraVidRangeQuery query(CZudaraVidRangeData::Read, kHoldingRegisters, 1, 1);
    EXPECT_EQ(query.Initialize(device.Get(), MakePort(c.mode).Get()), c.hr);
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(Of(*query.GetFrame()), c.frame);
    }
  }
}

// Every allocation of Initialize failing in turn: a clean E_OUTOFMEMORY each time, nothing half
// built left behind (ASan checks the leaks), and success once the allocations run out.
TEST(ModbusRequests, InitializeUnderAllocationFailures) {
  // failAt is one past the attempt that succeeded. Requiring it above 1 proves at least one
  // injected failure reached Initialize and was reported as E_OUTOFMEMORY.
  auto device = MakeDevice();
  auto port = MakePort(kTransmissionAscii);
  for (DWORD type : {CZudaraVidRangeData::Read, CZudaraVidRangeData::Write}) {
    HRESULT hr = E_OUTOFMEMORY;
    size_t failAt = 0;
    for (; hr == E_OUTOFMEMORY && failAt < 20; ++failAt) {
      CZudaraVidRangeQuery query(type, kHoldingRegisters, 1, 4);
      ScopedAllocationFailure fail(failAt, 1);
      hr = query.Initialize(device.Get(), port.Get());
      if (hr == E_OUTOFMEMORY) {
        EXPECT_EQ(query.GetFrame(), nullptr);
      }
    }
    EXPECT_EQ(hr, S_OK) << "type " << type;
    EXPECT_GT(failAt, 1u);
  }
}

// ---- Filling write requests -----------------------------------------------------------------

TEST(ModbusRequests, FillSingleCoilAndRegister) {
  auto device = MakeDevice();
  auto port = MakePort(kTransmissionRtu);
  CZudaraVidRangeQuery coil(CZudaraVidRangeData::Write, kCoils, 5, 1);
  ASSERT_EQ(coil.Initialize(device.Get(), port.Get()), S_OK);
  const BOOL on = TRUE, off = FALSE;
  ASSERT_EQ(coil.SetCoilValues(5, 1, &on), S_OK);
  EXPECT_EQ(Of(*coil.GetMessage()), (Bytes{0x01, 0x05, 0x00, 0x04, 0xFF, 0x00}));
  ASSERT_EQ(coil.SetCoilValues(5, 1, &off), S_OK);
  EXPECT_EQ(Of(*coil.GetMessage()), (Bytes{0x01, 0x05, 0x00, 0x04, 0x00, 0x00}));

  CZudaraVidRangeQuery reg(CZudaraVidRangeData::Write, kHoldingRegisters, 5, 1);
  ASSERT_EQ(reg.Initialize(device.Get(), port.Get()), S_OK);
  const WORD value = 0x1234;
  ASSERT_EQ(reg.SetRegisterValues(5, 1, &value), S_OK);
  EXPECT_EQ(Of(*reg.GetMessage()), (Bytes{0x01, 0x06, 0x00, 0x04, 0x12, 0x34}));
}

TEST(ModbusRequests, FillSeveralCoils) {
  auto device = MakeDevice();
  auto port = MakePort(kTransmissionRtu);
  struct Step {
    WORD address, number;
    std::vector<BOOL> values;
    HRESULT hr;
  };
  struct Case {
    const char* name;
    WORD start, count;
    std::vector<Step> steps;
    Bytes data;  // the coil bytes afterwards
  };
  // Coil N of a range from S is bit (N−S) mod 8 of byte (N−S)/8, lowest bit first. Clearing coil 3
  // of 0xFF gives 0xFB. Coils 10 to 16 of a ten-coil range also set the padding bits of the last
  // byte, giving 0xFE. A step that starts or runs outside the bytes is refused and leaves every
  // bit as it was.
  const Case cases[] = {
      {"one byte, all set then one cleared", 1, 8,
       {{1, 8, {1, 1, 1, 1, 1, 1, 1, 1}, S_OK}, {3, 1, {0}, S_OK}}, {0xFB}},
      {"first coil is bit 0", 1, 10, {{1, 1, {1}, S_OK}, {10, 1, {0}, S_OK}}, {0xAB, 0xA8}},
      {"across a byte boundary", 1, 10, {{7, 4, {1, 0, 1, 1}, S_OK}}, {0x6A, 0xAB}},
      {"start of the range is not 1", 100, 10, {{105, 3, {0, 0, 0}, S_OK}}, {0x0A, 0xAA}},
      {"number 0", 1, 10, {{50, 0, {}, S_OK}}, {0xAA, 0xAA}},
      {"before the range", 5, 10, {{4, 1, {1}, E_FAIL}}, {0xAA, 0xAA}},
      {"after the range", 5, 10, {{15, 1, {1}, E_FAIL}}, {0xAA, 0xAA}},
      {"running out of the request", 1, 10, {{10, 8, {1, 1, 1, 1, 1, 1, 1, 1}, E_FAIL}},
       {0xAA, 0xAA}},
      {"padding bits of the last byte", 1, 10, {{10, 7, {1, 1, 1, 1, 1, 1, 1}, S_OK}},
       {0xAA, 0xFE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CZudaraVidRangeQuery query(CZudaraVidRangeData::Write, kCoils, c.start, c.count);
    ASSERT_EQ(query.Initialize(device.Get(), port.Get()), S_OK);
    for (const Step& s : c.steps) {
      EXPECT_EQ(query.SetCoilValues(s.address, s.number, s.values.data()), s.hr);
    }
    const Bytes message = Of(*query.GetMessage());
    // The data follows the seven header bytes (station, function, address, count, byte count).
    ASSERT_EQ(message.size(), 7 + c.data.size());
    EXPECT_EQ(Bytes(message.begin() + 7, message.end()), c.data);
  }
}

TEST(ModbusRequests, FillSeveralRegisters) {
  auto device = MakeDevice();
  auto port = MakePort(kTransmissionRtu);
  CZudaraVidRangeQuery query(CZudaraVidRangeData::Write, kHoldingRegisters, 10, 3);
  ASSERT_EQ(query.Initialize(device.Get(), port.Get()), S_OK);
  const WORD words[] = {0x0102, 0x0304, 0x0506};
  // Register N of a range from 10 is the word at 7+2×(N−10). Filling 11 and 12 first and then 10
  // shows that each call writes only its own slots.
  EXPECT_EQ(query.SetRegisterValues(11, 2, words), S_OK);
  EXPECT_EQ(query.SetRegisterValues(10, 1, words + 2), S_OK);
  const Bytes filled = {0x01, 0x10, 0x00, 0x09, 0x00, 0x03, 0x06,
                        0x05, 0x06, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(Of(*query.GetMessage()), filled);
  // Outside the range or running past it: refused, nothing written.
  EXPECT_EQ(query.SetRegisterValues(9, 1, words), E_FAIL);
  EXPECT_EQ(query.SetRegisterValues(13, 1, words), E_FAIL);
  EXPECT_EQ(query.SetRegisterValues(12, 2, words), E_FAIL);
  // Number 0 writes nothing and succeeds, even with a null source and an address at the end of the
  // range.
  EXPECT_EQ(query.SetRegisterValues(12, 0, nullptr), S_OK);
  EXPECT_EQ(Of(*query.GetMessage()), filled);
}

// Filling is refused for reads and for the other table. It is also refused before Initialize, when
// there is no message yet. The read message stays as built.
TEST(ModbusRequests, FillingOnlyWritesOfItsTable) {
  auto device = MakeDevice();
  auto port = MakePort(kTransmissionRtu);
  const WORD word = 1;
  const BOOL on = TRUE;
  CZudaraVidRangeQuery read(CZudaraVidRangeData::Read, kHoldingRegisters, 1, 1);
  ASSERT_EQ(read.Initialize(device.Get(), port.Get()), S_OK);
  EXPECT_EQ(read.SetRegisterValues(1, 1, &word), E_FAIL);
  EXPECT_EQ(Of(*read.GetMessage()), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
  CZudaraVidRangeQuery registers(CZudaraVidRangeData::Write, kHoldingRegisters, 1, 1);
  ASSERT_EQ(registers.Initialize(device.Get(), port.Get()), S_OK);
  EXPECT_EQ(registers.SetCoilValues(1, 1, &on), E_FAIL);
  CZudaraVidRangeQuery uninitialized(CZudaraVidRangeData::Write, kCoils, 1, 1);
  EXPECT_EQ(uninitialized.SetCoilValues(1, 1, &on), E_FAIL);
}

// ---- Validation -----------------------------------------------------------------------------

TEST(ModbusReplies, Validate) {
  const Bytes read1 = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  const Bytes coils16 = {0x01, 0x01, 0x00, 0x00, 0x00, 0x10};
  const Bytes registers125 = {0x01, 0x04, 0x00, 0x00, 0x00, 0x7D};
  const Bytes registers200 = {0x01, 0x03, 0x00, 0x00, 0x00, 0xC8};  // byte count 400 % 256
  const Bytes write6 = {0x01, 0x06, 0x00, 0x05, 0x12, 0x34};
  const Bytes write15 = {0x01, 0x0F, 0x00, 0x00, 0x00, 0x0A, 0x02, 0xFF, 0x03};
  const Bytes unfilledCoil = {0x01, 0x05, 0x00, 0x00, 0xAA};
  // A byte count of 0xFA (250) for 125 registers, followed by 250 data bytes.
  Bytes reply250 = {0x01, 0x04, 0xFA};
  reply250.resize(253);
  // 0x90 is 144, which is 400 mod 256, followed by 144 data bytes.
  Bytes reply144 = {0x01, 0x03, 0x90};
  reply144.resize(147);
  struct Case {
    const char* name;
    Bytes request, reply;
    HRESULT hr;
    DWORD code;
  };
  // The station is checked first, so {0x07} is another station while {0x01} is a wrong length. An
  // exception is the function code plus 0x80, exactly three bytes long. Single writes must echo
  // the whole request. A multiple write must echo its first six bytes. Function 7 is not checked
  // at all. A request too short for its count, or an empty request, gives E_FAIL with code 0.
  const Case cases[] = {
      {"register read", read1, {0x01, 0x03, 0x02, 0x12, 0x34}, S_OK, 0},
      {"another station", read1, {0x02, 0x03, 0x02, 0x12, 0x34}, S_FALSE, kReplyOtherStation},
      {"another function", read1, {0x01, 0x04, 0x02, 0x12, 0x34}, S_FALSE, kReplyOtherFunction},
      {"exception", read1, {0x01, 0x83, 0x02}, S_OK, 0},
      {"exception of another function", read1, {0x01, 0x84, 0x02}, S_FALSE, kReplyOtherFunction},
      {"exception too long", read1, {0x01, 0x83, 0x02, 0x00}, S_FALSE, kReplyLengthWrong},
      {"exception too short", read1, {0x01, 0x83}, S_FALSE, kReplyLengthWrong},
      {"byte count differs", read1, {0x01, 0x03, 0x04, 0x12, 0x34, 0, 0}, S_FALSE,
       kReplyByteCountDiffers},
      {"data missing", read1, {0x01, 0x03, 0x02, 0x12}, S_FALSE, kReplyLengthWrong},
      {"data too long", read1, {0x01, 0x03, 0x02, 0x12, 0x34, 0x56}, S_FALSE, kReplyLengthWrong},
      {"no byte count", read1, {0x01, 0x03}, S_FALSE, kReplyLengthWrong},
      {"station only", read1, {0x01}, S_FALSE, kReplyLengthWrong},
      {"another station only", read1, {0x07}, S_FALSE, kReplyOtherStation},
      {"empty", read1, {}, S_FALSE, kReplyLengthWrong},
      {"16 coils", coils16, {0x01, 0x01, 0x02, 0xFF, 0x00}, S_OK, 0},
      {"16 coils, one byte", coils16, {0x01, 0x01, 0x01, 0xFF}, S_FALSE, kReplyByteCountDiffers},
      {"125 registers", registers125, reply250, S_OK, 0},
      {"200 registers: byte count modulo 256", registers200, reply144, S_OK, 0},
      {"write echo", write6, write6, S_OK, 0},
      {"write echo with another value", write6, {0x01, 0x06, 0x00, 0x05, 0x12, 0x35}, S_FALSE,
       kReplyEchoDiffers},
      {"write echo too long", write6, {0x01, 0x06, 0x00, 0x05, 0x12, 0x34, 0x00}, S_FALSE,
       kReplyLengthWrong},
      {"multiple write", write15, {0x01, 0x0F, 0x00, 0x00, 0x00, 0x0A}, S_OK, 0},
      {"multiple write, another count", write15, {0x01, 0x0F, 0x00, 0x00, 0x00, 0x09}, S_FALSE,
       kReplyEchoDiffers},
      {"coil write never filled", unfilledCoil, {0x01, 0x05, 0x00, 0x00, 0xAA, 0x00}, S_FALSE,
       kReplyEchoDiffers},
      {"another function code is not checked", {0x01, 0x07}, {0x01, 0x07, 0x6D}, S_OK, 0},
      {"read request cut short", {0x01, 0x03, 0x00, 0x00}, {0x01, 0x03, 0x00}, E_FAIL, 0},
      {"no request", {}, {0x01, 0x03, 0x00}, E_FAIL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting at 99 shows that the code is set to 0 on success and on E_FAIL as well.
    DWORD code = 99;
    EXPECT_EQ(ValidateReply(Message(c.request), Message(c.reply), &code), c.hr);
    EXPECT_EQ(code, c.code);
  }
}

// ---- Responses ------------------------------------------------------------------------------

constexpr FILETIME kWhen{0x12345678, 0x01D00000};

// A response of station 1 whose decoded message is `message`.
std::unique_ptr<CZudaraVidRangeResponse> Response(DWORD kind, WORD start, WORD count,
                                                  const Bytes& message) {
  // Sets up a read response as if its frame had already been decoded, so the getters can be tested
  // without DecodeReceivedFrame.
  auto response = std::make_unique<CZudaraVidRangeResponse>(CZudaraVidRangeData::Read, kind,
                                                            start, count);
  response->SetExpectedStationAddress(1);
  response->SetTimestamp(kWhen);
  response->SetMessage(std::make_unique<CByteMessage>(Message(message)));
  return response;
}

// Ok gives good quality. Suspended and I/O errors give a communication failure. Frame errors and
// mismatches give bad quality. Outside state Ok the getter returns S_FALSE and leaves the output
// word alone, but still writes the quality and timestamp.
TEST(ModbusReplies, QualityOfEachState) {
  struct Case {
    void (*set)(CZudaraVidRangeResponse&);
    DWORD state;
    WORD quality;
  };
  const Case cases[] = {
      {[](CZudaraVidRangeResponse&) {}, CZudaraVidRangeResponse::ResponseOk, OPC_QUALITY_GOOD},
      {[](CZudaraVidRangeResponse& r) { r.SetSuspended(); },
       CZudaraVidRangeResponse::ResponseDeviceSuspended, OPC_QUALITY_COMM_FAILURE},
      {[](CZudaraVidRangeResponse& r) { r.SetIoError(5); },
       CZudaraVidRangeResponse::ResponseIoError, OPC_QUALITY_COMM_FAILURE},
      {[](CZudaraVidRangeResponse& r) { r.SetFrameError(6); },
       CZudaraVidRangeResponse::ResponseFrameError, OPC_QUALITY_BAD},
      {[](CZudaraVidRangeResponse& r) { r.SetMismatch(1); },
       CZudaraVidRangeResponse::ResponseMismatch, OPC_QUALITY_BAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    auto response = Response(kHoldingRegisters, 1, 1, {0x01, 0x03, 0x02, 0x12, 0x34});
    c.set(*response);
    EXPECT_EQ(response->GetState(), c.state);
    EXPECT_EQ(response->GetQuality(), c.quality);
    // Values only in state 0; the quality and timestamp always.
    WORD word = 0xBEEF;
    FILETIME when{};
    WORD quality = 0xFFFF;
    EXPECT_EQ(response->GetRegisterValues(1, 1, FALSE, &when, &quality, &word),
              c.state == CZudaraVidRangeResponse::ResponseOk ? S_OK : S_FALSE);
    EXPECT_EQ(word, c.state == CZudaraVidRangeResponse::ResponseOk ? 0x1234 : 0xBEEF);
    EXPECT_EQ(quality, c.quality);
    EXPECT_EQ(when, kWhen);
  }
}

// The range starts at 10 with three registers, so address 10 is data word 0x0001. Swapping turns
// each word's bytes around: 0x0002 becomes 0x0200. A byte count below 6, or data shorter than the
// byte count, fails every read even inside the range. An exception, another station or an empty
// message gives S_FALSE with bad quality.
TEST(ModbusReplies, RegisterValues) {
  const Bytes reply = {0x01, 0x03, 0x06, 0x00, 0x01, 0x00, 0x02, 0xAB, 0xCD};
  struct Case {
    const char* name;
    Bytes message;
    WORD address, number;
    BOOL swap;
    HRESULT hr;
    WORD quality;
    std::vector<WORD> words;  // what the output holds afterwards
  };
  const std::vector<WORD> untouched = {0xEEEE, 0xEEEE};
  const Case cases[] = {
      {"first two", reply, 10, 2, FALSE, S_OK, OPC_QUALITY_GOOD, {0x0001, 0x0002}},
      {"last one", reply, 12, 1, FALSE, S_OK, OPC_QUALITY_GOOD, {0xABCD, 0xEEEE}},
      {"bytes swapped", reply, 11, 2, TRUE, S_OK, OPC_QUALITY_GOOD, {0x0200, 0xCDAB}},
      {"number 0", reply, 50, 0, FALSE, S_OK, OPC_QUALITY_GOOD, untouched},
      {"before the range", reply, 9, 1, FALSE, E_FAIL, OPC_QUALITY_GOOD, untouched},
      {"after the range", reply, 13, 1, FALSE, E_FAIL, OPC_QUALITY_GOOD, untouched},
      {"running past the data", reply, 12, 2, FALSE, E_FAIL, OPC_QUALITY_GOOD, untouched},
      {"byte count below the range", {0x01, 0x03, 0x04, 0, 1, 0, 2}, 10, 1, FALSE, E_FAIL,
       OPC_QUALITY_GOOD, untouched},
      {"byte count beyond the message", {0x01, 0x03, 0x06, 0, 1, 0, 2}, 12, 1, FALSE, E_FAIL,
       OPC_QUALITY_GOOD, untouched},
      {"no byte count", {0x01, 0x03}, 10, 1, FALSE, E_FAIL, OPC_QUALITY_GOOD, untouched},
      {"exception reply", {0x01, 0x83, 0x02}, 10, 1, FALSE, S_FALSE, OPC_QUALITY_BAD, untouched},
      {"another station", {0x02, 0x03, 0x06, 0, 1, 0, 2, 0, 3}, 10, 1, FALSE, S_FALSE,
       OPC_QUALITY_BAD, untouched},
      {"empty message", {}, 10, 1, FALSE, S_FALSE, OPC_QUALITY_BAD, untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = Response(kHoldingRegisters, 10, 3, c.message);
    std::vector<WORD> words = untouched;
    FILETIME when{};
    WORD quality = 0;
    EXPECT_EQ(response->GetRegisterValues(c.address, c.number, c.swap, &when, &quality,
                                          words.data()),
              c.hr);
    // E_FAIL still writes the quality, here good, unlike S_FALSE, which gives bad.
    EXPECT_EQ(quality, c.quality);
    EXPECT_EQ(when, kWhen);
    EXPECT_EQ(words, c.words);
  }
}

TEST(ModbusReplies, CoilValues) {
  // Ten coils from address 5: bit 0 of the first byte is coil 5.
  const Bytes reply = {0x01, 0x01, 0x02, 0b10100101, 0b00000010};
  struct Case {
    const char* name;
    Bytes message;
    WORD address, number;
    HRESULT hr;
    std::vector<BOOL> values;
  };
  // 7 is neither TRUE nor FALSE, so an untouched output is easy to tell apart.
  const std::vector<BOOL> none(4, 7);
  // Reading 3 coils from address 14 reaches the padding bits of the second byte and returns them
  // as 0. Reading 12 coils from address 12 runs past both bytes and is refused. A byte count of 1
  // for ten coils is refused for any address.
  const Case cases[] = {
      {"first four", reply, 5, 4, S_OK, {1, 0, 1, 0}},
      {"across the byte boundary", reply, 11, 4, S_OK, {0, 1, 0, 1}},
      {"last", reply, 14, 1, S_OK, {1, 7, 7, 7}},
      {"padding bits of the last byte", reply, 14, 3, S_OK, {1, 0, 0, 7}},
      {"before the range", reply, 4, 1, E_FAIL, none},
      {"after the range", reply, 15, 1, E_FAIL, none},
      {"running past the data", reply, 12, 4 + 8, E_FAIL, none},
      {"byte count too small", {0x01, 0x01, 0x01, 0xFF}, 5, 1, E_FAIL, none},
      {"exception", {0x01, 0x81, 0x01}, 5, 1, S_FALSE, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = Response(kCoils, 5, 10, c.message);
    // The buffer holds at least four values and enough for the request. Only the first four are
    // compared after the resize.
    std::vector<BOOL> values(std::max<size_t>(4, c.number), 7);
    FILETIME when{};
    WORD quality = 0;
    EXPECT_EQ(response->GetCoilValues(c.address, c.number, &when, &quality, values.data()), c.hr);
    values.resize(4);
    EXPECT_EQ(values, c.values);
  }
}

TEST(ModbusReplies, DecodeTheReceivedFrame) {
  struct Case {
    const char* name;
    DWORD mode;
    Bytes frame;
    HRESULT hr;
    DWORD state, frameError;
    Bytes message;
  };
  // A bad CRC returns S_OK while setting the frame error state and keeping the decoded bytes. An
  // empty RTU frame returns S_FALSE. The ASCII case of three characters also returns S_OK with
  // kFrameTooShort.
  const Case cases[] = {
      {"reply", kTransmissionRtu, {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33}, S_OK,
       CZudaraVidRangeResponse::ResponseOk, 0, {0x01, 0x03, 0x02, 0x12, 0x34}},
      {"nothing", kTransmissionRtu, {}, S_FALSE, CZudaraVidRangeResponse::ResponseFrameError,
       kFrameTooShort, {}},
      {"bad CRC keeps the partial message", kTransmissionRtu,
       {0x01, 0x03, 0x02, 0x12, 0x34, 0x33, 0xB5}, S_OK,
       CZudaraVidRangeResponse::ResponseFrameError, kFrameBadCrc, {0x01, 0x03, 0x02, 0x12, 0x34}},
      // Found by the fuzzer: the message's capacity hint for a frame this short wrapped around
      // to 4 GiB.
      {"fuzz oom-4ca77e89: three ASCII characters", kTransmissionAscii, {0x0C, 0xB9, 0x54}, S_OK,
       CZudaraVidRangeResponse::ResponseFrameError, kFrameTooShort, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = MakePort(c.mode);
    CZudaraVidRangeResponse response(CZudaraVidRangeData::Read, kHoldingRegisters, 1, 1);
    response.SetFrame(std::make_unique<CByteMessage>(Message(c.frame)));
    EXPECT_EQ(response.DecodeReceivedFrame(port.Get()), c.hr);
    EXPECT_EQ(response.GetState(), c.state);
    EXPECT_EQ(response.GetFrameError(), c.frameError);
    // The message is only looked at when decoding returned S_OK.
    if (c.hr == S_OK) {
      EXPECT_EQ(Of(*response.GetMessage()), c.message);
    }
  }
  // Without a received frame, decoding fails. Without a decoded message, validation fails.
  CZudaraVidRangeResponse frameless(CZudaraVidRangeData::Read, kHoldingRegisters, 1, 1);
  EXPECT_EQ(frameless.DecodeReceivedFrame(MakePort(kTransmissionRtu).Get()), E_FAIL);
  EXPECT_EQ(frameless.Validate(Message({1, 3, 0, 0, 0, 1})), E_FAIL);
}

TEST(ModbusReplies, ValidateSetsTheMismatchState) {
  const CByteMessage request = Message({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
  auto accepted = Response(kHoldingRegisters, 1, 1, {0x01, 0x03, 0x02, 0x12, 0x34});
  EXPECT_EQ(accepted->Validate(request), S_OK);
  EXPECT_EQ(accepted->GetState(), CZudaraVidRangeResponse::ResponseOk);
  auto rejected = Response(kHoldingRegisters, 1, 1, {0x01, 0x03, 0x02, 0x12});
  // Validate returns S_OK even for a reply it rejects. The rejection shows only in the mismatch
  // state, the validation code (the data is one byte short, so the length is wrong) and bad
  // quality.
  EXPECT_EQ(rejected->Validate(request), S_OK);
  EXPECT_EQ(rejected->GetState(), CZudaraVidRangeResponse::ResponseMismatch);
  EXPECT_EQ(rejected->GetValidationCode(), kReplyLengthWrong);
  EXPECT_EQ(rejected->GetQuality(), OPC_QUALITY_BAD);
}

}  // namespace
