// The client suite against the DA server in another process, through the object broker: one
// server process (clientsuite_server) for the whole run, one connection per server object.
#include <mutex>

#include "tests/opcdaclient/clientsuite.h"
#include "tests/runtimelib/opcdabroker/peer_server.h"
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
