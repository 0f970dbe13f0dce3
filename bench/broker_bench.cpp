// Round trip of one small call between two processes, through the broker's generic path beside a
// bare Cap'n Proto call, both to the same server process in the same run:
//
//   echo    a bare ToyEcho.echo call: this thread's own event loop, the socket, the server's
//           loop, which answers at once (the baseline);
//   broker  IToyCounter::Add through a proxy: the caller hands the call to the client loop and
//           waits, the server's loop decodes it, a worker makes it, the loop encodes the answer,
//           and the client loop wakes the caller.
//
// Reported beside the figures: broker_to_echo, and the target the object broker answers to
// (1.5 x, set for a one-item cache read through the OPC interfaces; this toy call is the generic
// part of that path). Each iteration measures both; broker_to_echo_min/_median/_max are the
// spread of its iterations.
#include <benchmark/benchmark.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/spread.h"
#include "platform/broker/broker.h"
#include "tests/platform/broker/child_process.h"
#include "tests/platform/broker/toy.capnp.h"
#include "tests/platform/broker/toy.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCallsPerIteration = 2000;
constexpr double kTargetRatio = 1.5;

void BM_RoundTrip(benchmark::State& state) {
  RegisterToyInterfaces();
  char pattern[] = "/tmp/zv-broker-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return state.SkipWithError("mkdtemp failed");
  const std::string dir = pattern;
  const std::string socket = dir + "/toy.sock";
  {
    ChildProcess server;
    if (!server.Start(BROKER_TOY_PEER, {"bench", socket}) ||
        !server.WaitForLine("listening", std::chrono::seconds(60))) {
      return state.SkipWithError("the server process did not start");
    }
    ComPtr<IToyCounter> counter;
    if (FAILED(BrokerCreateInstance(socket, CLSID_ToyCounter, IToyCounter::kIID,
                                    counter.ReleaseAndGetVoidAddressOf()))) {
      return state.SkipWithError("no counter from the broker");
    }
    auto io = kj::setupAsyncIo();
    const std::string echoAddress = "unix:" + socket + ".echo";
    auto address = io.provider->getNetwork().parseAddress(echoAddress.c_str()).wait(io.waitScope);
    auto stream = address->connect().wait(io.waitScope);
    capnp::TwoPartyClient rpc(*stream);
    auto echo = rpc.bootstrap().castAs<toy_wire::ToyEcho>();

    auto echoOnce = [&](int32_t value) {
      auto request = echo.echoRequest();
      request.setValue(value);
      return request.send().wait(io.waitScope).getValue();
    };
    LONG total = 0;
    // Warm both paths: connections, the server's first worker, caches.
    for (int i = 0; i < 200; ++i) {
      (void)echoOnce(i);
      (void)counter->Add(1, &total);
    }

    double echoSeconds = 0, brokerSeconds = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
      const auto echoStart = Clock::now();
      for (int i = 0; i < kCallsPerIteration; ++i) benchmark::DoNotOptimize(echoOnce(i));
      const auto brokerStart = Clock::now();
      for (int i = 0; i < kCallsPerIteration; ++i) {
        if (counter->Add(1, &total) != S_OK) return state.SkipWithError("a broker call failed");
      }
      const auto end = Clock::now();
      const double e = std::chrono::duration<double>(brokerStart - echoStart).count();
      const double b = std::chrono::duration<double>(end - brokerStart).count();
      echoSeconds += e;
      brokerSeconds += b;
      ratios.push_back(b / e);
      state.SetIterationTime(e + b);
    }
    const double calls = static_cast<double>(state.iterations()) * kCallsPerIteration;
    state.counters["echo_us"] = echoSeconds / calls * 1e6;
    state.counters["broker_us"] = brokerSeconds / calls * 1e6;
    state.counters["broker_to_echo"] = brokerSeconds / echoSeconds;
    ReportSpread(state, "broker_to_echo", ratios);
    char label[160];
    std::snprintf(label, sizeof label,
                  "target: broker_to_echo <= %.1f (for a one-item cache read through the OPC half)",
                  kTargetRatio);
    state.SetLabel(label);
    counter = nullptr;
    (void)server.Finish();
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_RoundTrip)->Iterations(9)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
