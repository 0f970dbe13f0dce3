// The other process of the OPC broker tests and benchmarks: the server, or a client that a test
// kills or lets block. Lines on stdout tell the test where the program is; it ends when stdin
// closes.
//
//   opcdabroker_peer serve SOCKET [callback-timeout-ms]
//       serves TestPeerClasses() (testpeer.h); prints "listening"; on end of stdin stops the
//       listener (releasing what its clients held), ends the engine and exits 0.
//   opcdabroker_peer bench SOCKET
//       as serve, with the broker tests' toy classes too (the generic path's baseline), and a
//       bare Cap'n Proto TestEcho server on SOCKET.echo (the benchmark's baseline, in the same
//       process).
//   opcdabroker_peer client SOCKET SCENARIO
//       subscribe: a group host with an active group of "Plant.Count" and a data call-back, and
//                  a call held in the server (IOPCItemIO::Read of "hold"); prints "ready"
//       slow:      the same group, whose call-back blocks for good on its first data change;
//                  prints "blocked" from inside the call-back
//       async:     the same group, and asynchronous reads of it issued without pause (hundreds
//                  queued in the server); prints "reading" once the first has completed
//   opcdabroker_peer client SOCKET deviceread CLSID SUBSCRIBED READ
//       a DA server of class CLSID, one active group at 50 ms with a data call-back holding the
//       item SUBSCRIBED (active) and the item READ (inactive), and a synchronous device read of
//       READ (IOPCSyncIO::Read, OPC_DS_DEVICE) on a thread of its own; prints "subscribed" once
//       the first data change arrived and "reading" just before the read
//   A client ends on end of stdin (or when killed) without releasing anything.
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/broker/broker.h"
#include "platform/broker/socket.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcda.h"
#include "tests/platform/broker/toy.h"
#include "tests/platform/broker/toy_server.h"
#include "tests/runtimelib/opcdabroker/testpeer.capnp.h"
#include "tests/runtimelib/opcdabroker/testpeer.h"
#include "tests/runtimelib/opcgroup_test_support.h"

namespace {

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void WaitForEndOfInput() {
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
  }
}

int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "opcdabroker_peer: %s: %s\n", what, HResultToString(hr).c_str());
  return 2;
}

class CEcho final : public opcdatest_wire::TestEcho::Server {
 protected:
  kj::Promise<void> echo(EchoContext context) override {
    context.getResults().setValue(context.getParams().getValue());
    return kj::READY_NOW;
  }
};

kj::Promise<void> UntilEndOfInput(kj::AsyncInputStream& input, kj::byte* buffer) {
  return input.tryRead(buffer, 1, 64).then([&input, buffer](size_t n) -> kj::Promise<void> {
    if (n == 0) return kj::READY_NOW;
    return UntilEndOfInput(input, buffer);
  });
}

int Serve(int argc, char** argv, bool bench) {
  StartTestEngine();
  BrokerListenerOptions options;
  options.socketPath = argv[2];
  options.classes = TestPeerClasses();
  if (bench) {
    for (BrokerClass& toy : ToyClasses()) options.classes.push_back(std::move(toy));
  }
  options.onConnection = CountTestConnection;
  if (!bench && argc > 3) {
    options.callbackTimeoutMs = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
  }
  CBrokerListener listener;
  HRESULT hr = listener.Start(options);
  if (FAILED(hr)) return Fail("Start", hr);
  if (!bench) {
    Say("listening");
    WaitForEndOfInput();
  } else {
    const std::string echoPath = options.socketPath + ".echo";
    int fd = -1;
    hr = ListenOnSocket(echoPath, &fd);
    if (FAILED(hr)) return Fail("ListenOnSocket", hr);
    {
      auto io = kj::setupAsyncIo();
      capnp::TwoPartyServer server(kj::heap<CEcho>());
      auto receiver = io.lowLevelProvider->wrapListenSocketFd(
          fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP |
                  kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC);
      auto listening = server.listen(*receiver).eagerlyEvaluate(nullptr);
      auto input = io.lowLevelProvider->wrapInputFd(STDIN_FILENO);
      kj::byte buffer[64];
      Say("listening");
      UntilEndOfInput(*input, buffer).wait(io.waitScope);
    }
    ::unlink(echoPath.c_str());
  }
  listener.Stop();
  StopTestEngine();
  return 0;
}

// A client's call-back: accepts data changes, or blocks for good in the first one.
class CClientSink : public grouptest::TestSink {
 public:
  explicit CClientSink(bool block) : m_Block(block) {}
  std::atomic<int> reads{0};

  HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                         FILETIME*, HRESULT*) override {
    ++reads;
    return S_OK;
  }
  HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                       HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                       VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                       HRESULT* pErrors) override {
    if (m_Block) {
      Say("blocked");
      for (;;) ::pause();  // until the test kills the process
    }
    return TestSink::OnDataChange(dwTransid, hGroup, hrMasterquality, hrMastererror, dwCount,
                                  phClientItems, pvValues, pwQualities, pftTimeStamps, pErrors);
  }

 private:
  const bool m_Block;
};

// A client of a real DA server, subscribed and with a device read in flight when the test kills
// it.
int DeviceReadClient(char** argv) {
  const std::optional<GUID> clsid = GuidFromString(argv[4]);
  if (!clsid) return Fail("CLSID", E_INVALIDARG);
  ComPtr<IOPCServer> server;
  HRESULT hr = BrokerCreateInstance(argv[2], *clsid, IID_IOPCServer,
                                    server.ReleaseAndGetVoidAddressOf());
  if (FAILED(hr)) return Fail("BrokerCreateInstance", hr);
  ComPtr<IOPCItemMgt> group;
  OPCHANDLE serverGroup = 0;
  DWORD revised = 0;
  hr = server->AddGroup(u"Killed", TRUE, 50, 1, nullptr, nullptr, 0, &serverGroup, &revised,
                        IID_IOPCItemMgt,
                        reinterpret_cast<IUnknown**>(group.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return Fail("AddGroup", hr);
  ComPtr<grouptest::TestSink> sink;
  hr = CreateComObject(&sink);
  if (FAILED(hr) || grouptest::Advise(group.Get(), sink.Get()) == 0) return Fail("Advise", hr);
  const grouptest::AddResult added = grouptest::AddItems(
      group.Get(), {{Utf8ToWide(argv[5]), 1, TRUE}, {Utf8ToWide(argv[6]), 2, FALSE}});
  if (added.hr != S_OK) return Fail("AddItems", added.hr);
  if (!sink->WaitFor([](const std::vector<grouptest::Callback>& c) { return !c.empty(); },
                     std::chrono::seconds(60))) {
    return Fail("no data change", E_FAIL);
  }
  Say("subscribed");
  ComPtr<IOPCSyncIO> io;
  hr = group.As(&io);
  if (FAILED(hr)) return Fail("IOPCSyncIO", hr);
  const OPCHANDLE read = added.results[1].hServer;
  std::thread reading([io, read] {
    OPCHANDLE handle = read;
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    Say("reading");
    (void)io->Read(OPC_DS_DEVICE, 1, &handle, &states, &errors);
    Say("read");  // not expected: the test kills the process first
  });
  WaitForEndOfInput();
  std::_Exit(0);
}

int Client(char** argv) {
  const std::string socket = argv[2];
  const std::string scenario = argv[3];
  const bool slow = scenario == "slow";
  const bool async = scenario == "async";
  ComPtr<IOPCServer> host;
  HRESULT hr = BrokerCreateInstance(socket, CLSID_GroupHost, IID_IOPCServer,
                                    host.ReleaseAndGetVoidAddressOf());
  if (FAILED(hr)) return Fail("BrokerCreateInstance", hr);
  ComPtr<IOPCItemMgt> group;
  OPCHANDLE serverGroup = 0;
  DWORD revised = 0;
  hr = host->AddGroup(slow ? u"Slow" : u"Killed", TRUE, 20, 1, nullptr, nullptr, 0, &serverGroup,
                      &revised, IID_IOPCItemMgt,
                      reinterpret_cast<IUnknown**>(group.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return Fail("AddGroup", hr);
  ComPtr<CClientSink> sink;
  hr = CreateComObject(&sink, slow);
  if (FAILED(hr) || grouptest::Advise(group.Get(), sink.Get()) == 0) return Fail("Advise", hr);
  const grouptest::AddResult added = grouptest::AddItems(group.Get(), {{u"Plant.Count", 1}});
  if (added.hr != S_OK) return Fail("AddItems", added.hr);
  std::thread holding;
  if (async) {
    // Requests keep the server's DA workers busy until the process dies.
    const grouptest::ItemErrors first = grouptest::SetActiveState(group.Get(), added.Handles(), TRUE);
    (void)first;
    ComPtr<IOPCAsyncIO2> io;
    hr = group->QueryInterface(IID_IOPCAsyncIO2, io.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) return Fail("QueryInterface(IOPCAsyncIO2)", hr);
    holding = std::thread([io, handles = added.Handles(), sink] {
      bool said = false;
      for (DWORD id = 1;; ++id) {
        DWORD cancelId = 0;
        HRESULT* errors = nullptr;
        OPCHANDLE handle = handles[0];
        if (FAILED(io->Read(1, &handle, id, &cancelId, &errors))) return;
        CoTaskMemFree(errors);
        if (!said && sink->reads.load() > 0) {
          Say("reading");
          said = true;
        }
      }
    });
  } else if (!slow) {
    // A call in flight when the process dies.
    ComPtr<IOPCItemIO> io;
    hr = BrokerCreateInstance(socket, CLSID_RecordingServer, IID_IOPCItemIO,
                              io.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) return Fail("BrokerCreateInstance", hr);
    holding = std::thread([io] {
      LPCWSTR ids[] = {u"hold"};
      DWORD maxAge[] = {0};
      VARIANT* values = nullptr;
      WORD* qualities = nullptr;
      FILETIME* times = nullptr;
      HRESULT* errors = nullptr;
      (void)io->Read(1, ids, maxAge, &values, &qualities, &times, &errors);
    });
    Say("ready");
  }
  WaitForEndOfInput();
  // The process ends with every proxy held and any call in flight: the kernel closes its sockets.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterTraceSource(u"ZudaraVid", 0, MakeStderrTraceSink());
  RegisterTestPeerInterfaces();
  RegisterToyInterfaces();
  if (argc >= 3 && std::strcmp(argv[1], "serve") == 0) return Serve(argc, argv, false);
  if (argc >= 3 && std::strcmp(argv[1], "bench") == 0) return Serve(argc, argv, true);
  if (argc >= 7 && std::strcmp(argv[1], "client") == 0 &&
      std::strcmp(argv[3], "deviceread") == 0) {
    return DeviceReadClient(argv);
  }
  if (argc >= 4 && std::strcmp(argv[1], "client") == 0) return Client(argv);
  std::fprintf(stderr,
               "usage: opcdabroker_peer serve SOCKET [timeout] | bench SOCKET | client SOCKET "
               "SCENARIO\n");
  return 2;
}
