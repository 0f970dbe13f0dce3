// The simulator as a person runs it: a process serving stations on a pseudo-terminal, read and
// written by a libmodbus master (an independent peer); its link; its description errors; the
// values its sources compute.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/db_support/dbtestsupport.h"
#include "tests/support/pty.h"
#include "tests/tools/programs.h"
#include "tools/sim/simdescription.h"

namespace toolstest {
namespace {

using Clock = std::chrono::steady_clock;

// The description two stations on one line serve in these tests.
constexpr char kTwoStations[] =
    "# two meters on one line\n"
    "station 1\n"
    "holding 1 float const 21.5\n"
    "holding 3 int32 const -70000\n"
    "input-register 1 ramp 0 1000 4s\n"
    "coil 1 const 1\n"
    "discrete-input 2 const 0\n"
    "station 2 high-word-first\n"
    "holding-register 1 counter 5 1 200ms\n"
    "holding 3 uint32 const 65538\n"
    "holding 10 uint16 const 7\n";

// A libmodbus master on a device name.
class Master {
 public:
  explicit Master(const std::string& device) {
    m_Context = modbus_new_rtu(device.c_str(), 19200, 'N', 8, 1);
    EXPECT_NE(m_Context, nullptr);
    EXPECT_EQ(modbus_connect(m_Context), 0) << modbus_strerror(errno);
    modbus_set_response_timeout(m_Context, 2, 0);  // generous: the machine may be slow
  }
  ~Master() {
    modbus_close(m_Context);
    modbus_free(m_Context);
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  modbus_t* operator->() const { return m_Context; }
  modbus_t* Get() const { return m_Context; }

  // `count` registers of a station from a 1-based address; empty on failure.
  std::vector<uint16_t> Registers(int station, int address, int count, bool input = false) {
    modbus_set_slave(m_Context, station);
    std::vector<uint16_t> words(static_cast<size_t>(count));
    const int got = input ? modbus_read_input_registers(m_Context, address - 1, count, words.data())
                          : modbus_read_registers(m_Context, address - 1, count, words.data());
    if (got != count) return {};
    return words;
  }

 private:
  modbus_t* m_Context = nullptr;
};

float FloatOf(uint16_t first, uint16_t second) {  // low half first
  const uint32_t bits = static_cast<uint32_t>(second) << 16 | first;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

class Simulator : public ::testing::Test {
 protected:
  // Starts the simulator with `args`; returns its device name ("" when it printed none).
  std::string Start(std::vector<std::string> args) {
    args.insert(args.begin(), SimProgram());
    m_Sim = std::make_unique<Process>(args);
    std::string line;
    if (!m_Sim->ReadLine(&line, 60s) || line.rfind("device ", 0) != 0) return "";
    if (!m_Sim->WaitForLine("serving at", 60s)) return "";
    return line.substr(7);
  }

  dbtest::TempDir m_Dir;
  std::unique_ptr<Process> m_Sim;
};

TEST_F(Simulator, TwoStationsShareALineAndAnswerTheirOwnValues) {
  const auto description = m_Dir / "meters.txt";
  dbtest::WriteFile(description, kTwoStations);
  const std::string device = Start({description.string()});
  ASSERT_FALSE(device.empty()) << m_Sim->Output();
  Master master(device);

  const auto constant = master.Registers(1, 1, 4);
  ASSERT_EQ(constant.size(), 4u);
  EXPECT_EQ(FloatOf(constant[0], constant[1]), 21.5f);
  EXPECT_EQ(static_cast<int32_t>(constant[3] << 16 | constant[2]), -70000);
  // Station 2 puts the high half first.
  const auto wide = master.Registers(2, 3, 2);
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[0], 0x0001);
  EXPECT_EQ(wide[1], 0x0002);

  uint8_t bits[2] = {};
  modbus_set_slave(master.Get(), 1);
  ASSERT_EQ(modbus_read_bits(master.Get(), 0, 1, bits), 1);
  EXPECT_EQ(bits[0], 1);
  ASSERT_EQ(modbus_read_input_bits(master.Get(), 1, 1, bits), 1);
  EXPECT_EQ(bits[0], 0);

  // The ramp moves within its range; the counter counts up.
  const auto deadline = Clock::now() + 60s;
  const auto first = master.Registers(1, 1, 1, true);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_LE(first[0], 1000);
  std::vector<uint16_t> later = first;
  while (later == first && Clock::now() < deadline) later = master.Registers(1, 1, 1, true);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_NE(later[0], first[0]);
  EXPECT_LE(later[0], 1000);
  const auto start = master.Registers(2, 1, 1);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_GE(start[0], 5);
  std::vector<uint16_t> counted = start;
  while (!counted.empty() && counted[0] < start[0] + 3 && Clock::now() < deadline) {
    counted = master.Registers(2, 1, 1);
  }
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_GE(counted[0], start[0] + 3);

  // A station that is not on the line stays silent; one beyond its tables answers with an
  // exception (illegal data address).
  EXPECT_TRUE(master.Registers(7, 1, 1).empty());
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_TRUE(master.Registers(2, 11, 1).empty());
  EXPECT_EQ(errno, EMBXILADD);

  // Writes reach the station, are reported, and hold: the counter stops where it was written.
  modbus_set_slave(master.Get(), 2);
  ASSERT_EQ(modbus_write_register(master.Get(), 0, 0x1234), 1);
  ASSERT_TRUE(m_Sim->WaitForLine("station 2 holding-register 1 written: 0x1234", 60s))
      << m_Sim->Output();
  const uint16_t written[2] = {0xBEEF, 0x0042};
  ASSERT_EQ(modbus_write_registers(master.Get(), 9, 1, written), 1);
  ASSERT_TRUE(m_Sim->WaitForLine("station 2 holding-register 10 written: 0xBEEF", 60s));
  modbus_set_slave(master.Get(), 1);
  ASSERT_EQ(modbus_write_bit(master.Get(), 0, 0), 1);
  ASSERT_TRUE(m_Sim->WaitForLine("station 1 coil 1 written: 0", 60s));
  ASSERT_EQ(modbus_read_bits(master.Get(), 0, 1, bits), 1);
  EXPECT_EQ(bits[0], 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(master.Registers(2, 1, 1), std::vector<uint16_t>{0x1234});
    EXPECT_EQ(master.Registers(2, 10, 1), std::vector<uint16_t>{0xBEEF});
  }

  m_Sim->Signal(SIGINT);
  EXPECT_EQ(m_Sim->Wait(60s), 0);
}

TEST_F(Simulator, TheLinkNamesTheDeviceWhileTheSimulatorRuns) {
  const auto link = m_Dir / "line1";
  std::filesystem::create_symlink("/dev/null", link);  // left by an earlier run: replaced
  const std::string device =
      Start({"--link", link.string(), "-e", "station 9", "-e", "holding 5 const 99"});
  ASSERT_FALSE(device.empty()) << m_Sim->Output();
  EXPECT_EQ(std::filesystem::read_symlink(link), device);
  {
    Master master(link.string());
    EXPECT_EQ(master.Registers(9, 5, 1), std::vector<uint16_t>{99});
  }
  m_Sim->Signal(SIGTERM);
  EXPECT_EQ(m_Sim->Wait(60s), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));

  // A file of that name that is not a link is left alone, and the simulator does not start.
  dbtest::WriteFile(link, "keep me");
  const Result refused = RunProgram({SimProgram(), "--link", link.string(), "-e", "station 1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("exists and is not a symbolic link"), std::string::npos)
      << refused.err;
  EXPECT_EQ(dbtest::ReadFile(link), "keep me");
}

TEST_F(Simulator, ASerialDeviceIsServedFrameByFrame) {
  // The test holds the far end of the line and writes raw frames: the simulator sets the device
  // up through libmodbus as a real serial line.
  zvtest::PtyPair line;
  const std::string device =
      Start({"--device", line.SlaveName(), "-e", "station 1", "-e", "holding 1 const 0x1234"});
  ASSERT_EQ(device, line.SlaveName()) << m_Sim->Output();
  const zvtest::Bytes request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  const zvtest::Bytes reply = {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33};

  zvtest::WriteAll(line.Master(), request);
  EXPECT_EQ(zvtest::ReadFor(line.Master(), reply.size(), 30s), reply);
  // A frame with a bad CRC and one for another station get no answer; the next good request
  // does, whole: the line is back in step.
  zvtest::Bytes corrupt = request;
  corrupt[7] ^= 0xFF;
  zvtest::WriteAll(line.Master(), corrupt);
  zvtest::WriteAll(line.Master(), zvtest::WithCrc({0x02, 0x03, 0x00, 0x00, 0x00, 0x01}));
  zvtest::WriteAll(line.Master(), request);
  EXPECT_EQ(zvtest::ReadFor(line.Master(), reply.size(), 30s), reply);
  EXPECT_TRUE(zvtest::ReadFor(line.Master(), 1, 200ms).empty());  // nothing more came

  m_Sim->Signal(SIGTERM);
  EXPECT_EQ(m_Sim->Wait(60s), 0);
}

TEST_F(Simulator, LineTimingHoldsEachReplyForItsTimeOnTheWire) {
  const std::string device =
      Start({"--line-timing", "--baud", "9600", "-e", "station 1", "-e", "holding 100 const 1"});
  ASSERT_FALSE(device.empty()) << m_Sim->Output();
  Master master(device);
  // 100 registers: an 8-byte request, 3.5 characters of silence and a 205-byte reply, 10 bits
  // a character at 9600 baud: at least 225 ms from the request's first byte.
  const auto sent = Clock::now();
  ASSERT_EQ(master.Registers(1, 1, 100).size(), 100u);
  EXPECT_GE(Clock::now() - sent, 225ms);
}

TEST_F(Simulator, DescriptionErrorsNameTheirLine) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "describe at least one station"},
      {{"-e", "holding 1 const 5"}, "--line:1: describe a station first"},
      {{"-e", "station 0"}, "--line:1: a station is 'station N' with N from 1 to 247"},
      {{"-e", "station 1", "-e", "station 1"}, "--line:2: station 1 is described already"},
      {{"-e", "station 1 fast"}, "unknown station option 'fast'"},
      {{"-e", "station 1", "-e", "register 1 const 5"}, "--line:2: unknown table 'register'"},
      {{"-e", "station 1", "-e", "coil 1 uint16 const 5"}, "coils and discrete inputs hold bool"},
      {{"-e", "station 1", "-e", "holding 0 const 5"}, "an address is a whole number from 1"},
      {{"-e", "station 1", "-e", "holding 1 float"}, "say what feeds it"},
      {{"-e", "station 1", "-e", "holding 1 ramp 0 10"}, "write ramp FROM TO PERIOD"},
      {{"-e", "station 1", "-e", "holding 1 sine 0 10 0s"}, "'0s' is not a time above 0"},
      {{"-e", "station 1", "-e", "holding 1 const x"}, "must be numbers"},
      {{"-e", "station 1", "-e", "holding 65536 float const 1"}, "runs past address 65536"},
      {{"-e", "station 1", "-e", "holding 1 float const 1", "-e", "holding 2 const 1"},
       "--line:3: it overlaps 'holding 1 float const 1'"},
      {{"no-such-file.txt"}, "no-such-file.txt: cannot read it"},
  };
  for (const auto& [args, message] : cases) {
    std::vector<std::string> full = {SimProgram()};
    full.insert(full.end(), args.begin(), args.end());
    const Result result = RunProgram(full);
    EXPECT_EQ(result.status, 2) << message;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  }
}

TEST(SimulatorSources, ValuesFollowTheirShapes) {
  struct Case {
    std::string line;
    double elapsed;
    double value;
  };
  const std::vector<Case> cases = {
      {"holding 1 const 21.5", 100, 21.5},
      {"holding 1 ramp 0 100 10s", 0, 0},
      {"holding 1 ramp 0 100 10s", 2.5, 25},
      {"holding 1 ramp 0 100 10s", 12.5, 25},  // starts again after each period
      {"holding 1 ramp 100 0 10s", 2.5, 75},   // falling
      {"holding 1 sine 50 10 4s", 1, 60},
      {"holding 1 sine 50 10 4s", 3, 40},
      {"holding 1 counter 5 2 500ms", 0.4, 5},
      {"holding 1 counter 5 2 500ms", 1.6, 11},
      {"holding 1 counter 0 1 1min", 150, 2},
  };
  for (const Case& c : cases) {
    std::vector<zvsim::Station> stations;
    zvsim::ParseDescription("station 1\n" + c.line, "t", &stations);
    ASSERT_EQ(stations.at(0).entries.size(), 1u) << c.line;
    EXPECT_NEAR(stations[0].entries[0].ValueAt(c.elapsed), c.value, 1e-9)
        << c.line << " at " << c.elapsed;
  }
}

}  // namespace
}  // namespace toolstest
