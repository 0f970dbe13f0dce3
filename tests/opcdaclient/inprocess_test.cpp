// The client suite against the DA server object in this process.
#include "tests/opcdaclient/clientsuite.h"
#include "zudaravid/runtime/modbusrtuserver.h"

namespace {

// Supplies the client suite with servers made in this process: each CreateServer call makes a new
// server object and hands back its IOPCServer interface.
class InProcessSource : public ClientSuiteServerSource {
 public:
  std::string Name() const override { return "InProcess"; }
  // The out pointer is cleared first, so a failed creation leaves it null; on success the caller
  // holds the reference that QueryInterface added.
  HRESULT CreateServer(IOPCServer** server) override {
    *server = nullptr;
    ComPtr<CZudaraVidServer> created;
    const HRESULT hr = CreateComObject(&created);
    if (FAILED(hr)) return hr;
    return created->QueryInterface(IID_IOPCServer, reinterpret_cast<void**>(server));
  }
  // Looks up the component object and asks it to shut down, or returns the lookup's failure code.
  HRESULT RequestShutdown(const char16_t* reason) override {
    ComPtr<IOPCTKComponent> component;
    const HRESULT hr =
        RequestZudaraVidComponent(CLSID_ZudaraVidComponent, component.ReleaseAndGetAddressOf());
    return FAILED(hr) ? hr : component->ShutdownRequest(reason);
  }
};

InProcessSource inProcess;

}  // namespace

// Every ClientSuite test runs once with this source, and SourceName gives the instance its name.
INSTANTIATE_TEST_SUITE_P(InProcess, ClientSuite, ::testing::Values(&inProcess), SourceName);
