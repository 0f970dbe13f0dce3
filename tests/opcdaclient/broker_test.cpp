// The client suite against the DA server in another process, through the object broker: one
// server process (clientsuite_server) for the whole run, one connection per server object.
// Besides it, a client process killed while a device read of its waits on a silent station, on a
// server process and lines of its own.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/opcdaclient/clientsuite.h"
#include "tests/runtimelib/opcdabroker/peer_server.h"
#include "tests/runtimelib/opcgroup_test_support.h"
#include "tests/zudaravid/runtime/modbusrtuconfigdb.h"
#include "zudaravid/runtime/modbusrtuserver.h"

namespace {

class BrokerSource : public ClientSuiteServerSource {
 public:
  std::string Name() const override { return "Broker"; }

  HRESULT CreateServer(IOPCServer** server) override {
    *server = nullptr;
    {
      std::lock_guard lock(m_Lock);
      if (!m_Started) {
        m_Started = true;
        RegisterTestPeerInterfaces();
        // The server process inherits the environment the suite writes (settings hive,
        // database), so it must exist before the process starts.
        (void)clientsuite::Environment::Get();
        m_Running = m_Peer.StartProgram(CLIENTSUITE_SERVER, {m_Peer.Socket()});
        EXPECT_TRUE(m_Running) << "clientsuite_server did not start";
      }
      if (!m_Running) return E_FAIL;
    }
    return m_Peer.Create(CLSID_ZudaraVidServer, IID_IOPCServer, reinterpret_cast<void**>(server));
  }

  HRESULT RequestShutdown(const char16_t* reason) override {
    if (m_Peer.Monitor() == nullptr) return E_FAIL;
    DWORD sinks = 0, failures = 0;
    return m_Peer.Monitor()->Shutdown(reason, &sinks, &failures);
  }

  // Ends the server process: its exit status (0 when it stopped cleanly and, under the
  // sanitizers, leaked nothing), or -1 when none was started.
  int Stop() {
    std::lock_guard lock(m_Lock);
    if (!m_Running) return -1;
    m_Running = false;
    return m_Peer.Stop();
  }

 private:
  std::mutex m_Lock;
  bool m_Started = false;
  bool m_Running = false;
  PeerServer m_Peer;
};

BrokerSource broker;

// After the last test: the server process, every client gone, must end cleanly.
class StopServerProcess : public ::testing::Environment {
 public:
  void TearDown() override {
    const int status = broker.Stop();
    if (status != -1) {
      EXPECT_EQ(status, 0) << "clientsuite_server's exit status";
    }
  }
};

[[maybe_unused]] ::testing::Environment* const stopServerProcess =
    ::testing::AddGlobalTestEnvironment(new StopServerProcess);

}  // namespace

INSTANTIATE_TEST_SUITE_P(Broker, ClientSuite, ::testing::Values(&broker), SourceName);

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holding-register reads a bus logged that cover `address` (wire address).
size_t RegisterReads(const zvtest::LibmodbusBus& bus, int address) {
  size_t reads = 0;
  for (const zvtest::LoggedRequest& request : bus.Requests()) {
    const zvtest::Bytes& frame = request.frame;
    if (frame.size() < 8 || frame[1] != 3) continue;
    const int first = frame[2] << 8 | frame[3];
    const int count = frame[4] << 8 | frame[5];
    if (address >= first && address < first + count) ++reads;
  }
  return reads;
}

// Two lines, each with a libmodbus station on a pseudo-terminal, and the DA server in a process
// of its own over a database of both:
//   "Slow": a device whose response timeout (20 s) keeps a read of its item "Slow.Meter.Count"
//           (holding register 0) waiting while the station stays silent;
//   "Fast": "Fast.Meter.Count" (holding register 0) and "Fast.Meter.Speed" (holding register
//           10) on a station that answers at once.
// Separate lines, so that the read held on one holds up nobody's polling on the other.
class DeviceReadServer {
 public:
  static constexpr int kCountRegister = 0, kSpeedRegister = 10;

  DeviceReadServer()
      : slowBus(slowPty.Master(), {1}), fastBus(fastPty.Master(), {1}) {
    char folder[] = "/tmp/zv-killedread-XXXXXX";
    if (::mkdtemp(folder) != nullptr) m_Folder = folder;
    slowBus.Start();
    fastBus.Start();
    fastBus.WithMapping(1, [](modbus_mapping_t& m) {
      m.tab_registers[kCountRegister] = 7;
      m.tab_registers[kSpeedRegister] = 1500;
    });
  }
  ~DeviceReadServer() {
    (void)server.Stop();
    if (!m_Folder.empty()) std::filesystem::remove_all(m_Folder);
  }

  bool Start() {
    if (m_Folder.empty()) return false;
    constexpr long kHolding = 4, kInt16 = 3;
    zvtest::ModbusDatabase writer;
    writer.Write(
        {zvtest::PortRow(1, "Slow", slowPty.SlaveName()),
         zvtest::DeviceRow(11, 1, "Meter", 1).Set("ResponseTimeout", 20000L),
         zvtest::ItemRow("DataItemsRoot", 31, 11, "Count", kHolding, kCountRegister + 1, kInt16),
         zvtest::PortRow(2, "Fast", fastPty.SlaveName()),
         zvtest::DeviceRow(12, 2, "Meter", 1),
         zvtest::ItemRow("DataItemsRoot", 32, 12, "Count", kHolding, kCountRegister + 1, kInt16),
         zvtest::ItemRow("DataItemsRoot", 33, 12, "Speed", kHolding, kSpeedRegister + 1,
                         kInt16)});
    const std::filesystem::path database = m_Folder / "ZudaraVid.db";
    std::filesystem::copy_file(writer.Path(), database);
    const std::filesystem::path registry = m_Folder / "registry";
    std::filesystem::create_directories(registry);
    std::ofstream(registry / "machine.reg")
        << "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\ZudaraVid DA and ZudaraVid AE]\n"
           "\"FileName\"=\""
        << database.string()
        << "\"\n\"ScannerStopDelay\"=dword:00000000\n"
           "\"PeriodicConfigurationUpdate\"=dword:00000000\n";
    // The server's environment names this folder; the test process's own stays as it is.
    return server.StartProgram("/usr/bin/env", {"ZUDARAVID_REGISTRY=" + registry.string(),
                                                "ZUDARAVID_DATA_DIR=" + m_Folder.string(),
                                                CLIENTSUITE_SERVER, server.Socket()});
  }

  zvtest::PtyPair slowPty, fastPty;
  zvtest::LibmodbusBus slowBus, fastBus;
  PeerServer server;

 private:
  std::filesystem::path m_Folder;
};

// A client process killed with SIGKILL while subscribed and while its synchronous device read
// waits on a station that does not answer: the server removes its group (its item is no longer
// polled), this process's subscription keeps receiving, and the server process stops cleanly
// afterwards (exit status 0: under the sanitizers, nothing leaked).
TEST(BrokerKilledClient, AClientKilledDuringADeviceReadLosesItsGroupAndTheOthersKeepReceiving) {
  RegisterTestPeerInterfaces();
  DeviceReadServer line;
  // The device read's request goes unanswered.
  line.slowBus.SetBehaviour(1, {.silent = true});
  ASSERT_TRUE(line.Start());

  // This process's own subscription, on the fast line.
  ComPtr<IOPCServer> mine;
  ASSERT_EQ(line.server.Create(CLSID_ZudaraVidServer, &mine), S_OK);
  ComPtr<IOPCItemMgt> group;
  OPCHANDLE handle = 0;
  DWORD revised = 0;
  ASSERT_EQ(mine->AddGroup(u"Mine", TRUE, 50, 1, nullptr, nullptr, 0, &handle, &revised,
                           IID_IOPCItemMgt,
                           reinterpret_cast<IUnknown**>(group.ReleaseAndGetAddressOf())),
            S_OK);
  ComPtr<grouptest::TestSink> sink;
  ASSERT_EQ(CreateComObject(&sink), S_OK);
  ASSERT_NE(grouptest::Advise(group.Get(), sink.Get()), 0u);
  ASSERT_EQ(grouptest::AddItems(group.Get(), {{u"Fast.Meter.Count", 5}}).hr, S_OK);
  auto value = [](LONG expected) {
    return [expected](const grouptest::Record& r) {
      return r.quality == OPC_QUALITY_GOOD && r.value.Get().vt != VT_EMPTY &&
             grouptest::AsDouble(r.value.Get()) == expected;
    };
  };
  ASSERT_GE(sink->WaitForRecord(5, value(7)), 0);

  ChildProcess client;
  ASSERT_TRUE(client.Start(OPCDABROKER_PEER,
                           {"client", line.server.Socket(), "deviceread",
                            GuidToString(CLSID_ZudaraVidServer), "Fast.Meter.Speed",
                            "Slow.Meter.Count"}));
  ASSERT_TRUE(client.WaitForLine("subscribed", PeerServer::kBound));
  ASSERT_TRUE(client.WaitForLine("reading", PeerServer::kBound));
  // The read is on the line, waiting for the silent station.
  ASSERT_TRUE(line.slowBus.WaitForRequests(1, PeerServer::kBound));
  EXPECT_GT(RegisterReads(line.fastBus, DeviceReadServer::kSpeedRegister), 0u);

  client.Kill(SIGKILL);
  const Clock::time_point killed = Clock::now();
  EXPECT_EQ(client.Finish(), 128 + SIGKILL);
  // Still in flight when the client died: one request, inside the device's response timeout.
  const std::vector<zvtest::LoggedRequest> reads = line.slowBus.Requests();
  ASSERT_EQ(reads.size(), 1u);
  ASSERT_LT(killed - reads[0].received, 15s) << "the read may have ended before the kill";

  // Its group goes: its item stops being polled. (A quiet half second with polls every 50 ms.)
  const Clock::time_point deadline = Clock::now() + PeerServer::kBound;
  bool quiet = false;
  while (!quiet && Clock::now() < deadline) {
    const size_t before = RegisterReads(line.fastBus, DeviceReadServer::kSpeedRegister);
    std::this_thread::sleep_for(500ms);
    quiet = RegisterReads(line.fastBus, DeviceReadServer::kSpeedRegister) == before;
  }
  EXPECT_TRUE(quiet) << "the killed client's item is still polled";
  // While this process's keeps its data coming.
  const size_t from = sink->Count();
  line.fastBus.WithMapping(1, [](modbus_mapping_t& m) {
    m.tab_registers[DeviceReadServer::kCountRegister] = 8;
  });
  EXPECT_GE(sink->WaitForRecord(5, value(8), from), 0);

  group = nullptr;
  mine = nullptr;
  sink = nullptr;
  EXPECT_EQ(line.server.Stop(), 0);
}

}  // namespace
