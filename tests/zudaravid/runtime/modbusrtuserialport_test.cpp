// Line timing, and opening a port's channel from its settings over pseudo-terminals.
#include "zudaravid/runtime/modbusrtuserialport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/libmodbus_slave.h"
#include "tests/support/pty.h"
#include "tests/support/pymodbus_slave.h"
#include "zudaravid/runtime/modbusrtutiming.h"

namespace {

using namespace std::chrono_literals;
using zvtest::Bytes;

// The process-wide minimum frame time is restored after every test that sets it.
class TimingTest : public ::testing::Test {
 protected:
  // SetMinimumRTUFrameTimeout changes a process-wide value. Resetting it to 0 keeps a minimum set
  // by one test from raising the times expected by the next, and OpenPortTest inherits this
  // teardown too.
  void TearDown() override { SetMinimumRTUFrameTimeout(0); }
};

TEST_F(TimingTest, CharacterAndFrameTimes) {
  // A character time is bits per character over baud, in seconds: 10 bits at 9600 baud is about
  // 1.04 ms. A baud rate of 0 yields 0 instead of a division by zero.
  EXPECT_EQ(CharacterTime(9600, 10), 10.0f / 9600.0f);
  EXPECT_EQ(CharacterTime(19200, 11), 11.0f / 19200.0f);
  EXPECT_EQ(CharacterTime(0, 10), 0.0f);
  // FrameTime is the character time multiplied by the count: 0.001 s × 256 = 0.256 s. The minimum
  // is set in milliseconds and read back in seconds (15 becomes 0.015), and a shorter frame (0.004
  // s) is raised to it.
  EXPECT_EQ(FrameTime(0.001f, 256.0f), 0.256f);
  SetMinimumRTUFrameTimeout(15);
  EXPECT_EQ(GetMinimumRTUFrameTime(), 0.015f);
  EXPECT_EQ(FrameTime(0.001f, 4.0f), 0.015f);   // the minimum
  EXPECT_EQ(FrameTime(0.001f, 256.0f), 0.256f);  // longer than the minimum
}

TEST_F(TimingTest, WaitAfterEachRtuReply) {
  struct Case {
    DWORD baud, minimumMs, waitMs;
  };
  // Without a minimum, the wait shrinks as the baud rate rises. A minimum of 50 gives 51, so the
  // minimum is one millisecond short of the wait; 0.02f lands just under 20, so that case
  // truncates to 20 and not 21.
  const Case cases[] = {
      {9600, 0, 5}, {19200, 0, 3}, {1200, 0, 34},
      {9600, 50, 51},
      {9600, 20, 20},  // 0.02f lies slightly below 0.02: 20.99… ms, truncated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.baud << " baud, minimum " << c.minimumMs);
    // The minimum is set again before every call, because the wait is computed from whatever value
    // is current.
    SetMinimumRTUFrameTimeout(c.minimumMs);
    EXPECT_EQ(RtuInterFrameWait(c.baud), c.waitMs);
  }
}

TEST_F(TimingTest, InterCharacterTimeout) {
  struct Case {
    const char* name;
    DWORD mode, baud, bits, minimumMs;
    HRESULT hr;
    DWORD ms;
  };
  // In RTU the timeout is 257 character times, unless a larger minimum applies (500 beats 240). In
  // ASCII it is one second plus one character time: 11 bits at 300 baud is 36.7 ms, giving 1036.
  // Any other mode fails.
  const Case cases[] = {
      // 256 × 0.9375 ms + 0.9375 ms = 240.9 ms
      {"RTU 9600 8N1", kTransmissionRtu, 9600, 9, 0, S_OK, 240},
      {"RTU 19200 8E1", kTransmissionRtu, 19200, 10, 0, S_OK, 133},
      {"RTU under a minimum", kTransmissionRtu, 9600, 9, 500, S_OK, 500},
      {"ASCII 9600 8N1", kTransmissionAscii, 9600, 9, 0, S_OK, 1000},
      {"ASCII 300 7E2", kTransmissionAscii, 300, 11, 0, S_OK, 1036},
      {"mode 2", 2, 9600, 9, 0, E_FAIL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetMinimumRTUFrameTimeout(c.minimumMs);
    // ms starts at 0, so the failing mode-2 case also checks that no timeout was reported.
    DWORD ms = 0;
    EXPECT_EQ(InterCharacterTimeout(c.mode, CharacterTime(c.baud, c.bits), &ms), c.hr);
    EXPECT_EQ(ms, c.ms);
  }
}

// A port node as the scanner sees it: both interfaces, with a log of the reads made.
class FakePort : public ComObject<IZudaraVidPort, IOPCTKSerialPort> {
 public:
  WString fileName;
  DWORD mode = kTransmissionRtu;
  DWORD baudRate = 9600;
  BYTE byteSize = 8, parity = NOPARITY, rtsControl = RTS_CONTROL_ENABLE, stopBits = ONESTOPBIT;
  BOOL outxCtsFlow = FALSE, parityChecking = FALSE;
  // Give compares this against each getter's name. A match returns `failure` and leaves the output
  // untouched.
  std::string failing;  // the getter that fails, with the result below
  HRESULT failure = E_FAIL;
  // Every getter call is logged before any failure is returned, so the log shows exactly which
  // settings were read and in what order.
  std::vector<std::string> log;

  HRESULT GetTransmissionMode(DWORD* v) override { return Give("TransmissionMode", v, mode); }
  HRESULT GetPortName(WString* v) override { return Give("PortName", v, fileName); }
  HRESULT GetBaudRate(DWORD* v) override { return Give("BaudRate", v, baudRate); }
  HRESULT GetDataBits(BYTE* v) override { return Give("DataBits", v, byteSize); }
  HRESULT GetCtsFlowControl(BOOL* v) override { return Give("CtsFlowControl", v, outxCtsFlow); }
  HRESULT GetParityCheck(BOOL* v) override { return Give("ParityCheck", v, parityChecking); }
  HRESULT GetParity(BYTE* v) override { return Give("Parity", v, parity); }
  HRESULT GetRtsControl(BYTE* v) override { return Give("RtsControl", v, rtsControl); }
  HRESULT GetStopBits(BYTE* v) override { return Give("StopBits", v, stopBits); }

 private:
  template <class T>
  HRESULT Give(const char* name, T* out, const T& value) {
    log.push_back(name);
    if (failing == name) return failure;
    *out = value;
    return S_OK;
  }
};

// Records the last DCB and timeouts written and how many times each was written, while still
// passing them to the real calls, so the pty really is configured.
class CountingPlatform : public SerialPlatform {
 public:
  int setState = 0, setTimeouts = 0;
  DCB written{};
  COMMTIMEOUTS writtenTimeouts{};

  BOOL SetCommState(HANDLE handle, const DCB* dcb) override {
    ++setState;
    written = *dcb;
    return SerialPlatform::SetCommState(handle, dcb);
  }
  BOOL SetCommTimeouts(HANDLE handle, const COMMTIMEOUTS* timeouts) override {
    ++setTimeouts;
    writtenTimeouts = *timeouts;
    return SerialPlatform::SetCommTimeouts(handle, timeouts);
  }
};

class OpenPortTest : public TimingTest {
 protected:
  // Each test starts from a fresh FakePort on the pty slave, with defaults of RTU at 9600 baud, 8
  // data bits, no parity and one stop bit.
  void SetUp() override {
    ASSERT_EQ(CreateComObject(&port), S_OK);
    port->fileName = pty.SlaveNameW();
  }
  // The device is free again (a dropped channel must close it).
  void ExpectDeviceFree() {
    // Opening the slave again only succeeds once no channel still holds it. A line held elsewhere
    // refuses a second opener.
    ComPtr<CSerialIO> probe;
    ASSERT_EQ(CreateComObject(&probe), S_OK);
    EXPECT_EQ(probe->Open(pty.SlaveNameW().c_str()), S_OK);
  }
  // Opening leaves ReadTotalTimeoutConstant at 0, so the exchange tests set a total timeout before
  // they read.
  static void SetTotalTimeout(ISerialIO* channel, DWORD ms) {
    ASSERT_EQ(channel->BeginCommTimeouts(), S_OK);
    channel->SetReadTotalTimeoutConstant(ms);
    ASSERT_EQ(channel->EndCommTimeouts(), S_OK);
  }

  zvtest::PtyPair pty;
  CountingPlatform platform;
  ComPtr<FakePort> port;
  ComPtr<ISerialIO> channel;
};

TEST_F(OpenPortTest, ConfiguresTheLineAndTheIntervalFromThePort) {
  ASSERT_EQ(OpenModbusSerialPort(port.Get(), channel.ReleaseAndGetAddressOf(), platform), S_OK);
  ASSERT_TRUE(channel);
  // PortName is read first, then the mode, then the line settings in the order they are applied.
  const std::vector<std::string> order = {"PortName",    "TransmissionMode", "BaudRate",
                                          "DataBits",    "CtsFlowControl",   "ParityCheck",
                                          "Parity",      "RtsControl",       "StopBits"};
  EXPECT_EQ(port->log, order);

  EXPECT_EQ(platform.setState, 1);
  const DCB& d = platform.written;
  EXPECT_EQ(d.DCBlength, 28u);
  EXPECT_EQ(d.BaudRate, 9600u);
  EXPECT_EQ(d.fBinary, 1u);
  EXPECT_EQ(d.ByteSize, 8);
  EXPECT_EQ(d.fNull, 0u);
  EXPECT_EQ(d.fOutxCtsFlow, 0u);
  EXPECT_EQ(d.fParity, 0u);
  EXPECT_EQ(d.Parity, NOPARITY);
  EXPECT_EQ(d.fRtsControl, RTS_CONTROL_ENABLE);
  EXPECT_EQ(d.StopBits, ONESTOPBIT);
  EXPECT_EQ(d.XonChar, 0x11);  // the device's own value, untouched
  EXPECT_EQ(d.fDtrControl, DTR_CONTROL_ENABLE);

  EXPECT_EQ(platform.setTimeouts, 1);
  // 240 ms matches the RTU 9600 case with 9 bits in the timeout table above. The total constant is
  // left at 0.
  EXPECT_EQ(platform.writtenTimeouts.ReadIntervalTimeout, 240u);
  EXPECT_EQ(platform.writtenTimeouts.ReadTotalTimeoutConstant, 0u);
  WString name;
  channel->GetName(&name);
  EXPECT_EQ(name, pty.SlaveNameW());
}

TEST_F(OpenPortTest, AsciiModeWaitsOneSecondBetweenCharacters) {
  port->mode = kTransmissionAscii;
  port->baudRate = 19200;
  port->stopBits = TWOSTOPBITS;
  ASSERT_EQ(OpenModbusSerialPort(port.Get(), channel.ReleaseAndGetAddressOf(), platform), S_OK);
  EXPECT_EQ(platform.written.BaudRate, 19200u);
  EXPECT_EQ(platform.written.StopBits, TWOSTOPBITS);
  EXPECT_EQ(platform.writtenTimeouts.ReadIntervalTimeout, 1000u);  // (11 / 19200 + 1) s
}

TEST_F(OpenPortTest, FailuresDropTheChannel) {
  struct Case {
    const char* name;
    void (*change)(FakePort&);
    HRESULT hr;
  };
  // Getters that fail before the open (PortName, TransmissionMode) return their own result. A
  // StopBits failure comes back as E_FAIL even though the getter gave E_OUTOFMEMORY. Out-of-range
  // settings, and RTS disable or toggle on a pty, also give E_FAIL.
  const Case cases[] = {
      {"missing device", [](FakePort& p) { p.fileName = u"/dev/zv-no-such-device"; }, E_FAIL},
      {"regular file", [](FakePort& p) { p.fileName = u"/etc/hostname"; }, E_FAIL},
      {"no port name", [](FakePort& p) { p.failing = "PortName", p.failure = E_OUTOFMEMORY; },
       E_OUTOFMEMORY},  // before the open: returned as it is
      {"no mode", [](FakePort& p) { p.failing = "TransmissionMode", p.failure = E_INVALIDARG; },
       E_INVALIDARG},
      {"no stop bits", [](FakePort& p) { p.failing = "StopBits", p.failure = E_OUTOFMEMORY; },
       E_FAIL},
      {"baud 0", [](FakePort& p) { p.baudRate = 0; }, E_FAIL},
      {"9 data bits", [](FakePort& p) { p.byteSize = 9; }, E_FAIL},
      {"parity 7", [](FakePort& p) { p.parity = 7; }, E_FAIL},
      {"one and a half stop bits", [](FakePort& p) { p.stopBits = ONE5STOPBITS; }, E_FAIL},
      {"RTS code 4", [](FakePort& p) { p.rtsControl = 4; }, E_FAIL},
      {"RTS disable on a pty", [](FakePort& p) { p.rtsControl = RTS_CONTROL_DISABLE; }, E_FAIL},
      {"RTS toggle on a pty", [](FakePort& p) { p.rtsControl = RTS_CONTROL_TOGGLE; }, E_FAIL},
      {"mode 2", [](FakePort& p) { p.mode = 2; }, E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<FakePort> bad;
    ASSERT_EQ(CreateComObject(&bad), S_OK);
    bad->fileName = pty.SlaveNameW();
    c.change(*bad);
    // out starts non-null, so the check below proves that a failure clears it.
    ISerialIO* out = reinterpret_cast<ISerialIO*>(0x1);
    // This overload takes no platform argument; the case loop drives the real serial calls through
    // it.
    EXPECT_EQ(OpenModbusSerialPort(bad.Get(), &out), c.hr);
    EXPECT_EQ(out, nullptr);
    // After every failing case, the pty must still be openable, so nothing opened along the way
    // may keep the device.
    ExpectDeviceFree();
  }
}

TEST_F(OpenPortTest, BadArguments) {
  // A null output pointer and a null port both give E_POINTER.
  EXPECT_EQ(OpenModbusSerialPort(port.Get(), nullptr), E_POINTER);
  ISerialIO* out = nullptr;
  EXPECT_EQ(OpenModbusSerialPort(nullptr, &out), E_POINTER);

  // A port object without the serial-port view.
  struct ModeOnly : ComObject<IZudaraVidPort> {
    HRESULT GetTransmissionMode(DWORD* mode) override {
      *mode = kTransmissionRtu;
      return S_OK;
    }
  };
  ComPtr<ModeOnly> modeOnly;
  ASSERT_EQ(CreateComObject(&modeOnly), S_OK);
  EXPECT_EQ(OpenModbusSerialPort(modeOnly.Get(), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

TEST_F(OpenPortTest, TheOpenedChannelExchangesWithALibmodbusSlave) {
  // The slave serves the pty master. The value placed in register 0 must come back in the reply,
  // so the test shows the line settings work end to end.
  zvtest::LibmodbusSlave slave(pty.Master(), 1);
  slave.WithMapping([](modbus_mapping_t& m) { m.tab_registers[0] = 0x1234; });
  slave.Start();
  ASSERT_EQ(OpenModbusSerialPort(port.Get(), channel.ReleaseAndGetAddressOf()), S_OK);
  SetTotalTimeout(channel.Get(), 10000);
  const Bytes request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  DWORD count = 0;
  ASSERT_EQ(channel->Write(8, request.data(), &count), S_OK);
  BYTE reply[7] = {};
  // The read asks for exactly the reply's length. Comparing only `count` bytes means a short reply
  // shows up as a mismatch rather than as zero padding.
  ASSERT_EQ(channel->Read(reply, 7, &count), S_OK);
  EXPECT_EQ(Bytes(reply, reply + count), (Bytes{0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33}));
}

TEST_F(OpenPortTest, TheOpenedAsciiChannelExchangesWithAPymodbusSlave) {
  // The link provides two named ends. The pymodbus slave opens one by name and the channel opens
  // the other.
  zvtest::PtyLink link;
  zvtest::PymodbusSlave slave(link.NameB(), {.framer = "ascii", .holding = {0x1234}});
  ASSERT_TRUE(slave.Start()) << slave.Error();
  port->fileName = Utf8ToWide(link.NameA());
  port->mode = kTransmissionAscii;
  ASSERT_EQ(OpenModbusSerialPort(port.Get(), channel.ReleaseAndGetAddressOf()), S_OK);
  SetTotalTimeout(channel.Get(), 20000);
  const std::string request = ":010300000001FB\r\n";
  DWORD count = 0;
  ASSERT_EQ(channel->Write(static_cast<DWORD>(request.size()),
                           reinterpret_cast<const BYTE*>(request.data()), &count),
            S_OK);
  const std::string expected = ":0103021234B4\r\n";
  std::string reply(expected.size(), '\0');
  ASSERT_EQ(channel->Read(reinterpret_cast<BYTE*>(reply.data()),
                          static_cast<DWORD>(reply.size()), &count),
            S_OK);
  // The reply is cut to the number of bytes actually read before it is compared.
  reply.resize(count);
  EXPECT_EQ(reply, expected);
}

}  // namespace
