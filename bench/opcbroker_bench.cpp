// The OPC interfaces across two processes, each figure beside its baseline from the same run and
// the same server process (tests/runtimelib/opcdabroker's peer program in bench mode):
//
//   CacheRead     IOPCSyncIO::Read of one item from the cache (OPC_DS_CACHE) through the broker,
//                 against a bare Cap'n Proto echo call on the same machine path: this thread's
//                 own event loop, the socket, the server's loop, which answers at once. Target:
//                 read_to_echo <= 1.5. Beside them, the broker's generic path alone (the broker
//                 tests' IToyCounter::Add, a call with nothing to marshal and nothing to do):
//                 what the OPC half adds is read_us - generic_us. Each iteration measures all
//                 three; read_to_echo_min/_median/_max are the spread of its iterations.
//   DataChanges   100 groups of 1000 items in the server, every item changing every cycle,
//                 delivered by the groups' OnDataChange to a sink in this process (each cycle
//                 100 000 item values), against the same deliveries to a sink in the server's
//                 own process. Target: >= 2 M item values/s delivered to the other process;
//                 values_per_s_min/_median/_max are the spread of its iterations.
#include <benchmark/benchmark.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/spread.h"
#include "platform/broker/broker.h"
#include "platform/com/taskmem.h"
#include "runtimelib/opcda.h"
#include "tests/platform/broker/toy.h"
#include "tests/runtimelib/opcdabroker/peer_server.h"
#include "tests/runtimelib/opcdabroker/testpeer.capnp.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTargetReadToEcho = 1.5;
constexpr double kTargetValuesPerSecond = 2e6;
constexpr int kReadsPerIteration = 2000;
constexpr int kBatch = 50;
constexpr DWORD kGroups = 100;
constexpr DWORD kCyclesPerIteration = 10;

// A sink that counts the values it is sent.
class CCountingSink : public ComObject<IOPCDataCallback> {
 public:
  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD dwCount, OPCHANDLE*, VARIANT*,
                       WORD*, FILETIME*, HRESULT*) override {
    values.fetch_add(dwCount, std::memory_order_relaxed);
    return S_OK;
  }
  HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                         FILETIME*, HRESULT*) override {
    return S_OK;
  }
  HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
    return S_OK;
  }
  HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
  std::atomic<ULONGLONG> values{0};
};

DWORD Advise(IUnknown* group, IUnknown* sink) {
  ComPtr<IConnectionPointContainer> container;
  ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  if (FAILED(group->QueryInterface(IID_IConnectionPointContainer,
                                   container.ReleaseAndGetVoidAddressOf())) ||
      FAILED(
          container->FindConnectionPoint(IID_IOPCDataCallback, point.ReleaseAndGetAddressOf())) ||
      FAILED(point->Advise(sink, &cookie))) {
    return 0;
  }
  return cookie;
}

ComPtr<IOPCItemMgt> AddGroup(IOPCServer* host, DWORD rate, OPCHANDLE client) {
  ComPtr<IOPCItemMgt> group;
  OPCHANDLE handle = 0;
  DWORD revised = 0;
  if (FAILED(host->AddGroup(u"", TRUE, rate, client, nullptr, nullptr, 0, &handle, &revised,
                            IID_IOPCItemMgt,
                            reinterpret_cast<IUnknown**>(group.ReleaseAndGetAddressOf())))) {
    return nullptr;
  }
  return group;
}

void BM_CacheRead(benchmark::State& state) {
  RegisterTestPeerInterfaces();
  RegisterToyInterfaces();
  PeerServer server;
  if (!server.Start({}, "bench")) return state.SkipWithError("the server process did not start");
  ComPtr<IOPCServer> host;
  if (FAILED(server.CreateServer(&host, CLSID_GroupHost))) {
    return state.SkipWithError("no group host from the broker");
  }
  ComPtr<IOPCItemMgt> group = AddGroup(host.Get(), 1000, 1);
  if (!group) return state.SkipWithError("no group");
  OPCITEMDEF definition{};
  definition.szItemID = const_cast<LPWSTR>(u"Plant.Count");
  definition.bActive = TRUE;
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  if (group->AddItems(1, &definition, &results, &errors) != S_OK) {
    return state.SkipWithError("AddItems failed");
  }
  OPCHANDLE item = results[0].hServer;
  CoTaskMemFree(results);
  CoTaskMemFree(errors);
  ComPtr<IOPCSyncIO> io;
  if (FAILED(group.As(&io))) return state.SkipWithError("no IOPCSyncIO");
  ComPtr<IToyCounter> counter;
  if (FAILED(server.Create(CLSID_ToyCounter, &counter))) return state.SkipWithError("no counter");
  LONG total = 0;
  auto read = [&] {
    OPCITEMSTATE* states = nullptr;
    HRESULT* readErrors = nullptr;
    const HRESULT hr = io->Read(OPC_DS_CACHE, 1, &item, &states, &readErrors);
    const WORD quality = states != nullptr ? states[0].wQuality : 0;
    if (states != nullptr) (void)VariantClear(&states[0].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(readErrors);
    return SUCCEEDED(hr) ? quality : 0;
  };
  // The cache holds the item's first value once its first poll is done.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (read() != OPC_QUALITY_GOOD) {
    if (Clock::now() > deadline) return state.SkipWithError("the item never got a value");
  }

  auto io_context = kj::setupAsyncIo();
  const std::string echoAddress = "unix:" + server.Socket() + ".echo";
  auto address = io_context.provider->getNetwork()
                     .parseAddress(echoAddress.c_str())
                     .wait(io_context.waitScope);
  auto stream = address->connect().wait(io_context.waitScope);
  capnp::TwoPartyClient rpc(*stream);
  auto echo = rpc.bootstrap().castAs<opcdatest_wire::TestEcho>();
  auto echoOnce = [&](int32_t value) {
    auto request = echo.echoRequest();
    request.setValue(value);
    return request.send().wait(io_context.waitScope).getValue();
  };
  // Warm both paths: connections, the server's workers, caches.
  for (int i = 0; i < 200; ++i) {
    (void)echoOnce(i);
    (void)read();
    (void)counter->Add(1, &total);
  }

  // The three paths take turns in small batches, so that the machine's changing load (it is
  // shared) weighs on each alike.
  double echoSeconds = 0, genericSeconds = 0, readSeconds = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    double iteration = 0, iterationEcho = 0;
    for (int round = 0; round < kReadsPerIteration / kBatch; ++round) {
      const auto echoStart = Clock::now();
      for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(echoOnce(i));
      const auto genericStart = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        if (counter->Add(1, &total) != S_OK) return state.SkipWithError("a generic call failed");
      }
      const auto readStart = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        if (read() != OPC_QUALITY_GOOD) return state.SkipWithError("a cache read failed");
      }
      const auto end = Clock::now();
      const double e = std::chrono::duration<double>(genericStart - echoStart).count();
      echoSeconds += e;
      iterationEcho += e;
      genericSeconds += std::chrono::duration<double>(readStart - genericStart).count();
      const double r = std::chrono::duration<double>(end - readStart).count();
      readSeconds += r;
      iteration += r;
    }
    state.SetIterationTime(iteration);
    ratios.push_back(iteration / iterationEcho);
  }
  const double calls = static_cast<double>(state.iterations()) * kReadsPerIteration;
  state.counters["echo_us"] = echoSeconds / calls * 1e6;
  state.counters["generic_us"] = genericSeconds / calls * 1e6;
  state.counters["read_us"] = readSeconds / calls * 1e6;
  state.counters["read_to_echo"] = readSeconds / echoSeconds;
  ReportSpread(state, "read_to_echo", ratios);
  state.counters["target_read_to_echo"] = kTargetReadToEcho;
  io = nullptr;
  counter = nullptr;
  group = nullptr;
  host = nullptr;
  (void)server.Stop();
}
BENCHMARK(BM_CacheRead)->Iterations(9)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_DataChanges(benchmark::State& state) {
  RegisterTestPeerInterfaces();
  PeerServer server;
  if (!server.Start({}, "bench")) return state.SkipWithError("the server process did not start");
  ComPtr<IOPCServer> host;
  if (FAILED(server.CreateServer(&host, CLSID_BenchHost))) {
    return state.SkipWithError("no bench host from the broker");
  }
  ComPtr<CCountingSink> sink;
  (void)CreateComObject(&sink);
  std::vector<ComPtr<IOPCItemMgt>> groups;
  for (DWORD g = 0; g < kGroups; ++g) {
    // The groups' own subscriptions stay idle: the server delivers the cycles.
    ComPtr<IOPCItemMgt> group = AddGroup(host.Get(), 3600000, g);
    if (!group || Advise(group.Get(), sink->GetUnknown()) == 0) {
      return state.SkipWithError("no group with a sink");
    }
    groups.push_back(group);
  }
  double seconds = 0, localSeconds = 0;
  ULONGLONG values = 0, localValues = 0;
  // One cycle to warm both paths.
  if (FAILED(server.Monitor()->Fire(1, false, &seconds, &values)) ||
      FAILED(server.Monitor()->Fire(1, true, &localSeconds, &localValues))) {
    return state.SkipWithError("Fire failed");
  }
  double totalSeconds = 0, totalLocalSeconds = 0;
  std::vector<double> rates;
  ULONGLONG totalValues = 0, totalLocalValues = 0;
  const ULONGLONG receivedBefore = sink->values.load();
  for (auto _ : state) {
    if (FAILED(server.Monitor()->Fire(kCyclesPerIteration, false, &seconds, &values)) ||
        FAILED(server.Monitor()->Fire(kCyclesPerIteration, true, &localSeconds, &localValues))) {
      return state.SkipWithError("Fire failed");
    }
    totalSeconds += seconds;
    totalLocalSeconds += localSeconds;
    totalValues += values;
    totalLocalValues += localValues;
    rates.push_back(static_cast<double>(values) / seconds);
    state.SetIterationTime(seconds);
  }
  const ULONGLONG expected =
      static_cast<ULONGLONG>(state.iterations()) * kCyclesPerIteration * kGroups * kBenchItems;
  if (totalValues != expected || sink->values.load() - receivedBefore != expected) {
    state.SkipWithError("not every value reached the other process");
  }
  state.counters["values_per_s"] = static_cast<double>(totalValues) / totalSeconds;
  ReportSpread(state, "values_per_s", rates);
  state.counters["in_process_values_per_s"] =
      static_cast<double>(totalLocalValues) / totalLocalSeconds;
  state.counters["target_values_per_s"] = kTargetValuesPerSecond;
  groups.clear();
  host = nullptr;
  (void)server.Stop();
}
BENCHMARK(BM_DataChanges)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
