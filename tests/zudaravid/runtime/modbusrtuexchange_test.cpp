// Range exchanges over pseudo-terminals: with a libmodbus RTU slave, a pymodbus ASCII slave,
// and a scripted peer that answers with given bytes in given pieces.
#include "zudaravid/runtime/modbusrtuoperations.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/com/taskmem.h"
#include "platform/sync/wait.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcquality.h"
#include "tests/support/libmodbus_slave.h"
#include "tests/support/pty.h"
#include "tests/support/pymodbus_slave.h"
#include "tests/zudaravid/runtime/modbusrtutestobjects.h"
#include "zudaravid/runtime/modbusrtuserialport.h"
#include "zudaravid/runtime/modbusrtutiming.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using zvtest::Bytes;
using zvtest::DeviceOptions;
using zvtest::MakeDevice;
using Response = std::unique_ptr<CZudaraVidRangeResponse>;

// Short names for the request types and response states that the tests compare against. These are
// the states GetState returns: a good reply, a suspended device, a serial call that failed, a
// frame that broke its framing rules, and a reply that does not match its request.
constexpr DWORD kRead = CZudaraVidRangeData::Read;
constexpr DWORD kWrite = CZudaraVidRangeData::Write;
constexpr DWORD kOk = CZudaraVidRangeResponse::ResponseOk;
constexpr DWORD kSuspended = CZudaraVidRangeResponse::ResponseDeviceSuspended;
constexpr DWORD kIoError = CZudaraVidRangeResponse::ResponseIoError;
constexpr DWORD kFrameError = CZudaraVidRangeResponse::ResponseFrameError;
constexpr DWORD kMismatch = CZudaraVidRangeResponse::ResponseMismatch;

// Copies a message's bytes into a Bytes vector, so a frame can be compared with an expected byte
// list by EXPECT_EQ. The string overload below turns ASCII frame text into the same form.
Bytes Of(const CByteMessage& message) {
  return {message.GetData(), message.GetData() + message.GetSize()};
}
Bytes Of(const std::string& text) { return {text.begin(), text.end()}; }

// Waits for `condition` with a generous bound.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds bound = 20s) {
  // The deadline is fixed once, before the first check. The condition is tested before the
  // deadline, so a condition that already holds returns true at once. Otherwise it is polled every
  // 2 ms, and false means the bound ran out, so callers wrap the call in ASSERT_TRUE or
  // EXPECT_TRUE.
  const auto deadline = SteadyClock::now() + bound;
  while (!condition()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The real serial calls, counted, with failures on cue. A faked failure leaves EIO as the
// platform error of that call; every other call keeps the real one.
class CountingPlatform : public SerialPlatform {
 public:
  // The counters are atomic because exchanges run on worker threads in some tests while the test
  // thread reads the counts. Tests take a count before an exchange and subtract it afterwards to
  // get that exchange's own calls.
  std::atomic<int> reads{0}, writes{0}, setTimeouts{0};
  // The value is compared with the count after it is incremented, so 0 never matches. Tests set it
  // to the count before the exchange plus n to fail that exchange's n-th read: with reads at 8 and
  // n = 4, the twelfth read fails.
  std::atomic<int> failReadNumber{0};  // the read with this number fails (reads counts from 1)
  std::atomic<bool> failWrite{false}, failSetTimeouts{false};

  // Both getters copy the value under the mutex, because the serial calls write these values from
  // whichever thread runs the exchange.
  COMMTIMEOUTS LastTimeouts() {
    std::lock_guard lock(m_Mutex);
    return m_LastTimeouts;
  }
  SteadyClock::time_point LastReadEnd() {
    std::lock_guard lock(m_Mutex);
    return m_LastReadEnd;
  }

  // The read is counted before it can be faked, so a failed read still appears in the read counts.
  // The end time is stored for real and faked reads alike, and the inter-frame test measures the
  // line's silence from it.
  BOOL ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* read) override {
    const BOOL ok = ++reads == failReadNumber
                        ? Fake(read)
                        : SerialPlatform::ReadFile(handle, buffer, count, read);
    std::lock_guard lock(m_Mutex);
    m_LastReadEnd = SteadyClock::now();
    return ok;
  }
  // Every write attempt is counted, faked ones included. Tests compare this count before and after
  // an exchange to tell whether a request was put on the line.
  BOOL WriteFile(HANDLE handle, const void* buffer, DWORD count, DWORD* written) override {
    ++writes;
    return failWrite ? Fake(written) : SerialPlatform::WriteFile(handle, buffer, count, written);
  }
  // The requested timeouts are recorded even when the call is made to fail, so a test can see what
  // the channel asked for as well as how many times it asked.
  BOOL SetCommTimeouts(HANDLE handle, const COMMTIMEOUTS* timeouts) override {
    ++setTimeouts;
    {
      std::lock_guard lock(m_Mutex);
      m_LastTimeouts = *timeouts;
    }
    // Fake gets nullptr because SetCommTimeouts has no byte count to clear.
    return failSetTimeouts ? Fake(nullptr) : SerialPlatform::SetCommTimeouts(handle, timeouts);
  }
  // The channel asks right after each call.
  DWORD GetLastError() override {
    // The exchange clears the flag, so only the first GetLastError after a faked call sees EIO.
    // Any later query falls through to the real platform error.
    return m_Faked.exchange(false) ? EIO : SerialPlatform::GetLastError();
  }

 private:
  // The count is set to 0, so the caller sees no bytes moved. The flag is then raised for the
  // following GetLastError, and FALSE is returned as a failed platform call would.
  BOOL Fake(DWORD* count) {
    if (count != nullptr) *count = 0;
    m_Faked = true;
    return FALSE;
  }

  std::atomic<bool> m_Faked{false};
  std::mutex m_Mutex;
  COMMTIMEOUTS m_LastTimeouts{};             // guarded by m_Mutex
  SteadyClock::time_point m_LastReadEnd{};  // guarded by m_Mutex
};

// A pseudo-terminal whose slave end the channel opens, a port, a scanner, and a probe on the
// line's input that sees what waits there without taking it.
class ExchangeTest : public ::testing::Test {
 protected:
  // Because the probe is non-blocking and read-only, it can be queried with FIONREAD without
  // taking or waiting for bytes. If the probe cannot be opened, the ASSERT ends the test before
  // any exchange runs.
  void SetUp() override {
    // Opened before the channel takes the device for itself.
    m_Probe = open(pty.SlaveName().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(m_Probe, 0);
    ASSERT_EQ(CreateComObject(&scanner), S_OK);
  }
  // The channel is released first, so its device is closed before the probe. The minimum RTU frame
  // timeout is set back to 0 so that a value set by one test does not carry into later ones.
  void TearDown() override {
    channel = nullptr;
    if (m_Probe >= 0) close(m_Probe);
    SetMinimumRTUFrameTimeout(0);
  }

  // An empty device name means the fixture's own pseudo-terminal. Any existing channel is dropped
  // before the new one is opened. Because of the ASSERT inside, callers in tests use
  // ASSERT_NO_FATAL_FAILURE, so a failed open stops the test.
  void Open(DWORD mode = kTransmissionRtu, DWORD baudRate = 9600,
            const std::string& device = {}) {
    channel = nullptr;  // one channel on the device at a time
    port = zvtest::MakePort(mode, Utf8ToWide(device.empty() ? pty.SlaveName() : device), baudRate);
    ASSERT_EQ(OpenModbusSerialPort(port.Get(), channel.ReleaseAndGetAddressOf(), platform), S_OK);
  }

  // Bytes waiting in the line's input.
  size_t PendingInput() const {
    // FIONREAD reports how many bytes are queued at the slave end without reading them. If the
    // ioctl fails, the result reads as 0, so a wait for a positive count times out instead of
    // passing.
    int count = 0;
    return ioctl(m_Probe, FIONREAD, &count) == 0 ? static_cast<size_t>(count) : 0;
  }

  // Builds a query and initializes it for the fixture's port and the given device, which builds
  // the request frame once. A failed Initialize is only an EXPECT, so the query is still returned
  // and the test goes on.
  std::unique_ptr<CZudaraVidRangeQuery> Query(IZudaraVidDevice* device, DWORD type, DWORD kind,
                                              WORD start, WORD count) {
    auto query = std::make_unique<CZudaraVidRangeQuery>(type, kind, start, count);
    EXPECT_EQ(query->Initialize(device, port.Get()), S_OK);
    return query;
  }

  // Every exchange in these tests uses the fixture's port, channel and scanner. The scanner
  // provides the device state that the exchange locks and checks for suspension.
  HRESULT Exchange(CZudaraVidRangeQuery& query, IZudaraVidDevice* device, Response* response) {
    return query.Exchange(port.Get(), device, channel.Get(), scanner.Get(), response);
  }

  zvtest::PtyPair pty;
  CountingPlatform platform;
  ComPtr<zvtest::CTestPort> port;
  ComPtr<ISerialIO> channel;
  ComPtr<zvtest::CTestScanner> scanner;
  int m_Probe = -1;
};

// The words are prefilled with 0xEEEE, so a call that withholds its values leaves a recognisable
// pattern. Tests that expect S_FALSE also expect exactly that pattern back.
std::vector<WORD> Registers(CZudaraVidRangeResponse& response, WORD address, WORD number,
                            HRESULT expected = S_OK) {
  std::vector<WORD> words(number, 0xEEEE);
  FILETIME when{};
  WORD quality = 0;
  EXPECT_EQ(response.GetRegisterValues(address, number, FALSE, &when, &quality, words.data()),
            expected);
  return words;
}

// The values are prefilled with 7, which is neither TRUE nor FALSE, so an entry the response did
// not fill cannot pass as a coil read.
std::vector<BOOL> Coils(CZudaraVidRangeResponse& response, WORD address, WORD number) {
  std::vector<BOOL> values(number, 7);
  FILETIME when{};
  WORD quality = 0;
  EXPECT_EQ(response.GetCoilValues(address, number, &when, &quality, values.data()), S_OK);
  return values;
}

// ---- libmodbus as the RTU slave -------------------------------------------------------------

const std::vector<BOOL> kCoilPattern = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1};  // coils 3 to 12

class LibmodbusExchange : public ExchangeTest {
 protected:
  // The slave's memory is filled before Start, so its very first answer already carries these
  // values. Mapping indexes are one less than the device addresses the queries use: coil 3 is
  // tab_bits[2], holding register 1 is tab_registers[0], and input register 100 is
  // tab_input_registers[99].
  void SetUp() override {
    ExchangeTest::SetUp();
    slave.WithMapping([](modbus_mapping_t& m) {
      for (size_t i = 0; i < kCoilPattern.size(); ++i) m.tab_bits[2 + i] = kCoilPattern[i];
      // Every third discrete input is on (0, 3, 6, …); ReadsOfEveryKind rebuilds the same pattern
      // as its expected result.
      for (int i = 0; i < 16; ++i) m.tab_input_bits[i] = i % 3 == 0;
      m.tab_registers[0] = 0x1234;
      m.tab_registers[1] = 0xABCD;
      m.tab_registers[2] = 0x0001;
      // Holding registers at addresses 21 to 30 hold 0x0100 to 0x0109, which the burst test reads
      // as a ten-register reply.
      for (int i = 0; i < 10; ++i) m.tab_registers[20 + i] = static_cast<uint16_t>(0x0100 + i);
      m.tab_input_registers[99] = 0x1111;
      m.tab_input_registers[100] = 0x2222;
    });
    slave.Start();
    Open();
  }

  // Station 1 on the master end of the pseudo-terminal. As a member it is constructed before SetUp
  // configures and starts it.
  zvtest::LibmodbusSlave slave{pty.Master(), 1};
};

TEST_F(LibmodbusExchange, ReadsOfEveryKind) {
  auto device = MakeDevice();
  std::vector<BOOL> inputs;
  for (int i = 0; i < 16; ++i) inputs.push_back(i % 3 == 0);
  struct Case {
    const char* name;
    DWORD kind;
    WORD start, count;
    std::vector<BOOL> bits;
    std::vector<WORD> words;
  };
  const Case cases[] = {
      {"coils", kCoils, 3, 10, kCoilPattern, {}},
      {"discrete inputs", kDiscreteInputs, 1, 16, inputs, {}},
      {"holding registers", kHoldingRegisters, 1, 3, {}, {0x1234, 0xABCD, 0x0001}},
      {"input registers", kInputRegisters, 100, 2, {}, {0x1111, 0x2222}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto query = Query(device.Get(), kRead, c.kind, c.start, c.count);
    // The read count and the two timestamps bracket exactly this exchange. The response timestamp
    // must fall between the clock readings taken just before and just after the exchange.
    const int reads = platform.reads;
    const FILETIME before = FileTimeNow();
    Response response;
    ASSERT_EQ(Exchange(*query, device.Get(), &response), S_OK);
    const FILETIME after = FileTimeNow();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->GetState(), kOk);
    // A good reply gives GOOD quality. The values themselves are checked as bits for the two bit
    // kinds and as words for the two register kinds, depending on which expected list the case
    // fills.
    EXPECT_EQ(response->GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_GE(response->GetTimestamp(), before);
    EXPECT_LE(response->GetTimestamp(), after);
    EXPECT_EQ(platform.reads - reads, 4);  // three single bytes and the rest
    if (c.bits.empty()) {
      EXPECT_EQ(Registers(*response, c.start, c.count), c.words);
    } else {
      EXPECT_EQ(Coils(*response, c.start, c.count), c.bits);
    }
    // The slave saw exactly the frame built once at initialization.
    ASSERT_FALSE(slave.Requests().empty());
    // The request the slave logged must be byte for byte the frame the query built at
    // initialization, so the exchange sends that frame unchanged.
    EXPECT_EQ(slave.Requests().back(), Of(*query->GetFrame()));
  }
}

TEST_F(LibmodbusExchange, TraceLines) {
  auto device = MakeDevice();
  auto query = Query(device.Get(), kRead, kHoldingRegisters, 1, 1);
  TraceCapture capture(5);
  Response response;
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_OK);
  const std::string name = "\"" + pty.SlaveName() + "\"";
  // The request is a Modbus RTU frame for station 1, function 3, reading one register at wire
  // address 0, followed by its CRC. The reply has byte count 2 and carries 0x1234, the value SetUp
  // placed in the first holding register.
  EXPECT_EQ(capture.Count("Transmit " + name + " 8: 01 03 00 00 00 01 84 0a"), 1u);
  EXPECT_EQ(capture.Count("Receive " + name + " 7: 01 03 02 12 34 b5 33"), 1u);
  std::vector<std::pair<int, std::string>> entries;
  for (const TraceRecord& record : capture.Records()) {
    // rfind at position 0 tests for a prefix, keeping only trace lines whose text begins with the
    // class name. The expected list then fixes both level 3 and level 4 entries for transmit and
    // receive, in that order.
    if (record.text.rfind("CZudaraVidRangeData::", 0) == 0) {
      entries.emplace_back(record.level, record.text);
    }
  }
  const std::vector<std::pair<int, std::string>> expected = {
      {3, "CZudaraVidRangeData::IOTransmit"}, {4, "CZudaraVidRangeData::IOTransmit"},
      {3, "CZudaraVidRangeData::IOReceive"}, {4, "CZudaraVidRangeData::IOReceive"}};
  EXPECT_EQ(entries, expected);
}

TEST_F(LibmodbusExchange, WritesReachTheSlavesMemory) {
  auto device = MakeDevice();
  struct Case {
    const char* name;
    DWORD kind;
    WORD start;
    std::vector<WORD> values;  // coils: 0 or 1
    BYTE function;
  };
  // The last field is the Modbus function code expected on the wire: 5 writes one coil, 15 several
  // coils, 6 one register, and 16 several registers. The choice depends on the kind and on whether
  // the count is one.
  const Case cases[] = {
      {"one coil on", kCoils, 7, {1}, 5},
      {"one coil off", kCoils, 3, {0}, 5},
      {"ten coils", kCoils, 21, {1, 1, 0, 1, 0, 0, 0, 1, 1, 0}, 15},
      {"one register", kHoldingRegisters, 5, {0xBEEF}, 6},
      {"three registers", kHoldingRegisters, 10, {0x0102, 0x0304, 0xFFFF}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto count = static_cast<WORD>(c.values.size());
    auto query = Query(device.Get(), kWrite, c.kind, c.start, count);
    if (c.kind == kCoils) {
      const std::vector<BOOL> bits(c.values.begin(), c.values.end());
      ASSERT_EQ(query->SetCoilValues(c.start, count, bits.data()), S_OK);
    } else {
      ASSERT_EQ(query->SetRegisterValues(c.start, count, c.values.data()), S_OK);
    }
    Response response;
    ASSERT_EQ(Exchange(*query, device.Get(), &response), S_OK);
    // The state is OK only if the slave's echo matched what was sent.
    EXPECT_EQ(response->GetState(), kOk);  // the echo was checked
    ASSERT_FALSE(slave.Requests().empty());
    // Byte 0 of an RTU frame is the station and byte 1 the function code.
    EXPECT_EQ(slave.Requests().back()[1], c.function);
    slave.WithMapping([&](modbus_mapping_t& m) {
      for (size_t i = 0; i < c.values.size(); ++i) {
        // Device addresses are one-based and mapping indexes zero-based. For example, the coil
        // written at address 7 is read back from tab_bits[6].
        const size_t wire = c.start - 1 + i;
        EXPECT_EQ(c.kind == kCoils ? m.tab_bits[wire] : m.tab_registers[wire], c.values[i])
            << "address " << wire + 1;
      }
    });
  }
}

TEST_F(LibmodbusExchange, ExceptionReplyGivesBadQualityAndNoValues) {
  auto device = MakeDevice();
  auto query = Query(device.Get(), kRead, kHoldingRegisters, 1, 1);
  slave.SetBehaviour({.exceptionCode = 2});
  const int reads = platform.reads;
  Response response;
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_OK);
  // The exception reply has the function code with its high bit set (0x03 becomes 0x83), exception
  // code 2, and a CRC. The channel reads it whole in the same four reads as a normal reply.
  EXPECT_EQ(Of(*response->GetFrame()), (Bytes{0x01, 0x83, 0x02, 0xC0, 0xF1}));  // read whole
  EXPECT_EQ(platform.reads - reads, 4);
  EXPECT_EQ(response->GetState(), kOk);  // frame and validation accept it
  WORD word = 0xEEEE, quality = 0;
  FILETIME when{};
  // Although the frame is accepted, the values are withheld: S_FALSE, BAD quality, and the
  // prefilled word left as it was.
  EXPECT_EQ(response->GetRegisterValues(1, 1, FALSE, &when, &quality, &word), S_FALSE);
  EXPECT_EQ(quality, OPC_QUALITY_BAD);
  EXPECT_EQ(word, 0xEEEE);
}

TEST_F(LibmodbusExchange, RepliesThatFailTheirChecks) {
  auto device = MakeDevice();
  struct Case {
    const char* name;
    zvtest::SlaveBehaviour behaviour;
    DWORD state, frameError, validationCode;
  };
  // A reply from station 2 passes framing but fails validation as a mismatch. A corrupted CRC
  // fails framing, with no validation code. In both cases a reply came, so the exchange returns
  // S_OK while the quality is BAD.
  const Case cases[] = {
      {"another station", {.station = 2}, kMismatch, 0, kReplyOtherStation},
      {"CRC corrupted", {.corruptCrc = true}, kFrameError, kFrameBadCrc, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slave.SetBehaviour(c.behaviour);
    auto query = Query(device.Get(), kRead, kHoldingRegisters, 1, 2);
    Response response;
    EXPECT_EQ(Exchange(*query, device.Get(), &response), S_OK);  // a reply came
    EXPECT_EQ(response->GetState(), c.state);
    EXPECT_EQ(response->GetFrameError(), c.frameError);
    EXPECT_EQ(response->GetValidationCode(), c.validationCode);
    EXPECT_EQ(response->GetQuality(), OPC_QUALITY_BAD);
    EXPECT_EQ(Registers(*response, 1, 2, S_FALSE), (std::vector<WORD>{0xEEEE, 0xEEEE}));
  }
}

TEST_F(LibmodbusExchange, NoReplySuspendsTheDeviceForItsPeriod) {
  // A response timeout of 150 ms keeps each silent exchange short. Two timeouts in a row suspend
  // the device for 1500 ms.
  auto device =
      MakeDevice({.responseTimeout = 150, .timeoutsToSuspend = 2, .suspendPeriod = 1500});
  auto query = Query(device.Get(), kRead, kHoldingRegisters, 1, 1);
  slave.SetBehaviour({.silent = true});
  Response response;
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_FALSE);
  EXPECT_EQ(response->GetState(), kFrameError);
  EXPECT_EQ(response->GetFrameError(), kFrameTooShort);
  EXPECT_EQ(response->GetQuality(), OPC_QUALITY_BAD);
  // The time is taken before the second timeout starts the suspension, so the elapsed time
  // measured at the end is at least the full period.
  const auto beforeSecond = SteadyClock::now();
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_FALSE);  // the second in a row
  // Both requests are awaited in the slave's log, so the final count of three does not depend on
  // how fast the slave logs.
  ASSERT_TRUE(slave.WaitForRequests(2, 20s));

  // Suspended: COMM_FAILURE without traffic.
  const int writes = platform.writes;
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_OK);
  EXPECT_EQ(response->GetState(), kSuspended);
  EXPECT_EQ(response->GetQuality(), OPC_QUALITY_COMM_FAILURE);
  WORD word = 0xEEEE, quality = 0;
  FILETIME when{};
  EXPECT_EQ(response->GetRegisterValues(1, 1, FALSE, &when, &quality, &word), S_FALSE);
  EXPECT_EQ(quality, OPC_QUALITY_COMM_FAILURE);
  EXPECT_EQ(platform.writes, writes);

  // After the period the device is polled again.
  slave.SetBehaviour({});
  // The exchange is polled every 10 ms until it is no longer suspended. Every suspended attempt
  // must leave the write count unchanged.
  ASSERT_TRUE(WaitFor([&] {
    EXPECT_EQ(Exchange(*query, device.Get(), &response), S_OK);
    if (response->GetState() == kSuspended) {
      EXPECT_EQ(platform.writes, writes);
      Sleep(10);
      return false;
    }
    return true;
  }));
  EXPECT_GE(SteadyClock::now() - beforeSecond, 1500ms);
  EXPECT_EQ(response->GetState(), kOk);
  EXPECT_EQ(Registers(*response, 1, 1), std::vector<WORD>{0x1234});
  EXPECT_EQ(platform.writes, writes + 1);
  // Three requests: the two that timed out and the one after the period. None were sent while the
  // device was suspended.
  EXPECT_EQ(slave.Requests().size(), 3u);
}

TEST_F(LibmodbusExchange, AReplyThatFailsItsChecksIsNoTimeout) {
  // Two timeouts in a row would suspend the device for a minute, which would block the final
  // exchange.
  auto device =
      MakeDevice({.responseTimeout = 150, .timeoutsToSuspend = 2, .suspendPeriod = 60000});
  auto query = Query(device.Get(), kRead, kHoldingRegisters, 1, 1);
  Response response;
  slave.SetBehaviour({.silent = true});
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_FALSE);
  slave.SetBehaviour({.corruptCrc = true});
  // A reply with a bad CRC is not a timeout and resets the count. The next silent exchange is
  // therefore the first in a row again, the device stays active, and the last exchange succeeds.
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_OK);
  EXPECT_EQ(response->GetFrameError(), kFrameBadCrc);
  slave.SetBehaviour({.silent = true});
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_FALSE);  // one in a row again
  slave.SetBehaviour({});
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_OK);
  EXPECT_EQ(response->GetState(), kOk);
}

// A USB adapter delivers a reply in bursts; pauses shorter than the inter-character timeout
// (240 ms at 9600 baud) do not end it.
TEST_F(LibmodbusExchange, ReplyInBurstsIsReadWhole) {
  // Ten registers give a 25-byte reply: station, function, byte count, 20 data bytes and 2 CRC
  // bytes. Two-byte bursts 40 ms apart stay well under the 240 ms interval, so the reply is still
  // taken in four reads.
  auto device = MakeDevice({.responseTimeout = 5000});
  auto query = Query(device.Get(), kRead, kHoldingRegisters, 21, 10);
  slave.SetBehaviour({.burstSize = 2, .burstPauseMs = 40});
  const int reads = platform.reads;
  Response response;
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_OK);
  EXPECT_EQ(response->GetState(), kOk);
  EXPECT_EQ(response->GetFrame()->GetSize(), 25u);
  EXPECT_EQ(platform.reads - reads, 4);
  EXPECT_EQ(Registers(*response, 21, 10), (std::vector<WORD>{0x0100, 0x0101, 0x0102, 0x0103,
                                                             0x0104, 0x0105, 0x0106, 0x0107,
                                                             0x0108, 0x0109}));
}

// A slave that answers after the response timeout, before the next request: that exchange is
// a timeout, and its stale reply is discarded so the next exchange gets its own answer.
TEST_F(LibmodbusExchange, LateReplyIsDiscarded) {
  // The slave waits 1500 ms, far beyond the 200 ms response timeout, so the first exchange ends
  // with too few bytes.
  auto device = MakeDevice({.responseTimeout = 200});
  auto query = Query(device.Get(), kRead, kHoldingRegisters, 1, 1);
  slave.SetBehaviour({.delayMs = 1500});
  Response response;
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_FALSE);
  EXPECT_EQ(response->GetState(), kFrameError);
  EXPECT_EQ(response->GetFrameError(), kFrameTooShort);

  slave.SetBehaviour({});
  // The register is changed so that a fresh reply (0x4321) can be told apart from the stale one
  // (0x1234).
  slave.WithMapping([](modbus_mapping_t& m) { m.tab_registers[0] = 0x4321; });
  // The stale reply (0x1234) is waiting in the input when the next exchange begins.
  ASSERT_TRUE(WaitFor([&] { return PendingInput() >= 7; }));
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_OK);
  EXPECT_EQ(response->GetState(), kOk);
  EXPECT_EQ(Registers(*response, 1, 1), std::vector<WORD>{0x4321});
  // Only two requests reached the slave. The second answer came from the second request, so the
  // stale bytes were dropped and not taken as a reply.
  EXPECT_EQ(slave.Requests().size(), 2u);
}

// The line stays silent for the inter-frame time after each RTU reply, or after none.
TEST_F(LibmodbusExchange, InterFrameWaitAfterEachReply) {
  struct Case {
    DWORD baud, minimumMs, waitMs;
    bool silent;
  };
  const Case cases[] = {
      {9600, 0, 5, false},  {19200, 0, 3, false}, {1200, 0, 34, false},
      {9600, 50, 51, false}, {9600, 20, 20, false}, {1200, 0, 34, true},
  };
  auto device = MakeDevice({.responseTimeout = 300});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.baud << " baud, minimum " << c.minimumMs
                                      << (c.silent ? ", no reply" : ""));
    // The minimum is a setting outside the channel. The port is reopened for each case because the
    // baud rate is fixed when the port is opened.
    SetMinimumRTUFrameTimeout(c.minimumMs);
    ASSERT_NO_FATAL_FAILURE(Open(kTransmissionRtu, c.baud));
    // The table's wait is checked against RtuInterFrameWait first, so a wrong table entry fails
    // here and not as a timing failure.
    ASSERT_EQ(RtuInterFrameWait(c.baud), c.waitMs);
    slave.SetBehaviour({.silent = c.silent});
    auto query = Query(device.Get(), kRead, kHoldingRegisters, 1, 1);
    Response response;
    EXPECT_EQ(Exchange(*query, device.Get(), &response), c.silent ? S_FALSE : S_OK);
    // The time from the end of the last read until the exchange returned must be at least the
    // wait. With no reply, the last read is the one that timed out.
    EXPECT_GE(SteadyClock::now() - platform.LastReadEnd(), std::chrono::milliseconds(c.waitMs));
  }
}

TEST_F(LibmodbusExchange, SerialFailures) {
  struct Case {
    const char* name;
    bool failWrite;
    int failRead;  // which read of the exchange fails (0: none)
    HRESULT hr;
    int reads;
    bool countsAsTimeout;
  };
  // A failed write, or a failed first read, means no reply was ever seen, so it counts as a
  // timeout and returns S_FALSE. A failure on the fourth read, after the reply began, returns S_OK
  // and is not counted. Each ends in an I/O error state with EIO and COMM_FAILURE quality.
  const Case cases[] = {
      {"write fails", true, 0, S_FALSE, 0, true},
      {"first read fails", false, 1, S_FALSE, 1, true},
      {"read of the rest fails", false, 4, S_OK, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device each time: one timeout suspends it for a minute.
    auto device = MakeDevice({.timeoutsToSuspend = 1, .suspendPeriod = 60000});
    auto query = Query(device.Get(), kRead, kHoldingRegisters, 1, 1);
    const int reads = platform.reads;
    platform.failWrite = c.failWrite;
    // The target is the read count before the exchange plus the case's read number; 0 leaves reads
    // alone.
    platform.failReadNumber = c.failRead == 0 ? 0 : reads + c.failRead;
    Response response;
    EXPECT_EQ(Exchange(*query, device.Get(), &response), c.hr);
    // The flags are cleared before the follow-up exchange, so only one call of the first exchange
    // fails.
    platform.failWrite = false;
    platform.failReadNumber = 0;
    EXPECT_EQ(platform.reads - reads, c.reads);
    EXPECT_EQ(response->GetState(), kIoError);
    EXPECT_EQ(response->GetIoError(), static_cast<DWORD>(EIO));
    EXPECT_EQ(response->GetQuality(), OPC_QUALITY_COMM_FAILURE);

    // Whatever the slave sent meanwhile is discarded before the next request.
    ASSERT_EQ(Exchange(*query, device.Get(), &response), S_OK);
    // With a limit of one timeout, a counted failure suspends the device. Otherwise the next
    // exchange reads the register normally.
    EXPECT_EQ(response->GetState(), c.countsAsTimeout ? kSuspended : kOk);
    if (!c.countsAsTimeout) {
      EXPECT_EQ(Registers(*response, 1, 1), std::vector<WORD>{0x1234});
    }
  }
}

TEST_F(LibmodbusExchange, DeviceTimeoutsAreSetThroughOneChange) {
  auto a = MakeDevice({.responseTimeout = 700, .writeTimeout = 300});
  auto b = MakeDevice({.responseTimeout = 800, .writeTimeout = 300});
  auto c = MakeDevice({.responseTimeout = 900, .writeTimeout = 400});
  auto query = Query(a.Get(), kRead, kHoldingRegisters, 1, 1);
  Response response;
  const int before = platform.setTimeouts;
  ASSERT_EQ(Exchange(*query, a.Get(), &response), S_OK);
  EXPECT_EQ(platform.setTimeouts, before + 1);
  // The fields are in COMMTIMEOUTS order: read interval, read multiplier, read constant, write
  // multiplier, write constant. The response timeout becomes the read constant and the write
  // timeout the write constant, while the multipliers stay 0. memcmp can compare the structs
  // because all five fields are DWORDs.
  const COMMTIMEOUTS expected{240, 0, 700, 0, 300};  // the interval timeout stays the port's
  const COMMTIMEOUTS written = platform.LastTimeouts();
  EXPECT_EQ(0, memcmp(&written, &expected, sizeof expected));

  ASSERT_EQ(Exchange(*query, a.Get(), &response), S_OK);
  // The same device again leaves the timeouts as they are, so no call is made.
  EXPECT_EQ(platform.setTimeouts, before + 1);  // nothing changed: no call
  ASSERT_EQ(Exchange(*query, b.Get(), &response), S_OK);
  EXPECT_EQ(platform.setTimeouts, before + 2);
  EXPECT_EQ(platform.LastTimeouts().ReadTotalTimeoutConstant, 800u);

  // Timeouts that cannot be set: E_FAIL, nothing sent, the response untouched.
  platform.failSetTimeouts = true;
  const int writes = platform.writes;
  // The failed call is the third one. The exchange stops before writing and returns E_FAIL,
  // leaving the response from the previous exchange in place.
  EXPECT_EQ(Exchange(*query, c.Get(), &response), E_FAIL);
  platform.failSetTimeouts = false;
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->GetState(), kOk);
  EXPECT_EQ(platform.writes, writes);
  // The channel's change was ended: the next exchange sets the timeouts again.
  ASSERT_EQ(Exchange(*query, c.Get(), &response), S_OK);
  // Four calls: the failed one, then a retry for the same device, because its timeouts never took
  // effect.
  EXPECT_EQ(platform.setTimeouts, before + 4);
  EXPECT_EQ(platform.LastTimeouts().WriteTotalTimeoutConstant, 400u);
}

// Timeouts of 0 are not set: a read or a write without a deadline would hold the device and the
// line for as long as the device stays silent.
TEST_F(LibmodbusExchange, ZeroTimeoutsReadAsTheDefault) {
  auto device = MakeDevice({.responseTimeout = 0, .writeTimeout = 0});
  auto query = Query(device.Get(), kRead, kHoldingRegisters, 1, 1);
  Response response;
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_OK);
  // Timeouts of 0 are replaced by kDefaultDeviceTimeoutMs for both the read constant and the write
  // constant.
  const COMMTIMEOUTS expected{240, 0, kDefaultDeviceTimeoutMs, 0, kDefaultDeviceTimeoutMs};
  const COMMTIMEOUTS written = platform.LastTimeouts();
  ASSERT_EQ(0, memcmp(&written, &expected, sizeof expected));

  // A silent device: the exchange ends as a timeout, and the device and the line are free again.
  slave.SetBehaviour({.silent = true});
  // Because the default read constant puts a deadline on the read, the silent exchange ends as a
  // timeout. The next exchange then finds both the device and the line free.
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_FALSE);
  EXPECT_EQ(response->GetState(), kFrameError);
  slave.SetBehaviour({});
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_OK);
  EXPECT_EQ(Registers(*response, 1, 1), std::vector<WORD>{0x1234});
}

// Every allocation of an exchange failing in turn: E_OUTOFMEMORY each time with both locks
// released (the next exchange succeeds), and success once the allocations run out.
TEST_F(LibmodbusExchange, AllocationFailures) {
  auto device = MakeDevice();
  auto query = Query(device.Get(), kRead, kHoldingRegisters, 1, 2);
  // The state object is created before the failures start, so its own allocations are not among
  // the ones made to fail.
  ComPtr<IZudaraVidDeviceState> state;  // created before, as a scanner keeps it
  ASSERT_EQ(scanner->GetDeviceState(device.Get(), state.ReleaseAndGetAddressOf()), S_OK);
  HRESULT hr = E_OUTOFMEMORY;
  size_t failAt = 0;
  // Each pass fails the failAt-th allocation of one exchange. After each E_OUTOFMEMORY, a normal
  // exchange must succeed, which shows that no lock was left held.
  for (; hr == E_OUTOFMEMORY && failAt < 10; ++failAt) {
    SCOPED_TRACE(failAt);
    Response response;
    {
      ScopedAllocationFailure fail(failAt, 1);
      hr = Exchange(*query, device.Get(), &response);
    }
    if (hr == E_OUTOFMEMORY) {
      Response next;
      ASSERT_EQ(Exchange(*query, device.Get(), &next), S_OK);
      EXPECT_EQ(next->GetState(), kOk);
    }
  }
  EXPECT_EQ(hr, S_OK);
  // failAt has already moved past the successful pass. With failures at 0 and 1 and success at 2,
  // it ends at 3, so a value above 2 means the exchange made at least two allocations.
  EXPECT_GT(failAt, 2u);
}

// The order of the locks and of the line calls in one exchange.
class CRecordingLog {
 public:
  // Entries are added under the mutex, so calls from any thread may add them safely.
  void Add(std::string entry) {
    std::lock_guard lock(m_Mutex);
    m_Entries.push_back(std::move(entry));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(m_Mutex);
    // std::exchange returns the entries and leaves the log empty, so each Take sees only what
    // happened since the last one.
    return std::exchange(m_Entries, {});
  }

 private:
  std::mutex m_Mutex;
  std::vector<std::string> m_Entries;
};

class CRecordingSerialIO : public CSerialIO {
 public:
  CRecordingSerialIO(SerialPlatform& platform, CRecordingLog& log)
      : CSerialIO(platform), m_Log(log) {}
  // Each override runs the base call first and logs afterwards, so the log records calls in the
  // order they finished. Purge is logged as "Purge RX" only when the flags are exactly
  // PURGE_RXCLEAR.
  HRESULT Lock() override { return Log("channel Lock", CSerialIO::Lock()); }
  HRESULT Unlock() override { return Log("channel Unlock", CSerialIO::Unlock()); }
  HRESULT BeginCommTimeouts() override {
    return Log("BeginCommTimeouts", CSerialIO::BeginCommTimeouts());
  }
  HRESULT EndCommTimeouts() override {
    return Log("EndCommTimeouts", CSerialIO::EndCommTimeouts());
  }
  HRESULT Purge(DWORD flags) override {
    return Log(flags == PURGE_RXCLEAR ? "Purge RX" : "Purge", CSerialIO::Purge(flags));
  }
  HRESULT Write(DWORD count, const BYTE* buffer, DWORD* written) override {
    return Log("Write", CSerialIO::Write(count, buffer, written));
  }
  HRESULT Read(BYTE* buffer, DWORD count, DWORD* read) override {
    return Log("Read", CSerialIO::Read(buffer, count, read));
  }

 private:
  HRESULT Log(const char* entry, HRESULT hr) {
    m_Log.Add(entry);
    return hr;
  }
  CRecordingLog& m_Log;
};

class CRecordingState : public CZudaraVidDeviceState {
 public:
  explicit CRecordingState(CRecordingLog& log) : m_Log(log) {}
  // Lock logs after acquiring and Unlock logs before releasing, so every entry between "device
  // Lock" and "device Unlock" happened while the device lock was held.
  HRESULT Lock() override {
    const HRESULT hr = CZudaraVidDeviceState::Lock();
    m_Log.Add("device Lock");
    return hr;
  }
  HRESULT Unlock() override {
    m_Log.Add("device Unlock");
    return CZudaraVidDeviceState::Unlock();
  }
  HRESULT IsSuspended() override {
    m_Log.Add("IsSuspended");
    return CZudaraVidDeviceState::IsSuspended();
  }
  HRESULT ReportTimeout(BOOL timedOut) override {
    m_Log.Add(timedOut ? "ReportTimeout 1" : "ReportTimeout 0");
    return CZudaraVidDeviceState::ReportTimeout(timedOut);
  }

 private:
  CRecordingLog& m_Log;
};

TEST_F(LibmodbusExchange, DeviceLockThenChannelLockReleasedFirst) {
  CRecordingLog log;
  scanner = nullptr;
  // The scanner is replaced with one whose factory builds a CRecordingState on the shared log and
  // initializes it from the device. Output is set only if both steps succeed.
  ASSERT_EQ(CreateComObject(&scanner,
                            [&log](IZudaraVidDevice* device, ComPtr<IZudaraVidDeviceState>* out) {
                              ComPtr<CRecordingState> state;
                              HRESULT hr = CreateComObject(&state, log);
                              if (SUCCEEDED(hr)) hr = state->Initialize(device);
                              if (SUCCEEDED(hr)) *out = state;
                              return hr;
                            }),
            S_OK);
  channel = nullptr;
  // The channel is built by hand, with its read interval set inside a Begin and End pair. The
  // setup entries are then discarded, so the log starts with the first exchange.
  ComPtr<CRecordingSerialIO> recording;
  ASSERT_EQ(CreateComObject(&recording, platform, log), S_OK);
  ASSERT_EQ(recording->Open(pty.SlaveNameW().c_str()), S_OK);
  ASSERT_EQ(recording->BeginCommTimeouts(), S_OK);
  ASSERT_EQ(recording->SetReadIntervalTimeout(240), S_OK);
  ASSERT_EQ(recording->EndCommTimeouts(), S_OK);
  channel = recording;
  (void)log.Take();

  auto device =
      MakeDevice({.responseTimeout = 200, .timeoutsToSuspend = 1, .suspendPeriod = 60000});
  auto query = Query(device.Get(), kRead, kHoldingRegisters, 1, 1);
  Response response;
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_OK);
  // The device lock comes first and the suspension check follows it. The channel lock wraps the
  // timeouts, purge, write and four reads. The channel is released before the timeout is reported,
  // and the device lock is released last.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{
                            "device Lock", "IsSuspended", "channel Lock", "BeginCommTimeouts",
                            "EndCommTimeouts", "Purge RX", "Write", "Read", "Read", "Read", "Read",
                            "channel Unlock", "ReportTimeout 0", "device Unlock"}));

  slave.SetBehaviour({.silent = true});
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_FALSE);
  // When the device is silent, one read ends the exchange and a timeout is reported. With a limit
  // of 1, that single timeout suspends the device.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{
                            "device Lock", "IsSuspended", "channel Lock", "BeginCommTimeouts",
                            "EndCommTimeouts", "Purge RX", "Write", "Read", "channel Unlock",
                            "ReportTimeout 1", "device Unlock"}));
  ASSERT_EQ(Exchange(*query, device.Get(), &response), S_OK);
  EXPECT_EQ(response->GetState(), kSuspended);
  // A suspended device is answered under the device lock alone, without touching the channel.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"device Lock", "IsSuspended", "device Unlock"}));
}

// Two devices of one port, and two threads on one device: every exchange gets its own answer.
TEST_F(LibmodbusExchange, ConcurrentExchangesShareTheLine) {
  auto first = MakeDevice();
  auto second = MakeDevice();  // the same station, its own state object
  struct Job {
    IZudaraVidDevice* device;
    DWORD kind;
    WORD start, count;
    std::vector<WORD> words;
  };
  const Job jobs[] = {
      {first.Get(), kHoldingRegisters, 1, 3, {0x1234, 0xABCD, 0x0001}},
      {first.Get(), kHoldingRegisters, 21, 2, {0x0100, 0x0101}},
      {second.Get(), kInputRegisters, 100, 2, {0x1111, 0x2222}},
  };
  std::vector<std::thread> threads;
  for (const Job& job : jobs) {
    // The query is converted to shared_ptr, so each thread owns a copy that outlives the loop
    // iteration that made it.
    std::shared_ptr<CZudaraVidRangeQuery> query =
        Query(job.device, kRead, job.kind, job.start, job.count);
    // The job is captured by reference, which holds only because every thread is joined before the
    // jobs array goes away. An ASSERT failing inside a thread returns only from that thread's
    // lambda.
    threads.emplace_back([this, &job, query] {
      for (int i = 0; i < 15; ++i) {
        Response response;
        ASSERT_EQ(Exchange(*query, job.device, &response), S_OK);
        ASSERT_EQ(response->GetState(), kOk);
        ASSERT_EQ(Registers(*response, job.start, job.count), job.words);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// ---- pymodbus as the ASCII slave ------------------------------------------------------------

TEST_F(ExchangeTest, AsciiReadsAndWritesWithPymodbus) {
  zvtest::PtyLink link;
  // The slave's lists start at device address 1. For example, the input list puts 0x1111 and
  // 0x2222 at addresses 2 and 3, and the discrete inputs at addresses 2 to 5 read 1, 1, 0, 1.
  zvtest::PymodbusSlave slave(link.NameB(), {.framer = "ascii",
                                             .holding = {0x1234, 0xABCD, 0x0001},
                                             .input = {0, 0x1111, 0x2222},
                                             .coils = {1, 0, 1, 1, 0, 0, 1, 0, 1},
                                             .discrete = {0, 1, 1, 0, 1}});
  // If the slave fails to start, the ASSERT stops the test and shows the slave's error text.
  ASSERT_TRUE(slave.Start()) << slave.Error();
  ASSERT_NO_FATAL_FAILURE(Open(kTransmissionAscii, 9600, link.NameA()));
  auto device = MakeDevice({.responseTimeout = 3000});

  // The read helper returns the response, so the caller can pass it to Registers or Coils. Its own
  // checks are EXPECTs, so a failed read still reaches the value comparison.
  const auto read = [&](DWORD kind, WORD start, WORD count) {
    auto query = Query(device.Get(), kRead, kind, start, count);
    Response response;
    EXPECT_EQ(Exchange(*query, device.Get(), &response), S_OK);
    EXPECT_EQ(response->GetState(), kOk);
    return response;
  };
  {
    SCOPED_TRACE("reads");
    EXPECT_EQ(Registers(*read(kHoldingRegisters, 1, 3), 1, 3),
              (std::vector<WORD>{0x1234, 0xABCD, 0x0001}));
    EXPECT_EQ(Registers(*read(kInputRegisters, 2, 2), 2, 2), (std::vector<WORD>{0x1111, 0x2222}));
    EXPECT_EQ(Coils(*read(kCoils, 1, 9), 1, 9), (std::vector<BOOL>{1, 0, 1, 1, 0, 0, 1, 0, 1}));
    EXPECT_EQ(Coils(*read(kDiscreteInputs, 2, 4), 2, 4), (std::vector<BOOL>{1, 1, 0, 1}));
  }
  struct Case {
    const char* name;
    DWORD kind;
    WORD start;
    std::vector<WORD> values;
  };
  const Case writes[] = {
      {"one coil (5)", kCoils, 2, {1}},
      {"several coils (15)", kCoils, 11, {1, 1, 0, 1, 0, 1, 1, 1, 0, 1}},
      {"one register (6)", kHoldingRegisters, 5, {0xBEEF}},
      {"several registers (16)", kHoldingRegisters, 10, {7, 8, 9}},
  };
  for (const Case& c : writes) {
    SCOPED_TRACE(c.name);
    const auto count = static_cast<WORD>(c.values.size());
    auto query = Query(device.Get(), kWrite, c.kind, c.start, count);
    if (c.kind == kCoils) {
      const std::vector<BOOL> bits(c.values.begin(), c.values.end());
      ASSERT_EQ(query->SetCoilValues(c.start, count, bits.data()), S_OK);
    } else {
      ASSERT_EQ(query->SetRegisterValues(c.start, count, c.values.data()), S_OK);
    }
    Response response;
    ASSERT_EQ(Exchange(*query, device.Get(), &response), S_OK);
    EXPECT_EQ(response->GetState(), kOk);
    // Read back through the slave.
    auto back = read(c.kind, c.start, count);
    if (c.kind == kCoils) {
      EXPECT_EQ(Coils(*back, c.start, count), std::vector<BOOL>(c.values.begin(), c.values.end()));
    } else {
      EXPECT_EQ(Registers(*back, c.start, count), c.values);
    }
  }
  channel = nullptr;  // before the link goes
}

// ---- Reception by the framing rules, fed whole and in pieces --------------------------------

// Answers the next request of `requestSize` bytes with `reply`, written in pieces of `piece`
// bytes with `pauseMs` between them.
std::thread ScriptedAnswer(int fd, size_t requestSize, Bytes reply, size_t piece, int pauseMs) {
  // The peer waits up to 20 s for a whole request. If fewer bytes arrive, it answers nothing and
  // the exchange times out. Pieces are written with a pause between them, never before the first.
  return std::thread([=] {
    if (zvtest::ReadFor(fd, requestSize, 20s).size() != requestSize) return;
    for (size_t at = 0; at < reply.size(); at += piece) {
      if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      // The last piece is clamped to the reply's end. For example, a 7-byte reply fed in threes is
      // written as 3, 3 and 1 bytes.
      const size_t end = std::min(reply.size(), at + piece);
      zvtest::WriteAll(fd, Bytes(reply.begin() + static_cast<long>(at),
                                 reply.begin() + static_cast<long>(end)));
    }
  });
}

struct ReceptionCase {
  const char* name;
  DWORD mode, type, kind;
  WORD start, count;
  Bytes reply;
  HRESULT hr;
  // code holds the frame error when state is kFrameError, and the validation code otherwise.
  DWORD state, code;
  Bytes frame;  // as received; empty: the reply
  size_t leftOver;  // bytes of the reply left in the input
};

// In the table, the RTU cases with length rules end at their CRC. Extra bytes stay in the input:
// three 0xEE bytes in RTU, and ":01" in ASCII. ASCII noise before the colon is dropped from the
// frame. A reply without a colon yields no frame and S_FALSE, as if nothing came.
const ReceptionCase kReceptionCases[] = {
    {"RTU registers", kTransmissionRtu, kRead, kHoldingRegisters, 1, 2,
     zvtest::WithCrc({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02}), S_OK, kOk, 0, {}, 0},
    {"RTU coils", kTransmissionRtu, kRead, kCoils, 1, 3, zvtest::WithCrc({0x01, 0x01, 0x01, 0x05}),
     S_OK, kOk, 0, {}, 0},
    {"RTU exception", kTransmissionRtu, kRead, kInputRegisters, 1, 3,
     zvtest::WithCrc({0x01, 0x84, 0x02}), S_OK, kOk, 0, {}, 0},
    {"RTU single write echo", kTransmissionRtu, kWrite, kHoldingRegisters, 5, 1,
     zvtest::WithCrc({0x01, 0x06, 0x00, 0x04, 0xEF, 0xAB}), S_OK, kOk, 0, {}, 0},
    {"RTU multiple write", kTransmissionRtu, kWrite, kCoils, 1, 10,
     zvtest::WithCrc({0x01, 0x0F, 0x00, 0x00, 0x00, 0x0A}), S_OK, kOk, 0, {}, 0},
    // The function code and byte count end the frame: what follows stays in the input.
    {"RTU reply followed by more", kTransmissionRtu, kRead, kHoldingRegisters, 1, 1,
     [] {
       // The reply is a whole one-register frame followed by three extra bytes, which must stay
       // unread.
       Bytes b = zvtest::WithCrc({0x01, 0x03, 0x02, 0x12, 0x34});
       b.insert(b.end(), {0xEE, 0xEE, 0xEE});
       return b;
     }(),
     S_OK, kOk, 0, zvtest::WithCrc({0x01, 0x03, 0x02, 0x12, 0x34}), 3},
    // Without a length rule the timeouts end the frame.
    {"RTU unknown function code", kTransmissionRtu, kRead, kHoldingRegisters, 1, 1,
     zvtest::WithCrc({0x01, 0x2B, 0x0E, 0x01, 0x02}), S_OK, kMismatch, kReplyOtherFunction, {}, 0},
    {"RTU reply cut short", kTransmissionRtu, kRead, kHoldingRegisters, 1, 2,
     {0x01, 0x03, 0x04, 0x00, 0x01}, S_OK, kFrameError, kFrameBadCrc, {}, 0},
    {"RTU two bytes", kTransmissionRtu, kRead, kHoldingRegisters, 1, 2, {0x01, 0x03}, S_OK,
     kFrameError, kFrameTooShort, {}, 0},
    {"ASCII registers", kTransmissionAscii, kRead, kHoldingRegisters, 1, 2,
     Of(":01030400010002F5\r\n"), S_OK, kOk, 0, {}, 0},
    {"ASCII noise before the colon", kTransmissionAscii, kRead, kHoldingRegisters, 1, 2,
     Of("\xFE\x7F#01:01030400010002F5\r\n"), S_OK, kOk, 0, Of(":01030400010002F5\r\n"), 0},
    {"ASCII reply followed by more", kTransmissionAscii, kRead, kHoldingRegisters, 1, 2,
     Of(":01030400010002F5\r\n:01"), S_OK, kOk, 0, Of(":01030400010002F5\r\n"), 3},
    {"ASCII without LF", kTransmissionAscii, kRead, kHoldingRegisters, 1, 2,
     Of(":01030400010002F5\r"), S_OK, kFrameError, kFrameBadLrc, {}, 0},
    {"ASCII lowercase", kTransmissionAscii, kRead, kHoldingRegisters, 1, 2,
     Of(":01030400010002f5\r\n"), S_OK, kFrameError, kFrameBadHexDigit, {}, 0},
    {"ASCII without colon", kTransmissionAscii, kRead, kHoldingRegisters, 1, 2,
     Of("01030400010002F5\r\n"), S_FALSE, kFrameError, kFrameTooShort, Bytes{}, 0},
};

TEST_F(ExchangeTest, ReceptionByTheFramingRules) {
  struct Feed {
    const char* name;
    size_t piece;
    int pauseMs;
  };
  // The pauses of 5 ms and 30 ms stay below the 240 ms interval at 9600 baud, so no feed should
  // split a reply into two frames.
  const Feed feeds[] = {{"whole", 4096, 0}, {"byte by byte", 1, 5}, {"in threes", 3, 30}};
  auto device = MakeDevice({.responseTimeout = 600});
  for (const ReceptionCase& c : kReceptionCases) {
    // The port is reopened for each case, because the mode decides which framing rules the channel
    // uses.
    ASSERT_NO_FATAL_FAILURE(Open(c.mode));
    for (const Feed& feed : feeds) {
      SCOPED_TRACE(::testing::Message() << c.name << ", fed " << feed.name);
      auto query = Query(device.Get(), c.type, c.kind, c.start, c.count);
      ASSERT_EQ(query->EncodeTransmitFrame(port.Get()), S_OK);  // to know the request's size
      const int reads = platform.reads;
      // The peer starts before the exchange, so it is already waiting when the request is written.
      // It is joined afterwards, so each feed starts with no peer left running.
      std::thread peer = ScriptedAnswer(pty.Master(), query->GetFrame()->GetSize(), c.reply,
                                        feed.piece, feed.pauseMs);
      Response response;
      const HRESULT hr = Exchange(*query, device.Get(), &response);
      peer.join();
      EXPECT_EQ(hr, c.hr);
      EXPECT_EQ(response->GetState(), c.state);
      EXPECT_EQ(c.state == kFrameError ? response->GetFrameError() : response->GetValidationCode(),
                c.code);
      // An S_FALSE exchange has an empty frame. Otherwise the frame is the case's frame, or the
      // whole reply when that field is empty.
      const bool noFrame = c.hr == S_FALSE;
      EXPECT_EQ(Of(*response->GetFrame()), noFrame ? Bytes{} : c.frame.empty() ? c.reply : c.frame);
      if (c.mode == kTransmissionRtu) {
        // However the bytes arrive, RTU reception takes at most four reads.
        EXPECT_LE(platform.reads - reads, 4);
      }
      // WaitFor polls, up to its bound, until the input holds exactly the bytes that followed the
      // frame.
      if (c.leftOver > 0) {
        EXPECT_TRUE(WaitFor([&] { return PendingInput() == c.leftOver; }));
      }
    }
  }
}

// A line that keeps sending without ":" or without LF does not hold the port: the reception
// ends after the longest ASCII frame (513 characters) and leaves the rest to the next purge.
TEST_F(ExchangeTest, BabblingLineEndsTheAsciiReception) {
  ASSERT_NO_FATAL_FAILURE(Open(kTransmissionAscii));
  auto device = MakeDevice({.responseTimeout = 600});
  struct Case {
    const char* name;
    Bytes reply;
    HRESULT hr;
    DWORD frameError;
    size_t frameSize;
  };
  // Both lines send 600 characters. Without a colon no frame is kept, so the exchange returns
  // S_FALSE and the frame is empty. With a colon but no LF, the frame stops at 513 characters and
  // gets a no-CR/LF error.
  const Case cases[] = {
      {"no colon", Bytes(600, 'x'), S_FALSE, kFrameTooShort, 0},
      {"no LF", [] {
         Bytes b(600, '0');
         b[0] = ':';
         return b;
       }(), S_OK, kFrameNoCrLf, 513},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto query = Query(device.Get(), kRead, kHoldingRegisters, 1, 1);
    // The whole reply is written at once, because the piece size equals its length.
    std::thread peer =
        ScriptedAnswer(pty.Master(), query->GetFrame()->GetSize(), c.reply, c.reply.size(), 0);
    Response response;
    EXPECT_EQ(Exchange(*query, device.Get(), &response), c.hr);
    peer.join();
    EXPECT_EQ(response->GetState(), kFrameError);
    EXPECT_EQ(response->GetFrameError(), c.frameError);
    EXPECT_EQ(response->GetFrame()->GetSize(), c.frameSize);
    // Both cases consume 513 characters, leaving 600 − 513 = 87 in the input for the next purge.
    EXPECT_TRUE(WaitFor([&] { return PendingInput() == 600 - 513; }));
  }
}

}  // namespace
