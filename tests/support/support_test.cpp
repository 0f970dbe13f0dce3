// The test peers themselves: pseudo-terminals pass bytes unchanged, and each Modbus peer gives
// the answers checked by hand on this kind of machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/libmodbus_bus.h"
#include "tests/support/libmodbus_slave.h"
#include "tests/support/pty.h"
#include "tests/support/pymodbus_slave.h"

namespace zvtest {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor on a device name, opened as a plain client would.
class OpenDevice {
 public:
  // Opens without becoming the controlling terminal; a failed open leaves Fd() at -1, which each
  // test checks.
  explicit OpenDevice(const std::string& name)
      : m_Fd(open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~OpenDevice() {
    if (m_Fd >= 0) close(m_Fd);
  }
  int Fd() const { return m_Fd; }

 private:
  int m_Fd;
};

// A request and its reply checked by hand; ModbusCrcTest confirms that their last two bytes are
// the CRC of the rest.
const Bytes kReadOneRegister = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
const Bytes kOneRegisterReply = {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33};

TEST(PtyPairTest, PassesEveryByteUnchangedBothWays) {
  PtyPair pty;
  OpenDevice device(pty.SlaveName());
  ASSERT_GE(device.Fd(), 0);
  // Bytes a cooked terminal would translate, swallow or act upon.
  const Bytes bytes = {0x00, 0x03, 0x04, 0x0A, 0x0D, 0x11, 0x13, 0x1A, 0x7F, 0x80, 0xFF};
  // Master to device first, then device to master, so both ends are shown to be raw.
  WriteAll(pty.Master(), bytes);
  // Reads exactly as many bytes as were sent; a swallowed byte leaves the result short when the 10
  // s are up, and a translated one makes it differ.
  EXPECT_EQ(ReadFor(device.Fd(), bytes.size(), 10s), bytes);
  WriteAll(device.Fd(), bytes);
  EXPECT_EQ(ReadFor(pty.Master(), bytes.size(), 10s), bytes);
}

TEST(PtyLinkTest, JoinsTwoDeviceNamesBothWays) {
  PtyLink link;
  OpenDevice a(link.NameA());
  OpenDevice b(link.NameB());
  ASSERT_GE(a.Fd(), 0);
  ASSERT_GE(b.Fd(), 0);
  // A's bytes reach B only through the relay thread, and the reply comes back the same way.
  WriteAll(a.Fd(), kReadOneRegister);
  EXPECT_EQ(ReadFor(b.Fd(), kReadOneRegister.size(), 10s), kReadOneRegister);
  WriteAll(b.Fd(), kOneRegisterReply);
  EXPECT_EQ(ReadFor(a.Fd(), kOneRegisterReply.size(), 10s), kOneRegisterReply);
}

TEST(ModbusCrcTest, MatchesTheCheckedFrames) {
  // Each frame is rebuilt from its body, so the stored checksums must match the CRC code.
  EXPECT_EQ(WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}), kReadOneRegister);
  EXPECT_EQ(WithCrc({0x01, 0x03, 0x02, 0x12, 0x34}), kOneRegisterReply);
}

class LibmodbusSlaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Register 0 holds the value that kOneRegisterReply carries.
    slave.WithMapping([](modbus_mapping_t& m) { m.tab_registers[0] = 0x1234; });
    slave.Start();
    ASSERT_GE(device.Fd(), 0);
  }

  PtyPair pty;
  // Members are built in declaration order: the slave and the device both need the pty, which
  // comes first and is destroyed last.
  LibmodbusSlave slave{pty.Master(), 1};
  OpenDevice device{pty.SlaveName()};
};

TEST_F(LibmodbusSlaveTest, AnswersAndMisbehavesOnCue) {
  // The corrupt-CRC case expects the normal reply with its last byte inverted.
  Bytes corrupted = kOneRegisterReply;
  corrupted.back() ^= 0xFF;
  struct Case {
    const char* name;
    SlaveBehaviour behaviour;
    Bytes reply;
  };
  const Case cases[] = {
      {"normal", {}, kOneRegisterReply},
      {"exception", {.exceptionCode = 2}, {0x01, 0x83, 0x02, 0xC0, 0xF1}},
      {"another station", {.station = 5}, WithCrc({0x05, 0x03, 0x02, 0x12, 0x34})},
      {"corrupt CRC", {.corruptCrc = true}, corrupted},
      {"late", {.delayMs = 200}, kOneRegisterReply},
      {"bursts", {.burstSize = 2, .burstPauseMs = 20}, kOneRegisterReply},
  };
  // The slave's log grows across cases: after the nth case it holds n frames, the last one being
  // the request just sent.
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slave.SetBehaviour(c.behaviour);
    const auto start = Clock::now();
    WriteAll(device.Fd(), kReadOneRegister);
    EXPECT_EQ(ReadFor(device.Fd(), c.reply.size(), 10s), c.reply);
    // Only the late case is timed: its reply must take at least its 200 ms delay.
    if (c.behaviour.delayMs > 0) {
      EXPECT_GE(Clock::now() - start, 200ms);
    }
    ASSERT_TRUE(slave.WaitForRequests(++requests, 10s));
    EXPECT_EQ(slave.Requests().back(), kReadOneRegister);
  }
}

TEST_F(LibmodbusSlaveTest, SilentSlaveLogsTheRequestAndSendsNothing) {
  slave.SetBehaviour({.silent = true});
  WriteAll(device.Fd(), kReadOneRegister);
  ASSERT_TRUE(slave.WaitForRequests(1, 10s));
  // 300 ms of silence after the slave has logged the request counts as no reply.
  EXPECT_FALSE(WaitReadable(device.Fd(), 300ms));
}

TEST_F(LibmodbusSlaveTest, BurstsArriveSeparately) {
  slave.SetBehaviour({.burstSize = 3, .burstPauseMs = 300});
  WriteAll(device.Fd(), kReadOneRegister);
  ASSERT_TRUE(WaitReadable(device.Fd(), 10s));
  // Once the first burst is readable, a zero-timeout read takes only what is there, which with a
  // 300 ms pause is the 3-byte first burst.
  const Bytes first = ReadFor(device.Fd(), kOneRegisterReply.size(), 0ms);
  EXPECT_EQ(first.size(), 3u);
  Bytes all = first;
  // The rest is read with a real timeout and joined to the first burst, so the bursts together
  // must form the whole reply.
  const Bytes rest = ReadFor(device.Fd(), kOneRegisterReply.size() - first.size(), 10s);
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(all, kOneRegisterReply);
}

TEST_F(LibmodbusSlaveTest, IgnoresRequestsForOtherStations) {
  WriteAll(device.Fd(), WithCrc({0x02, 0x03, 0x00, 0x00, 0x00, 0x01}));
  // A request for another station gets no answer and leaves no log entry.
  EXPECT_FALSE(WaitReadable(device.Fd(), 300ms));
  EXPECT_TRUE(slave.Requests().empty());
}

class LibmodbusBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each station gets its own value in register 0, so a reply shows which table answered.
    bus.WithMapping(1, [](modbus_mapping_t& m) { m.tab_registers[0] = 0x1234; });
    bus.WithMapping(2, [](modbus_mapping_t& m) { m.tab_registers[0] = 0x5678; });
    bus.Start();
    ASSERT_GE(device.Fd(), 0);
  }

  PtyPair pty;
  LibmodbusBus bus{pty.Master(), {1, 2}};
  OpenDevice device{pty.SlaveName()};
};

TEST_F(LibmodbusBusTest, EachStationAnswersFromItsOwnTablesAndOthersAreIgnored) {
  // A write to station 2 whose effect on registers 5 and 6 is checked at the end.
  const Bytes writeTwo = WithCrc({0x02, 0x10, 0x00, 0x05, 0x00, 0x02, 0x04, 0xAA, 0xBB, 0xCC, 0xDD});
  struct Case {
    Bytes request;
    Bytes reply;  // empty: nobody answers
  };
  const Case cases[] = {
      {kReadOneRegister, kOneRegisterReply},
      {WithCrc({0x02, 0x03, 0x00, 0x00, 0x00, 0x01}), WithCrc({0x02, 0x03, 0x02, 0x56, 0x78})},
      {writeTwo, WithCrc({0x02, 0x10, 0x00, 0x05, 0x00, 0x02})},
      {WithCrc({0x03, 0x03, 0x00, 0x00, 0x00, 0x01}), {}},
  };
  for (const Case& c : cases) {
    WriteAll(device.Fd(), c.request);
    if (c.reply.empty()) {
      EXPECT_FALSE(WaitReadable(device.Fd(), 300ms));
    } else {
      EXPECT_EQ(ReadFor(device.Fd(), c.reply.size(), 10s), c.reply);
    }
  }
  // Only three of the four requests reach the log; the one for station 3 is neither answered nor
  // logged.
  ASSERT_TRUE(bus.WaitForRequests(3, 10s));
  const std::vector<LoggedRequest> log = bus.Requests();
  ASSERT_EQ(log.size(), 3u) << "station 3 is not on the bus";
  EXPECT_EQ(log[2].station, 2);
  EXPECT_EQ(log[2].frame, writeTwo);
  // Each log entry records when the request arrived and when it was answered, in that order.
  EXPECT_LE(log[0].received, log[0].answered);
  // WithMapping gives access to station 2's table here, so the written values can be read back.
  bus.WithMapping(2, [](modbus_mapping_t& m) {
    EXPECT_EQ(m.tab_registers[5], 0xAABB);
    EXPECT_EQ(m.tab_registers[6], 0xCCDD);
  });
}

TEST_F(LibmodbusBusTest, BehaviourOfOneStationAndOneFunction) {
  // Exception 2 applies only to station 2 and function 4; the following function 3 request must
  // still get the normal reply.
  bus.SetBehaviour(2, {.exceptionCode = 2}, 4);
  WriteAll(device.Fd(), WithCrc({0x02, 0x04, 0x00, 0x00, 0x00, 0x01}));
  const Bytes exception = WithCrc({0x02, 0x84, 0x02});
  EXPECT_EQ(ReadFor(device.Fd(), exception.size(), 10s), exception);
  WriteAll(device.Fd(), WithCrc({0x02, 0x03, 0x00, 0x00, 0x00, 0x01}));
  const Bytes normal = WithCrc({0x02, 0x03, 0x02, 0x56, 0x78});
  EXPECT_EQ(ReadFor(device.Fd(), normal.size(), 10s), normal) << "function 3 is not affected";

  // The fourth argument narrows it to address 7: a request at address 0 is answered normally, and
  // one at 7 gets exception 3.
  bus.SetBehaviour(2, {.exceptionCode = 3}, 3, 7);
  WriteAll(device.Fd(), WithCrc({0x02, 0x03, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(ReadFor(device.Fd(), normal.size(), 10s), normal) << "another address";
  WriteAll(device.Fd(), WithCrc({0x02, 0x03, 0x00, 0x07, 0x00, 0x01}));
  const Bytes atSeven = WithCrc({0x02, 0x83, 0x03});
  EXPECT_EQ(ReadFor(device.Fd(), atSeven.size(), 10s), atSeven);
}

TEST_F(LibmodbusBusTest, LineTimingHoldsEachReplyForItsWireTime) {
  // 8 + 7 characters and the silence of 3.5 between them, 11 bits each, at 1200 baud: 169.6 ms.
  bus.SetLineTiming(1200);
  const auto start = Clock::now();
  WriteAll(device.Fd(), kReadOneRegister);
  EXPECT_EQ(ReadFor(device.Fd(), kOneRegisterReply.size(), 10s), kOneRegisterReply);
  EXPECT_GE(Clock::now() - start, 169ms);
  ASSERT_TRUE(bus.WaitForRequests(1, 10s));
  const LoggedRequest logged = bus.Requests()[0];
  EXPECT_GE(logged.answered - start, 169ms);
}

TEST(PymodbusSlaveTest, AnswersInAsciiAndRtu) {
  struct Case {
    const char* framer;
    Bytes request;
    Bytes reply;
  };
  // Turns an ASCII frame into its bytes, CR and LF included.
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  const Case cases[] = {
      {"ascii", text(":010300000001FB\r\n"), text(":0103021234B4\r\n")},
      {"rtu", kReadOneRegister, kOneRegisterReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.framer);
    // A fresh pty and slave for each framer; the test talks to the master directly, since pymodbus
    // opens the slave name.
    PtyPair pty;
    PymodbusSlave slave(pty.SlaveName(), {.framer = c.framer, .holding = {0x1234}});
    ASSERT_TRUE(slave.Start()) << slave.Error();
    WriteAll(pty.Master(), c.request);
    EXPECT_EQ(ReadFor(pty.Master(), c.reply.size(), 20s), c.reply);
    slave.Stop();
    EXPECT_EQ(slave.Pid(), -1);
  }
}

TEST(PymodbusSlaveTest, ServesThroughALink) {
  PtyLink link;
  // Table index equals wire address, so input register 1 is 0xBEEF and the entry at index 0 is
  // never asked for.
  PymodbusSlave slave(link.NameB(), {.station = 7, .input = {0, 0xBEEF}});
  ASSERT_TRUE(slave.Start()) << slave.Error();
  // The device is opened only after Start, through the link's other name.
  OpenDevice device(link.NameA());
  ASSERT_GE(device.Fd(), 0);
  WriteAll(device.Fd(), WithCrc({0x07, 0x04, 0x00, 0x01, 0x00, 0x01}));
  const Bytes expected = WithCrc({0x07, 0x04, 0x02, 0xBE, 0xEF});
  EXPECT_EQ(ReadFor(device.Fd(), expected.size(), 20s), expected);
}

// A Python module that pymodbus or the slave needs is missing: shadowed on PYTHONPATH by one
// that fails to import as a missing module does. Start fails and says which module and which
// Debian package brings it.
TEST(PymodbusSlaveTest, AMissingModuleIsNamedWithItsPackage) {
  struct Case {
    const char* shadow;  // the module made to look missing
    const char* error;
  };
  const Case cases[] = {
      {"serial_asyncio",
       "pymodbus needs the Python module serial_asyncio (Debian package python3-serial-asyncio)"},
      {"pymodbus",
       "the pymodbus slave needs the Python module pymodbus (Debian package python3-pymodbus)"},
  };
  // The process id in the name keeps test processes that run in parallel apart.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("zv-pymodbus-" + std::to_string(getpid()));
  // The old PYTHONPATH, or its absence, is saved so that it can be restored after each case.
  const char* kept = getenv("PYTHONPATH");
  const std::string pythonPath = kept != nullptr ? kept : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shadow);
    // Recreated for each case, so only the current case's shadow module is on the path.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
      std::ofstream module(dir / (std::string(c.shadow) + ".py"));
      module << "raise ModuleNotFoundError(\"No module named '" << c.shadow << "'\", name=\""
             << c.shadow << "\")\n";
    }
    ASSERT_EQ(setenv("PYTHONPATH", dir.c_str(), 1), 0);
    PtyPair pty;
    PymodbusSlave slave(pty.SlaveName(), {});
    EXPECT_FALSE(slave.Start());
    // Restored right after Start, the only call that needs the shadowed path.
    if (kept != nullptr) {
      setenv("PYTHONPATH", pythonPath.c_str(), 1);
    } else {
      unsetenv("PYTHONPATH");
    }
    EXPECT_EQ(slave.Error(), c.error);
    EXPECT_EQ(slave.Pid(), -1);
  }
  std::filesystem::remove_all(dir);
}

TEST(PymodbusSlaveTest, StartFailsForAMissingDevice) {
  // A device path that does not exist: Start must fail, give a reason and leave no child.
  PymodbusSlave slave("/dev/zv-no-such-device", {});
  EXPECT_FALSE(slave.Start());
  EXPECT_FALSE(slave.Error().empty());
  EXPECT_EQ(slave.Pid(), -1);
}

}  // namespace
}  // namespace zvtest
