// The server process of the client suites' broker runs: the Modbus DA server object
// (CZudaraVidServer), the event server (CZudaraVidEventServer, class CLSID_ZudaraVidAE) and the
// manager (CLSID_ZudaraVidManager, to apply configuration changes at once) served on a socket,
// as a client in another process reaches them.
//
//   clientsuite_server SOCKET
//
// The process reads the environment the suite prepared (ZUDARAVID_REGISTRY: the settings hive
// naming the database; the station's pseudo-terminal in the database), so its component sees
// what an in-process server sees. The listener's call-back bound is the component's
// "CallbackTimeout". Besides the server's class it serves CLSID_TestMonitor, whose Shutdown
// passes the process's stop request to the component (ShutdownRequest to every DA client); the
// other monitor calls belong to the broker tests' own server and are not implemented here.
// Prints "listening"; on end of stdin stops the listener (releasing what clients held) and
// exits 0.
#include <unistd.h>

#include <cstdio>

#include "platform/broker/broker.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcmanager.h"
#include "tests/runtimelib/opcdabroker/testpeer.h"
#include "zudaravid/runtime/modbusrtueventserver.h"
#include "zudaravid/runtime/modbusrtulocalserver.h"
#include "zudaravid/runtime/modbusrtuserver.h"

namespace {

int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "clientsuite_server: %s: %s\n", what, HResultToString(hr).c_str());
  return 2;
}

class CSuiteControl : public ComObject<ITestMonitor> {
 public:
  HRESULT Shutdown(LPCWSTR reason, DWORD* sinks, DWORD* failures) override {
    // The component tells its clients itself; it does not count them.
    *sinks = 0;
    *failures = 0;
    ComPtr<IOPCTKComponent> component;
    const HRESULT hr =
        RequestZudaraVidComponent(CLSID_ZudaraVidComponent, component.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    return component->ShutdownRequest(WideView(reason));
  }
  // Nothing is held in this server; PeerServer::Stop asks anyway.
  HRESULT ReleaseHolds() override { return S_OK; }

  HRESULT LastCall(std::string*) override { return E_NOTIMPL; }
  HRESULT Counts(TestCounts*) override { return E_NOTIMPL; }
  HRESULT SetDeviceValue(const std::string&, const VARIANT&) override { return E_NOTIMPL; }
  HRESULT StartTicking(const std::string&, DWORD) override { return E_NOTIMPL; }
  HRESULT Fire(DWORD, bool, double*, ULONGLONG*) override { return E_NOTIMPL; }
};

template <class T>
HRESULT Create(IUnknown** object) {
  ComPtr<T> created;
  const HRESULT hr = CreateComObject(&created);
  if (FAILED(hr)) return hr;
  return created->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(object));
}

// A manager over the process's component (a new one per request: it holds nothing unless a
// client sets a hold).
HRESULT CreateManager(IUnknown** object) {
  ComPtr<IOPCTKComponent> component;
  HRESULT hr =
      RequestZudaraVidComponent(CLSID_ZudaraVidComponent, component.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  ComPtr<COPCManager> manager;
  hr = CreateComObject(&manager, component.Get());
  if (FAILED(hr)) return hr;
  return manager->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(object));
}

// The component's "CallbackTimeout". Settings are read when the component initialises, so the
// DA subcomponent is locked once for the reading; the component stops again with the unlock.
HRESULT ReadCallbackTimeout(DWORD* timeout) {
  ComPtr<IOPCTKComponent> component;
  HRESULT hr =
      RequestZudaraVidComponent(CLSID_ZudaraVidComponent, component.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  hr = component->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr);
  if (FAILED(hr)) return hr;
  hr = component->GetCallbackTimeout(timeout);
  (void)component->UnlockSubcomponent(OPCTK_SUBCOMPID_DA);
  return hr;
}

void WaitForEndOfInput() {
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: clientsuite_server SOCKET\n");
    return 2;
  }
  RegisterTraceSource(u"ZudaraVid", 0, MakeStderrTraceSink());
  RegisterTestPeerInterfaces();
  RegisterZudaraVidBrokerInterfaces();

  BrokerListenerOptions options;
  options.socketPath = argv[1];
  HRESULT hr = ReadCallbackTimeout(&options.callbackTimeoutMs);
  if (FAILED(hr)) return Fail("CallbackTimeout", hr);
  options.classes = {
      {CLSID_ZudaraVidServer, [](IUnknown** object) { return Create<CZudaraVidServer>(object); }},
      {CLSID_ZudaraVidAE,
       [](IUnknown** object) { return Create<CZudaraVidEventServer>(object); }},
      {CLSID_ZudaraVidManager, [](IUnknown** object) { return CreateManager(object); }},
      {CLSID_TestMonitor, [](IUnknown** object) { return Create<CSuiteControl>(object); }},
  };
  CBrokerListener listener;
  hr = listener.Start(std::move(options));
  if (FAILED(hr)) return Fail("Start", hr);
  std::printf("listening\n");
  std::fflush(stdout);
  WaitForEndOfInput();
  listener.Stop();
  return 0;
}
