// The AE client suite against the server objects in this process.
#include "tests/aeclient/aeclient.h"
#include "zudaravid/runtime/modbusrtueventserver.h"
#include "zudaravid/runtime/modbusrtuserver.h"

namespace {

// Hands the suite server objects created directly in this process rather than through another
// process.
class InProcessSource : public AEClientServerSource {
 public:
  std::string Name() const override { return "InProcess"; }
  // Builds the concrete event server, then asks it for IOPCEventServer. If creation fails, *server
  // stays null and the failing HRESULT is returned.
  HRESULT CreateEventServer(IOPCEventServer** server) override {
    *server = nullptr;
    ComPtr<CZudaraVidEventServer> created;
    const HRESULT hr = CreateComObject(&created);
    if (FAILED(hr)) return hr;
    return created->QueryInterface(IID_IOPCEventServer, reinterpret_cast<void**>(server));
  }
  HRESULT CreateDAServer(IOPCServer** server) override {
    *server = nullptr;
    ComPtr<CZudaraVidServer> created;
    const HRESULT hr = CreateComObject(&created);
    if (FAILED(hr)) return hr;
    return created->QueryInterface(IID_IOPCServer, reinterpret_cast<void**>(server));
  }
  // Applies changed configuration by asking the component for itself and calling Update on it
  // directly.
  HRESULT UpdateConfiguration() override {
    ComPtr<IOPCTKComponent> component;
    const HRESULT hr =
        RequestZudaraVidComponent(CLSID_ZudaraVidComponent, component.ReleaseAndGetAddressOf());
    return FAILED(hr) ? hr : component->Update();
  }
  bool ServerInThisProcess() const override { return true; }
};

InProcessSource inProcess;

}  // namespace

INSTANTIATE_TEST_SUITE_P(InProcess, AEClientSuite, ::testing::Values(&inProcess), SourceName);
