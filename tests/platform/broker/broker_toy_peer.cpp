// The other process of the broker tests: a toy server, or a toy client that a test kills or
// lets block. Lines on stdout tell the test where the program is; it ends when stdin closes.
//
//   broker_toy_peer serve SOCKET [callback-timeout-ms [traversal-limit-words [nesting-limit]]]
//       serves CLSID_ToyCounter and CLSID_ToyMonitor; prints "listening"; on end of stdin stops
//       the listener (releasing what its clients held) and exits 0.
//   broker_toy_peer bench SOCKET
//       as serve, and also a bare Cap'n Proto ToyEcho server on SOCKET.echo (the benchmark's
//       baseline, in the same process)
//   broker_toy_peer client SOCKET SCENARIO
//       hold:  a counter with its child and a call-back that ticks, and a Hold call in flight;
//              prints "ready" (the test then kills the process)
//       slow:  a counter whose call-back blocks for good on its first tick; prints "blocked"
//              from inside the call-back
//       leave: a counter with its child and a call-back; prints "ready"
//   A client exits on end of stdin without releasing anything (when not killed first).
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/broker/broker.h"
#include "platform/broker/socket.h"
#include "platform/trace/trace.h"
#include "tests/platform/broker/toy.capnp.h"
#include "tests/platform/broker/toy.h"
#include "tests/platform/broker/toy_server.h"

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
  std::fprintf(stderr, "broker_toy_peer: %s: %s\n", what, HResultToString(hr).c_str());
  return 2;
}

class CTickSink : public ComObject<IToyCallback> {
 public:
  explicit CTickSink(bool block) : m_Block(block) {}
  HRESULT OnTick(DWORD, const VARIANT*) override {
    if (m_Block) {
      Say("blocked");
      for (;;) ::pause();  // until the test kills the process
    }
    return S_OK;
  }

 private:
  const bool m_Block;
};

int Serve(int argc, char** argv) {
  BrokerListenerOptions options;
  options.socketPath = argv[2];
  options.classes = ToyClasses();
  options.onConnection = CountToyConnection;
  if (argc > 3) options.callbackTimeoutMs = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
  if (argc > 4) options.limits.traversalLimitWords = std::strtoull(argv[4], nullptr, 10);
  if (argc > 5) options.limits.nestingLimit = std::atoi(argv[5]);
  CBrokerListener listener;
  const HRESULT hr = listener.Start(options);
  if (FAILED(hr)) return Fail("Start", hr);
  Say("listening");
  WaitForEndOfInput();
  listener.Stop();
  return 0;
}

class CEcho final : public toy_wire::ToyEcho::Server {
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

int ServeForBenchmark(char** argv) {
  BrokerListenerOptions options;
  options.socketPath = argv[2];
  options.classes = ToyClasses();
  CBrokerListener listener;
  HRESULT hr = listener.Start(options);
  if (FAILED(hr)) return Fail("Start", hr);
  const std::string echoPath = options.socketPath + ".echo";
  int fd = -1;
  hr = ListenOnSocket(echoPath, &fd);
  if (FAILED(hr)) return Fail("ListenOnSocket", hr);
  {
    auto io = kj::setupAsyncIo();
    capnp::TwoPartyServer server(kj::heap<CEcho>());
    auto receiver = io.lowLevelProvider->wrapListenSocketFd(
        fd,
        kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP | kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC);
    auto listening = server.listen(*receiver).eagerlyEvaluate(nullptr);
    auto input = io.lowLevelProvider->wrapInputFd(STDIN_FILENO);
    kj::byte buffer[64];
    Say("listening");
    UntilEndOfInput(*input, buffer).wait(io.waitScope);
  }
  ::unlink(echoPath.c_str());
  listener.Stop();
  return 0;
}

int Client(char** argv) {
  const std::string socket = argv[2];
  const std::string scenario = argv[3];
  ComPtr<IToyCounter> counter;
  HRESULT hr = BrokerCreateInstance(socket, CLSID_ToyCounter, IToyCounter::kIID,
                                    counter.ReleaseAndGetVoidAddressOf());
  if (FAILED(hr)) return Fail("BrokerCreateInstance", hr);
  ComPtr<CTickSink> sink;
  hr = CreateComObject(&sink, scenario == "slow");
  if (SUCCEEDED(hr)) hr = counter->Advise(sink.Get());
  if (FAILED(hr)) return Fail("Advise", hr);
  ComPtr<IToyOther> child;
  if (scenario != "slow") {
    hr = counter->GetChild(child.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return Fail("GetChild", hr);
  }
  hr = counter->StartTicks(scenario == "slow" ? 10 : 20);
  if (FAILED(hr)) return Fail("StartTicks", hr);
  std::thread holding;
  if (scenario == "hold") {
    // A call in flight when the process dies.
    holding = std::thread([&counter] { (void)counter->Hold(600000); });
  }
  if (scenario != "slow") Say("ready");
  WaitForEndOfInput();
  // The process ends with every proxy held and any call in flight: the kernel closes its socket.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterTraceSource(u"ZudaraVid", 1, MakeStderrTraceSink());
  RegisterToyInterfaces();
  if (argc >= 3 && std::strcmp(argv[1], "serve") == 0) return Serve(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], "bench") == 0) return ServeForBenchmark(argv);
  if (argc >= 4 && std::strcmp(argv[1], "client") == 0) return Client(argv);
  std::fprintf(
      stderr,
      "usage: broker_toy_peer serve SOCKET [...] | bench SOCKET | client SOCKET SCENARIO\n");
  return 2;
}
