// The serial calls on pseudo-terminals: exclusive open, line settings, timeouts, purge, and the
// errors a Linux line gives for what it cannot do.
#include "platform/serial/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/pty.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zvtest::Bytes;

// Opens with share mode 0, OPEN_EXISTING and no flags, the only combination the open tests accept;
// a nonzero share mode, another disposition or the overlapped flag fails with EINVAL even on a
// device that exists.
HANDLE OpenPort(const WString& name) {
  return CreateFile(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, 0);
}

// Byte-for-byte equality, with both records in hexadecimal when they differ.
::testing::AssertionResult SameDcb(const DCB& a, const DCB& b) {
  // Comparing raw bytes checks every field at once, bitfield flags included, so a flag that
  // changes shows up as a differing byte in the two hex lines.
  if (std::memcmp(&a, &b, sizeof(DCB)) == 0) return ::testing::AssertionSuccess();
  auto hex = [](const DCB& d) {
    std::string text;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&d);
    for (size_t i = 0; i < sizeof(DCB); ++i) {
      char digits[4];
      // Each byte takes three characters plus the terminator, so four fit exactly; for example
      // 0x1a becomes "1a ".
      snprintf(digits, sizeof digits, "%02x ", bytes[i]);
      text += digits;
    }
    return text;
  };
  // The first record is printed on the first line and the second below it, so the byte that
  // differs can be found by its column.
  return ::testing::AssertionFailure() << "\n  " << hex(a) << "\n  " << hex(b);
}

class SerialPortTest : public ::testing::Test {
 protected:
  // Each test gets the slave end of a fresh pseudo-terminal. The platform error holds errno
  // values, so strerror turns it into readable text.
  void SetUp() override {
    handle = OpenPort(pty.SlaveNameW());
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << strerror(static_cast<int>(GetPlatformError()));
  }
  // Tests that close the handle themselves either reset it to INVALID_HANDLE_VALUE or reopen it,
  // so each handle is closed exactly once here.
  void TearDown() override {
    if (handle != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(handle));
    }
  }

  void SetTimeouts(DWORD interval, DWORD multiplier, DWORD constant) {
    // In order, the fields are read interval, read multiplier, read constant, write multiplier and
    // write constant, so both write timeouts are left at 0.
    COMMTIMEOUTS t{interval, multiplier, constant, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(handle, &t));
  }
  // Waits until input written on the master end can be read from the port.
  void WaitForInput() { ASSERT_TRUE(zvtest::WaitReadable(static_cast<int>(handle), 10s)); }
  Bytes Read(DWORD count) {
    Bytes buffer(count);
    // The sentinel makes a ReadFile that never stores the count show up as a wrong-length result
    // after the resize.
    DWORD got = 12345;
    EXPECT_TRUE(ReadFile(handle, buffer.data(), count, &got, nullptr));
    // A read that succeeds must leave the platform error at 0, not at a value left over from an
    // earlier call.
    EXPECT_EQ(GetPlatformError(), 0u);
    // Shrinking to the count returned turns a read that timed out with nothing into an empty
    // vector.
    buffer.resize(got);
    return buffer;
  }
  DCB State() {
    // Starting from a zeroed record keeps fields that GetCommState does not fill equal when
    // records are compared.
    DCB dcb{};
    EXPECT_TRUE(GetCommState(handle, &dcb));
    return dcb;
  }

  // Members are built before SetUp runs, so the slave already exists when SetUp opens it.
  zvtest::PtyPair pty;
  HANDLE handle = INVALID_HANDLE_VALUE;
};

TEST(SerialOpenTest, FailuresKeepTheirErrno) {
  // mkstemp yields a regular file that really exists, so the open is refused because it is not a
  // terminal (ENOTTY), not because the file is missing. Only the name is used, so the descriptor
  // is closed at once.
  char file[] = "/tmp/zv-serial-XXXXXX";
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    const char* name;
    WString device;
    DWORD share, disposition, flags;
    DWORD error;
  };
  // Each case must give its own errno. A directory gives EISDIR, and an empty name gives ENOENT
  // like a missing path. Share mode 1, disposition 2 and the overlapped flag are refused with
  // EINVAL on /dev/null, which opens otherwise.
  const Case cases[] = {
      {"missing device", u"/dev/zv-no-such-device", 0, OPEN_EXISTING, 0, ENOENT},
      {"regular file", Utf8ToWide(file), 0, OPEN_EXISTING, 0, ENOTTY},
      {"directory", u"/tmp", 0, OPEN_EXISTING, 0, EISDIR},
      {"empty name", u"", 0, OPEN_EXISTING, 0, ENOENT},
      {"shared", u"/dev/null", 1, OPEN_EXISTING, 0, EINVAL},
      {"create", u"/dev/null", 0, 2, 0, EINVAL},
      {"overlapped", u"/dev/null", 0, OPEN_EXISTING, 0x40000000, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CreateFile(c.device.c_str(), GENERIC_READ | GENERIC_WRITE, c.share, nullptr,
                         c.disposition, c.flags, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetPlatformError(), c.error);
  }
  // A null name is told apart from an empty one: EINVAL rather than ENOENT.
  EXPECT_EQ(CreateFile(nullptr, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetPlatformError(), static_cast<DWORD>(EINVAL));
  unlink(file);
}

TEST_F(SerialPortTest, SecondOpenIsBusyUntilTheFirstCloses) {
  // The open done in SetUp succeeded, so the error must still be 0 before the refused open sets
  // it.
  EXPECT_EQ(GetPlatformError(), 0u);
  // The fixture's handle is still open on this slave, so a second open is refused with EBUSY. Once
  // it is closed the reopen works, and TearDown closes the new handle.
  EXPECT_EQ(OpenPort(pty.SlaveNameW()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetPlatformError(), static_cast<DWORD>(EBUSY));
  ASSERT_TRUE(CloseHandle(handle));
  handle = OpenPort(pty.SlaveNameW());
  EXPECT_NE(handle, INVALID_HANDLE_VALUE);
}

// This is no fixture, because the line must be cooked before the port is opened rather than after.
TEST(SerialOpenTest, OpensACookedTerminalRaw) {
  zvtest::PtyPair pty;
  {
    // Cook the line as a login terminal would be: echo, canonical input, CR/LF translation.
    const int fd = open(pty.SlaveName().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    t.c_lflag |= ECHO | ICANON | ISIG;
    t.c_iflag |= ICRNL;
    t.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    close(fd);
  }
  HANDLE handle = OpenPort(pty.SlaveNameW());
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // The 5000 ms constant bounds the read in case the bytes are held back.
  COMMTIMEOUTS timeouts{0, 0, 5000, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(handle, &timeouts));
  // A cooked line would turn the CR into LF through ICRNL, and through ISIG it would take the
  // Ctrl-C byte 0x03 as an interrupt instead of data, so getting all three bytes unchanged proves
  // the port turned both off.
  const Bytes sent = {'a', '\r', 0x03};  // no line end: canonical input would wait for one
  zvtest::WriteAll(pty.Master(), sent);
  Bytes got(3);
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(handle, got.data(), 3, &read, nullptr));
  got.resize(read);
  EXPECT_EQ(got, sent);
  // With ECHO still on, the three bytes would come back to the master within the 100 ms.
  EXPECT_FALSE(zvtest::WaitReadable(pty.Master(), 100ms)) << "the line echoed its input";
  const Bytes reply = {'\n', 'b'};
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(handle, reply.data(), 2, &written, nullptr));
  // With ONLCR still on, '\n' would be sent as "\r\n". Asking for three bytes and getting exactly
  // two proves no CR was added.
  EXPECT_EQ(zvtest::ReadFor(pty.Master(), 3, 300ms), reply);  // no CR added
  EXPECT_TRUE(CloseHandle(handle));
}

TEST_F(SerialPortTest, WriteAndReadRoundTrip) {
  const Bytes request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(handle, request.data(), 8, &written, nullptr));
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(GetPlatformError(), 0u);
  EXPECT_EQ(zvtest::ReadFor(pty.Master(), 8, 10s), request);

  // Seven bytes are coming, so the read ends on the count well before the 10 s constant.
  SetTimeouts(0, 0, 10000);
  const Bytes reply = {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33};
  zvtest::WriteAll(pty.Master(), reply);
  EXPECT_EQ(Read(7), reply);
}

TEST_F(SerialPortTest, ReadEndsWhenTheIntervalPassesAfterTheLastByte) {
  // There is a 100 ms interval and a 20 s total. Three bytes arrive and the fourth and fifth never
  // do, so the read should end 100 ms after the third byte.
  SetTimeouts(100, 0, 20000);
  zvtest::WriteAll(pty.Master(), {1, 2, 3});
  const auto start = Clock::now();
  EXPECT_EQ(Read(5), (Bytes{1, 2, 3}));
  EXPECT_LT(Clock::now() - start, 15s) << "the total timeout ended the read, not the interval";
}

TEST_F(SerialPortTest, TotalTimeoutBoundsAReadThatGetsNothing) {
  struct Case {
    const char* name;
    DWORD interval, multiplier, constant;
    std::chrono::milliseconds total;
  };
  // The total timeout is multiplier × requested count + constant, so 0 × 4 + 300 = 300 ms and 100
  // × 4 + 0 = 400 ms. The interval timer starts only after a byte arrives, so with no input the
  // third case still ends on its 300 ms constant.
  const Case cases[] = {
      {"constant", 0, 0, 300, 300ms},
      {"multiplier", 0, 100, 0, 400ms},  // 100 ms × 4 bytes
      {"interval waits for a first byte", 20, 0, 300, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetTimeouts(c.interval, c.multiplier, c.constant);
    const auto start = Clock::now();
    // A timeout with nothing read is still a success, with zero bytes and error 0, because Read
    // checks both.
    EXPECT_TRUE(Read(4).empty());
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, c.total);
    // The upper bound leaves wide slack for a loaded machine and only catches a read that ignores
    // the total.
    EXPECT_LT(elapsed, c.total + 10s);
  }
}

TEST_F(SerialPortTest, ZeroTimeoutsWaitForTheWholeCount) {
  // When all three are zero there is no timeout: the read returns only when all five bytes are in,
  // across two bursts 100 ms apart.
  SetTimeouts(0, 0, 0);
  // The writer runs on its own thread because Read blocks the test thread until the count is met.
  std::thread writer([this] {
    zvtest::WriteAll(pty.Master(), {1, 2});
    std::this_thread::sleep_for(100ms);  // a second burst, later
    zvtest::WriteAll(pty.Master(), {3, 4, 5});
  });
  EXPECT_EQ(Read(5), (Bytes{1, 2, 3, 4, 5}));
  writer.join();
}

TEST_F(SerialPortTest, MaxIntervalReturnsWhatIsBufferedAtOnce) {
  // A MAXDWORD interval with zero multiplier and constant returns at once with whatever is
  // buffered, including nothing.
  SetTimeouts(MAXDWORD, 0, 0);
  const auto start = Clock::now();
  EXPECT_TRUE(Read(10).empty());
  zvtest::WriteAll(pty.Master(), {7, 8, 9});
  // Without this wait the read could run before the bytes reach the slave and return empty.
  WaitForInput();
  EXPECT_EQ(Read(10), (Bytes{7, 8, 9}));
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(SerialPortTest, MaxIntervalAndMultiplierWaitForTheFirstByteOnly) {
  // With MAXDWORD as both interval and multiplier, the read waits up to the constant for a first
  // byte, then returns at once with what it has. With no input this takes at least 300 ms. With
  // one byte waiting it returns long before the 20 s constant.
  SetTimeouts(MAXDWORD, MAXDWORD, 300);
  auto start = Clock::now();
  EXPECT_TRUE(Read(10).empty());
  EXPECT_GE(Clock::now() - start, 300ms);

  SetTimeouts(MAXDWORD, MAXDWORD, 20000);
  zvtest::WriteAll(pty.Master(), {4});
  start = Clock::now();
  EXPECT_EQ(Read(10), Bytes{4});
  EXPECT_LT(Clock::now() - start, 15s);
}

TEST_F(SerialPortTest, PurgeDropsPendingInput) {
  zvtest::WriteAll(pty.Master(), {1, 2, 3, 4});
  // The bytes must already be queued on the slave, or they could arrive after the purge and be
  // read below.
  WaitForInput();
  EXPECT_TRUE(PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR));
  EXPECT_EQ(GetPlatformError(), 0u);
  // The 200 ms constant ends the read that must come back empty.
  SetTimeouts(0, 0, 200);
  EXPECT_TRUE(Read(4).empty());

  // Output already queued is not touched by an input purge.
  DWORD written = 0;
  // The count of 2 sends only the two bytes, not the literal's terminating NUL.
  ASSERT_TRUE(WriteFile(handle, "\x05\x06", 2, &written, nullptr));
  ASSERT_TRUE(PurgeComm(handle, PURGE_RXCLEAR));
  EXPECT_EQ(zvtest::ReadFor(pty.Master(), 2, 10s), (Bytes{5, 6}));

  // This mask is refused with EINVAL.
  EXPECT_FALSE(PurgeComm(handle, 0x10));
  EXPECT_EQ(GetPlatformError(), static_cast<DWORD>(EINVAL));
}

TEST_F(SerialPortTest, WriteTotalTimeoutEndsAWriteNobodyTakes) {
  COMMTIMEOUTS t{0, 0, 0, 0, 300};
  ASSERT_TRUE(SetCommTimeouts(handle, &t));
  // The buffer holds 4 << 20 = 4194304 bytes. The master never reads, so the pseudo-terminal fills
  // up and the write can only end by its 300 ms write constant.
  const Bytes big(4 << 20, 0x55);  // more than the pseudo-terminal buffers
  DWORD written = 0;
  const auto start = Clock::now();
  // A write cut short by its timeout still reports success, with the partial count checked below.
  EXPECT_TRUE(WriteFile(handle, big.data(), static_cast<DWORD>(big.size()), &written, nullptr));
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
}

TEST_F(SerialPortTest, TimeoutsRoundTrip) {
  COMMTIMEOUTS t{};
  ASSERT_TRUE(GetCommTimeouts(handle, &t));
  // A fresh handle starts with a zero interval timeout.
  EXPECT_EQ(t.ReadIntervalTimeout, 0u);
  const COMMTIMEOUTS set{240, 1, 500, 2, 1000};
  ASSERT_TRUE(SetCommTimeouts(handle, &set));
  ASSERT_TRUE(GetCommTimeouts(handle, &t));
  // All five values must come back exactly as set.
  EXPECT_EQ(std::memcmp(&t, &set, sizeof t), 0);
  EXPECT_FALSE(SetCommTimeouts(handle, nullptr));
  EXPECT_EQ(GetPlatformError(), static_cast<DWORD>(EINVAL));
}

TEST_F(SerialPortTest, FreshHandleReportsTheLineAsOpened) {
  const DCB dcb = State();
  // Besides the record length, a fresh handle reports binary mode, RTS and DTR enabled, and
  // XON/XOFF as DC1 (0x11) and DC3 (0x13).
  EXPECT_EQ(dcb.DCBlength, 28u);
  EXPECT_EQ(dcb.fBinary, 1u);
  EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_ENABLE);
  EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_ENABLE);
  EXPECT_EQ(dcb.XonChar, 0x11);
  EXPECT_EQ(dcb.XoffChar, 0x13);
}

TEST_F(SerialPortTest, LineSettingsReadBackAsSet) {
  struct Case {
    DWORD baud;
    BYTE stop;
    bool checkParity, xonXoff;
  };
  // A pseudo-terminal carries 8 data bits without parity only (see below).
  const Case cases[] = {{9600, ONESTOPBIT, false, true},
                        {19200, TWOSTOPBITS, true, false},
                        {250000, ONESTOPBIT, false, false}};  // not a standard rate
  // The cases run one after another on the same handle, each starting from the state the previous
  // one left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    DCB dcb = State();
    dcb.BaudRate = c.baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = c.stop;
    dcb.fParity = c.checkParity;
    dcb.fOutX = dcb.fInX = c.xonXoff;
    dcb.XonChar = 0x21;
    dcb.XoffChar = 0x22;
    // Fields a terminal does not hold are kept by the handle.
    dcb.XonLim = 100;
    dcb.XoffLim = 200;
    dcb.EofChar = 0x1A;
    dcb.EvtChar = 0x0D;
    dcb.ErrorChar = '?';
    dcb.fTXContinueOnXoff = 1;
    // Comparing the whole record also checks that fields the handle keeps on its own, such as
    // XonLim or EvtChar, come back unchanged.
    ASSERT_TRUE(SetCommState(handle, &dcb)) << strerror(static_cast<int>(GetPlatformError()));
    EXPECT_EQ(GetPlatformError(), 0u);
    EXPECT_TRUE(SameDcb(State(), dcb));
  }
}

// The pseudo-terminal driver quietly turns every frame into 8 bits without parity; the line
// must not be reported as having what it dropped.
TEST_F(SerialPortTest, FramingTheDriverDropsIsRefused) {
  // The state is taken once. Every refused call must leave it unchanged, which also shows that no
  // part of a refused change is applied.
  const DCB before = State();
  struct Case {
    BYTE size, parity;
  };
  const Case cases[] = {{7, NOPARITY},    {5, NOPARITY},   {8, EVENPARITY},
                        {8, ODDPARITY},   {7, EVENPARITY}, {8, MARKPARITY},
                        {8, SPACEPARITY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int{c.size} << " bits, parity " << int{c.parity});
    DCB dcb = before;
    dcb.ByteSize = c.size;
    dcb.Parity = c.parity;
    EXPECT_FALSE(SetCommState(handle, &dcb));
    EXPECT_EQ(GetPlatformError(), static_cast<DWORD>(EINVAL));
    EXPECT_TRUE(SameDcb(State(), before));
  }
}

TEST_F(SerialPortTest, SettingsALinuxLineCannotHaveAreRefusedWhole) {
  const DCB before = State();
  struct Case {
    const char* name;
    void (*change)(DCB&);
  };
  const Case cases[] = {
      {"baud 0", [](DCB& d) { d.BaudRate = 0; }},
      {"4 data bits", [](DCB& d) { d.ByteSize = 4; }},
      {"9 data bits", [](DCB& d) { d.ByteSize = 9; }},
      {"parity 5", [](DCB& d) { d.Parity = 5; }},
      {"one and a half stop bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }},
      {"stop bits 3", [](DCB& d) { d.StopBits = 3; }},
      {"DTR handshake", [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }},
      {"DSR flow", [](DCB& d) { d.fOutxDsrFlow = 1; }},
      {"DSR sensitivity", [](DCB& d) { d.fDsrSensitivity = 1; }},
      {"strip nulls", [](DCB& d) { d.fNull = 1; }},
      {"error character", [](DCB& d) { d.fErrorChar = 1; }},
      {"abort on error", [](DCB& d) { d.fAbortOnError = 1; }},
      {"not binary", [](DCB& d) { d.fBinary = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DCB dcb = before;
    // Each case pairs a valid baud change with one setting the line cannot have. The whole call
    // must fail, so the baud must stay as before.
    dcb.BaudRate = 19200;  // a valid change in the same call must not be applied
    c.change(dcb);
    EXPECT_FALSE(SetCommState(handle, &dcb));
    EXPECT_EQ(GetPlatformError(), static_cast<DWORD>(EINVAL));
    EXPECT_TRUE(SameDcb(State(), before));
  }
  // A null record is refused with EINVAL.
  EXPECT_FALSE(SetCommState(handle, nullptr));
  EXPECT_EQ(GetPlatformError(), static_cast<DWORD>(EINVAL));
}

// A pseudo-terminal has no modem lines: what would drive RTS or DTR fails with the driver's
// errno and leaves the line as it was; what asks nothing of the lines works.
TEST_F(SerialPortTest, ModemLineControlOnAPseudoTerminal) {
  const DCB before = State();
  struct Case {
    const char* name;
    DWORD rts, dtr;
    bool works;
  };
  // Every failing case comes before the working ones, because a failing case compares against
  // before, and that holds only until the first call succeeds and changes the baud to 38400.
  const Case cases[] = {
      {"RTS disable", RTS_CONTROL_DISABLE, DTR_CONTROL_ENABLE, false},
      {"RTS toggle (RS-485)", RTS_CONTROL_TOGGLE, DTR_CONTROL_ENABLE, false},
      {"DTR disable", RTS_CONTROL_ENABLE, DTR_CONTROL_DISABLE, false},
      {"RTS enable, as opened", RTS_CONTROL_ENABLE, DTR_CONTROL_ENABLE, true},
      // Last: leaving handshake would have to drive RTS again, which a pty cannot.
      {"RTS handshake", RTS_CONTROL_HANDSHAKE, DTR_CONTROL_ENABLE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DCB dcb = before;
    dcb.BaudRate = 38400;
    dcb.fRtsControl = c.rts;
    dcb.fDtrControl = c.dtr;
    // A working case must read back exactly as set, baud included. A failing one reports the
    // driver's ENOTTY and leaves the line untouched.
    if (c.works) {
      EXPECT_TRUE(SetCommState(handle, &dcb));
      EXPECT_TRUE(SameDcb(State(), dcb));
    } else {
      EXPECT_FALSE(SetCommState(handle, &dcb));
      EXPECT_EQ(GetPlatformError(), static_cast<DWORD>(ENOTTY));
      EXPECT_TRUE(SameDcb(State(), before));
    }
  }
}

TEST_F(SerialPortTest, CommPropertiesDescribeAPseudoTerminal) {
  COMMPROP p{};
  ASSERT_TRUE(GetCommProperties(handle, &p));
  // The reported properties show no RTS/CTS flow control but do support interval timeouts, 9600
  // baud and user-defined rates.
  EXPECT_EQ(p.wPacketLength, sizeof(COMMPROP));
  EXPECT_EQ(p.dwServiceMask, SP_SERIALCOMM);
  EXPECT_EQ(p.dwProvSubType, PST_UNSPECIFIED);  // no modem lines
  EXPECT_EQ(p.dwProvCapabilities & PCF_RTSCTS, 0u);
  EXPECT_NE(p.dwProvCapabilities & PCF_INTTIMEOUTS, 0u);
  EXPECT_NE(p.dwSettableBaud & BAUD_9600, 0u);
  EXPECT_NE(p.dwSettableBaud & BAUD_USER, 0u);
  EXPECT_EQ(p.wSettableData, DATABITS_5 | DATABITS_6 | DATABITS_7 | DATABITS_8);
  EXPECT_EQ(p.wSettableStopParity & STOPBITS_15, 0);
}

TEST_F(SerialPortTest, ClosedOrUnknownHandlesFailWithEbadf) {
  // The handle is reset after closing so that TearDown does not close it again.
  ASSERT_TRUE(CloseHandle(handle));
  const HANDLE closed = handle;
  handle = INVALID_HANDLE_VALUE;
  BYTE byte = 0;
  DWORD count = 0;
  DCB dcb{};
  COMMTIMEOUTS t{};
  COMMPROP p{};
  // The handles tried are one that was closed, -1, 0, and a value too large for an int descriptor.
  // Each call must fail, and read and close must set EBADF.
  for (HANDLE h : {closed, HANDLE{-1}, HANDLE{0}, HANDLE{1} << 40}) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(ReadFile(h, &byte, 1, &count, nullptr));
    EXPECT_EQ(GetPlatformError(), static_cast<DWORD>(EBADF));
    EXPECT_FALSE(WriteFile(h, &byte, 1, &count, nullptr));
    EXPECT_FALSE(GetCommState(h, &dcb));
    EXPECT_FALSE(SetCommTimeouts(h, &t));
    EXPECT_FALSE(GetCommProperties(h, &p));
    EXPECT_FALSE(PurgeComm(h, PURGE_RXCLEAR));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetPlatformError(), static_cast<DWORD>(EBADF));
  }
}

TEST_F(SerialPortTest, BadArgumentsAreEinval) {
  BYTE byte = 0;
  DWORD count = 0;
  // A null count pointer is EINVAL even with a valid buffer and handle.
  EXPECT_FALSE(ReadFile(handle, &byte, 1, nullptr, nullptr));
  EXPECT_EQ(GetPlatformError(), static_cast<DWORD>(EINVAL));
  EXPECT_FALSE(ReadFile(handle, nullptr, 1, &count, nullptr));
  // Passing any non-null overlapped pointer is refused with EINVAL.
  EXPECT_FALSE(WriteFile(handle, &byte, 1, &count, &byte));  // overlapped
  EXPECT_EQ(GetPlatformError(), static_cast<DWORD>(EINVAL));
  // A zero-length read succeeds even with a null buffer and stores a count of 0.
  EXPECT_TRUE(ReadFile(handle, nullptr, 0, &count, nullptr));
  EXPECT_EQ(count, 0u);
}

TEST_F(SerialPortTest, PlatformErrorBelongsToTheCallingThread) {
  // The failed open sets ENOENT on this thread only. The other thread's successful call sees its
  // own error as 0, and after the join this thread still reads ENOENT.
  EXPECT_EQ(OpenPort(u"/dev/zv-no-such-device"), INVALID_HANDLE_VALUE);
  std::thread other([this] {
    COMMTIMEOUTS t{};
    EXPECT_TRUE(GetCommTimeouts(handle, &t));
    EXPECT_EQ(GetPlatformError(), 0u);
  });
  other.join();
  EXPECT_EQ(GetPlatformError(), static_cast<DWORD>(ENOENT));
}

// When the far end goes away, reads and writes fail instead of returning empty forever.
TEST(SerialHangUpTest, ReadAndWriteFailWithEioAfterTheOtherEndCloses) {
  // openpty is called directly because the master has to be closed partway through the test.
  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  close(slave);
  HANDLE handle = OpenPort(Utf8ToWide(name));
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // The 20 s constant would hold a read open if hang-up were not noticed. The 15 s check below
  // shows the read fails first.
  COMMTIMEOUTS t{0, 0, 20000, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(handle, &t));
  close(master);
  BYTE buffer[4];
  // Both counts start at 99 so the checks show that a failed call stores 0.
  DWORD read = 99;
  const auto start = Clock::now();
  EXPECT_FALSE(ReadFile(handle, buffer, 4, &read, nullptr));
  EXPECT_EQ(GetPlatformError(), static_cast<DWORD>(EIO));
  EXPECT_EQ(read, 0u);
  EXPECT_LT(Clock::now() - start, 15s);
  DWORD written = 99;
  // A write on the hung-up line fails the same way, with EIO.
  EXPECT_FALSE(WriteFile(handle, buffer, 4, &written, nullptr));
  EXPECT_EQ(GetPlatformError(), static_cast<DWORD>(EIO));
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(CloseHandle(handle));
}

}  // namespace
