// The AE client suite against the event server in another process, through the object broker: one
// server process (the DA client suite's clientsuite_server) for the whole run, serving the event
// server, the DA server of the same component and the manager; one connection per object.
#include <mutex>

#include "runtimelib/opcmanager.h"
#include "tests/aeclient/aeclient.h"
#include "tests/runtimelib/opcdabroker/peer_server.h"
#include "zudaravid/runtime/modbusrtulocalserver.h"

namespace {

class BrokerSource : public AEClientServerSource {
 public:
  std::string Name() const override { return "Broker"; }

  HRESULT CreateEventServer(IOPCEventServer** server) override {
    return Create(CLSID_ZudaraVidAE, IID_IOPCEventServer, reinterpret_cast<void**>(server));
  }

  HRESULT CreateDAServer(IOPCServer** server) override {
    return Create(CLSID_ZudaraVidServer, IID_IOPCServer, reinterpret_cast<void**>(server));
  }

  // The manager's ConfigurationChanged: the component applies the changed rows now (S_FALSE
  // when nothing changed, as Update answers).
  HRESULT UpdateConfiguration() override {
    ComPtr<IOPCTKManager> manager;
    HRESULT hr = Create(CLSID_ZudaraVidManager, IOPCTKManager::kIID,
                        reinterpret_cast<void**>(manager.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) return hr;
    ComPtr<IOPCTKComponentManager> component;
    hr = manager->GetComponentManager(component.ReleaseAndGetAddressOf());
    return FAILED(hr) ? hr : component->ConfigurationChanged();
  }

  bool ServerInThisProcess() const override { return false; }

  // Ends the server process: its exit status (0 when it stopped cleanly and, under the
  // sanitizers, leaked nothing), or -1 when none was started.
  int Stop() {
    std::lock_guard lock(m_Lock);
    if (!m_Running) return -1;
    m_Running = false;
    return m_Peer.Stop();
  }

 private:
  HRESULT Create(REFCLSID clsid, REFIID iid, void** object) {
    *object = nullptr;
    {
      std::lock_guard lock(m_Lock);
      if (!m_Started) {
        m_Started = true;
        RegisterTestPeerInterfaces();
        RegisterZudaraVidBrokerInterfaces();
        // The server process inherits the environment the suite writes (settings hive,
        // database, the station's pseudo-terminal), so it must exist before the process starts.
        (void)aeclient::Environment::Get();
        m_Running = m_Peer.StartProgram(CLIENTSUITE_SERVER, {m_Peer.Socket()});
        EXPECT_TRUE(m_Running) << "clientsuite_server did not start";
      }
      if (!m_Running) return E_FAIL;
    }
    return m_Peer.Create(clsid, iid, object);
  }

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

INSTANTIATE_TEST_SUITE_P(Broker, AEClientSuite, ::testing::Values(&broker), SourceName);
